// The session object: its start paths, its state, and the one end path with the teardown in
// its fixed order. Signalling is in remote_session_signalling.cpp, the peer connection in
// remote_session_peer.cpp.
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"

#include "app/media_tools_native.h"

#include <algorithm>

#include <QCoreApplication>
#include <QWebSocket>

#include "app/api.h"
#include "app/labels.h"
#include "app/native.h"
#include "common/json.h"
#include "webrtc/runtime.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

// Drops blanks anywhere in the text, so "123 456 789" becomes "123456789"; other characters, such
// as dashes, stay.
std::string withoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

// A required text of a server answer: a start fails clearly, before any further call, when it
// is missing.
std::string requiredText(const nlohmann::ordered_json& value, std::string_view key) {
    auto text = json::string(value, key);
    // An empty text counts as missing, so an id or ticket taken through here is never blank.
    if (!text || text->empty())
        throw std::runtime_error("The server's answer is missing \"" + std::string(key) + "\".");
    return *text;
}

// Returns a reference into the given value, so that value must outlive its use; the start paths
// keep the answer in a local for this reason.
const nlohmann::ordered_json& requiredObject(const nlohmann::ordered_json& value,
                                             std::string_view key) {
    const auto* object = json::object(value, key);
    if (!object)
        throw std::runtime_error("The server's answer is missing \"" + std::string(key) + "\".");
    return *object;
}

// 900,000 ms. The idle timer looks once a minute, so an idle session ends at the first look at or
// after 15 minutes, not on the exact moment.
constexpr std::int64_t kIdleEndMs = 15 * 60 * 1000;

}  // namespace

// Sets up timers, clipboard and the two run wrappers but starts no timer and makes no request;
// that is left to the start paths and what follows them.
RemoteSession::RemoteSession(Api& api_, bool host_, Options options, QObject* parent)
    : QObject(parent),
      api(api_),
      host(host_),
      lockOnEnd(options.lockOnEnd),
      privilegedHost(options.privilegedHost),
      unattendedClipboard(options.unattendedClipboard) {
    lastInputAt = monotonicNowMs();
    // end() and _cleanup() go through these wrappers; calling _end or _cleanupResources directly
    // would bypass them.
    endRun_ = std::make_unique<async::Shared<void>>([this] { return _end(); });
    cleanupRun_ = std::make_unique<async::Shared<void>>([this] { return _cleanupResources(); });
    pingTimer_.setInterval(15'000);
    connect(&pingTimer_, &QTimer::timeout, this, [this] {
        signal(Json{{"type", "ping"}});
        _expectAnswer(30'000);
    });
    tickTimer_.setInterval(3'000);
    connect(&tickTimer_, &QTimer::timeout, this, &RemoteSession::_tick);
    peerFrameTimer_.setInterval(1'000);
    connect(&peerFrameTimer_, &QTimer::timeout, this,
            [this] { async::spawn(_samplePeerFrames(), "session frames"); });
    desktopWatch_.setInterval(kDesktopWatchMs);
    connect(&desktopWatch_, &QTimer::timeout, this,
            [this] { async::spawn(_checkWindowsDesktop(false), "desktop watch"); });
    SessionClipboard::Options clipboard;
    // Three modes come out of two options: with neither set the clipboard syncs by itself, an
    // unprivileged host with unattendedClipboard works on request, and a privileged host gets
    // neither flag.
    clipboard.autoSync = !privilegedHost && !unattendedClipboard;
    clipboard.requestOnly = host && !privilegedHost && unattendedClipboard;
    clipboard.send = [this](const Json& message) { _sendClipboard(message); };
    clipboard.changed = [this] {
        actions().clipboardChanged();
        _notify();
    };
    clipboardSync_ = std::make_unique<SessionClipboard>(systemClipboard_, std::move(clipboard));
    idleTimer_.setInterval(60'000);
    connect(&idleTimer_, &QTimer::timeout, this,
            [this] { async::spawn(checkIdle(monotonicNowMs()), "session idle check"); });
}

// Local teardown without any farewell message. The guard is revoked first so that a suspended
// coroutine which later tests its watch finds it dead and leaves the members alone.
RemoteSession::~RemoteSession() {
    guard_.revoke();
    disposed = true;
    delete renderer_;
    if (socket) {
        // Disconnecting comes before abort(), which can emit signals that would otherwise call
        // into this half-destroyed object.
        socket->disconnect(this);
        socket->abort();
        delete socket.data();
    }
    if (peer) {
        peer->disconnect(this);
        delete peer.data();
    }
}

// ---- getters ----

bool RemoteSession::terminal() const {
    // Matches the exact status strings that _markEnded stores, so a new final state must be added
    // here too, or the session would count as still running.
    return status == "Ended" || status == "Denied" || status == "Expired" ||
           status == "Interrupted";
}

bool RemoteSession::ready() const {
    return connected && dataChannel && dataChannel->state() == webrtc::DataChannel::State::Open;
}

bool RemoteSession::canExchangeSessionEnd() const {
    // Needs `connected`, which _markEnded clears, so a farewell to the peer has to be started
    // before that call. A host whose verification object exists must also have confirmed it;
    // attachUnattended creates none.
    return ready() && approved && (!host || !verification || verification->confirmed());
}

bool RemoteSession::locksOnEnd() const {
    // A preview does not lock the screen. For an unattended host that is not a preview,
    // privilegedHost forces the lock even when lockOnEnd is off.
    return host && !preview && unattended && (privilegedHost || lockOnEnd);
}

std::optional<std::string> RemoteSession::securityCode() const {
    return verification ? verification->code() : std::nullopt;
}

std::int64_t RemoteSession::reconnectTimeLeftMs() const {
    if (!reconnectDeadline)
        return 0;
    // A deadline already passed reads as 0, the same as having no deadline.
    return std::max<std::int64_t>(0, *reconnectDeadline - monotonicNowMs());
}

QString RemoteSession::statusText(bool arabic) const {
    return localizedState(status, arabic);
}

// Decides from the most specific source down: the media leg's state, then the announced share
// state, then the arrival of frames. No value means that none of them has said anything yet.
std::optional<ShareProofState> RemoteSession::peerScreen() const {
    const auto fresh = [this] {
        // A frame 4,999 ms old still counts as sharing; at 5,000 ms, or without a frame, the
        // result is suspended.
        return peerFrameAt && monotonicNowMs() - *peerFrameAt < 5'000 ? ShareProofState::sharing
                                                                      : ShareProofState::suspended;
    };
    // A media leg's own state comes first.
    if (mediaLegState == "finished")
        return ShareProofState::stopped;
    // Recent frames outweigh a paused leg: with mediaLegPeer set and a frame from the last five
    // seconds this still reports sharing.
    if (mediaLegState == "paused")
        return !mediaLegPeer || !peerFrameAt ? ShareProofState::suspended : fresh();
    if (mediaLegState == "started") {
        if (!peerFrameAt)
            return ShareProofState::waiting;
        return !mediaLegPeer ? ShareProofState::suspended : fresh();
    }
    // Without a media leg: the host's announced share state, and the frames when it shares.
    if (!peerShareState)
        return std::nullopt;
    if (*peerShareState != ShareProofState::sharing)
        return peerShareState;
    if (!peerFrameAt)
        return ShareProofState::waiting;
    // The five-second rule is applied here just to a peer in the background; one in the foreground
    // stays sharing once a first frame has come, however old it is.
    if (!peerInBackground)
        return ShareProofState::sharing;
    return fresh();
}

// ---- notification and failure ----

void RemoteSession::_notify() {
    // dispose() sets the flag before it ends the session, so the teardown that follows emits no
    // changed signal.
    if (!disposed)
        emit changed();
}

// Records and announces the error but does not end the session; a caller that wants that must do
// it itself.
void RemoteSession::_fail(const std::string& error) {
    lastError = error;
    _notify();
}

// ---- start paths ----

QCoro::Task<void> RemoteSession::_initialize() {
    if (disposed || ended)
        throw std::logic_error("This session has ended.");
    // Set before the first await, so that a cleanup after a failed config request still releases
    // input and takes down the media.
    initialized = true;
    webrtc::initialize();
    // Only a program with screens shows video; headless drivers read none. Asked by class name,
    // so the engine needs no widgets library.
    QCoreApplication* program = QCoreApplication::instance();
    if (!renderer_ && program && program->inherits("QApplication")) {
        renderer_ = new webrtc::VideoRenderer();
        rendererReady = true;
    }
    // The session can be destroyed while a coroutine is suspended. The watch is taken before the
    // await and tested after it, and members must not be touched once it reads false.
    auto alive = guard_.watch();
    const Json config = co_await api.request("GET", "/api/config");
    if (!alive)
        co_return;
    const Json* servers = json::array(config, "iceServers");
    // A missing list becomes an empty array. This is a starting value, which _connect replaces
    // when its own answer brings servers.
    iceServers = servers ? *servers : Json::array();
    if (auto bytes = json::integer(config, "maxFileBytes"))
        maxFileBytes = *bytes;
}

void RemoteSession::_beginVerification() {
    // The verification is built from the session id, so a start path must store the id before
    // calling this.
    if (!sessionId)
        throw std::logic_error("The session has no id.");
    verification = std::make_unique<SessionVerification>(host, *sessionId);
}

QCoro::Task<void> RemoteSession::_connect() {
    if (!ticket)
        throw std::logic_error("The session has no ticket.");
    auto alive = guard_.watch();
    // Named values: g++ 12 destroys the backing array of a braced list inside a co_await twice.
    Json body{{"ticket", *ticket}};
    // The request is made with the session's ticket, which is why the start paths must have stored
    // one by now.
    const Json answer = co_await api.request("POST", "/api/ice", std::move(body));
    if (!alive)
        co_return;
    if (const Json* servers = json::array(answer, "iceServers"))
        iceServers = *servers;
    // The session may have been ended while the request was out; without this test a socket would
    // be opened for a finished session.
    if (ended || terminal())
        throw std::logic_error("This session has ended.");
    co_await openSignalling();
}

RemoteSession::Json RemoteSession::_clientReport() const {
    Json agents = Json::array();
    if (agentCapable())
        agents.push_back("zorv-agent/1");
    return Json{{"build", kClientBuild}, {"agent", std::move(agents)}};
}

QCoro::Task<void> RemoteSession::openSignalling() {
    // The first message on the socket identifies the session by its ticket. A preview is announced
    // as not resumable.
    Json first{{"type", "auth"}, {"ticket", ticket.value_or("")}, {"resumable", !preview}};
    if (host)
        first["client"] = _clientReport();
    co_await _openSocket(std::move(first));
}

// The start paths share one order: initialise, obtain id and ticket from the server or a grant,
// set the status, then connect. Required fields are checked before the connection, so an
// incomplete answer throws early.
QCoro::Task<void> RemoteSession::startHost(std::string device) {
    co_await _initialize();
    auto alive = guard_.watch();
    deviceId = device;
    Json body{{"deviceId", device}};
    const Json answer = co_await api.request("POST", "/api/sessions", std::move(body));
    if (!alive)
        co_return;
    const Json& session = requiredObject(answer, "session");
    sessionId = requiredText(session, "id");
    code = requiredText(session, "code");
    // Unlike id, code and ticket, the passcode may be absent without failing the start.
    passcode = json::string(answer, "passcode");
    ticket = requiredText(answer, "ticket");
    status = "Waiting for a request";
    _beginVerification();
    co_await _connect();
    if (alive)
        _notify();
}

QCoro::Task<void> RemoteSession::join(std::string typed, std::string pass, std::string name) {
    co_await _initialize();
    auto alive = guard_.watch();
    // The blank-free code is both sent and remembered, so codeTyped holds what the server was
    // asked for and not the raw typing.
    const std::string bare = withoutBlanks(typed);
    Json body{{"code", bare}, {"passcode", pass}, {"name", name}};
    const Json answer = co_await api.request("POST", "/api/sessions/join", std::move(body));
    if (!alive)
        co_return;
    sessionId = requiredText(answer, "sessionId");
    ticket = requiredText(answer, "ticket");
    hostDeviceId = json::string(answer, "deviceId");
    codeTyped = bare;
    status = "Waiting for approval";
    _beginVerification();
    co_await _connect();
    if (alive)
        _notify();
}

QCoro::Task<void> RemoteSession::startSupport(std::string device) {
    co_await _initialize();
    auto alive = guard_.watch();
    Json body{{"deviceId", device}};
    const Json answer = co_await api.request("POST", "/api/support/sessions", std::move(body));
    if (!alive)
        co_return;
    const Json& session = requiredObject(answer, "session");
    sessionId = requiredText(session, "id");
    code = requiredText(session, "code");
    auto expires = json::integer(session, "expires");
    // A code without an expiry time fails the start instead of being shown with an unknown
    // lifetime.
    if (!expires)
        throw std::runtime_error("The server's answer is missing \"expires\".");
    codeExpires = *expires;
    ticket = requiredText(answer, "ticket");
    status = "Waiting for the customer";
    _beginVerification();
    co_await _connect();
    if (alive)
        _notify();
}

QCoro::Task<void> RemoteSession::claimSupport(std::string typed, std::string name) {
    co_await _initialize();
    auto alive = guard_.watch();
    const std::string bare = withoutBlanks(typed);
    Json body{{"code", bare}, {"name", name}};
    const Json answer = co_await api.request("POST", "/api/support/claim", std::move(body));
    if (!alive)
        co_return;
    sessionId = requiredText(answer, "sessionId");
    ticket = requiredText(answer, "ticket");
    if (const Json* signal = json::object(answer, "signal"))
        peerSignal = *signal;
    const Json& technician = requiredObject(answer, "technician");
    technicianName = json::string(technician, "name");
    technicianWorkspace = json::string(technician, "workspace");
    technicianEmailDomain = json::string(technician, "emailDomain");
    peerName = technicianName;
    codeTyped = bare;
    // Must be set before connecting: respondConsent ignores an answer while this is false.
    consentPending = true;
    status = "Waiting for your answer";
    _beginVerification();
    co_await _connect();
    if (alive)
        _notify();
}

// Attaches on a grant that already carries the permission, so the session is approved without a
// question and no verification is begun. The grant decides between a preview, which a timer ends,
// and a working session, which on the host has the idle check.
QCoro::Task<void> RemoteSession::attachUnattended(Json grant, bool waitForViewerReady) {
    co_await _initialize();
    auto alive = guard_.watch();
    unattended = true;
    preview = json::boolean(grant, "preview").value_or(false);
    // A preview is denied control even when its grant says "control": true.
    unattendedControl = !preview && json::boolean(grant, "control").value_or(false);
    if (preview)
        qualityPreset = kQualityDataSaver;  // a preview is a glance, not a working session
    sessionId = requiredText(grant, "sessionId");
    // One grant can hold a ticket for each side, so the host must read its own key.
    ticket = requiredText(grant, host ? "hostTicket" : "ticket");
    approved = true;
    status = "Connecting";
    if (preview) {
        auto seconds = json::integer(grant, "previewSeconds");
        if (!seconds)
            throw std::runtime_error("The grant is missing \"previewSeconds\".");
        // The grant counts in seconds and the timer in milliseconds: 20 becomes 20,000.
        previewTimer_ = Clock::current().startTimer(*seconds * 1000, [this] {
            previewTimer_.reset();
            // The lambda captures nothing and takes the session as a parameter, because captures
            // belong to the lambda object and would be gone when the coroutine resumes after it.
            auto run = [](RemoteSession* self) -> QCoro::Task<void> {
                auto alive = self->guard_.watch();
                try {
                    co_await self->end();
                } catch (const std::exception& e) {
                    if (alive)
                        self->_fail(e.what());
                }
            };
            async::spawn(run(this), "preview end");
        });
    } else if (host) {
        // Restarts the idle clock, so time between construction and attachment does not count as
        // idleness.
        lastInputAt = monotonicNowMs();
        idleTimer_.start();
    }
    const bool wait = waitForViewerReady && !host && !preview;
    if (wait) {
        // Raised before connecting because _markEnded answers the waiter just while this flag is
        // set; a session that ends during the connection would otherwise leave the loop waiting
        // until its deadline.
        readyWaiterPending_ = true;
        readyWaiter_.reset();
    }
    try {
        co_await _connect();
        if (!alive)
            co_return;
        if (wait) {
            const std::int64_t deadline = monotonicNowMs() + 10'000;
            // Polls every 50 ms for up to ten seconds. The loop stops on an answer, on the
            // deadline, or when the session is gone.
            while (alive && readyWaiterPending_ && !readyWaiter_ && monotonicNowMs() < deadline)
                co_await async::sleep(50);
            if (!alive)
                co_return;
            // A negative answer and no answer at all are treated alike: both raise the connection
            // error.
            if (readyWaiter_.value_or(false) != true)
                throw ApiException("Connection lost while setting up the remote session.", 0);
        }
    } catch (...) {
        if (alive && wait) {
            // Keeps a final status that is already there, such as "Denied", and uses "Interrupted"
            // just when none has been set.
            if (!terminal())
                _markEnded("Interrupted");
            readyWaiterPending_ = false;
            readyWaiter_.reset();
        }
        throw;
    }
    readyWaiterPending_ = false;
    readyWaiter_.reset();
    _notify();
}

QCoro::Task<void> RemoteSession::attachAsk(Json ask, std::optional<std::string> device) {
    co_await _initialize();
    auto alive = guard_.watch();
    sessionId = requiredText(ask, "sessionId");
    ticket = requiredText(ask, "ticket");
    if (host) {
        deviceId = device;
        // The host side enters with its consent already recorded, while `approved` is not set
        // here.
        locallyApproved = true;
        peerName = json::string(ask, "peer");
        requesterName = peerName;
        requesterVerified = true;
        requesterWorkspace = json::string(ask, "workspace");
        status = "Connecting";
    } else {
        status = "Waiting for the host to share";
    }
    _beginVerification();
    co_await _connect();
    if (alive)
        _notify();
}

QCoro::Task<void> RemoteSession::checkIdle(std::int64_t nowMs) {
    if (!unattended || !host || terminal())
        co_return;
    if (nowMs - lastInputAt >= kIdleEndMs)
        co_await end();
}

// ---- answers ----

void RemoteSession::respondConsent(bool allow) {
    if (!consentPending || ended || terminal())
        return;
    // Sent ahead of the refusal branch, whose cleanup drops the socket.
    signal(Json{{"type", "consent"}, {"allow", allow}});
    if (allow) {
        locallyApproved = true;
        status = "Connecting";
    } else {
        consentPending = false;
        // A refusal is an end like any other: it has an end time and the ended mark.
        _markEnded("Denied");
        async::spawn(_cleanup(), "session cleanup");
    }
    _notify();
}

QCoro::Task<void> RemoteSession::approve(bool yes, std::string agentMode, int fullMinutes) {
    if (!host || approved || ended || terminal() || !sessionId)
        co_return;
    auto alive = guard_.watch();
    // Remembered so that a failed request can undo the optimistic change below, unless the session
    // has been approved once in the meantime.
    const bool before = locallyApproved;
    locallyApproved = yes;
    // Requests outside the range are pulled in: 0 becomes 1 and 90 becomes 60.
    fullMinutes = std::clamp(fullMinutes, 1, 60);
    // Full mode needs a yes, a participant and the exact word "full". Another mode with a
    // participant is sent as "supervised", and without a participant no mode is sent.
    const bool full = yes && participant && agentMode == "full";
    Json body{{"approve", yes}};
    if (yes && participant)
        body["agentMode"] = full ? "full" : "supervised";
    if (full)
        body["fullMinutes"] = fullMinutes;
    std::string path = "/api/sessions/" + Api::pathSegment(*sessionId) + "/decision";
    try {
        co_await _sendLocalModeDecision(std::move(path), std::move(body),
                                        full ? std::optional<int>(fullMinutes) : std::nullopt);
    } catch (...) {
        if (alive && !approvedOnce)
            locallyApproved = before;
        throw;
    }
    if (!alive)
        co_return;
    requesterName.reset();
    _notify();
}

// Runs after the person has compared the codes. A repeated confirmation returns quietly, while one
// that comes too early throws, so the caller can tell the two apart.
QCoro::Task<void> RemoteSession::confirmSharePeer() {
    if (!host || !verification || verification->confirmed())
        co_return;
    if (!approved || !ready() || ended || terminal() || !verification->code())
        throw std::logic_error("The security check has not finished yet.");
    // Confirmed before capture is published, and tools and clipboard are announced after that
    // succeeds.
    verification->setConfirmed();
    signal(Json{{"type", "verify"}, {"result", "confirmed"}});
    auto alive = guard_.watch();
    try {
        co_await _publishCapture();
    } catch (...) {
        // A catch block cannot co_await, so the end is spawned; the caller still receives the
        // original error.
        if (alive)
            async::spawn(end(), "session end");
        throw;
    }
    if (!alive)
        co_return;
    _announceTools();
    clipboardSync_->announce();
    _notify();
}

QCoro::Task<void> RemoteSession::reportCodeMismatch() {
    co_await _verificationFailed("The security codes did not match.");
}

// ---- end ----

QCoro::Task<void> RemoteSession::end() {
    co_await endRun_->get();
}

QCoro::Task<void> RemoteSession::_end() {
    auto alive = guard_.watch();
    // A session that is already over sends no second farewell but still reaches the cleanup below.
    if (!ended && !terminal()) {
        signal(Json{{"type", "end"}});
        _requestSessionEnd();
        // Started before _markEnded, which clears `connected` and would make the check inside
        // fail. A QCoro task runs at once up to its first suspension, so the text is handed to the
        // channel here; the await below covers the flush.
        auto peerEnd = _sendPeerEnd();
        _markEnded("Ended");
        co_await peerEnd;
        if (!alive)
            co_return;
    }
    co_await _cleanup();
}

QCoro::Task<void> RemoteSession::_sendPeerEnd() {
    if (!canExchangeSessionEnd() || !dataChannel)
        co_return;
    // A QPointer turns null when the channel is deleted during a sleep, which ends the loop
    // instead of touching freed memory.
    QPointer<webrtc::DataChannel> channel = dataChannel;
    try {
        channel->sendText(QStringLiteral("{\"type\":\"session.end\"}"));
        // Give the message up to 750 ms to leave before the channel closes.
        const std::int64_t until = monotonicNowMs() + 750;
        while (channel && channel->bufferedAmount() > 0 && monotonicNowMs() < until)
            co_await async::sleep(20);
    } catch (...) {
    }
}

// Ends the session silently and frees the renderer but not the session itself. The renderer goes
// last because the cleanup still detaches tracks from it.
void RemoteSession::dispose() {
    if (disposed)
        return;
    disposed = true;
    auto run = [](RemoteSession* self) -> QCoro::Task<void> {
        auto alive = self->guard_.watch();
        try {
            co_await self->end();
        } catch (...) {
        }
        if (!alive)
            co_return;
        if (self->rendererReady) {
            delete self->renderer_;
            self->renderer_ = nullptr;
            self->rendererReady = false;
        }
    };
    async::spawn(run(this), "session dispose");
}

// Sends the end message synchronously and changes no state, so the regular end path can still run
// afterwards.
void RemoteSession::pageClosing() {
    if (!ended && !terminal())
        signal(Json{{"type", "end"}});
}

void RemoteSession::retryNow() {
    if (ended || terminal())
        return;
    if (signallingLost) {
        // Drops the scheduled retry before resuming by hand, so that it does not start a second
        // attempt.
        socketRetryTimer_.reset();
        socketRetries = 0;
        async::spawn(_resumeSocket(), "session resume");
    } else if (!connected || recoveringControl()) {
        _probeSocket();
    }
    if (!host && ready())
        probeSentAt.reset();
    checkControlPath(monotonicNowMs());
    // Cleared before the recovery starts, so a manual retry does not inherit the count of earlier
    // failures.
    iceRetries = 0;
    _recoverMedia();
}

void RemoteSession::_endFromService(std::optional<std::string> reason) {
    if (ended || terminal())
        return;
    // The other side refused the certificate first and ended; this side's own check has
    // refused it too, and that is why the session ends.
    if (peer && peer->certificateRefused()) {
        async::spawn(_verificationFailed(kCertificateRefused), "certificate refused");
        return;
    }
    // An absent or unknown reason ends as plain "Ended"; the three known ones map to their own
    // status.
    std::string next = "Ended";
    if (reason == "denied")
        next = "Denied";
    else if (reason == "expired")
        next = "Expired";
    else if (reason == "interrupted")
        next = "Interrupted";
    // Marks the end at once and leaves the cleanup to a coroutine, so callers see a final state as
    // soon as this returns.
    _markEnded(next);
    auto run = [](RemoteSession* self) -> QCoro::Task<void> {
        auto alive = self->guard_.watch();
        try {
            co_await self->_cleanup();
        } catch (const std::exception& e) {
            if (alive)
                self->_fail(e.what());
        }
    };
    async::spawn(run(this), "session cleanup");
}

void RemoteSession::_endInterrupted() {
    _endFromService("interrupted");
}

// True means that the message was a session end and is used up, even when it is ignored because
// the session is not ready, not confirmed or already over.
bool RemoteSession::_receivePeerEnd(const Json& message) {
    if (json::string(message, "type") != "session.end")
        return false;
    if (!canExchangeSessionEnd() || ended || terminal())
        return true;
    // The service is told before the local end, whose cleanup drops the socket this signal needs.
    signal(Json{{"type", "end"}});
    _requestSessionEnd();
    _endFromService(std::nullopt);
    return true;
}

// Moves the session into its final state in one step without awaiting. It frees nothing itself, so
// callers follow it with the cleanup.
void RemoteSession::_markEnded(const std::string& next) {
    // The first end time stands if a second call comes.
    if (!endedAt)
        endedAt = wallNowMs();
    // Releases the loop in attachUnattended with a negative answer, so it fails promptly instead
    // of sitting out its ten seconds.
    if (readyWaiterPending_ && !readyWaiter_)
        readyWaiter_ = false;
    previewTimer_.reset();
    ended = true;
    actions().invalidate();
    ++connectionGeneration;
    ++controlGeneration;
    controlWanted = false;
    status = next;
    connected = false;
    _setControl(false);
    signallingLost = false;
    reconnectDeadline.reset();
    _notify();
}

void RemoteSession::_requestSessionEnd() {
    if (!sessionId)
        return;
    // Uses the strongest proof at hand in a fixed order: resume token, then ticket, then an empty
    // body that relies on the API token. With none of them no request is made.
    Json body = Json::object();
    if (resumeToken)
        body = Json{{"resume", *resumeToken}};
    else if (ticket)
        body = Json{{"ticket", *ticket}};
    else if (!api.token)
        return;
    ++sessionEndRequests_;
    // Takes the Api pointer and copies of path and body, not the session, so the request can
    // finish after the session is gone; the Api must outlive it. Failures are swallowed because
    // the local end does not depend on the answer.
    auto run = [](Api* client, std::string path, Json payload) -> QCoro::Task<void> {
        try {
            co_await client->request("POST", path, payload);
        } catch (...) {
        }
    };
    async::spawn(run(&api, "/api/sessions/" + Api::pathSegment(*sessionId) + "/end", body),
                 "session end request");
}

QCoro::Task<void> RemoteSession::_cleanup() {
    co_await cleanupRun_->get();
}

// Takes the session apart in a fixed order: input and screen lock first, then clipboard and
// transfers, timers, media, and the socket last. Each await is followed by a test of the watch,
// since the session may be destroyed in between.
QCoro::Task<void> RemoteSession::_cleanupResources() {
    auto alive = guard_.watch();
    // 1: timers of the preview and the desktop watch; control work is superseded.
    previewTimer_.reset();
    desktopWatch_.stop();
    _stopAgent();
    ++controlGeneration;
    actions().invalidate();
    // 2: nothing stays pressed on this computer.
    if (initialized && host)
        co_await NativeHost::release();
    if (!alive)
        co_return;
    // 3: the wanted control state and the idle check.
    controlWanted = false;
    idleTimer_.stop();
    // 4: an unattended host locks its screen when the session ends.
    if (locksOnEnd() && connectedAt && !screenLocked) {
        // Set before awaiting, so a second pass cannot lock again. A session that never connected
        // skips this block, because connectedAt is then empty.
        screenLocked = true;
        co_await NativeHost::release();
        if (!alive)
            co_return;
        co_await NativeHost::lockScreen();
        if (!alive)
            co_return;
    }
    // 5: the clipboard; the call, the recording and the file transfers.
    clipboardSync_->close();
    _teardownCall();
    _teardownTransfers();
    // 7-8: the socket's events are ignored from now on; every pending timer is dropped.
    ++socketGeneration;
    socketRetryTimer_.reset();
    reconnectTimer_.reset();
    answerTimer_.reset();
    resumeTimer_.reset();
    pingTimer_.stop();
    tickTimer_.stop();
    peerFrameTimer_.stop();
    reconnectDeadline.reset();
    signallingLost = false;
    // 10: the ICE recovery.
    iceRetryTimer_.reset();
    // 13: media, only when a start path initialised it.
    if (initialized) {
        if (host)
            co_await NativeHost::release();
        if (!alive)
            co_return;
        // The renderer lets go of the local track before the capture tracks are deleted below;
        // otherwise it would keep a pointer to a deleted one.
        if (rendererReady && renderer_)
            renderer_->setLocalTrack(nullptr);
        for (auto& track : captureStream)
            delete track.data();
        captureStream.clear();
        ++captureGeneration_;
        _clearDisplays();
        co_await _closeMediaLeg(true);
        if (!alive)
            co_return;
        legCoversPeerLoss = false;
        if (dataChannel) {
            // Disconnected before closing, so the close does not come back into the session as a
            // lost channel.
            dataChannel->disconnect(this);
            dataChannel->close();
        }
        dataChannel = nullptr;
        if (peer) {
            peer->disconnect(this);
            peer->close();
            // Deletion waits for the event loop, so this also works when the cleanup was set off
            // by one of the peer's own signals.
            peer->deleteLater();
        }
        peer = nullptr;
        // No await lies between the deferred deletion above and this line, so the renderer gives
        // up the remote track before the event loop can delete the peer.
        if (rendererReady && renderer_)
            renderer_->setTrack(nullptr);
        _dropSocket();
    }
}

}  // namespace zorv
