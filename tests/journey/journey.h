// Journeys: real zorv_remote programs, each on an X display with a window manager, driven only
// by pointer and key events (XTest through xdotool) at the controls their test channel reports,
// with a screenshot of every step under build/test-output/journey/<journey>/ for a person to
// look at. A journey never calls the app or its session; it reads what the screen shows.
#pragma once

#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/shell/program_window.h"
#include "tests/support/dev_server_process.h"

namespace zorv::test::journey {

using Json = nlohmann::ordered_json;

// A user text in both languages; a journey reads the one its program shows.
struct Words {
    const char* en;
    const char* ar;
    std::string in(bool arabic) const { return arabic ? ar : en; }
};

// A control's text as the eye reads it: without the bidirectional isolates and marks that wrap
// names and numbers.
QString plain(const std::string& text);

// One X display: its screenshots and the XTest events sent to it.
class Display {
public:
    explicit Display(QString name) : _name(std::move(name)) {}
    const QString& name() const { return _name; }
    // xdotool on this display; its standard output in `out` when given.
    bool xdo(const QStringList& args, QString* out = nullptr) const;
    bool move(QPoint at) const;
    bool click(QPoint at, int button = 1) const;
    // Keys as xdotool names them ("Return", "ctrl+v").
    bool key(const QString& keys) const;
    bool type(const QString& text) const;
    bool shoot(const QString& file) const;

private:
    QString _name;
};

// One person's zorv_remote with its own HOME, XDG folders and runtime folder.
class Person {
public:
    // `out` keeps the screenshot of a wait that timed out.
    Person(const char* label, const std::string& server, const Display& display,
           const std::optional<std::string>& token, bool arabic, const QString& out,
           const shell::ProgramSetup& setup = {});

    shell::Program& program() { return *_program; }
    const Display& display() const { return _display; }
    bool arabic() const { return _arabic; }
    const char* label() const { return _label; }
    QString home() const { return _program->home(); }
    // Quits and starts again with the same HOME.
    bool restart() { return _program->restart(); }

    std::vector<Json> controls() { return _program->controls(); }
    // The title of the dialog on top, or empty.
    QString dialog();
    // The first control whose plain text matches; enabled ones only when `enabled`.
    std::optional<Json> find(const std::function<bool(const QString&)>& text, bool enabled = false);
    std::optional<Json> shown(const Words& words) { return find(equals(words)); }
    std::function<bool(const QString&)> equals(const Words& words) const;
    std::function<bool(const QString&)> starts(const Words& words) const;
    std::function<bool(const QString&)> contains(const Words& words) const;

    // Waits for `done` to hold, looking at the screen every quarter second; on a timeout logs
    // what the screen held and keeps a screenshot of it.
    bool waitFor(const std::function<bool()>& done, int ms = 30000, const char* what = "");
    bool waitShown(const Words& words, int ms = 30000);
    bool waitGone(const Words& words, int ms = 30000);
    bool waitMatch(const std::function<bool(const QString&)>& text, int ms = 30000);
    // Clicks the enabled control reading `words` once it shows.
    bool click(const Words& words, int ms = 30000);
    bool clickWhere(const std::function<bool(const QString&)>& text, int ms = 30000);
    // Clicks until `until` holds: a click that came while the control was still moving in is
    // made again.
    bool clickUntil(const Words& words, const std::function<bool()>& until, int ms = 60000);
    bool clickAt(const Json& control);
    // Clicks the enabled control reading `words` that comes first after the text `heading`
    // (a card's own button where the same button shows elsewhere too).
    bool clickAfter(const std::function<bool(const QString&)>& heading, const Words& words,
                    int ms = 30000);
    // Clicks into the field that follows the text `label` and types `text`.
    bool typeInto(const Words& label, const QString& text);
    // The first text that `pattern` matches.
    std::optional<QString> text(const QRegularExpression& pattern);

    // The program's top-level window on its display (the largest shown one), its frame by the
    // window manager included.
    std::optional<QRect> window();
    // The title bar's close button of the window manager, clicked.
    bool closeByTitleBar();
    // Minimised through the window manager (the request a taskbar's button makes). Openbox
    // has no taskbar: restore asks the window manager to activate the window, as a taskbar's
    // click does.
    bool minimiseByWindowManager();
    bool restore();
    bool minimised();

    // Brings the session toolbar back by pointing at the top of the stage, as a person does;
    // `shows` is a control of the toolbar.
    bool showToolbar(const Words& shows);
    // Waits for a second window of the program (a file dialog) to have the keyboard focus.
    bool waitDialogWindow(int ms = 30000);
    bool dialogWindowActive();
    // Types `text` into the dialog window once it has the focus, and presses Return until it
    // goes.
    bool answerDialogWindow(const QString& text = {});

    // The remote picture on the viewer's stage, once a frame has arrived.
    std::optional<QRect> picture();
    // The viewer's stage point over `remote` (pixels of a remote screen `remoteSize` large).
    std::optional<QPoint> onPicture(QPoint remote, QSize remoteSize);

private:
    const char* _label;
    Display _display;
    bool _arabic;
    QString _out;
    int _timeouts = 0;
    std::unique_ptr<shell::Program> _program;
};

// zorv-input-target on a display: a window with a text field to click and type into, reporting
// its texts.
class InputTarget {
public:
    explicit InputTarget(const Display& display);
    ~InputTarget();
    bool ready(int ms = 30000);
    // The rectangle of "text", "password", "readonly" or "button" on its screen.
    QRect field(const std::string& name) const;
    // Waits until the field reads `text`.
    bool waitText(const std::string& field, const QString& text, int ms = 30000);
    QString lastText(const std::string& field) const;
    // The JSON lines it printed, oldest first.
    const std::vector<Json>& events();

private:
    void read();
    QProcess _process;
    std::string _buffer;
    std::vector<Json> _events;
    Json _fields;
};

// Text copied on a display by another program there, held until this goes.
class CopiedText {
public:
    CopiedText(const Display& display, const QString& text);
    ~CopiedText();

private:
    QProcess _process;
};

// A journey's world: one zorv-dev-server, the two displays, the output folder and its steps.
class Journey {
public:
    // `name` names the folder under test-output/journey.
    explicit Journey(const QString& name);
    DevServerProcess& server() { return _server; }
    const Display& first() const { return _first; }
    const Display& second() const { return _second; }
    QString output() const { return _out; }
    bool hasSecond() const { return !_second.name().isEmpty(); }

    // A signed-in technician on the first display.
    std::unique_ptr<Person> technician(bool arabic = false, const shell::ProgramSetup& setup = {});
    // A signed-out customer on the second display.
    std::unique_ptr<Person> customer(bool arabic = false, const shell::ProgramSetup& setup = {});

    // Keeps a screenshot of each display as NN-<what>-<display>.png.
    void step(const QString& what);

private:
    DevServerProcess _server;
    Display _first;
    Display _second;
    QString _out;
    int _step = 0;
};

// The file's SHA-256 in hex, empty when it cannot be read.
QString sha256Of(const QString& path);

}  // namespace zorv::test::journey
