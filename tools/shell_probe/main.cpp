// zorv-shell-probe: the app's real root (ZorvApp with its workspace shell) against a server,
// offscreen unless a platform is named, driven by commands from the arguments and then from
// stdin. Notices, dialogs, opened addresses and session statuses print as JSON lines; tokens
// and secrets never do.

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/main.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "app/workspace_view.h"
#include "common/codec.h"
#include "common/json.h"
#include "common/messenger.h"
#include "tools/memory_vault.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: zorv-shell-probe --server URL [--token TOKEN] [--arabic] [--size WxH] [--loopback]\n"
    "                        [COMMAND ARG...]...\n"
    "commands (from the arguments, then one per line on stdin):\n"
    "  state                  {\"screen\",\"page\",\"nav\",\"banners\"}\n"
    "  dump                   the topmost dialog's (else the window's) controls\n"
    "  click TEXT             presses the control shown with TEXT\n"
    "  type LABEL TEXT        types TEXT into the field labelled LABEL\n"
    "  choose LABEL OPTION    picks OPTION in the choice labelled LABEL\n"
    "  key Escape|Enter       sends the key to the focused control\n"
    "  wait TEXT [SECONDS]    until TEXT is shown or printed (default 10 s)\n"
    "  pause MS               waits\n"
    "  screenshot FILE        saves the window as PNG\n"
    "  quit                   ends\n";

// Flushes after each line: stdout into a pipe is block buffered, and a test waiting for an event
// would otherwise not see it.
void printLine(const Json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

using zorv::tools::MemoryVault;


QString screenName(zorv::WorkspaceView::Screen s) {
    using S = zorv::WorkspaceView::Screen;
    switch (s) {
        case S::loading:
            return QStringLiteral("loading");
        case S::onboarding:
            return QStringLiteral("onboarding");
        case S::pages:
            return QStringLiteral("pages");
        case S::session:
            return QStringLiteral("session");
    }
    // Reached only for a value outside the enumeration; the switch has no default, so compilers
    // can warn when a screen is added.
    return {};
}

// Splits a command line into words; "double quotes" keep spaces.
std::vector<std::string> words(const std::string& line) {
    // A quote counts as content even with nothing inside it. For example, type Name "" gives three
    // words, the last one empty, while repeated spaces give no empty words. An unclosed quote runs
    // to the end of the line, and there is no escape for a quote character.
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        out.push_back(current);
    return out;
}

// Runs queued commands against the app's widgets and prints what the app does meanwhile. A
// finished command calls next, which takes the following one from the queue or, once stdin has
// ended, leaves the event loop. Text that was printed is also kept, so that "wait" can find a
// notice or status that is no longer on screen.
class Probe : public QObject {
public:
    Probe(zorv::ZorvApp* root, std::deque<std::vector<std::string>> commands)
        : _root(root), _commands(std::move(commands)) {
        zorv::WorkspaceView* shell = root->workspaceView();
        connect(shell, &zorv::WorkspaceView::noticeShown, this, [this](const QString& text) {
            _printed << text;
            printLine(Json{{"event", "notice"}, {"text", text.toStdString()}});
        });
        connect(shell, &zorv::WorkspaceView::sessionChanged, this, [this] { followSession(); });
        // The hook prints the address and returns true; nothing here opens a browser.
        shell->openUrl = [this](const QString& url) {
            printLine(Json{{"event", "url"}, {"url", url.toStdString()}});
            return true;
        };
        // Dialogs as they open.
        auto* poll = new QTimer(this);
        // Dialogs are found by polling, so one that opens and closes between two ticks is not
        // printed.
        poll->setInterval(50);
        connect(poll, &QTimer::timeout, this, [this] {
            QWidget* top = zorv::ui::topmostDialog(_root);
            const QString title = top ? zorv::ui::dialogTitle(top) : QString();
            // Compared by widget, not by title: a second dialog with the same title prints again,
            // and so does a lower dialog that becomes topmost when the one above it closes. The
            // QPointer turns null when the widget is destroyed.
            if (top != _lastDialog) {
                _lastDialog = top;
                if (top) {
                    _printed << title;
                    printLine(Json{{"event", "dialog"}, {"title", title.toStdString()}});
                }
            }
        });
        poll->start();
    }

    // Deferred to the event loop, since main calls this before exec and the exit in next has no
    // effect until the loop runs.
    void start() { QTimer::singleShot(0, this, [this] { next(); }); }

    void feed(std::vector<std::string> command) {
        _commands.push_back(std::move(command));
        if (!_running)
            QTimer::singleShot(0, this, [this] { next(); });
    }
    // With commands still queued or running, leaving is up to next, which sees _inputDone when the
    // queue is empty. The exit code is 1 if at least one command failed.
    void endOfInput() {
        _inputDone = true;
        if (!_running && _commands.empty())
            QCoreApplication::exit(_failures ? 1 : 0);
    }

private:
    void followSession() {
        zorv::RemoteSession* session = _root->workspaceView()->openSession();
        // The signal can come without a different session; connecting again would run the report
        // twice per change.
        if (session == _session)
            return;
        _session = session;
        if (!session) {
            printLine(Json{{"event", "session"}, {"open", false}});
            return;
        }
        // Clears the last session's status, so a new session with the same non-empty status is
        // still printed.
        _status.clear();
        // The pointer is guarded because the lambda is kept by the connection and reads the
        // session whenever it runs.
        auto report = [this, s = QPointer<zorv::RemoteSession>(session)] {
            if (!s)
                return;
            const std::string status = s->status;
            const std::string code = s->securityCode().value_or("");
            // The support code is taken only when this side is not the host; otherwise it stays
            // empty and its key is left out of the line.
            const std::string handout = !s->host && s->code ? *s->code : "";
            // The session's changed signal covers more than these three values, so a line is
            // printed only when one of them differs from the last line.
            if (status == _status && code == _code && handout == _handout)
                return;
            _status = status;
            _code = code;
            _handout = handout;
            _printed << QString::fromStdString(status);
            Json line{{"event", "session"}, {"open", true}, {"host", s->host}, {"status", status}};
            if (!code.empty())
                line["securityCode"] = code;
            if (!handout.empty())
                line["supportCode"] = handout;
            printLine(line);
        };
        connect(session, &zorv::RemoteSession::changed, this, report);
        // Reports the state the session already has; the connection above tells only of later
        // changes.
        report();
    }

    void next() {
        // An empty queue ends the process only after stdin has ended. Until then the probe goes
        // idle, and feed starts it again.
        if (_commands.empty()) {
            _running = false;
            if (_inputDone)
                QCoreApplication::exit(_failures ? 1 : 0);
            return;
        }
        _running = true;
        std::vector<std::string> command = std::move(_commands.front());
        _commands.pop_front();
        zorv::async::spawn(run(std::move(command)), "shell probe command");
    }

    // A failed command is counted and printed, and the commands after it still run; the count
    // decides the exit code at the end.
    void fail(const std::string& command, const std::string& why) {
        ++_failures;
        printLine(Json{{"event", "error"}, {"command", command}, {"message", why}});
    }

    // The words are taken by value because a coroutine keeps its parameters in its frame, while a
    // reference could dangle after the first co_await.
    QCoro::Task<void> run(std::vector<std::string> c) {
        // The probe may be gone when a co_await resumes, so self is checked before members are
        // used again.
        QPointer<Probe> self = this;
        const std::string name = c.empty() ? "" : c[0];
        // A missing word reads as an empty string here; branches that need their words check
        // c.size() first, and a command that is too short falls through to the error at the end.
        auto arg = [&](std::size_t i) {
            return i < c.size() ? QString::fromStdString(c[i]) : QString();
        };
        zorv::WorkspaceView* shell = _root->workspaceView();
        if (name == "state") {
            Json nav = Json::array();
            for (const QString& label : shell->navigationLabels())
                nav.push_back(label.toStdString());
            Json banners = Json::array();
            for (const QString& text : shell->bannerTexts())
                banners.push_back(text.toStdString());
            printLine(Json{{"event", "state"},
                           {"screen", screenName(shell->screen()).toStdString()},
                           {"page", shell->pageLabel().toStdString()},
                           {"nav", nav},
                           {"banners", banners}});
        } else if (name == "dump") {
            Json d = zorv::ui::dump(_root);
            d["event"] = "dump";
            printLine(d);
        } else if (name == "click") {
            if (!zorv::ui::click(_root, arg(1)))
                fail(name, "no enabled control shows " + c.at(1));
        } else if (name == "type" && c.size() >= 3) {
            if (!zorv::ui::type(_root, arg(1), arg(2)))
                fail(name, "no field is labelled " + c[1]);
        } else if (name == "choose" && c.size() >= 3) {
            if (!zorv::ui::choose(_root, arg(1), arg(2)))
                fail(name, "no choice " + c[1] + " with " + c[2]);
        } else if (name == "key" && c.size() >= 2) {
            if (!zorv::ui::key(_root, arg(1)))
                fail(name, "unknown key " + c[1]);
        } else if (name == "wait" && c.size() >= 2) {
            // Looks at the window now and at text printed since the probe started, so a notice
            // that came before the wait counts as seen.
            const QString text = arg(1);
            const double seconds = c.size() >= 3 ? std::stod(c[2]) : 10.0;
            // Fractions are allowed: "wait Saved 2.5" gives a deadline 2500 ms away. With 0
            // seconds the loop body never runs and the command fails without looking.
            const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + qint64(seconds * 1000);
            bool seen = false;
            while (self && QDateTime::currentMSecsSinceEpoch() < deadline) {
                if (zorv::ui::shows(_root, text) ||
                    std::any_of(_printed.begin(), _printed.end(),
                                [&](const QString& p) { return p.contains(text); })) {
                    seen = true;
                    break;
                }
                // Gives the event loop time to run, without which the awaited text could not
                // appear.
                co_await zorv::async::sleep(50);
            }
            if (!self)
                co_return;
            if (seen)
                printLine(Json{{"event", "seen"}, {"text", c[1]}});
            else
                fail(name, "not shown: " + c[1]);
        } else if (name == "pause" && c.size() >= 2) {
            co_await zorv::async::sleep(std::stoll(c[1]));
        } else if (name == "screenshot" && c.size() >= 2) {
            if (!_root->window()->grab().save(arg(1), "PNG"))
                fail(name, "could not write " + c[1]);
            else
                printLine(Json{{"event", "screenshot"}, {"file", c[1]}});
        } else if (name == "quit") {
            // Leaves at once with the failures so far; commands still queued are not run, because
            // the return skips next.
            QCoreApplication::exit(_failures ? 1 : 0);
            co_return;
        } else if (!name.empty()) {
            // A blank line from stdin has no words and so an empty name; it is passed over without
            // an error.
            fail(name, "unknown command or missing argument");
        }
        if (!self)
            co_return;
        // Let what the command set off settle before the next one.
        co_await zorv::async::sleep(30);
        if (self)
            next();
    }

    QPointer<zorv::ZorvApp> _root;
    std::deque<std::vector<std::string>> _commands;
    bool _running = false;
    bool _inputDone = false;
    int _failures = 0;
    QPointer<QWidget> _lastDialog;
    QPointer<zorv::RemoteSession> _session;
    std::string _status, _code, _handout;
    // Grows for the life of the process and is not cleared between commands, which is why "wait"
    // matches earlier output.
    QStringList _printed;
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when it is constructed. A
    // platform named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::optional<std::string> server, token;
    bool arabic = false, loopback = false;
    QSize size(1280, 720);
    std::deque<std::vector<std::string>> commands;
    // Read through QApplication, which has by now removed the options Qt handles itself; mid(1)
    // drops the program name.
    const QStringList args = app.arguments().mid(1);
    const QStringList known = {"state", "dump", "click", "type", "choose", "key",
                               "wait",  "pause", "screenshot", "quit"};
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Takes the next argument and moves i past it. An option at the very end gets no value, so
        // a closing --server leaves the server unset and leads to the usage text and exit code 2.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i].toStdString();
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--server") {
            server = value();
        } else if (a == "--token") {
            token = value();
        } else if (a == "--arabic") {
            arabic = true;
        } else if (a == "--loopback") {
            loopback = true;
        } else if (a == "--size") {
            const auto v = value();
            const QStringList wh = QString::fromStdString(v.value_or("")).split('x');
            bool okW = false, okH = false;
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(&okW), wh[1].toInt(&okH));
            // Also catches a missing value and text without exactly one "x", as okW and okH then
            // stay false.
            if (!okW || !okH || size.width() < 200 || size.height() < 200) {
                std::fprintf(stderr, "zorv-shell-probe: --size wants WxH\n");
                return 2;
            }
        } else if (known.contains(a)) {
            std::vector<std::string> command{a.toStdString()};
            const int count = a == "state" || a == "dump" || a == "quit" ? 0
                              : a == "type" || a == "choose"             ? 2
                                                                         : 1;
            // Stops at the end of the arguments, so a command cut short is queued with fewer words
            // and reported as an error when it runs.
            for (int k = 0; k < count && i + 1 < args.size(); ++k)
                command.push_back(args[++i].toStdString());
            // "wait TEXT SECONDS": the seconds are optional.
            if (a == "wait" && i + 1 < args.size()) {
                bool number = false;
                // In "wait Saved 5 click OK" the 5 is taken as seconds; in "wait Saved click OK"
                // the next word is not a number and starts a new command.
                args[i + 1].toDouble(&number);
                if (number)
                    command.push_back(args[++i].toStdString());
            }
            commands.push_back(std::move(command));
        } else {
            std::fprintf(stderr, "zorv-shell-probe: unknown argument %s\n%s", qPrintable(a),
                         kUsage);
            return 2;
        }
    }
    if (!server) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    zorv::MessengerPair messengers([](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    });
    MemoryVault vault(messengers.programEnd());
    zorv::HostChannel channel(messengers.appEnd());
    std::string base = *server;
    // Trailing slashes go first because the same base is used in the token's key and in the
    // workspace's options, and the two have to agree.
    while (base.ends_with('/'))
        base.pop_back();
    if (token)
        vault.entries["zorv.token." + base] = *token;

    zorv::ZorvApp::Options options;
    options.workspaceOptions.host = &channel;
    options.workspaceOptions.base = base;
    auto workspace = std::make_unique<zorv::Workspace>(options.workspaceOptions);
    // Set before the root takes the workspace, so the root is built with the language already
    // chosen.
    if (arabic)
        workspace->arabic = true;
    options.workspace = std::move(workspace);
    ZorvDesign::registerFonts();
    auto* root = new zorv::ZorvApp(std::move(options));
    root->resize(size);
    // Set before the window is shown and the event loop runs, so it is in place before a command
    // can open a session.
    if (loopback)
        root->workspaceView()->sessionAddressPolicy = zorv::webrtc::AddressPolicy::LoopbackOnly;
    if (arabic) {
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        // Spawned because main cannot await it; whatever part of it waits goes on once the event
        // loop runs.
        zorv::async::spawn(root->workspace().settings(change), "probe language");
    }
    root->show();

    Probe probe(root, std::move(commands));
    // Commands from stdin follow those of the arguments, read on a thread of their own.
    std::thread reader([&probe] {
        // getline blocks, so it has a thread of its own. That thread touches the probe only
        // through queued calls, which run on the probe's thread.
        std::string line;
        while (std::getline(std::cin, line)) {
            auto command = words(line);
            QMetaObject::invokeMethod(
                &probe, [&probe, command] { probe.feed(command); }, Qt::QueuedConnection);
        }
        // Posted after the last command; queued calls to one object keep their order, so the end
        // of input is seen after the commands before it.
        QMetaObject::invokeMethod(&probe, [&probe] { probe.endOfInput(); }, Qt::QueuedConnection);
    });
    // Not joined: on "quit" the thread may still be blocked in getline, and a join would hang.
    reader.detach();
    probe.start();
    const int code = app.exec();
    // The widgets are deleted while the QApplication still exists, as Qt requires.
    delete root;
    // Ends without running destructors or static cleanup, because the reader thread may still be
    // blocked on stdin and holds a reference to the probe on this stack. Output is not lost, as
    // printLine flushes each line.
    std::_Exit(code);
}
