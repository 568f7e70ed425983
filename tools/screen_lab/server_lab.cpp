/*
 * Runs one registered component in a real window against a server and lets another process drive
 * it through standard input and output. runServerLab checks the options and files, then ServerLab
 * signs in, has the component's maker build its widget, prints "ready" and starts reading JSON
 * commands, one per line. Commands wait in a queue and run one at a time as coroutines, each
 * starting the next when it finishes, while a timer reports notices and dialogs as they appear.
 * Components must be registered through addServerComponent before runServerLab looks them up.
 * Start-up failures end with code 2, and quit or the end of input with 0.
 */
#include "tools/screen_lab/server_lab.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <unistd.h>

#include "app/async.h"
#include "app/design.h"
#include "app/host_channel.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/native.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "app/widgets.h"
#include "common/json.h"
#include "common/messenger.h"
#include "tools/screen_lab/lab_program.h"

namespace zorv::lab {

namespace {

struct Entry {
    std::string help;
    ComponentMaker make;
};

// The map is built on the first call, so addServerComponent may run while another source file's
// statics are being initialized, whatever the order.
std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> components;
    return components;
}

// The flush matters when stdout is a pipe: the line would otherwise sit in the buffer while the
// reader waits for it.
void print(const Json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

Json eventLine(const char* name) { return Json{{"event", name}}; }

// The command goes back whole, so the reader can tell which one failed; it is null when the input
// line was not a JSON object.
Json failure(const std::string& message, const Json& command) {
    Json line = eventLine("error");
    line["message"] = message;
    line["command"] = command;
    return line;
}

// Goes to stderr so that stdout carries only JSON lines. The 2 is handed on as the exit code.
int refuse(const std::string& message) {
    std::cerr << "zorv-screen-lab: " << message << "\n";
    return 2;
}

// The shown control whose object name is `name`, in the topmost dialog, else the window.
QWidget* named(QWidget* window, const QString& name) {
    // While a dialog is open, a control in the window behind it is not found, even if its name
    // matches.
    QWidget* dialog = ui::topmostDialog(window);
    QWidget* scope = dialog ? dialog : window;
    for (QWidget* w : scope->findChildren<QWidget*>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

// Reads the commands and keeps the one signed-in workspace and its window.
class ServerLab : public QObject {
public:
    // The initializers depend on the field order: _program and _channel each take an end of
    // _messengers, and _program also takes _natives, so those two must be declared first.
    ServerLab(const ServerLabOptions& options, Json natives, std::string token)
        : _options(options),
          _natives(std::move(natives)),
          _messengers([](std::function<void()> task) {
              // Queued, so a message is handled on a later turn of the application's event loop
              // and not inside the call that sent it.
              QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                        Qt::QueuedConnection);
          }),
          _program(_messengers.programEnd(), _natives,
                   [](const std::string& method, const Json& arguments) {
                       print(Json{{"op", "native"}, {"method", method}, {"args", arguments}});
                   }),
          _channel(_messengers.appEnd()) {
        std::string base = options.server.toStdString();
        // Removes every trailing slash, so a base ending in "//" loses both. The token is stored
        // under the same string the workspace receives, which keeps the two in step.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        _program.storeToken(base, token);
        NativeHost::setChannel(&_channel);
        WorkspaceOptions w;
        w.host = &_channel;
        w.base = base;
        // Without a given path the preferences live in a new temporary folder, so one run does not
        // pick up the settings of another.
        w.preferencesPath = options.preferences.isEmpty()
                                ? _folder.filePath(QStringLiteral("preferences.json"))
                                : options.preferences;
        _workspace = std::make_unique<Workspace>(w);

        _window.setWindowTitle(QStringLiteral("zorv-screen-lab"));
        _window.setLayoutDirection(options.arabic ? Qt::RightToLeft : Qt::LeftToRight);
        _window.resize(options.size);
        _layout = new QVBoxLayout(&_window);
        _layout->setContentsMargins(0, 0, 0, 0);
        _notices = new NoticeHost(&_window);
        connect(QApplication::clipboard(), &QClipboard::dataChanged, this, [] {
            print(Json{{"op", "clipboard"},
                       {"text", QApplication::clipboard()->text().toStdString()}});
        });
        // Notices and dialogs as they show over the window.
        auto* poll = new QTimer(this);
        poll->setInterval(50);
        connect(poll, &QTimer::timeout, this, [this] {
            // A notice shows for seconds, so each one is seen while it shows.
            const QString notice = _notices->currentText();
            // The empty text is remembered too, so "Saved", then nothing, then "Saved" prints two
            // lines, while one notice that stays up for many ticks prints one.
            if (notice != _lastNotice) {
                _lastNotice = notice;
                if (!notice.isEmpty())
                    print(Json{{"op", "notice"}, {"text", notice.toStdString()}});
            }
            // Inline notices stay in the component (an error under a form, a warning in a
            // card): each one that comes into view, or changes its message, is printed once.
            QSet<QString> inlineNow;
            for (InlineNotice* box : _window.findChildren<InlineNotice*>()) {
                const QString text = box->messageLabel()->text();
                // Visibility is judged relative to the window, so a box on a hidden page is
                // skipped whether or not the window itself is on screen.
                if (!box->isVisibleTo(&_window) || text.isEmpty())
                    continue;
                inlineNow.insert(text);
                if (!_lastInline.contains(text))
                    print(Json{{"op", "inline-notice"}, {"text", text.toStdString()}});
            }
            // The set is replaced, not added to: a message that goes away is forgotten and prints
            // again when it returns. Two boxes with the same text count as one.
            _lastInline = inlineNow;
            QWidget* top = ui::topmostDialog(&_window);
            // This return ends the tick when the dialog is unchanged, so any further check has to
            // go above it.
            if (top == _lastDialog)
                return;
            _lastDialog = top;
            if (top)
                print(Json{{"op", "dialog"}, {"title", ui::dialogTitle(top).toStdString()}});
        });
        poll->start();
    }

    // The host keeps a plain pointer to _channel, so it is cleared here, before the members are
    // destroyed.
    ~ServerLab() override { NativeHost::setChannel(nullptr); }

    void start() { async::spawn(open(), "screen lab start"); }

private:
    // Each co_await may outlast this object, so self is tested before any member is used again.
    // The first problem stops the later steps, and its text goes to stderr before the exit.
    QCoro::Task<void> open() {
        QPointer<ServerLab> self = this;
        Workspace& workspace = *_workspace;
        std::string problem;
        try {
            co_await workspace.initialize();
            if (self && !workspace.user)
                problem = "the token did not sign in";
            if (self && problem.empty() && !_options.workspaceId.isEmpty())
                co_await workspace.switchWorkspace(_options.workspaceId.toStdString());
            // Only the Arabic option changes the setting; without it the workspace's own value is
            // left alone.
            if (self && problem.empty() && _options.arabic) {
                Workspace::SettingsChange change;
                change.arabic = true;
                co_await workspace.settings(change);
            }
        } catch (const std::exception& e) {
            problem = std::string("sign-in failed: ") + e.what();
        }
        if (!self)
            co_return;
        // Runs after the sign-in, so the component's maker receives a workspace that already has
        // its user.
        if (problem.empty())
            problem = build();
        if (!problem.empty()) {
            std::cerr << "zorv-screen-lab: " << problem << "\n";
            QApplication::exit(2);
            co_return;
        }
        _window.show();
        _window.activateWindow();
        // Commands written before this line are not lost: they wait in the pipe until listen reads
        // them.
        print(eventLine("ready"));
        listen();
    }

    // Makes the component; the reason when it cannot.
    std::string build() {
        const auto it = table().find(_options.component.toStdString());
        if (it == table().end())
            return "unknown server component " + _options.component.toStdString();
        // The context is a local of this call, so a maker must copy out of it whatever its
        // component needs later.
        LabContext context{*_workspace, _channel, &_window, _options, _natives, print};
        LabComponent made = it->second.make(context);
        if (!made.error.isEmpty())
            return made.error.toStdString();
        // A maker may return neither an error nor a widget; the window then stays empty and the
        // run goes on.
        if (made.widget)
            _layout->addWidget(made.widget);
        return {};
    }

    void listen() {
        _input = new QSocketNotifier(0, QSocketNotifier::Read, this);
        connect(_input, &QSocketNotifier::activated, this, [this] {
            char buffer[4096];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            // End of input and a read error are treated alike. The notifier is switched off
            // because a closed input stays readable and would fire without pause. If a command is
            // still running, next exits once the queue is empty, so piped commands all get their
            // turn.
            if (n <= 0) {
                _input->setEnabled(false);
                _inputDone = true;
                if (!_running)
                    QApplication::exit(0);
                return;
            }
            _pending.append(buffer, std::size_t(n));
            std::size_t at;
            // One read may hold several commands or part of one. If `{"cmd":"du` arrives first and
            // `mp"}` with its newline later, the first part stays in _pending and the two are
            // parsed as one line.
            while ((at = _pending.find('\n')) != std::string::npos) {
                const std::string line = _pending.substr(0, at);
                _pending.erase(0, at + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                auto command = json::tryParse(line);
                if (!command || !command->is_object()) {
                    print(failure("not a JSON object", nullptr));
                    continue;
                }
                _commands.push_back(*command);
            }
            // A running command calls next itself when it ends; calling it here as well would let
            // two commands overlap.
            if (!_running)
                next();
        });
    }

    void next() {
        if (_commands.empty()) {
            _running = false;
            if (_inputDone)
                QApplication::exit(0);
            return;
        }
        // Set before the spawn, so input that arrives while the command is suspended is only
        // queued.
        _running = true;
        Json command = std::move(_commands.front());
        _commands.pop_front();
        async::spawn(run(std::move(command)), "screen lab command");
    }

    // Waits until `ready` holds, at most `ms`; whether it did.
    QCoro::Task<bool> until(std::function<bool()> ready, std::int64_t ms) {
        QPointer<ServerLab> self = this;
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ms;
        while (self && !ready()) {
            if (QDateTime::currentMSecsSinceEpoch() >= deadline)
                co_return false;
            co_await async::sleep(50);
        }
        co_return bool(self);
    }

    // The command is taken by value so that it lives in the coroutine across its waits. A failed
    // command prints an error and the queue goes on. A successful click, type, choose, key or
    // plain wait prints nothing, so replies cannot be counted one per command.
    QCoro::Task<void> run(Json command) {
        QPointer<ServerLab> self = this;
        const std::string cmd = json::string(command, "cmd").value_or("");
        auto text = [&](const char* key) {
            return QString::fromStdString(json::string(command, key).value_or(""));
        };
        QWidget* window = &_window;
        if (cmd == "click") {
            bool done = false;
            if (json::string(command, "name")) {
                // A name takes precedence over "text" and "tooltip". The cast gives null for a
                // missing control and for one that is not a button, and both end in the error
                // below.
                auto* button = qobject_cast<QAbstractButton*>(named(window, text("name")));
                if (button && button->isEnabled()) {
                    button->click();
                    done = true;
                }
            } else {
                const QString target = json::string(command, "text") ? text("text") : text("tooltip");
                done = ui::click(window, target);
            }
            if (!done)
                print(failure("no enabled control shows that", command));
        } else if (cmd == "type") {
            if (!ui::type(window, text("label"), text("text")))
                print(failure("no field has that label", command));
        } else if (cmd == "choose") {
            if (!ui::choose(window, text("label"), text("item")))
                print(failure("no such choice or item", command));
        } else if (cmd == "key") {
            QString name = text("key");
            if (name == QLatin1String("Return"))
                name = QStringLiteral("Enter");
            if (!ui::key(window, name))
                print(failure("unknown key", command));
        } else if (cmd == "save") {
            // The save dialog opens once the file is at hand, which may take a request.
            const std::function<bool()> open = [] { return !proposedSaveName().isEmpty(); };
            const bool shown = co_await until(open, 10000);
            if (!self)
                co_return;
            // A missing path, or one that is not a string, becomes an empty one, which is reported
            // as null and passed on to answerSaveDialog.
            const Json* path = json::field(command, "path");
            const QString where =
                path && path->is_string() ? QString::fromStdString(path->get<std::string>()) : QString();
            if (!shown) {
                print(failure("no save dialog opened", command));
            } else {
                Json line = eventLine("save");
                // Read before the dialog is answered, because a non-empty proposed name is what
                // marks a save dialog as open.
                line["proposed"] = proposedSaveName().toStdString();
                line["path"] = where.isEmpty() ? Json(nullptr) : Json(where.toStdString());
                answerSaveDialog(where);
                print(line);
            }
        } else if (cmd == "wait") {
            const std::int64_t ms = json::integer(command, "ms").value_or(0);
            if (json::string(command, "text")) {
                // Until the text shows (or a dialog with it opens), at most "ms" (10 s if none).
                const QString wanted = text("text");
                const std::function<bool()> seen = [window, wanted] {
                    return ui::shows(window, wanted);
                };
                // Zero, negative and missing times all become 10000 ms here, whereas a wait
                // without text sleeps for the given time, or 0 if none.
                const bool ok = co_await until(seen, ms > 0 ? ms : 10000);
                if (!self)
                    co_return;
                if (ok) {
                    Json line = eventLine("seen");
                    line["text"] = wanted.toStdString();
                    print(line);
                } else {
                    print(failure("not shown", command));
                }
            } else {
                co_await async::sleep(ms);
            }
        } else if (cmd == "dump") {
            Json d = ui::dump(window, json::boolean(command, "geometry").value_or(false));
            d["event"] = "dump";
            print(d);
        } else if (cmd == "screenshot") {
            const QString file = text("file");
            Json line = eventLine("screenshot");
            line["file"] = file.toStdString();
            // A picture that cannot be written shows up as "saved": false and not as an error
            // event.
            line["saved"] = window->grab().save(file, "PNG");
            print(line);
        } else if (cmd == "quit") {
            QApplication::exit(0);
            // Returns without calling next, so commands queued after quit are not started.
            co_return;
        } else {
            print(failure("unknown command", command));
        }
        if (!self)
            co_return;
        // Let what the command set off settle before the next one.
        co_await async::sleep(30);
        if (self)
            next();
    }

    ServerLabOptions _options;
    Json _natives;
    QTemporaryDir _folder;
    MessengerPair _messengers;
    LabProgram _program;
    HostChannel _channel;
    std::unique_ptr<Workspace> _workspace;
    // Declared after the workspace and so destroyed before it: the component's widgets go while
    // the workspace they use still exists.
    QWidget _window;
    QVBoxLayout* _layout = nullptr;
    NoticeHost* _notices = nullptr;
    QString _lastNotice;
    QSet<QString> _lastInline;
    // A QPointer turns null when its dialog is deleted, so a new dialog that happens to get the
    // same address is still reported.
    QPointer<QWidget> _lastDialog;
    QSocketNotifier* _input = nullptr;
    std::string _pending;
    std::deque<Json> _commands;
    bool _running = false;
    bool _inputDone = false;
};

}  // namespace

// A second registration under the same name replaces the first. The constant result allows the
// call to initialize a static variable.
bool addServerComponent(std::string name, std::string help, ComponentMaker make) {
    table()[std::move(name)] = Entry{std::move(help), std::move(make)};
    return true;
}

QString serverComponentHelp() {
    QString out;
    // The entries come out sorted by name. Passing both values to one arg call fills them in a
    // single pass, so a "%2" inside a name is left as it is.
    for (const auto& [name, entry] : table())
        out += QStringLiteral("  %1: %2\n").arg(QString::fromStdString(name),
                                               QString::fromStdString(entry.help));
    return out;
}

// Returns only when it refuses to start, before any window exists; a run that starts ends the
// process itself.
int runServerLab(QApplication& app, const ServerLabOptions& options) {
    if (options.tokenFile.isEmpty())
        return refuse("--server needs --token-file");
    if (!table().count(options.component.toStdString()))
        return refuse("unknown server component " + options.component.toStdString());
    QFile tokenFile(options.tokenFile);
    if (!tokenFile.open(QIODevice::ReadOnly))
        return refuse("cannot read the token file");
    // Trimmed because a text file often ends in a newline, which would otherwise become part of
    // the token.
    const std::string token = tokenFile.readAll().trimmed().toStdString();
    if (token.empty())
        return refuse("the token file is empty");

    // Without a native file this stays an empty object, so the lab program starts with no prepared
    // answers.
    Json natives = Json::object();
    if (!options.nativeFile.isEmpty()) {
        QFile file(options.nativeFile);
        if (!file.open(QIODevice::ReadOnly))
            return refuse("cannot read the native file");
        auto parsed = json::tryParse(file.readAll().toStdString());
        std::string bad;
        if (!parsed || !LabProgram::valid(*parsed, &bad))
            return refuse("the native file is not a map of answers: " +
                          (parsed ? bad : std::string("(not JSON)")));
        natives = *parsed;
    }
    if (!options.caFile.isEmpty()) {
        const auto certificates = QSslCertificate::fromPath(options.caFile);
        if (certificates.isEmpty())
            return refuse("no certificate in the --ca file");
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds to the default certificates and does not replace them. It has to happen before the
        // lab is made, since the default applies to connections created afterwards.
        tls.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    ZorvDesign::registerFonts();
    ZorvDesign::apply(&app, ZorvDesign::theme(Brightness::light));
    // Applies to the whole application, so dialogs that are windows of their own follow it too;
    // the lab sets the direction only on its main window.
    if (options.arabic)
        QApplication::setLayoutDirection(Qt::RightToLeft);

    auto lab = std::make_unique<ServerLab>(options, std::move(natives), token);
    lab->start();
    const int code = app.exec();
    // _Exit runs no destructors and need not write out buffered output, so this is the last chance
    // for text still held for stdout.
    std::fflush(stdout);
    // Pending requests and coroutines of the workspace may still hold it: end without unwinding.
    std::_Exit(code);
}

}  // namespace zorv::lab
