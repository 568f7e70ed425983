/*
 * Acts out journeys on X displays as people would, with mouse and keyboard driven through
 * command-line tools such as xdotool, while the answers come from the programs under test. A
 * Person reads its program's controls as JSON, strips direction marks from their text, picks one
 * by its words and clicks its centre through its Display. The program answers in its own time, so
 * most steps poll until a condition holds, and a wait that runs out logs the controls and takes a
 * screenshot. InputTarget and CopiedText run helper processes for as long as they live. Journey
 * clears the output folder first, then starts people against one server and numbers the
 * screenshots of each step.
 */
#include "tests/journey/journey.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

namespace zorv::test::journey {

// Drops the invisible isolates and left, right and Arabic letter marks that text of mixed
// direction carries, so that a name wrapped in U+2068 and U+2069 compares equal to the bare name.
// Other control characters stay.
QString plain(const std::string& text) {
    QString out = QString::fromStdString(text);
    for (const char16_t mark : {u'\u2066', u'\u2067', u'\u2068', u'\u2069', u'\u200e', u'\u200f',
                                u'\u061c'})
        out.remove(QChar(mark));
    return out;
}

// Feeds the file to the hash as a stream and gives 64 lowercase hex digits. A file that cannot be
// opened gives a null string, so a caller comparing two files must rule that out first: two such
// results are equal.
QString sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// ---- display ----

bool Display::xdo(const QStringList& args, QString* out) const {
    QProcess xdotool;
    // The variable is set for the child alone, which lets one test process drive several displays
    // at once.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", _name);
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", args);
    // Blocks this thread for up to 20 seconds without running the event loop. A tool that is not
    // installed, runs out of time or exits with an error all come back as false; whatever it
    // printed is handed over even then.
    const bool ok = xdotool.waitForFinished(20000) && xdotool.exitCode() == 0;
    if (out)
        *out = QString::fromUtf8(xdotool.readAllStandardOutput());
    return ok;
}

bool Display::move(QPoint at) const {
    // A synchronous move to where the pointer already is waits for a motion that never comes:
    // a step beside the target first.
    return xdo({"mousemove", QString::number(at.x() + 3), QString::number(at.y() + 3)}) &&
           xdo({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
}

bool Display::click(QPoint at, int button) const {
    // No button is pressed unless the pointer arrived, as a press elsewhere could hit another
    // control.
    return move(at) && xdo({"click", QString::number(button)});
}

bool Display::key(const QString& keys) const {
    return xdo({"key", "--delay", "60", keys});
}

bool Display::type(const QString& text) const {
    // A character the keyboard map lacks is typed by mapping it to a spare key first; the
    // program must take the new map before the key comes, so those go slowly.
    bool latin = true;
    // One character outside ASCII slows the whole text down. At 200 ms each, about 100 characters
    // use up the 20 seconds that xdo allows, so longer text has to be typed in parts.
    for (const QChar c : text)
        latin = latin && c.unicode() < 0x80;
    return xdo({"type", "--delay", latin ? "40" : "200", text});
}

bool Display::shoot(const QString& file) const {
    // Captures the root window, so the picture holds everything on the display, dialogs and other
    // programs included.
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", _name);
    import.setProcessEnvironment(env);
    import.start("import", {"-display", _name, "-window", "root", file});
    return import.waitForFinished(30000) && import.exitCode() == 0;
}

// ---- person ----

Person::Person(const char* label, const std::string& server, const Display& display,
               const std::optional<std::string>& token, bool arabic, const QString& out,
               const shell::ProgramSetup& setup)
    : _label(label), _display(display), _arabic(arabic), _out(out) {
    // A copy, so the caller's setup can serve for another person with another language.
    shell::ProgramSetup given = setup;
    // The app speaks the language of the system's locale.
    given.environment["LANG"] = arabic ? "ar_LY.UTF-8" : "en_US.UTF-8";
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. An empty value counts as unset, so
    // blanking both lets LANG decide whatever the test machine has set.
    given.environment["LC_ALL"] = "";
    given.environment["LC_MESSAGES"] = "";
    _program = std::make_unique<shell::Program>(label, server, display.name(), token, given);
}

QString Person::dialog() {
    const Json d = _program->dialog();
    return d.is_string() ? plain(d.get<std::string>()) : QString();
}

// Takes the first match in the order of the controls. With `enabled` set, a disabled match is
// passed over and the search goes on, so a later enabled control with the same text is found; a
// control that does not say counts as disabled. The result is a copy whose position may be out of
// date once the layout moves.
std::optional<Json> Person::find(const std::function<bool(const QString&)>& text, bool enabled) {
    for (const Json& c : controls())
        if (text(plain(c.value("text", ""))) && (!enabled || c.value("enabled", false)))
            return c;
    return std::nullopt;
}

std::function<bool(const QString&)> Person::equals(const Words& words) const {
    // Resolved to one language here and captured by value, so the returned test does not depend on
    // `words` staying alive. The wanted text does not go through plain(), so words holding
    // direction marks would match nothing.
    const QString want = QString::fromStdString(words.in(_arabic));
    return [want](const QString& t) { return t == want; };
}
std::function<bool(const QString&)> Person::starts(const Words& words) const {
    const QString want = QString::fromStdString(words.in(_arabic));
    return [want](const QString& t) { return t.startsWith(want); };
}
std::function<bool(const QString&)> Person::contains(const Words& words) const {
    const QString want = QString::fromStdString(words.in(_arabic));
    return [want](const QString& t) { return t.contains(want); };
}

// Checks every 250 ms, and QTest::qWait keeps the event loop running in between. `done` may run
// many times, so it must bear repeating.
bool Person::waitFor(const std::function<bool()>& done, int ms, const char* what) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (done())
            return true;
        QTest::qWait(250);
    }
    // The last sleep can run past the limit, so the condition gets one more look before the wait
    // counts as failed.
    if (done())
        return true;
    qWarning("%s did not show %s; dialog \"%s\", controls: %s", _label, what,
             qPrintable(dialog()), Json(controls()).dump().c_str());
    // The counter keeps a person's later timeouts from overwriting earlier ones:
    // timeout-customer-1.png, then timeout-customer-2.png.
    _display.shoot(QString("%1/timeout-%2-%3.png").arg(_out, QString::fromLatin1(_label)).arg(++_timeouts));
    return false;
}

bool Person::waitShown(const Words& words, int ms) {
    return waitFor([&] { return shown(words).has_value(); }, ms, words.en);
}

// Also true at once if the words were never there, so wait for them to appear first where that
// matters.
bool Person::waitGone(const Words& words, int ms) {
    return waitFor([&] { return !shown(words).has_value(); }, ms, words.en);
}

bool Person::waitMatch(const std::function<bool(const QString&)>& text, int ms) {
    return waitFor([&] { return find(text).has_value(); }, ms, "the text looked for");
}

// The position goes to the display as it is, with no window offset added, so controls must report
// screen coordinates. A control at x 100 with width 51 is clicked at 100 + 25 = 125.
bool Person::clickAt(const Json& c) {
    return _display.click(QPoint(c.value("x", 0) + c.value("w", 0) / 2,
                                 c.value("y", 0) + c.value("h", 0) / 2));
}

bool Person::clickWhere(const std::function<bool(const QString&)>& text, int ms) {
    // Filled by the poll that succeeds, so the click goes to the very control that passed the
    // test, without a second search.
    std::optional<Json> c;
    return waitFor([&] { return (c = find(text, true)).has_value(); }, ms,
                   "an enabled control to click") &&
           clickAt(*c);
}

bool Person::click(const Words& words, int ms) {
    std::optional<Json> c;
    return waitFor([&] { return (c = find(equals(words), true)).has_value(); }, ms, words.en) &&
           clickAt(*c);
}

// Tells apart buttons that share the same words, such as one per row of a list, by the heading
// before them. The control taken is the first enabled one with those words anywhere after the
// first matching heading; the heading itself is not a candidate.
bool Person::clickAfter(const std::function<bool(const QString&)>& heading, const Words& words,
                        int ms) {
    const QString want = QString::fromStdString(words.in(_arabic));
    std::optional<Json> c;
    const bool found = waitFor(
        [&] {
            // Starts afresh with each poll, as the controls are read again from the top.
            bool after = false;
            for (const Json& j : controls()) {
                const QString t = plain(j.value("text", ""));
                if (!after) {
                    after = heading(t);
                } else if (t == want && j.value("enabled", false)) {
                    c = j;
                    return true;
                }
            }
            return false;
        },
        ms, words.en);
    return found && clickAt(*c);
}

// For presses that may go unanswered. The button can be pressed several times, so use it only
// where a repeat does no harm. `until` is checked before each press, and each press then gets up
// to 8 × 250 ms = 2 seconds to take effect.
bool Person::clickUntil(const Words& words, const std::function<bool()>& until, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (until())
            return true;
        if (auto c = find(equals(words), true)) {
            clickAt(*c);
            // Gives the press its answer before looking again.
            for (int i = 0; i < 8 && !until(); ++i)
                QTest::qWait(250);
        } else {
            QTest::qWait(250);
        }
    }
    // A limit of 1 ms makes this a last check that brings the log line and screenshot of waitFor
    // when it fails.
    return waitFor(until, 1, words.en);
}

bool Person::typeInto(const Words& label, const QString& text) {
    const QString want = QString::fromStdString(label.in(_arabic));
    // The field that follows the label, as the screen lays it out now.
    const auto field = [&]() -> std::optional<Json> {
        const auto all = controls();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (plain(all[i].value("text", "")) != want)
                continue;
            // Starts at the label's own index, so a field that carries the words as its own text
            // is found too.
            for (std::size_t j = i; j < all.size(); ++j)
                if (all[j].value("role", "") == "field")
                    return all[j];
        }
        return std::nullopt;
    };
    bool latin = true;
    for (const QChar c : text)
        latin = latin && c.unicode() < 0x80;
    // A character typed through a remapped key now and then goes astray: as a person does,
    // the field is read back, and a slip cleared and typed again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto f = field();
        if (!f) {
            qWarning("%s: no field after \"%s\"", _label, label.en);
            return false;
        }
        // The first attempt does not clear the field, so text already there stays and, for text
        // beyond ASCII, makes the read-back differ.
        if (!clickAt(*f) || !_display.type(text))
            return false;
        // ASCII needs no remapped keys, so it is not read back: true here means the keys were
        // sent.
        if (latin)
            return true;
        const auto typed = [&] {
            // Looked up again, because `f` holds the value from before the typing.
            const auto now = field();
            return now && plain(now->value("value", "")) == text;
        };
        for (int i = 0; i < 8 && !typed(); ++i)
            QTest::qWait(250);
        if (typed())
            return true;
        // Relies on the field still having the focus from the click. This also runs after the
        // third failed attempt.
        _display.key("ctrl+a");
        _display.key("BackSpace");
    }
    qWarning("%s: the field after \"%s\" did not take \"%s\"", _label, label.en, qPrintable(text));
    return false;
}

// Gives the whole match from the first control that has one, not a capture group. The pattern may
// match anywhere in the text unless it is anchored.
std::optional<QString> Person::text(const QRegularExpression& pattern) {
    for (const Json& c : controls()) {
        const auto m = pattern.match(plain(c.value("text", "")));
        if (m.hasMatch())
            return m.captured(0);
    }
    return std::nullopt;
}

namespace {
// The client area of a window on its screen. xwininfo, as xdotool's geometry adds the window
// manager's frame offset once more under a reparenting window manager.
std::optional<QRect> geometryOf(const Display& display, const QString& id) {
    QProcess xwininfo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    xwininfo.setProcessEnvironment(env);
    xwininfo.start("xwininfo", {"-id", id});
    if (!xwininfo.waitForFinished(10000) || xwininfo.exitCode() != 0)
        return std::nullopt;
    std::map<QString, int> v;
    for (const QString& line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split('\n')) {
        const QString key = line.section(':', 0, 0).trimmed();
        // Splits at the first colon, so "Width: 800" is stored as 800. Values that are not numbers
        // become 0, which does no harm as only four keys are read.
        v[key] = line.section(':', 1).trimmed().toInt();
    }
    if (!v.count("Width"))
        return std::nullopt;
    return QRect(v["Absolute upper-left X"], v["Absolute upper-left Y"], v["Width"], v["Height"]);
}

// The window manager's frame around a client: left, right, top, bottom.
std::vector<int> frameExtents(const Display& display, const QString& id) {
    QProcess xprop;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    xprop.setProcessEnvironment(env);
    xprop.start("xprop", {"-id", id, "_NET_FRAME_EXTENTS"});
    xprop.waitForFinished(10000);
    const QString line = QString::fromUtf8(xprop.readAllStandardOutput());
    std::vector<int> out;
    // "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5" gives 1, 1, 20, 5. Without an equals sign, as
    // when the property is not set, the list is empty and the frame counts as zero wide.
    for (const QString& n : line.section('=', 1).split(',', Qt::SkipEmptyParts))
        out.push_back(n.trimmed().toInt());
    return out.size() == 4 ? out : std::vector<int>{0, 0, 0, 0};
}

// The largest window of the process (shown ones unless `any`).
QString mainWindow(const Display& display, qint64 pid, bool any) {
    QString ids;
    // --all makes a window meet every condition given; without it, matching any one would do. The
    // visibility flag goes in at index 2, just before --pid.
    QStringList args{"search", "--all", "--pid", QString::number(pid)};
    if (!any)
        args.insert(2, "--onlyvisible");
    display.xdo(args, &ids);
    QString best;
    int area = 0;
    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
        const auto g = geometryOf(display, id);
        // Windows whose geometry cannot be read are skipped, and of two equal ones the first is
        // kept. With no window left the result is an empty string, which callers take as "none".
        if (g && g->width() * g->height() > area) {
            area = g->width() * g->height();
            best = id;
        }
    }
    return best;
}
}  // namespace

std::optional<QRect> Person::window() {
    const QString id = mainWindow(_display, _program->pid(), false);
    if (id.isEmpty())
        return std::nullopt;
    return geometryOf(_display, id);
}

bool Person::closeByTitleBar() {
    const QString id = mainWindow(_display, _program->pid(), false);
    const auto g = geometryOf(_display, id);
    if (!g)
        return false;
    // With the client at (100, 50), 800 wide, and extents 1, 1, 20, 5, the click lands at x = 100
    // + 800 + 1 - 12 = 889 and y = 50 - 10 = 40, halfway up the title bar.
    const auto e = frameExtents(_display, id);
    // Openbox's title bar ends with the close button, about 11 px in from the frame's edge.
    return _display.click(QPoint(g->x() + g->width() + e[1] - 12, g->y() - e[2] / 2));
}

bool Person::minimiseByWindowManager() {
    const QString id = mainWindow(_display, _program->pid(), false);
    return !id.isEmpty() && _display.xdo({"windowminimize", id});
}

// Means that no visible window of the process was found, so it is also true before the first
// window opens or after the program has ended.
bool Person::minimised() {
    return mainWindow(_display, _program->pid(), false).isEmpty();
}

bool Person::restore() {
    // Hidden windows must be included, since a minimised one is not among the visible.
    const QString id = mainWindow(_display, _program->pid(), true);
    return !id.isEmpty() && _display.xdo({"windowactivate", id});
}

// Brings the pointer to 3 px below the window's top edge and looks for the control for up to a
// second, then repeats. Display::move steps aside first, so each round causes fresh motion even if
// the pointer is already there.
bool Person::showToolbar(const Words& shows) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        if (find(equals(shows), true))
            return true;
        if (const auto w = window())
            _display.move(QPoint(w->center().x(), w->top() + 3));
        for (int i = 0; i < 4 && !find(equals(shows), true); ++i)
            QTest::qWait(250);
    }
    return waitFor([&] { return find(equals(shows), true).has_value(); }, 1, shows.en);
}

// The largest visible window counts as the main one, so a dialog is recognised only while it is
// smaller. The final lookup rules out a focused window of another process.
bool Person::dialogWindowActive() {
    const QString main = mainWindow(_display, _program->pid(), false);
    QString active;
    _display.xdo({"getactivewindow"}, &active);
    // xdotool ends the id with a newline, which would make both comparisons below fail.
    active = active.trimmed();
    if (active.isEmpty() || active == main)
        return false;
    QString ids;
    _display.xdo({"search", "--onlyvisible", "--pid", QString::number(_program->pid())}, &ids);
    return ids.split('\n', Qt::SkipEmptyParts).contains(active);
}

bool Person::waitDialogWindow(int ms) {
    return waitFor([&] { return dialogWindowActive(); }, ms, "a dialog window with the focus");
}

// With empty text only Return is pressed, which accepts what the dialog already offers. Each
// Return gets up to 16 × 250 ms = 4 seconds, and the next is sent only while the dialog still has
// the focus, so it does not land in the window behind.
bool Person::answerDialogWindow(const QString& text) {
    if (!waitDialogWindow() || (!text.isEmpty() && !_display.type(text)))
        return false;
    // A Return that came while the name's completion list was open picks the completion and
    // leaves the dialog: pressed again, as a person does, until the dialog goes.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!_display.key("Return"))
            return false;
        for (int i = 0; i < 16 && dialogWindowActive(); ++i)
            QTest::qWait(250);
        if (!dialogWindowActive())
            return true;
    }
    return waitFor([&] { return !dialogWindowActive(); }, 1, "the dialog window gone");
}

std::optional<QRect> Person::picture() {
    for (const Json& c : controls())
        if (c.value("role", "") == "picture")
            return QRect(c.value("x", 0), c.value("y", 0), c.value("w", 0), c.value("h", 0));
    return std::nullopt;
}

// Maps a remote pixel to where its middle is shown; the added 0.5 matters when the picture is
// enlarged. With the picture at x 100, 960 wide, and a remote width of 1920, remote x 10 gives 100
// + int(10.5 × 960 / 1920) = 105. Points outside the remote screen are not clamped.
std::optional<QPoint> Person::onPicture(QPoint remote, QSize remoteSize) {
    const auto p = picture();
    if (!p || p->width() <= 0 || remoteSize.isEmpty())
        return std::nullopt;
    return QPoint(p->x() + int((remote.x() + 0.5) * p->width() / remoteSize.width()),
                  p->y() + int((remote.y() + 0.5) * p->height() / remoteSize.height()));
}

// ---- input target ----

InputTarget::InputTarget(const Display& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    // A platform plugin chosen for the test process must not carry over: this program needs a real
    // window on the display.
    env.remove("QT_QPA_PLATFORM");
    _process.setProcessEnvironment(env);
    // Keeps error output out of the stream that read() parses as JSON lines.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv-input-target",
                   {"--title", "Notes", "--at", "1400,200"});
}

InputTarget::~InputTarget() {
    // Asks first and kills only after 3 seconds; the last wait lets the process end before its
    // QProcess is destroyed.
    _process.write("quit\n");
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished();
    }
}

// Output arrives in pieces that may end in the middle of a line, so only lines closed by a newline
// are parsed and the rest waits in the buffer for the next call. A line that is not JSON is
// dropped without an exception, having already left the buffer.
void InputTarget::read() {
    _buffer += _process.readAllStandardOutput().toStdString();
    for (auto at = _buffer.find('\n'); at != std::string::npos; at = _buffer.find('\n')) {
        const Json line = Json::parse(_buffer.substr(0, at), nullptr, false);
        _buffer.erase(0, at + 1);
        if (line.is_discarded())
            continue;
        if (line.value("event", "") == "ready")
            _fields = line["fields"];
        _events.push_back(line);
    }
}

// The reference is to the live list: a later call that reads may add to it and invalidate
// iterators and references to its elements.
const std::vector<Json>& InputTarget::events() {
    read();
    return _events;
}

bool InputTarget::ready(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        _process.waitForReadyRead(100);
        read();
        // Stays null until the "ready" event brings the fields' positions.
        if (!_fields.is_null())
            return true;
    }
    return false;
}

// Call only after ready() has returned true, as value() throws on a null `_fields`. An unknown
// name gives an empty rectangle at the origin.
QRect InputTarget::field(const std::string& name) const {
    const Json f = _fields.value(name, Json::object());
    return QRect(f.value("x", 0), f.value("y", 0), f.value("width", 0), f.value("height", 0));
}

// Searches only the events already taken in, so read() has to come first, as waitText does. The
// latest event for the field wins; none gives a null string, which equals an empty one, so waiting
// for empty text succeeds before anything is typed.
QString InputTarget::lastText(const std::string& name) const {
    QString last;
    for (const Json& e : _events)
        if (e.value("event", "") == "text" && e.value("field", "") == name)
            last = QString::fromStdString(e.value("text", ""));
    return last;
}

bool InputTarget::waitText(const std::string& name, const QString& text, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        read();
        if (lastText(name) == text)
            return true;
        QTest::qWait(100);
    }
    read();
    if (lastText(name) == text)
        return true;
    qWarning("the text window's %s field reads \"%s\", not \"%s\"", name.c_str(),
             qPrintable(lastText(name)), qPrintable(text));
    return false;
}

// ---- copied text ----

CopiedText::CopiedText(const Display& display, const QString& text) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    _process.setProcessEnvironment(env);
    // -quiet keeps xclip in the foreground, serving the selection until it is ended.
    _process.start("xclip", {"-selection", "clipboard", "-quiet", "-i"});
    _process.waitForStarted();
    _process.write(text.toUtf8());
    // The text reaches xclip only once it is written out; until xclip holds the clipboard
    // nothing has been copied yet. Copied means another program there reads it back.
    _process.closeWriteChannel();
    _process.waitForBytesWritten(5000);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QProcess read;
        read.setProcessEnvironment(env);
        read.start("xclip", {"-selection", "clipboard", "-o"});
        if (read.waitForFinished(3000) && QString::fromUtf8(read.readAllStandardOutput()) == text)
            return;
        QTest::qWait(50);
    }
    // Only a warning: the object still exists, and a paste that follows is where the test would
    // notice.
    qWarning("xclip did not take the clipboard on %s", qPrintable(display.name()));
}

CopiedText::~CopiedText() {
    // xclip serves the clipboard until it is ended, so the text can be pasted only while this
    // object lives.
    _process.kill();
    _process.waitForFinished();
}

// ---- journey ----

Journey::Journey(const QString& name)
    : _first(qEnvironmentVariable("DISPLAY")), _second(qEnvironmentVariable("ZORV_DISPLAY_2")) {
    // The name decides which folder is deleted next, so each journey needs its own, and it must
    // not be empty: that would be the folder holding all of them. People save their timeout
    // screenshots here too.
    _out = qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/journey/" + name;
    // Each run shows its own steps: the last run's are cleared.
    QDir(_out).removeRecursively();
    QDir().mkpath(_out);
}

std::unique_ptr<Person> Journey::technician(bool arabic, const shell::ProgramSetup& setup) {
    auto p = std::make_unique<Person>("technician", _server.base(), _first,
                                      _server.token("acc-tech"), arabic, _out, setup);
    p->program().started();
    return p;
}

std::unique_ptr<Person> Journey::customer(bool arabic, const shell::ProgramSetup& setup) {
    // No token is passed, unlike for the technician, and the program runs on the second display,
    // so ZORV_DISPLAY_2 must be set.
    auto p = std::make_unique<Person>("customer", _server.base(), _second, std::nullopt, arabic,
                                      _out, setup);
    p->program().started();
    return p;
}

void Journey::step(const QString& what) {
    ++_step;
    // Step 3 named "connected" gives 03-connected-technician.png; the two digits keep the files in
    // order up to 99. A screenshot that fails does not stop the journey.
    const QString base = QString("%1/%2-%3").arg(_out).arg(_step, 2, 10, QChar('0')).arg(what);
    _first.shoot(base + "-technician.png");
    if (hasSecond())
        _second.shoot(base + "-customer.png");
}

}  // namespace zorv::test::journey
