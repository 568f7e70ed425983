/*
 * Runs the client program as a child process and turns its standard output into a key pair or a
 * stream of state events. For a tunnel, connect() starts the program, waits until it runs, writes
 * the lease and hands back the process object. From then on output bytes pass through the line
 * splitter into _line(), which reports each line through the base class, where events queue until
 * listen() is called. A shared Run holds the process and its exit event, which generateKeys() and
 * stop() both await under a time limit. Dropping the last reference to a Run kills a program that
 * is still running.
 */
#include "app/vpn_platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <utility>

#include "app/async.h"

namespace zorv {

// ---- one-shot event ----

void OneShotEvent::fire() {
    // The value carries no meaning; completion itself is the signal that fired() and wait() look
    // at.
    _done.complete(true);
}

QCoro::Task<void> OneShotEvent::wait() const {
    // A copy: the frame keeps the shared state even if this event goes first.
    const async::Completer<bool> done = _done;
    co_await done.future();
}

// ---- states and keys ----

namespace {

// Indexed by the enum's value, so the order here must follow VpnHelperState: index 2 is
// "connected" in both.
constexpr const char* kStateNames[] = {"configuring", "ready", "connected", "stopped", "error"};

bool base64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

bool strictUtf8(const std::string& bytes) {
    // Stateless makes a character cut off at the end of the input an error; a decoder with state
    // would hold it back for the next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString is what runs the decoder, so hasError() means
    // something only after this line.
    const QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    (void)text;
    return !decoder.hasError();
}

}  // namespace

const char* vpnHelperStateName(VpnHelperState state) {
    return kStateNames[int(state)];
}

// The match is exact, including case, and an unknown name gives none, which _line() turns into an
// error event. The 5 in the loop is the length of kStateNames and has to change with it.
std::optional<VpnHelperState> vpnHelperStateNamed(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (name == kStateNames[i])
            return VpnHelperState(i);
    return std::nullopt;
}

bool vpnKeyForm(std::string_view text) {
    // 32 bytes are 256 bits; at 6 bits a character that rounds up to 43 characters, and one "="
    // fills the last group of four, making 44. The size test comes first so that text[43] exists.
    if (text.size() != 44 || text[43] != '=')
        return false;
    for (std::size_t i = 0; i < 43; ++i)
        if (!base64Char(text[i]))
            return false;
    return true;
}

// ---- lines ----

VpnLineSplitter::Line VpnLineSplitter::take() {
    // Hands over the pending text with a provisional flag, which the UTF-8 check below replaces.
    Line line{std::move(_pending), true};
    // A moved-from string has an unspecified value, so it is emptied before the next line collects
    // in it.
    _pending.clear();
    line.validUtf8 = strictUtf8(line.text);
    return line;
}

std::vector<VpnLineSplitter::Line> VpnLineSplitter::feed(std::string_view bytes) {
    std::vector<Line> lines;
    for (const char c : bytes) {
        // The flag is cleared on every byte, so only an LF directly after a CR is swallowed:
        // "a\r\nb\n" gives "a" and "b", while "a\r\n\n" gives "a" and an empty line.
        const bool afterCr = std::exchange(_afterCr, false);
        if (c == '\n') {
            if (!afterCr)  // the LF of a CR LF ends no second line, even in the next read
                lines.push_back(take());
        } else if (c == '\r') {
            lines.push_back(take());
            _afterCr = true;
        } else {
            _pending.push_back(c);
        }
    }
    return lines;
}

std::vector<VpnLineSplitter::Line> VpnLineSplitter::finish() {
    // The splitter is left ready for a fresh stream, in which a leading LF ends a line of its own.
    _afterCr = false;
    if (_pending.empty())
        return {};
    std::vector<Line> lines;
    lines.push_back(take());
    return lines;
}

// ---- process stream ----

void VpnProcess::listen(Listener listener) {
    // A cancelled stream refuses a listener as well, even when it never had one.
    if (_listener || _cancelled)
        throw std::logic_error("vpn helper states: one listener only");
    _listener = std::move(listener);
    // The conditions are tested again for each event because a handler may call cancel(), which
    // drops the listener and empties the queue. The event is moved out and popped before its
    // delivery for the same reason.
    while (!_queue.empty() && _listener && !_cancelled) {
        Event event = std::move(_queue.front());
        _queue.pop_front();
        deliver(std::move(event));
    }
}

void VpnProcess::cancel() {
    _cancelled = true;
    _listener.reset();
    _queue.clear();
}

void VpnProcess::deliverState(VpnHelperState state) {
    deliver(Event{Event::state, state, {}});
}
void VpnProcess::deliverError(std::string error) {
    deliver(Event{Event::error, VpnHelperState::error, std::move(error)});
}
void VpnProcess::deliverEnd() {
    // The end is reported once. _ended is set before delivery, so ended() is already true inside
    // the done handler, and also while the end event still waits in the queue.
    if (_ended)
        return;
    _ended = true;
    deliver(Event{Event::end, VpnHelperState::error, {}});
}

void VpnProcess::deliver(Event event) {
    if (_cancelled)
        return;
    if (!_listener) {
        _queue.push_back(std::move(event));
        return;
    }
    // Copied: a handler may cancel the stream, which drops the listener.
    const Listener listener = *_listener;
    switch (event.kind) {
        case Event::state:
            if (listener.state)
                listener.state(event.value);
            break;
        case Event::error:
            if (listener.error)
                listener.error(std::move(event.text));
            break;
        case Event::end:
            if (listener.done)
                listener.done();
            break;
    }
}

// ---- the program ----

namespace {

// Lets a process go without blocking: killed when still running, deleted once it has ended.
void releaseProcess(QProcess* process) {
    if (!process)
        return;
    // The old handlers go first, so that the kill below does not call back into objects that may
    // be on their way out.
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // A running process cannot be deleted without blocking until it ends, so it stays behind as
    // its own owner and is deleted by its finished signal.
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

struct ProcessDeleter {
    void operator()(QProcess* p) const { releaseProcess(p); }
};
using ProcessHandle = std::unique_ptr<QProcess, ProcessDeleter>;

// Started, and its exit (or failure to start) as one event.
struct Run {
    // The program goes with its run (the handle kills it), so a wait that outlived its caller,
    // such as one a time-out abandoned, ends here rather than staying suspended for good.
    ~Run() { exited.fire(); }
    // The destructor body runs before the members go, so waiters are released first and the
    // process is let go afterwards.
    ProcessHandle process;
    OneShotEvent exited;
    bool failedToStart = false;
    QString startError;
};

void watchExit(const std::shared_ptr<Run>& run, QObject* context) {
    QProcess* p = run->process.get();
    // The run owns the process and the process owns these connections; a strong pointer in the
    // lambdas would form a cycle and keep the program alive for good.
    std::weak_ptr<Run> weak = run;
    QObject::connect(p, &QProcess::finished, context, [weak](int, QProcess::ExitStatus) {
        if (auto r = weak.lock())
            r->exited.fire();
    });
    // A program that fails to start emits no finished signal, so this is its only exit event.
    // Other errors are passed over: a crash still ends in finished.
    QObject::connect(p, &QProcess::errorOccurred, context, [weak](QProcess::ProcessError error) {
        auto r = weak.lock();
        if (!r || error != QProcess::FailedToStart)
            return;
        r->failedToStart = true;
        r->startError = r->process->errorString();
        r->exited.fire();
    });
}

ProcessHandle startProgram(const QString& program, const QString& command) {
    ProcessHandle p(new QProcess);
    p->setProgram(program);
    p->setArguments({command});  // one argument, no shell
    p->setWorkingDirectory(QFileInfo(program).absolutePath());
    p->setStandardErrorFile(QProcess::nullDevice());
    return p;
}

class ProgramVpnProcess final : public VpnProcess,
                                public std::enable_shared_from_this<ProgramVpnProcess> {
public:
    // The stop lambda calls shared_from_this() when it runs and not here, since no shared pointer
    // owns the object during construction.
    explicit ProgramVpnProcess(ProcessHandle process)
        : _run(std::make_shared<Run>()),
          _stopping([this] { return _stop(shared_from_this()); }) {
        _run->process = std::move(process);
        QProcess* p = _run->process.get();
        watchExit(_run, this);
        QObject::connect(p, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
        QObject::connect(p, &QProcess::finished, this, [this] { _ended(); });
        QObject::connect(p, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart)
                _ended();
        });
    }

    QProcess* process() const { return _run->process.get(); }
    const std::shared_ptr<Run>& run() const { return _run; }

    QCoro::Task<void> stop() override { return _stopping.get(); }

private:
    void _read() {
        const QByteArray bytes = _run->process->readAllStandardOutput();
        for (auto& line : _splitter.feed(std::string_view(bytes.constData(), bytes.size())))
            _line(line);
    }

    void _ended() {
        // Both finished and a failed start lead here, and the output must end only once.
        if (_outputEnded)
            return;
        _outputEnded = true;
        // Output still buffered at exit is read first, then a last line without a line end, then
        // the end is reported. A final "stopped" without a newline therefore still counts.
        _read();
        for (auto& line : _splitter.finish())
            _line(line);
        deliverEnd();
    }

    void _line(const VpnLineSplitter::Line& line) {
        std::optional<VpnHelperState> state;
        if (line.validUtf8) {
            // With exceptions off, bad JSON gives a discarded value, which is not an object. An
            // empty line takes the same path and is reported as an error.
            const auto value = nlohmann::ordered_json::parse(line.text, nullptr, false);
            if (value.is_object()) {
                const auto it = value.find("state");
                if (it != value.end() && it->is_string())
                    state = vpnHelperStateNamed(it->get<std::string>());
            }
        }
        if (!state) {
            deliverError(kVpnInvalidHelperOutput);
            return;
        }
        // These flags are kept apart from the event stream, so stop() can judge the shutdown even
        // after the listener has cancelled.
        if (*state == VpnHelperState::ready || *state == VpnHelperState::connected)
            _sawReady = true;
        if (*state == VpnHelperState::stopped)
            _sawStopped = true;
        deliverState(*state);
    }

    // The coroutine's frame holds the pointer, so the object and its process outlive the wait even
    // when the caller lets go of both.
    static QCoro::Task<void> _stop(std::shared_ptr<ProgramVpnProcess> self) {
        QProcess* p = self->_run->process.get();
        if (p->state() != QProcess::NotRunning)
            p->closeWriteChannel();  // the program's signal to take the tunnel down
        bool killed = false;
        if (!self->_run->exited.fired()) {
            try {
                co_await async::withTimeout(self->_run->exited.wait(), kVpnStopTimeoutMs);
            } catch (const async::TimeoutError&) {
                killed = true;
            }
        }
        // A killed program counts as unconfirmed whatever it reported before, even "stopped".
        if (killed) {
            p->kill();
            throw std::runtime_error(kVpnShutdownUnconfirmed);
        }
        // Without ready or connected there was no tunnel to confirm: "configuring", "error", exit
        // succeeds, while "ready", exit without "stopped" fails. The exit code plays no part.
        if (self->_sawReady && !self->_sawStopped)
            throw std::runtime_error(kVpnShutdownUnconfirmed);
    }

    std::shared_ptr<Run> _run;
    async::Shared<void> _stopping;
    VpnLineSplitter _splitter;
    bool _outputEnded = false;
    bool _sawReady = false;
    bool _sawStopped = false;
};

// Until the program runs, or never will.
QCoro::Task<void> awaitStart(std::shared_ptr<Run> run, QObject* context) {
    QProcess* p = run->process.get();
    // The start may have settled before this call; waiting for its signals then would never end.
    if (p->state() == QProcess::Running || run->exited.fired())
        co_return;
    OneShotEvent settled;
    // The guard lives in this frame, so both connections go with it. watchExit() connected earlier
    // and its handler runs first, so failedToStart is set before the waiter resumes.
    QObject guard;
    QObject::connect(p, &QProcess::started, &guard, [settled]() mutable { settled.fire(); });
    QObject::connect(p, &QProcess::errorOccurred, &guard,
                     [settled](QProcess::ProcessError) mutable { settled.fire(); });
    (void)context;
    co_await settled.wait();
}

class ProgramVpn final : public VpnPlatform {
public:
    explicit ProgramVpn(std::function<std::optional<QString>(std::string*)> locate)
        : _locate(std::move(locate)) {}

    bool installed() const override {
        std::string error;
        const auto path = _locate(&error);
        return path && QFileInfo(*path).isFile();
    }

    QCoro::Task<VpnKeys> generateKeys() override {
        const QString program = _program();
        auto run = std::make_shared<Run>();
        run->process = startProgram(program, QStringLiteral("generate-key"));
        // Connections made with this context end with the coroutine, before their captured locals
        // could be used again.
        QObject context;
        watchExit(run, &context);
        QByteArray output;
        QProcess* p = run->process.get();
        QObject::connect(p, &QProcess::readyReadStandardOutput, &context,
                         [p, &output] { output += p->readAllStandardOutput(); });
        p->start();
        // Key generation takes no input, so the program sees the end of its standard input at
        // once.
        p->closeWriteChannel();
        // The process handle kills the program on every way out of here.
        co_await async::withTimeout(run->exited.wait(), kVpnKeyTimeoutMs);
        if (run->failedToStart)
            throw std::runtime_error(run->startError.toStdString());
        // Picks up whatever arrived after the last read signal.
        output += p->readAllStandardOutput();
        if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
            throw std::runtime_error(kVpnKeyGenerationFailed);
        const std::string text = output.toStdString();
        if (!strictUtf8(text))
            throw VpnFormatError(kVpnInvalidKeyResponse);
        // Never the JSON reader's own message: it quotes the output, which holds the private
        // key.
        const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
        if (!value.is_object())
            throw VpnFormatError(kVpnInvalidKeyResponse);
        const auto priv = value.find("privateKey");
        const auto pub = value.find("publicKey");
        if (priv == value.end() || pub == value.end() || !priv->is_string() ||
            !pub->is_string() || !vpnKeyForm(priv->get<std::string>()) ||
            !vpnKeyForm(pub->get<std::string>()))
            throw VpnFormatError(kVpnInvalidKeyResponse);
        co_return VpnKeys{priv->get<std::string>(), pub->get<std::string>()};
    }

    QCoro::Task<std::shared_ptr<VpnProcess>> connect(nlohmann::ordered_json lease) override {
        const QString program = _program();
        auto process =
            std::make_shared<ProgramVpnProcess>(startProgram(program, QStringLiteral("connect")));
        process->process()->start();
        co_await awaitStart(process->run(), process.get());
        if (process->run()->failedToStart) {
            const std::string reason = process->run()->startError.toStdString();
            // The program never ran, so its exit event has already fired and this returns without
            // waiting.
            co_await process->stop();
            throw std::runtime_error(reason);
        }
        // dump() without indentation escapes line breaks inside strings, so the lease stays on one
        // line and the added newline ends it.
        const std::string line = lease.dump() + "\n";
        const qint64 written = process->process()->write(line.data(), qint64(line.size()));
        if (written != qint64(line.size())) {
            try {
                co_await process->stop();
            } catch (...) {
            }
            // Not the line itself: it holds the private key and the helper token.
            throw std::runtime_error("Couldn't hand the lease to the VPN helper.");
        }
        co_return std::static_pointer_cast<VpnProcess>(process);
    }

private:
    QString _program() const {
        std::string error;
        const auto path = _locate(&error);
        if (!path)
            throw std::runtime_error(error);
        return *path;
    }

    std::function<std::optional<QString>(std::string*)> _locate;
};

}  // namespace

std::shared_ptr<VpnPlatform> systemVpnPlatform() {
    // One driver serves the whole process, created on first use.
    static const auto platform = std::make_shared<ProgramVpn>(locateVpnClientProgram);
    return platform;
}

std::shared_ptr<VpnPlatform> vpnPlatformForProgram(std::string program) {
    return std::make_shared<ProgramVpn>(
        [path = QString::fromStdString(program)](std::string*) -> std::optional<QString> {
            return path;
        });
}

}  // namespace zorv
