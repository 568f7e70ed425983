/*
 * Decides what a simulated host service says, without doing any input or output itself. Command
 * line options are read into a settings struct that the service keeps; a transport then passes in
 * each received message, prints its log line and sends the reply that comes back. Several options
 * bend the replies on purpose, so that a client's handling of refusals, wrong ids and false claims
 * can be exercised. The size of the frames has to be set before a capture request can succeed.
 * Lines of JSON text can be turned into messages that the service sends unasked.
 */
#include "fake_host_service.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zorv::fake_host {

namespace {

// Accepts a text only if it is a number to its last character: "12x" stops after 2 of 3 characters
// and fails. Text without digits and values past 64 bits make stoull throw, which also counts as
// failure. The output may have been written even when the result is false.
bool number(const std::string& text, std::uint64_t& out, int base = 10) {
    if (text.empty()) {
        return false;
    }
    try {
        std::size_t used = 0;
        out = std::stoull(text, &used, base);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Two digits a byte, the high half first: 0xaf becomes "af".
std::string hex(wire::View bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

std::string helpText() {
    return R"(zorv-fake-host-service: serves one host agent over the broker channel of
ZORV_HOST_BROKER_DIR (a SOCK_SEQPACKET socket "broker" and "host.pid" with this process's id on
Linux; the pipe \\.\pipe\ZorvHostBroker on Windows).

  --device-id ID, --server URL, --display TEXT, --secure-attention   the configuration
  --flags N             hello flags (bit 0: horizontal scrolling)
  --frame-flags N       the flags word at byte 324 of the frames header
  --key FILE            a P-256 private key (PEM) that signs like the device key (Linux)
  --print-jwk           print the key's public JWK and exit
  --frames WxH          the shared picture's size (default 320x240), 30 frames a second
  --color RRGGBB        its colour
  --wrong-pid           name another process in the hello
  --reply-wrong-id TYPE answer requests of TYPE (the decimal wire type) with another id
  --refuse TYPE         answer requests of TYPE with status 7
  --claim-size N        claim N bytes of frames in the capture grant

Each request is one stdout line {"type", "name", "id", "payload": hex}. Stdin lines
{"event": "stopAgent"}, {"event": "sessionClosed"} and {"oversize": true} send those.
Input packets are logged as the service receives them: unlike the window program's own
input, text keeps tabs and newlines, scroll amounts keep the app's sign and a button is exact.
)";
}

// Fills the settings as it reads, so after an error they hold the options before the bad one. An
// option given twice keeps its last value, and an empty result means success.
std::optional<std::string> parseOptions(const std::vector<std::string>& arguments, Options& out) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Takes the next argument and steps over it. At the end of the list it returns false and
        // leaves the index alone, so the option falls through to the error at the bottom.
        const auto value = [&](std::string& v) {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            v = arguments[++i];
            return true;
        };
        std::string v;
        std::uint64_t n = 0;
        // In the chain below the name is compared before value() runs, so an argument is consumed
        // only for the option that matched.
        if (a == "--help") {
            out.help = true;
        } else if (a == "--device-id" && value(v)) {
            out.configuration.deviceId = v;
        } else if (a == "--server" && value(v)) {
            out.configuration.server = v;
        } else if (a == "--display" && value(v)) {
            out.configuration.display = v;
        } else if (a == "--secure-attention") {
            out.configuration.secureAttention = true;
        } else if (a == "--flags" && value(v) && number(v, n) && n <= 0xffff) {
            out.helloFlags = std::uint16_t(n);
        } else if (a == "--frame-flags" && value(v) && number(v, n) && n <= 0xffffffff) {
            out.frameFlags = std::uint32_t(n);
        } else if (a == "--key" && value(v)) {
            out.keyFile = v;
        } else if (a == "--print-jwk") {
            out.printJwk = true;
        } else if (a == "--frames" && value(v)) {
            // "320x240" splits at index 3 into "320" and "240". "320x240x1" fails because "240x1"
            // is not a number as a whole.
            const auto x = v.find('x');
            std::uint64_t w = 0, h = 0;
            // The limit of 8192 a side keeps a row of four-byte pixels at 32768 bytes and a
            // picture at 268435456, so both fit in 32 bits.
            if (x == std::string::npos || !number(v.substr(0, x), w) ||
                !number(v.substr(x + 1), h) || w == 0 || h == 0 || w > 8192 || h > 8192) {
                return "--frames takes WxH";
            }
            out.width = std::uint32_t(w);
            // Exactly six characters, read in base 16: "ff8000" gives red 255, green 128, blue 0.
            out.height = std::uint32_t(h);
        } else if (a == "--color" && value(v) && v.size() == 6 && number(v, n, 16)) {
            out.color = std::uint32_t(n);
        } else if (a == "--wrong-pid") {
            out.wrongPid = true;
        } else if (a == "--reply-wrong-id" && value(v) && number(v, n) && n <= 0xffff) {
            out.replyWrongId = std::uint16_t(n);
        } else if (a == "--refuse" && value(v) && number(v, n) && n <= 0xffff) {
            out.refuse = std::uint16_t(n);
        } else if (a == "--claim-size" && value(v) && number(v, n)) {
            out.claimSize = n;
        } else {
            // Also reached when a value is out of range: "--flags 70000" passes number() but
            // exceeds 65535. The text still names the option, because a refers to it and not to
            // the value consumed after it.
            return "unknown or incomplete option " + a;
        }
    }
    return {};
}

Service::Service(Options options, std::uint32_t processId, Signer sign)
    : _options(std::move(options)), _processId(processId), _sign(std::move(sign)) {}

// The replies of answer() are all built here, so a wrong id applies to successes, failures and
// refusals of the chosen type alike: request 5 is answered as 1005.
wire::Bytes Service::reply(std::uint32_t id, std::uint16_t type, std::uint32_t status,
                           wire::View data) {
    if (_options.replyWrongId && *_options.replyWrongId == type) {
        id += 1000;
    }
    return wire::message(wire::Type::reply, id, wire::replyPayload(status, data));
}

std::optional<Answer> Service::answer(wire::View message) {
    const auto header = wire::parseMessage(message);
    // Without a readable header there is no id to reply to, so the caller gets nothing to send.
    if (!header) {
        return {};
    }
    const wire::View payload = message.subspan(wire::kHeaderSize);
    const std::uint16_t type = header->type;
    const std::uint32_t id = header->id;
    Answer out;
    // Status 0 marks success and 1 failure; both echo the id of the request so the client can
    // match the reply.
    const auto ok = [&](wire::View data = {}) { out.reply = reply(id, type, 0, data); };
    const auto fail = [&] { out.reply = reply(id, type, 1); };
    // Comes before the switch, so a refused request is not parsed and a refused capture carries no
    // frames.
    if (_options.refuse && *_options.refuse == type) {
        out.reply = reply(id, type, 7);
        return out;
    }
    switch (wire::Type(type)) {
        case wire::Type::hello:
            if (!wire::parseHelloRequest(payload)) {
                fail();
                break;
            }
            // With --wrong-pid a process 4321 reports 4322, while the rest of the hello stays
            // correct.
            ok(wire::packHelloReply(
                {wire::kVersion, _options.helloFlags, _processId + (_options.wrongPid ? 1 : 0)}));
            break;
        case wire::Type::configuration:
            ok(wire::packConfiguration(_options.configuration));
            break;
        case wire::Type::sign: {
            const auto text = wire::parseSignRequest(payload);
            // An unreadable request, a missing signer and a signer that returns nothing all end in
            // the same failure reply.
            const auto signature = text && _sign ? _sign(*text) : std::nullopt;
            if (!signature) {
                fail();
                break;
            }
            ok(wire::packSignReply(*signature));
            break;
        }
        case wire::Type::challenge: {
            std::string challenge;
            // The range covers the 94 printable ASCII characters without the space, so the
            // challenge is plain text.
            std::uniform_int_distribution<int> printable(0x21, 0x7e);
            for (std::size_t i = 0; i < wire::kChallengeSize; ++i) {
                challenge.push_back(char(printable(_random)));
            }
            ok(wire::View(reinterpret_cast<const std::uint8_t*>(challenge.data()),
                          challenge.size()));
            break;
        }
        case wire::Type::startCapture: {
            const auto request = wire::parseCaptureRequest(payload);
            // Display indexes 0 to 7 are accepted. A size of 0 means setFramesSize has not
            // supplied one, and there is nothing to grant.
            if (!request || request->display >= 8 || _framesSize == 0) {
                fail();
                break;
            }
            // A claimed size changes only the number in the grant; the frames themselves keep
            // their real size.
            ok(wire::packCaptureGrant({0, 0, _options.claimSize.value_or(_framesSize)}));
            // Tells the transport to attach its frame handles to this same reply.
            out.withFrames = true;
            break;
        }
        case wire::Type::sessionBegin:
            // For this and the next requests only the payload's length is checked; the content is
            // not interpreted, though logLine shows it.
            payload.size() == wire::kSessionBeginSize ? ok() : fail();
            break;
        case wire::Type::restart:
            payload.size() == wire::kRestartSize ? ok() : fail();
            break;
        case wire::Type::renew:
            payload.size() == wire::kTicketSize ? ok() : fail();
            break;
        case wire::Type::input:
            payload.size() == wire::kInputPacketSize ? ok() : fail();
            break;
        case wire::Type::selectDisplay:
        case wire::Type::privacyMode:
            payload.size() == wire::kIndexRequestSize ? ok() : fail();
            break;
        case wire::Type::sessionEnd:
        case wire::Type::grantInput:
        case wire::Type::revokeInput:
        case wire::Type::cancelRestart:
            ok();
            break;
        case wire::Type::secureAttention:
            _options.configuration.secureAttention ? ok() : fail();
            break;
        // A type without a case still gets a failure reply, so the requester is not left waiting.
        default:
            fail();
            break;
    }
    return out;
}

// A message without a readable header is logged whole, header bytes included; otherwise the
// payload starts after the header.
std::string Service::logLine(wire::View message) {
    const auto header = wire::parseMessage(message);
    if (!header) {
        return nlohmann::ordered_json{{"malformed", hex(message)}}.dump();
    }
    return nlohmann::ordered_json{{"type", header->type},
                                  {"name", wire::typeName(header->type)},
                                  {"id", header->id},
                                  {"payload", hex(message.subspan(wire::kHeaderSize))}}
        .dump();
}

// Events answer no request, so they carry id 0 and an empty payload.
wire::Bytes Service::event(wire::Type type) {
    return wire::message(type, 0, {});
}

wire::Bytes Service::oversized() {
    // One byte past the limit is the smallest payload that a receiver has to reject.
    const wire::Bytes payload(wire::kMaxPayload + 1, 0);
    return wire::message(wire::Type::stopAgent, 0, payload);
}

std::optional<wire::Bytes> Service::command(const std::string& line) {
    // Parsing with exceptions off turns bad text into a discarded value, which is no object and so
    // ends at the check below.
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_object()) {
        return {};
    }
    const auto event = command.find("event");
    // An "event" of another type or text simply compares unequal, and the search goes on to
    // "oversize".
    if (event != command.end() && *event == "stopAgent") {
        return Service::event(wire::Type::stopAgent);
    }
    if (event != command.end() && *event == "sessionClosed") {
        return Service::event(wire::Type::sessionClosed);
    }
    const auto oversize = command.find("oversize");
    // Needs the JSON boolean: the string "true" or the number 1 does not match.
    if (oversize != command.end() && *oversize == true) {
        return oversized();
    }
    return {};
}

}  // namespace zorv::fake_host
