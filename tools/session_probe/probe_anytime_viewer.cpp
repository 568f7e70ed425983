/*
 * Sends one unattended request to a device, a connect, a preview or a restart, and drives the
 * resulting session from command lines. run() makes the request and passes a session to adopt(),
 * which hooks up observe(); that method turns differences in the session's state into JSON events.
 * A terminal status makes it withdraw a preview's request and, with untilOver set, exit the
 * program. command() works beside this path: before a session exists it can only raise the
 * cancelled flag the request looks at, afterwards it acts on the session itself.
 */
#include "tools/session_probe/probe_anytime_viewer.h"

#include <QCoreApplication>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "app/api.h"
#include "app/async.h"
#include "app/remote_session.h"
#include "app/unattended.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv::probe {

namespace {

using Json = nlohmann::ordered_json;
using Emit = std::function<void(const Json&)>;

// Being a QObject lets this serve as the session's parent, as the context of the signal
// connections, and as something a QPointer can watch across an await.
struct AnytimeViewer : QObject {
    AnytimeViewerOptions options;
    Emit print;
    Api api;
    // Raised by "cancel" while no session is held and read through the `stopped` callback run()
    // passes on; nothing lowers it again.
    bool cancelled = false;
    QPointer<RemoteSession> session;
    std::function<QCoro::Task<void>()> revoke;  // a preview's request
    std::string lastStatus;
    // Starts at -1 so that a first count of 0 still differs and gets its frames line.
    int lastFrames = -1;
    QTimer poll;

    AnytimeViewer(AnytimeViewerOptions o, Emit e)
        : options(std::move(o)), print(std::move(e)), api(options.server) {
        api.token = options.token;
    }

    webrtc::AddressPolicy addresses() const {
        return options.loopback ? webrtc::AddressPolicy::LoopbackOnly
                                : webrtc::AddressPolicy::AllInterfaces;
    }

    void fail(const std::string& message) {
        print(Json{{"event", "error"}, {"message", message}});
    }

    // The exit goes through a zero timer, so the calling coroutine finishes first and the running
    // event loop takes the exit code. Without untilOver this does nothing.
    void over(int code) {
        if (options.untilOver)
            QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
    }

    QCoro::Task<void> run() {
        try {
            auto stopped = [this] { return cancelled; };
            if (options.request == "reboot") {
                co_await requestUnattendedRestart(api, options.deviceId);
                print(Json{{"event", "restart-scheduled"}});
                over(0);
                co_return;
            }
            // Stays null when either request comes back without a session; both cases are reported
            // below as "cancelled" with exit code 1.
            RemoteSession* served = nullptr;
            if (options.request == "preview") {
                auto preview = co_await requestDevicePreview(api, options.deviceId, stopped,
                                                             api.workspaceHeader, addresses());
                if (preview) {
                    served = preview->session;
                    // Has to be stored before adopt(): its first observe() may already find a
                    // terminal status and start the withdrawal, which needs this function.
                    revoke = preview->revoke;
                }
            } else {
                auto recovering = [this] { print(Json{{"event", "recovering"}}); };
                served = co_await connectUnattended(api, options.deviceId, stopped, recovering,
                                                    addresses());
            }
            if (!served) {
                print(Json{{"event", "cancelled"}});
                over(1);
                co_return;
            }
            adopt(served);
        } catch (const std::exception& e) {
            fail(e.what());
            over(1);
        }
    }

    // The session is stored first because observe() reads it, and "started" is printed before the
    // first observe() so that it precedes every status and frames line.
    void adopt(RemoteSession* served) {
        session = served;
        served->setParent(this);
        served->playAudio = false;
        print(Json{{"event", "started"},
                   {"sessionId", served->sessionId ? Json(*served->sessionId) : Json(nullptr)},
                   {"preview", served->preview}});
        connect(served, &RemoteSession::changed, this, [this] { observe(); });
        // Frame counts grow without a change notice.
        poll.setInterval(500);
        connect(&poll, &QTimer::timeout, this, [this] { observe(); });
        poll.start();
        // Reports the state the session already has, instead of waiting for the next change or the
        // next 500 ms tick.
        observe();
    }

    // Without a session the result is just {"event": "state"}, and lastError appears only when
    // there is one, so a reader must allow for missing keys.
    Json state() const {
        Json out{{"event", "state"}};
        if (!session)
            return out;
        out["status"] = session->status;
        out["connected"] = session->connected;
        out["ready"] = session->ready();
        out["preview"] = session->preview;
        out["control"] = session->control;
        out["unattendedControl"] = session->unattendedControl;
        out["ended"] = session->ended;
        out["terminal"] = session->terminal();
        out["frames"] = session->peerFrameCount;
        out["frameMean"] = frameMean(*session);
        if (session->lastError)
            out["lastError"] = *session->lastError;
        return out;
    }

    // Both the change signal and the timer end up here, often with nothing new, so each value is
    // compared with the last one printed.
    void observe() {
        if (!session)
            return;
        if (session->status != lastStatus) {
            lastStatus = session->status;
            print(Json{{"event", "status"}, {"status", lastStatus}});
            // Tested only when the status has changed, so repeated notices of the same terminal
            // status don't start another withdrawal.
            if (session->terminal()) {
                print(state());
                poll.stop();
                async::spawn(withdrawThenExit(), "probe anytime withdraw");
            }
        }
        if (session->peerFrameCount != lastFrames) {
            lastFrames = session->peerFrameCount;
            print(Json{{"event", "frames"}, {"decoded", lastFrames}});
        }
    }

    // A preview's request goes with its session, however the session ended.
    QCoro::Task<void> withdraw() {
        // Taken out of the member before the await, because end() and withdrawThenExit() can both
        // arrive here; the second finds it empty and the request is revoked once. The explicit
        // null matters since a moved-from std::function has no guaranteed content.
        auto pending = std::move(revoke);
        revoke = nullptr;
        if (pending) {
            co_await pending();
            print(Json{{"event", "revoked"}});
        }
    }

    QCoro::Task<void> withdrawThenExit() {
        QPointer<QObject> alive = this;
        co_await withdraw();
        if (alive)
            over(0);
    }

    // A failure to end the session is printed but does not skip the withdrawal. With no session
    // held, this just withdraws and prints the state.
    QCoro::Task<void> end() {
        QPointer<RemoteSession> held = session;
        try {
            if (held)
                co_await held->end();
        } catch (const std::exception& e) {
            fail(e.what());
        }
        co_await withdraw();
        print(state());
    }

    void command(const std::string& line) {
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        // The npos case needs its own branch: npos + 1 wraps to 0, and a bare "state" would become
        // its own argument.
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "cancel" && !session) {
            cancelled = true;  // the waiting request is withdrawn by the step that sees it
        } else if (word == "cancel" || word == "end") {
            async::spawn(end(), "probe anytime end");
        } else if (word == "state") {
            print(state());
        } else if (word == "input" && session) {
            // Only an object will do, since the type member is set on it next; a "type" given on
            // the line is overwritten.
            auto packet = json::tryParse(argument);
            if (!packet || !packet->is_object()) {
                fail("input takes a JSON object");
                return;
            }
            (*packet)["type"] = "input";
            print(Json{{"event", "input-sent"}, {"sent", session->send(std::move(*packet))}});
        } else {
            fail("unknown command: " + word);
        }
    }
};

}  // namespace

Json frameMean(const RemoteSession& session) {
    const auto* renderer = session.renderer();
    const QImage frame = renderer ? renderer->currentFrame() : QImage();
    if (frame.isNull())
        return nullptr;
    // RGB32 stores each pixel in 32 bits, which is what reading a row as QRgb requires whatever
    // format the renderer delivered.
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    double sums[3] = {0, 0, 0};
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            sums[0] += qRed(row[x]);
            sums[1] += qGreen(row[x]);
            sums[2] += qBlue(row[x]);
        }
    }
    const double pixels = double(rgb.width()) * rgb.height();
    Json mean = Json::array();
    // Adding 0.5 before the cut to int rounds to nearest: red values 10 and 13 sum to 23, 23 / 2 +
    // 0.5 is 12, so 12 is printed.
    for (double s : sums)
        mean.push_back(int(s / pixels + 0.5));
    return mean;
}

std::function<void(const std::string&)> startAnytimeViewer(AnytimeViewerOptions options,
                                                           Emit print) {
    // Lives for the rest of the process.
    auto* viewer = new AnytimeViewer(std::move(options), std::move(print));
    async::spawn(viewer->run(), "probe anytime viewer");
    // The handler keeps a bare pointer, which stays valid because the viewer is never deleted
    // here.
    return [viewer](const std::string& line) { viewer->command(line); };
}

}  // namespace zorv::probe
