/*
 * Answers the app's host channel by turning method calls into requests to the host service over
 * the broker. start() connects and reads the configuration before any session; host.sessionBegin
 * then opens a session, fetches the capture grant and hands its frames to the app library. Input
 * needs a second step: authorize obtains the grant that sets _control, and input packets are
 * refused here without it. Service events go through AgentHost::post to the main loop, which calls
 * stop() or sessionClosed(). _headerView is the bridge's own view of the frame header, kept for
 * the horizontal-scroll flag and unmapped when a session ends.
 */
#include "runner/core/host_agent_bridge.h"

#include <cmath>
#include <cstring>

#include "common/shared_frames.h"
#include "common/utf16.h"
#include "runner/core/call_arguments.h"
#include "runner/core/input_injector.h"

namespace zorv::runner {

namespace {

using Reply = codec::Reply;
using Value = codec::Value;

constexpr char kSessionDenied[] = "SESSION_DENIED";
constexpr char kControlDenied[] = "CONTROL_DENIED";
constexpr char kControlDisabled[] = "CONTROL_DISABLED";
constexpr char kInputRejected[] = "INPUT_REJECTED";
constexpr char kHostKey[] = "HOST_KEY";
constexpr char kRestartBlocked[] = "RESTART_BLOCKED";

const Reply kInputRefused =
    Reply::error(kInputRejected, "Invalid input or the host service refused it.");

std::optional<wire::Ticket> readTicket(const Value& arguments) {
    if (!arguments.is_object()) {
        return {};
    }
    const auto it = arguments.find("ticket");
    if (it == arguments.end() || !it->is_binary() || it->get_binary().size() != wire::kTicketSize) {
        return {};
    }
    wire::Ticket ticket;
    std::memcpy(ticket.data(), it->get_binary().data(), ticket.size());
    return ticket;
}

// A number of any kind; nothing when missing or of another kind.
std::optional<double> numberAt(const Value& packet, const char* name) {
    const auto it = packet.find(name);
    if (it == packet.end() || !it->is_number()) {
        return {};
    }
    return it->get<double>();
}

// Tells an absent field from one of the wrong kind, which numberAt() reports alike as none:
// sendInput() gives an absent button or scroll amount its default but refuses a malformed one.
bool present(const Value& packet, const char* name) {
    return packet.find(name) != packet.end();
}

wire::View bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::uint16_t toWireCoordinate(double v) {
    // Written as a negated comparison so that NaN, which is not above 0 either, also becomes 0 and
    // does not reach the cast.
    if (!(v > 0)) {
        return 0;
    }
    const double scaled = std::floor(v * 65536.0);
    return scaled >= 65535.0 ? 65535 : std::uint16_t(scaled);
}

// Accepts digits alone, so a sign or a space gives none. Leading zeros pass: "03" is read as 3.
// "8" is numeric but past the last allowed index and gives none too.
std::optional<std::uint32_t> readDisplayIndex(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {};
        }
        value = value * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so a long run of digits stops here before the 64-bit value can
        // overflow: "4294967296" is refused at its tenth digit.
        if (value > 0xffffffffULL) {
            return {};
        }
    }
    if (value >= 8) {
        return {};
    }
    return std::uint32_t(value);
}

bool FramesExportsHost::enableFrames(const std::string& display) {
    auto enable = reinterpret_cast<ZorvSharedFramesEnableFn>(
        findExport(shared_frames::kEnableSymbol));
    if (!enable || display.size() > shared_frames::kMaxDisplay) {
        return false;
    }
    enable(display.c_str());
    return true;
}

AgentHost::Attach FramesExportsHost::attachFrames(std::uint64_t mapping, std::uint64_t event,
                                                  std::uint64_t size) {
    auto attach = reinterpret_cast<ZorvSharedFramesAttachFn>(
        findExport(shared_frames::kAttachSymbol));
    if (!attach) {
        return Attach::missing;
    }
    return attach(std::intptr_t(mapping), std::intptr_t(event), size) ? Attach::attached
                                                                      : Attach::refused;
}

void FramesExportsHost::detachFrames() {
    if (auto detach = reinterpret_cast<ZorvSharedFramesDetachFn>(
            findExport(shared_frames::kDetachSymbol))) {
        detach();
    }
}

HostAgentBridge::HostAgentBridge(BinaryMessenger& messenger, AgentHost& host)
    : _messenger(messenger), _host(host) {
    _messenger.setHandler(kHostChannel, [this](MessageBytes message, ReplyCallback reply) {
        codec::MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const codec::CodecError&) {
            reply(codec::encodeReply(Reply::error("INVALID_PACKET", "Malformed method call.")));
            return;
        }
        // The reply is captured by reference, which works because handle() answers before it
        // returns on all its paths. A row that kept the answer for later would use a dead
        // reference.
        handle(call.method, call.arguments, [&reply](Reply answer) {
            MessageBytes bytes;
            try {
                bytes = codec::encodeReply(answer);
            } catch (const codec::CodecError&) {
                bytes = codec::encodeReply(
                    Reply::error("INVALID_REPLY", "The program could not encode its answer."));
            }
            reply(bytes);
        });
    });
}

// The handler captures this, so it must be gone before the members are. The frames are detached
// before the broker is dropped, much as endSession() detaches them before it tells the service.
HostAgentBridge::~HostAgentBridge() {
    unmapHeader();
    _messenger.setHandler(kHostChannel, {});
    _host.detachFrames();
    // Stops and joins the reader; no end request is sent from here.
    _broker.reset();
}

// Permission to hand over handles is arranged before the connection is made. The display name
// comes from the configuration, so the library is told of it last. The first failure sets _error
// and ends the sequence.
bool HostAgentBridge::start() {
    if (!_host.allowHandleDuplication()) {
        _error = "cannot let the host service hand over its frames";
        return false;
    }
    // The callbacks take the host pointer and not this: they just post a message, so session state
    // is touched from the main loop and not from the broker's callbacks.
    AgentHost* host = &_host;
    _broker = std::make_unique<BrokerClient>(
        _host.makeTransport(),
        [host](std::uint16_t type, const std::uint8_t*, std::size_t) {
            if (type == std::uint16_t(wire::Type::stopAgent)) {
                host->post(AgentHost::Message::stop);
            } else if (type == std::uint16_t(wire::Type::sessionClosed)) {
                host->post(AgentHost::Message::sessionClosed);
            }
        },
        [host] { host->post(AgentHost::Message::quit); });
    if (!_broker->connect()) {
        _error = _broker->failure();
        return false;
    }
    const auto config = configuration();
    if (!config) {
        _error = "the host service gave no configuration";
        return false;
    }
    if (!_host.enableFrames(config->display)) {
        _error = "the app library cannot take the host service's frames";
        return false;
    }
    return true;
}

// Zero is success for the callers. Without a broker, as before start(), the result is the broker
// client's local failure code, so a row such as host.cancelRestart answers an error and does not
// crash.
HostAgentBridge::Status HostAgentBridge::send(wire::Type type, wire::View payload) {
    if (!_broker) {
        return BrokerClient::kLocalFailure;
    }
    return _broker->request(type, payload, nullptr, 0);
}

// None when there is no broker, when the request fails or when the block does not parse. Callers
// ask again for each use and keep no copy.
std::optional<wire::ServiceConfiguration> HostAgentBridge::configuration() {
    std::array<std::uint8_t, wire::kConfigurationSize> data{};
    if (!_broker || !_broker->configuration(data)) {
        return {};
    }
    return wire::parseConfiguration(data);
}

// Three things must agree: the broker client reports support, a session's header is mapped, and
// the flag is set in that header at this moment. The header is shared memory, so the flag is read
// afresh and not remembered.
bool HostAgentBridge::horizontalScrollAvailable() const {
    if (!_broker || !_broker->horizontalScroll() || !_headerView) {
        return false;
    }
    const std::uint32_t flags = shared_frames::readWord(_headerView, shared_frames::kFlagsOffset);
    return (flags & shared_frames::kHorizontalScrollFlag) != 0;
}

void HostAgentBridge::unmapHeader() {
    if (_headerView) {
        _host.unmapHeader(_headerView);
        _headerView = nullptr;
    }
}

// Runs the whole opening sequence: end the old session, begin, look up the display, ask for
// capture, check the grant, attach. A failure after the service accepted the session goes through
// fail(), which ends it again. The control flag is merely passed to the service; _control stays
// false until authorize succeeds.
std::string HostAgentBridge::beginSession(bool control, const std::optional<wire::Ticket>& ticket) {
    endSession();
    if (send(wire::Type::sessionBegin, wire::sessionBeginBlock({control, ticket})) != 0) {
        return kRefused;
    }
    _sessionBegun = true;
    const auto fail = [this](const char* message) {
        endSession();
        return std::string(message);
    };

    const auto config = configuration();
    const auto display = config ? readDisplayIndex(config->display) : std::nullopt;
    if (!display) {
        return fail(kNoDisplay);
    }
    std::array<std::uint8_t, wire::kCaptureGrantSize> data{};
    std::vector<std::uint64_t> handles;
    if (_broker->request(wire::Type::startCapture, wire::captureRequest(*display), data.data(),
                         data.size(), BrokerClient::kTimeoutMs, &handles) != 0) {
        return fail(kNoCapture);
    }
    auto grant = *wire::parseCaptureGrant(data);
    if (_host.handlesBesideMessages()) {
        // Only what came with the message is ours: numbers in the grant could name any of this
        // process's descriptors.
        if (handles.size() != 2) {
            // A count other than two cannot be matched to a mapping and an event, so the
            // descriptors that did arrive are closed here or they would leak.
            for (const auto h : handles) {
                _broker->closeHandle(h);
            }
            return fail(kNoFrames);
        }
        grant.mapping = handles[0];
        grant.event = handles[1];
    } else {
        for (const auto h : handles) {
            _broker->closeHandle(h);
        }
    }
    const auto closeBoth = [this, &grant] {
        _broker->closeHandle(grant.mapping);
        _broker->closeHandle(grant.event);
    };

    // A size past the end of the mapping would make every frame read run off it.
    const auto real = _host.mappingSize(grant.mapping);
    // A host that cannot tell the size gives none, and the check is then passed over. With a known
    // size, a grant of 8192 bytes over a mapping of 4096 is refused.
    if (real && *real < grant.size) {
        closeBoth();
        return fail(kNoFrames);
    }
    // The header is mapped and its geometry checked before the library gets the handles. A grant
    // too small to hold a header leaves _headerView null, which turns horizontal scrolling off.
    if (grant.size >= shared_frames::kHeaderSize) {
        _headerView = _host.mapHeader(grant.mapping);
        shared_frames::Geometry geometry;
        if (!_headerView || !shared_frames::readGeometry(_headerView, grant.size, geometry)) {
            closeBoth();
            return fail(kNoFrames);
        }
    }
    switch (_host.attachFrames(grant.mapping, grant.event, grant.size)) {
        case AgentHost::Attach::attached:
            return {};
        case AgentHost::Attach::missing:
            closeBoth();
            return fail(kNoFrames);
        // The library took the handles with the call, so closing them here could close them a
        // second time.
        case AgentHost::Attach::refused:
            break;
    }
    return fail(kNoFrames);
}

// Also works with no session or no broker. The local side is shut first: the view, _control and
// the library's capture are gone before the service is told, and input is revoked before the
// session ends. The two statuses are ignored because the local state is cleared whatever the
// service says.
void HostAgentBridge::endSession() {
    unmapHeader();
    _control = false;
    _host.detachFrames();
    if (_broker) {
        send(wire::Type::revokeInput);
        send(wire::Type::sessionEnd);
    }
    _sessionBegun = false;
}

void HostAgentBridge::callApp(const char* method) {
    _messenger.send(kHostChannel, codec::encodeMethodCall(method, nullptr), {});
}

// Asks the app to stop but leaves the session state as it is, in contrast to sessionClosed(),
// which cleans up first.
void HostAgentBridge::stop() {
    callApp("agent.stop");
}

void HostAgentBridge::sessionClosed() {
    endSession();
    callApp("agent.sessionClosed");
}

// Rows come in two parts. Those above the map check accept any arguments; those below need a map,
// and without one even a known name is answered as not implemented. Each path must call answer
// exactly once before returning.
void HostAgentBridge::handle(const std::string& method, const Value& arguments,
                             const std::function<void(Reply)>& answer) {
    if (method == "agent.exit") {
        answer(Reply::success(nullptr));
        _host.post(AgentHost::Message::quit);
        return;
    }
    if (method == "host.serviceConfiguration") {
        const auto config = configuration();
        // Every text must be UTF-8 to travel as a codec string.
        if (!config || !utf16::isValidUtf8(config->deviceId) ||
            !utf16::isValidUtf8(config->server) || !utf16::isValidUtf8(config->display)) {
            answer(Reply::success(nullptr));
            return;
        }
        answer(Reply::success(Value{{"deviceId", config->deviceId},
                                    {"server", config->server},
                                    {"display", config->display}}));
        return;
    }
    if (method == "sessionCapabilities") {
        answer(Reply::success(Value{{"horizontalScroll", horizontalScrollAvailable()},
                                    {"editableFocus", false},
                                    {"clipboardRead", Value::array()},
                                    {"clipboardWrite", Value::array()},
                                    {"clipboardRevision", false},
                                    {"clipboardOwner", false},
                                    {"clipboardGuardedKeys", false}}));
        return;
    }
    if (method == "sessionFocus" || method.rfind("sessionClipboard", 0) == 0) {
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "permissions") {
        const auto config = configuration();
        answer(Reply::success(Value{{"input", true},
                                    {"screen", true},
                                    {"secureAttention", config && config->secureAttention},
                                    {"reason", kPermissionsReason}}));
        return;
    }
    if (method == "host.secureAttention") {
        answer(Reply::success(_control && send(wire::Type::secureAttention) == 0));
        return;
    }
    if (method == "host.sessionEnd") {
        endSession();
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "release") {
        send(wire::Type::revokeInput);
        _control = false;
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "releaseInput") {
        // Revoking and granting again renews the grant without ending control. If the new grant is
        // refused, _control must drop too, or input would be accepted here with no grant behind
        // it.
        send(wire::Type::revokeInput);
        if (_control && send(wire::Type::grantInput) != 0) {
            _control = false;
        }
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "host.cancelRestart") {
        answer(send(wire::Type::cancelRestart) == 0
                   ? Reply::success(nullptr)
                   : Reply::error(kRestartBlocked, "No scheduled restart could be cancelled."));
        return;
    }
    if (method == "lockScreen") {
        answer(Reply::success(false));
        return;
    }
    if (method == "host.sessionChallenge") {
        std::array<std::uint8_t, wire::kChallengeSize> data{};
        const bool ok = _broker && _broker->request(wire::Type::challenge, {}, data.data(),
                                                    data.size()) == 0;
        const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
        if (!ok || !utf16::isValidUtf8(text)) {
            answer(Reply::error(kSessionDenied, "The host service gave no session challenge."));
            return;
        }
        answer(Reply::success(text));
        return;
    }

    if (!arguments.is_object()) {
        answer(Reply::notImplemented());
        return;
    }

    if (method == "privacy.mode") {
        const auto it = arguments.find("on");
        if (it == arguments.end() || !it->is_boolean()) {
            answer(Reply::success(false));
            return;
        }
        answer(Reply::success(
            send(wire::Type::privacyMode, wire::indexRequest(it->get<bool>() ? 1 : 0)) == 0));
        return;
    }
    if (method == "host.restart") {
        answer(send(wire::Type::restart, wire::restartBlock(readTicket(arguments))) == 0
                   ? Reply::success(nullptr)
                   : Reply::error(kRestartBlocked, "Windows did not permit the restart."));
        return;
    }
    if (method == "host.sign") {
        const std::string message = textArgument(arguments, "message");
        std::string signature;
        if (!_broker || !_broker->sign(bytesOf(message), signature) ||
            !utf16::isValidUtf8(signature)) {
            answer(Reply::error(kHostKey, "The host service could not sign the proof."));
            return;
        }
        answer(Reply::success(signature));
        return;
    }
    if (method == "host.sessionBegin") {
        const std::string failure =
            beginSession(flagArgument(arguments, "control"), readTicket(arguments));
        answer(failure.empty() ? Reply::success(nullptr) : Reply::error(kSessionDenied, failure));
        return;
    }
    if (method == "host.sessionRenew") {
        const auto ticket = readTicket(arguments);
        if (!ticket || send(wire::Type::renew, wire::View(ticket->data(), ticket->size())) != 0) {
            answer(Reply::error(kSessionDenied, "The host service refused to extend this session."));
            return;
        }
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "authorize") {
        // Revoked first in both directions: a refused grant then leaves control off, and switching
        // control off needs no further step.
        send(wire::Type::revokeInput);
        _control = false;
        if (flagArgument(arguments, "enabled")) {
            if (!_sessionBegun || send(wire::Type::grantInput) != 0) {
                answer(Reply::error(kControlDenied, "The host service refused remote control."));
                return;
            }
            _control = true;
        }
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "input") {
        if (!_control) {
            answer(Reply::error(kControlDisabled, "The host has not enabled remote input."));
            return;
        }
        answer(sendInput(arguments));
        return;
    }
    if (method == "selectDisplay") {
        const auto index = readDisplayIndex(textArgument(arguments, "sourceId"));
        answer(Reply::success(index &&
                              send(wire::Type::selectDisplay, wire::indexRequest(*index)) == 0));
        return;
    }
    if (method == "displayIdentity") {
        const auto index = readDisplayIndex(textArgument(arguments, "sourceId"));
        answer(index ? Reply::success("display:" + std::to_string(*index))
                     : Reply::success(nullptr));
        return;
    }
    answer(Reply::notImplemented());
}

// The service reads the wire packet as it stands: unlike window mode, tab and newline pass in
// text, a scroll keeps the app's sign and a button must be exact.
Reply HostAgentBridge::sendInput(const Value& packet) {
    const std::string action = textArgument(packet, "action");
    const auto sendPacket = [this](const wire::InputPacket& p) {
        return send(wire::Type::input, wire::packInput(p)) == 0;
    };
    const auto result = [](bool ok) { return ok ? Reply::success(nullptr) : kInputRefused; };

    if (action == "pointer") {
        // A missing or non-numeric coordinate becomes -1 and so fails the range check like any
        // other value outside 0 to 1.
        const double x = numberAt(packet, "x").value_or(-1);
        const double y = numberAt(packet, "y").value_or(-1);
        if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) {
            return kInputRefused;
        }
        double button = 0;
        if (present(packet, "button")) {
            const auto b = numberAt(packet, "button");
            // Compared exactly, so 1.5 is refused and not truncated to 1. A missing button means
            // 0.
            if (!b || !(*b == 0 || *b == 1 || *b == 2)) {
                return kInputRefused;
            }
            button = *b;
        }
        const std::string phase = textArgument(packet, "phase");
        wire::InputPacket p;
        p.kind = wire::InputPacket::kPointer;
        if (phase == "move") {
            p.phase = 0;
        } else if (phase == "down") {
            p.phase = 1;
        } else if (phase == "up") {
            p.phase = 2;
        } else {
            return kInputRefused;
        }
        p.button = std::uint8_t(button);
        p.x = toWireCoordinate(x);
        p.y = toWireCoordinate(y);
        return result(sendPacket(p));
    }
    if (action == "scroll") {
        // Both amounts are checked before anything is sent, so a bad deltaX does not leave a
        // vertical scroll behind. Fractions are cut towards zero: -2.7 goes out as -2.
        double amounts[2] = {0, 0};
        const char* names[2] = {"delta", "deltaX"};
        for (int i = 0; i < 2; ++i) {
            if (present(packet, names[i])) {
                const auto v = numberAt(packet, names[i]);
                if (!v || !std::isfinite(*v) || std::fabs(*v) > 1200) {
                    return kInputRefused;
                }
                amounts[i] = *v;
            }
        }
        wire::InputPacket vertical;
        vertical.kind = wire::InputPacket::kVerticalScroll;
        vertical.amount = std::int32_t(std::trunc(amounts[0]));
        // Without a horizontal part a vertical packet goes out even for an amount of 0. With one,
        // horizontal goes first and the vertical packet follows just when its amount is not 0.
        if (amounts[1] == 0) {
            return result(sendPacket(vertical));
        }
        if (!horizontalScrollAvailable()) {
            return kInputRefused;
        }
        wire::InputPacket horizontal;
        horizontal.kind = wire::InputPacket::kHorizontalScroll;
        horizontal.amount = std::int32_t(std::trunc(amounts[1]));
        if (!sendPacket(horizontal)) {
            return kInputRefused;
        }
        return amounts[0] == 0 ? Reply::success(nullptr) : result(sendPacket(vertical));
    }
    if (action == "key") {
        const std::uint16_t vk = keyCodeForName(textArgument(packet, "key"));
        if (vk == 0) {
            return kInputRefused;
        }
        wire::InputPacket p;
        p.kind = wire::InputPacket::kKey;
        p.virtualKey = vk;
        p.down = flagArgument(packet, "down") ? 1 : 0;
        return result(sendPacket(p));
    }
    if (action == "text") {
        const std::string text = textArgument(packet, "text");
        if (!utf16::isValidUtf8(text)) {
            return kInputRefused;
        }
        const std::u16string units = utf16::fromUtf8(text);
        // The limit counts UTF-16 units, so a character outside the basic plane uses two of the
        // 512.
        if (units.empty() || units.size() > 512) {
            return kInputRefused;
        }
        // Sent in pieces of at most kMaxTextUnits. The first refusal stops the loop and gives an
        // error, though pieces already sent stay sent.
        for (std::size_t at = 0; at < units.size(); at += wire::kMaxTextUnits) {
            wire::InputPacket p;
            p.kind = wire::InputPacket::kText;
            p.text = units.substr(at, wire::kMaxTextUnits);
            if (!sendPacket(p)) {
                return kInputRefused;
            }
        }
        return Reply::success(nullptr);
    }
    return kInputRefused;
}

}  // namespace zorv::runner
