// zorv-session-probe: one side of a remote session, headless. It starts the side named by
// --role, answers the host user's decisions from its arguments (or from commands on stdin when
// asked to wait), and prints status changes and events as JSON lines on stdout. It ends when
// stdin closes or, with --no-stdin, once its session is over.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include "app/api.h"
#include "app/async.h"
#include "app/remote_session.h"
#include "common/json.h"
#include "tools/common/secret_option.h"

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;

namespace {

void emitLine(const Json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

struct Settings {
    QString role;
    QString consent = QStringLiteral("allow");
    QString approve = QStringLiteral("yes");
    QString confirm = QStringLiteral("auto");
    QString share = QStringLiteral("test");
    std::string code;
    std::string passcode;
    std::string name;
    std::string deviceId;
};

class Probe : public QObject {
public:
    Probe(Settings settings, std::optional<std::string> server, std::optional<std::string> token,
          bool loopback, bool untilOver)
        : settings_(std::move(settings)), api_(server), untilOver_(untilOver) {
        api_.token = std::move(token);
        const bool host = settings_.role == u"customer" || settings_.role == u"host";
        session_ = new RemoteSession(api_, host, RemoteSession::Options{}, this);
        if (loopback)
            session_->addressPolicy = zorv::webrtc::AddressPolicy::LoopbackOnly;
        session_->playAudio = false;
        connect(session_, &RemoteSession::changed, this, [this] { observe(); });
        if (host && settings_.share == u"test")
            session_->chooseCapture(zorv::webrtc::TrackSource::testVideo(640, 360, 15));
    }

    void start() { zorv::async::spawn(run(), "probe start"); }

    void command(const std::string& line) {
        std::string word = line;
        std::string argument;
        if (auto parsed = zorv::json::tryParse(line); parsed && parsed->is_object()) {
            word = zorv::json::string(*parsed, "cmd").value_or("");
            argument = zorv::json::string(*parsed, "arg").value_or("");
        } else if (auto space = line.find(' '); space != std::string::npos) {
            word = line.substr(0, space);
            argument = line.substr(space + 1);
        }
        if (word == "confirm") {
            zorv::async::spawn(confirm(), "probe confirm");
        } else if (word == "consent") {
            session_->respondConsent(argument != "deny");
        } else if (word == "approve") {
            zorv::async::spawn(approve(argument != "no"), "probe approve");
        } else if (word == "end") {
            zorv::async::spawn(endSession(argument == "twice"), "probe end");
        } else if (word == "mismatch") {
            zorv::async::spawn(session_->reportCodeMismatch(), "probe mismatch");
        } else if (word == "state") {
            emitLine(snapshot("state"));
        } else if (word == "quit") {
            QCoreApplication::exit(0);
        }
    }

private:
    QCoro::Task<void> run() {
        try {
            const QString& role = settings_.role;
            if (role == u"technician")
                co_await session_->startSupport(settings_.deviceId);
            else if (role == u"customer")
                co_await session_->claimSupport(settings_.code, settings_.name);
            else if (role == u"host")
                co_await session_->startHost(settings_.deviceId);
            else
                co_await session_->join(settings_.code, settings_.passcode, settings_.name);
            emitLine(Json{{"event", "started"}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "start"}, {"message", e.what()}});
            // Nothing will end a session that never started.
            if (untilOver_) {
                QCoreApplication::exit(1);
                co_return;
            }
        }
        observe();
    }

    QCoro::Task<void> confirm() {
        try {
            co_await session_->confirmSharePeer();
            emitLine(Json{{"event", "confirmed"}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "confirm"}, {"message", e.what()}});
        }
    }

    QCoro::Task<void> approve(bool yes) {
        try {
            co_await session_->approve(yes);
            emitLine(Json{{"event", "approved"}, {"approve", yes}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "approve"}, {"message", e.what()}});
        }
    }

    QCoro::Task<void> endSession(bool twice) {
        auto first = session_->end();
        if (twice) {
            auto second = session_->end();
            co_await second;
        }
        co_await first;
        emitLine(snapshot("end-done"));
    }

    Json snapshot(const char* event) const {
        Json out{{"event", event},
                 {"status", session_->status},
                 {"connected", session_->connected},
                 {"ready", session_->ready()},
                 {"approved", session_->approved},
                 {"ended", session_->ended},
                 {"signallingLost", session_->signallingLost},
                 {"frames", session_->peerFrameCount},
                 {"confirmed", session_->codeConfirmed()},
                 {"endRequests", session_->sessionEndRequests()}};
        if (session_->sessionId)
            out["sessionId"] = *session_->sessionId;
        if (auto code = session_->securityCode())
            out["securityCode"] = *code;
        if (session_->endedAt)
            out["endedAt"] = *session_->endedAt;
        if (session_->lastError)
            out["lastError"] = *session_->lastError;
        return out;
    }

    void observe() {
        RemoteSession& s = *session_;
        if (s.status != lastStatus_) {
            lastStatus_ = s.status;
            Json event{{"event", "status"},
                       {"status", s.status},
                       {"arabic", s.statusText(true).toStdString()}};
            if (s.sessionId)
                event["sessionId"] = *s.sessionId;
            emitLine(event);
            if (s.terminal()) {
                emitLine(snapshot("ended"));
                if (untilOver_)
                    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
            }
        }
        if (s.code && !codeShown_) {
            codeShown_ = true;
            Json event{{"event", "code"}, {"code", *s.code}};
            if (s.passcode)
                event["passcode"] = *s.passcode;
            if (s.codeExpires)
                event["expires"] = *s.codeExpires;
            emitLine(event);
        }
        if (auto code = s.securityCode(); code && !securityShown_) {
            securityShown_ = true;
            emitLine(Json{{"event", "security-code"}, {"code", *code}});
        }
        if (s.peerFrameCount != lastFrames_) {
            lastFrames_ = s.peerFrameCount;
            emitLine(Json{{"event", "frames"}, {"decoded", s.peerFrameCount}});
        }
        if (s.signallingLost != lastLost_) {
            lastLost_ = s.signallingLost;
            emitLine(Json{{"event", "signalling"}, {"lost", s.signallingLost}});
        }
        if (s.lastError && s.lastError != lastError_) {
            lastError_ = s.lastError;
            emitLine(Json{{"event", "last-error"}, {"message", *s.lastError}});
        }
        // The host user's decisions, from the arguments.
        if (s.consentPending && !consentAnswered_ && settings_.consent != u"ask" && s.socket) {
            consentAnswered_ = true;
            const bool allow = settings_.consent == u"allow";
            QTimer::singleShot(0, this, [this, allow] { session_->respondConsent(allow); });
        }
        if (s.host && s.status == "Approval requested" && !approveAnswered_ &&
            settings_.approve != u"ask") {
            approveAnswered_ = true;
            const bool yes = settings_.approve == u"yes";
            QTimer::singleShot(0, this,
                               [this, yes] { zorv::async::spawn(approve(yes), "probe approve"); });
        }
        if (s.host && settings_.confirm == u"auto" && !confirmStarted_ && s.securityCode() &&
            s.ready() && s.approved && !s.ended) {
            confirmStarted_ = true;
            QTimer::singleShot(0, this, [this] { zorv::async::spawn(confirm(), "probe confirm"); });
        }
    }

    Settings settings_;
    zorv::Api api_;
    bool untilOver_ = false;
    RemoteSession* session_ = nullptr;
    std::string lastStatus_;
    bool codeShown_ = false;
    bool securityShown_ = false;
    std::int64_t lastFrames_ = 0;
    bool lastLost_ = false;
    std::optional<std::string> lastError_;
    bool consentAnswered_ = false;
    bool approveAnswered_ = false;
    bool confirmStarted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Headless by default: the video renderer needs a widget platform, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zorv-session-probe"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives one side of a remote session and prints status changes and events as JSON "
        "lines.\nCommands on stdin, one per line: confirm, consent allow|deny, approve [no], "
        "end [twice], mismatch, state, quit. The probe ends when stdin closes, or with "
        "--no-stdin once the session is over.\nA token or passcode given on the command line "
        "is visible to every user of the machine in the process list: prefer --token-file or "
        "ZORV_TOKEN, --passcode-file or ZORV_PASSCODE."));
    parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Workspace server address (http://...)."),
                                    QStringLiteral("url"));
    const QCommandLineOption role(
        QStringLiteral("role"),
        QStringLiteral("technician (gives help), customer (claims a support code), host "
                       "(shares with code and passcode) or joiner (joins with them)."),
        QStringLiteral("role"));
    const QCommandLineOption token(
        QStringLiteral("token"),
        QStringLiteral("Bearer token (technician and host); visible in the process list."),
        QStringLiteral("token"));
    const QCommandLineOption tokenFile(
        QStringLiteral("token-file"),
        QStringLiteral("Read the bearer token from the first line of this file (or set "
                       "ZORV_TOKEN)."),
        QStringLiteral("file"));
    const QCommandLineOption code(QStringLiteral("code"),
                                  QStringLiteral("Support code or session code to use."),
                                  QStringLiteral("code"));
    const QCommandLineOption passcode(
        QStringLiteral("passcode"),
        QStringLiteral("Passcode (joiner); visible in the process list."),
        QStringLiteral("passcode"));
    const QCommandLineOption passcodeFile(
        QStringLiteral("passcode-file"),
        QStringLiteral("Read the passcode from the first line of this file (or set "
                       "ZORV_PASSCODE)."),
        QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Display name."),
                                  QStringLiteral("name"), QStringLiteral("Probe"));
    const QCommandLineOption device(QStringLiteral("device-id"),
                                    QStringLiteral("This device's id."), QStringLiteral("id"),
                                    QStringLiteral("dev-probe"));
    const QCommandLineOption consent(
        QStringLiteral("consent"),
        QStringLiteral("Customer's answer: allow, deny or ask (wait for a command)."),
        QStringLiteral("answer"), QStringLiteral("allow"));
    const QCommandLineOption approve(
        QStringLiteral("approve"),
        QStringLiteral("Host's answer to a join request: yes, no or ask."),
        QStringLiteral("answer"), QStringLiteral("yes"));
    const QCommandLineOption confirm(
        QStringLiteral("confirm"),
        QStringLiteral("Host confirms the security code: auto (as soon as it is shown) or ask."),
        QStringLiteral("mode"), QStringLiteral("auto"));
    const QCommandLineOption share(QStringLiteral("share"),
                                   QStringLiteral("Host's screen: test (a synthetic picture) or "
                                                  "none."),
                                   QStringLiteral("source"), QStringLiteral("test"));
    const QCommandLineOption loopback(QStringLiteral("loopback"),
                                      QStringLiteral("Gather loopback addresses only."));
    const QCommandLineOption noStdin(
        QStringLiteral("no-stdin"),
        QStringLiteral("Read no commands (for a probe in the background, </dev/null); end once "
                       "the session is over."));
    parser.addOptions({server, role, token, tokenFile, code, passcode, passcodeFile, name, device,
                       consent, approve, confirm, share, loopback, noStdin});
    parser.process(app);

    Settings settings;
    settings.role = parser.value(role);
    if (!QStringList{"technician", "customer", "host", "joiner"}.contains(settings.role)) {
        std::fprintf(stderr,
                     "zorv-session-probe: --role must be technician, customer, host or "
                     "joiner\n");
        return 2;
    }
    if (!parser.isSet(server)) {
        std::fprintf(stderr, "zorv-session-probe: --server is required\n");
        return 2;
    }
    settings.consent = parser.value(consent);
    settings.approve = parser.value(approve);
    settings.confirm = parser.value(confirm);
    settings.share = parser.value(share);
    settings.code = parser.value(code).toStdString();
    auto given = [&parser](const QCommandLineOption& option) -> std::optional<std::string> {
        if (!parser.isSet(option))
            return std::nullopt;
        return parser.value(option).toStdString();
    };
    std::optional<std::string> bearer;
    try {
        bearer = zorv::tools::readSecret({"--token", "--token-file", "ZORV_TOKEN"}, given(token),
                                         given(tokenFile));
        settings.passcode =
            zorv::tools::readSecret({"--passcode", "--passcode-file", "ZORV_PASSCODE"},
                                    given(passcode), given(passcodeFile))
                .value_or("");
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zorv-session-probe: %s\n", e.what());
        return 2;
    }
    settings.name = parser.value(name).toStdString();
    settings.deviceId = parser.value(device).toStdString();

    const bool readCommands = !parser.isSet(noStdin);
    Probe probe(settings, parser.value(server).toStdString(), bearer, parser.isSet(loopback),
                !readCommands);
    std::unique_ptr<QSocketNotifier> input;
    std::string buffer;
    if (readCommands) {
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, &app, [&] {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                input->setEnabled(false);
                QCoreApplication::exit(0);
                return;
            }
            buffer.append(chunk, size_t(n));
            for (auto at = buffer.find('\n'); at != std::string::npos; at = buffer.find('\n')) {
                std::string line = buffer.substr(0, at);
                buffer.erase(0, at + 1);
                if (!line.empty())
                    probe.command(line);
            }
        });
    }
    probe.start();
    return app.exec();
}
