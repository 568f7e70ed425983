// zorv-screen-lab: one component of the session screen over the scripted session.
//   zorv-screen-lab [--arabic] [--size WxH] [--scenario FILE] [--preferences FILE]
//                   [--manual-clock] COMPONENT
// COMPONENT: key-menu, sheet, composer, hold-strip, send-keys, quick-menu, customize, layout,
// stage, session, viewport, notices, header, toolbar, details, tools, report, note,
// collaboration, folder-browser (the scenario's "folderPages" and "canBrowseFolders"),
// clipboard-tools (the "Session clipboard" dialog's content; the scenario's "clipboardSync",
// "copiedFiles" and the clipboard getters).
// The session screen's components (session, notices, header, toolbar, details, tools) read the
// scenario's "session" getters, "video" [w, h] and "screen" state ("zoom", "drawing",
// "touchSeen", "trackpad", "stagePan", "sidePanelOpen", "toolbarPinned", "appFullscreen");
// {"cmd":"set","session":{...},"screen":{...}} changes them. "tools" prints each tool entry as
// {"member","label","enabled","badge","selected"} and exits; "details" opens the connection
// details.
// With --server (see server_lab.h), one of the app's real screens over a signed-in workspace
// instead; `--help` lists those components and the native answers it gives by default.
// Commands on stdin, one JSON object a line: {"cmd":"click"|"press"|"release", "name"|"text"|
// "tooltip"}, {"cmd":"advance","ms"}, {"cmd":"commit"|"preedit","text"}, {"cmd":"key","key"},
// {"cmd":"dump"}, {"cmd":"screenshot","file"}, {"cmd":"quit"}. Output, one JSON object a line:
// every call the component makes of the session ({"op": NAME, ...}), the host's callbacks, and
// the answers to "dump".

#include "app/open_session_view.h"
#include "app/clock.h"
#include "app/design.h"
#include "app/preferences.h"
#include "app/session_collaboration_view.h"
#include "app/session_tools_view.h"
#include "app/session_keyboard_view.h"
#include "app/session_safety_view.h"
#include "app/session_model.h"
#include "app/session_quick_menu.h"
#include "app/session_stage.h"
#include "app/session_view.h"
#include "app/session_gestures.h"
#include "app/session_menu.h"
#include "app/session_viewport.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"
#include "tools/common/screen_driver.h"
#include "tools/screen_lab/lab_program.h"
#include "tools/screen_lab/server_lab.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <cstdio>
#include <unistd.h>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace zorv;
using zorv::tools::dump;
using zorv::tools::find;
using zorv::tools::screenshot;
using Json = nlohmann::ordered_json;

namespace {

// dump() without an indent escapes line breaks inside strings, so one object stays on one line.
// The flush matters when stdout is a pipe: without it the reading side would wait for a full
// buffer before it saw an answer.
void say(const Json& line) {
    std::fputs((line.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Where a person clicks a widget: a check box or radio button on its indicator (Qt ignores a
// click beyond its text, and a box stretched across its row has room there), anything else in
// its middle.
QPoint clickPoint(QWidget* target) {
    QStyleOptionButton option;
    // Copies the widget's rectangle, state and layout direction into the option. The style needs
    // the direction to put the indicator on the right in a right-to-left window.
    option.initFrom(target);
    if (auto* box = qobject_cast<QCheckBox*>(target)) {
        option.text = box->text();
        option.icon = box->icon();
        option.iconSize = box->iconSize();
        return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    }
    if (auto* radio = qobject_cast<QRadioButton*>(target)) {
        option.text = radio->text();
        option.icon = radio->icon();
        option.iconSize = radio->iconSize();
        return radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio).center();
    }
    return target->rect().center();
}

// Applies the scenario's screen state to the session screen; false for an unknown name.
bool applyScreen(SessionViewState* state, const Json& screen, std::string* bad) {
    if (!screen.is_object()) {
        return true;
    }
    // Entries take effect one by one, so a bad name stops the loop with the earlier ones already
    // set and without a rebuild. Both callers report the name as an error.
    for (const auto& [name, value] : screen.items()) {
        // Zoom is the only number taken. {"zoom": true} falls through to the boolean branch,
        // matches no name there and is refused as "zoom".
        if (name == "zoom" && value.is_number()) {
            state->zoom = value.get<double>();
        } else if (value.is_boolean()) {
            const bool on = value.get<bool>();
            if (name == "drawing") {
                state->drawing = on;
            } else if (name == "touchSeen") {
                state->touchSeen = on;
            } else if (name == "trackpad") {
                state->trackpad = on;
            } else if (name == "stagePan") {
                state->stagePan = on;
            } else if (name == "sidePanelOpen") {
                state->sidePanelOpen = on;
            } else if (name == "toolbarPinned") {
                state->toolbarPinned = on;
            } else if (name == "toolbarVisible") {
                state->toolbarVisible = on;
            } else if (name == "appFullscreen") {
                state->appFullscreen = on;
            } else {
                *bad = name;
                return false;
            }
        } else {
            *bad = name;
            return false;
        }
    }
    // Sent once after the last entry, so the screen is rebuilt with the whole new state and not
    // once for each name.
    Q_EMIT state->rebuild();
    return true;
}

// A tool counts as enabled when it has a tap handler. An entry without a shortcut is printed with
// a null member, so it can be told apart only by its label.
Json toolLine(const SessionMenuAction& e) {
    return Json{{"member", e.shortcut ? Json(shortcutName(*e.shortcut)) : Json(nullptr)},
                {"label", e.label.toStdString()},
                {"enabled", bool(e.onTap)},
                {"badge", e.badge},
                {"selected", e.selected}};
}

Qt::Key keyNamed(const std::string& name) {
    static const std::map<std::string, Qt::Key> keys{
        {"Tab", Qt::Key_Tab},       {"Backtab", Qt::Key_Backtab}, {"Return", Qt::Key_Return},
        {"Enter", Qt::Key_Enter},   {"Backspace", Qt::Key_Backspace}, {"Escape", Qt::Key_Escape},
        {"C", Qt::Key_C},           {"V", Qt::Key_V}};
    auto it = keys.find(name);
    // An unknown or empty name gives Key_unknown, which the "key" command tests before it sends
    // anything.
    return it == keys.end() ? Qt::Key_unknown : it->second;
}

// The gestures component: a contact trace through the recogniser in virtual time, one line per
// intent. A "settings" line (first, or later to change them mid-gesture) sets the recogniser's
// settings by name, and "edge" gives it the window's edge bands.
int runGestures(QSize window) {
    // The override is in place before the recogniser is built, so the trace runs on this clock
    // from the first contact and gives the same times on each run, however fast the input arrives.
    ManualClock clock;
    ClockOverride useClock(clock);
    // Printed times count from here: if the clock starts at 5000, an intent at 5300 is printed
    // with "at" 300.
    const std::int64_t origin = clock.nowMs();
    auto at = [&] { return clock.nowMs() - origin; };
    auto line = [&](const char* cb) { return Json{{"at", at()}, {"cb", cb}}; };
    auto withPoint = [&](const char* cb, QPointF p, const char* x, const char* y) {
        Json out = line(cb);
        out[x] = p.x();
        out[y] = p.y();
        return out;
    };
    // Builds a complete set of settings from one line. A flag left out goes back to its default
    // and does not keep its earlier value, so a line that changes one setting mid-gesture must
    // repeat the others it wants to hold.
    auto settingsFrom = [&](const Json& in) {
        SessionGestureSettings s;
        auto flag = [&](const char* name, bool fallback) {
            return json::boolean(in, name).value_or(fallback);
        };
        s.enabled = flag("enabled", true);
        s.trackpad = flag("trackpad", false);
        s.panMode = flag("panMode", false);
        s.secondaryClick = flag("secondaryClick", false);
        s.doubleTapDrag = flag("doubleTapDrag", false);
        s.horizontalScroll = flag("horizontalScroll", false);
        s.coarseWheel = flag("coarseWheel", false);
        // Takes JSON of any kind and uses its text as the key, so two lines with the same value
        // give the same key and a changed value gives a different one.
        if (auto it = in.find("layoutKey"); it != in.end()) {
            s.layoutKey = QString::fromStdString(it->dump());
        }
        s.isCurrent = [] { return true; };
        // Without "edge" the direction callback stays empty. With it, the window size is copied
        // into the callback, which is called long after this function has returned.
        if (flag("edge", false)) {
            s.edgeSwipeDirection = [window](QPointF p) {
                return swipeDirection(p, WindowMetrics{QSizeF(window), {}, {}, 0});
            };
        }
        // The callbacks from here on only print. They refer to `line` and `withPoint`, which are
        // declared before the recogniser and so outlive it; they must not refer to `s` or `flag`,
        // which end with this call.
        s.onEdgeSwipe = [&](QPointF d) { say(withPoint("onEdgeSwipe", d, "dx", "dy")); };
        s.onTap = [&](QPointF p) {
            say(withPoint("onTap", p, "x", "y"));
            return true;
        };
        s.onSecondaryTap = [&](QPointF p) { say(withPoint("onSecondaryTap", p, "x", "y")); };
        s.onDragStart = [&](QPointF p) { say(withPoint("onDragStart", p, "x", "y")); };
        s.onDragMove = [&](QPointF p) { say(withPoint("onDragMove", p, "x", "y")); };
        s.onDragEnd = [&](QPointF p, bool tap) {
            Json out = withPoint("onDragEnd", p, "x", "y");
            out["tap"] = tap;
            say(out);
        };
        s.onTrackpadMove = [&](QPointF d) { say(withPoint("onTrackpadMove", d, "dx", "dy")); };
        s.onTrackpadMoveEnd = [&] { say(line("onTrackpadMoveEnd")); };
        s.onScrollStart = [&](QPointF p) { say(withPoint("onScrollStart", p, "x", "y")); };
        s.onScroll = [&](QPointF d) { say(withPoint("onScroll", d, "dx", "dy")); };
        s.onZoom = [&](QPointF p, double factor) {
            Json out = withPoint("onZoom", p, "x", "y");
            out["factor"] = factor;
            say(out);
        };
        s.onPan = [&](QPointF d) { say(withPoint("onPan", d, "dx", "dy")); };
        s.releaseInput = [&] { say(line("releaseInput")); };
        return s;
    };
    // Starts with the defaults, so a trace without a "settings" line runs with gestures enabled
    // and the other flags off.
    SessionGestureRecognizer recognizer(settingsFrom(Json::object()));
    const std::map<std::string, ContactPhase> phases{{"down", ContactPhase::down},
                                                     {"move", ContactPhase::move},
                                                     {"up", ContactPhase::up},
                                                     {"cancel", ContactPhase::cancel}};
    const std::map<std::string, ContactKind> kinds{{"touch", ContactKind::touch},
                                                   {"stylus", ContactKind::stylus},
                                                   {"invertedStylus", ContactKind::invertedStylus},
                                                   {"mouse", ContactKind::mouse},
                                                   {"touchpad", ContactKind::touchpad}};
    // Moves the clock to a trace time, rounded to a whole millisecond, and never backwards. At
    // 100, an event marked 116.6 moves the clock on by 17; one marked 40 leaves it at 100.
    auto moveTo = [&](double when) {
        const auto target = static_cast<std::int64_t>(std::llround(when));
        if (target > at()) {
            clock.advance(target - at());
        }
    };
    std::string text;
    int lineNumber = 0;
    while (std::getline(std::cin, text)) {
        // Counted before blank lines are skipped, so the number in an error message is the line's
        // real place in the input.
        ++lineNumber;
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        const auto in = json::tryParse(text);
        if (!in || !in->is_object()) {
            std::cerr << "zorv-screen-lab: line " << lineNumber << " is not a JSON object\n";
            return 2;
        }
        if (const Json* settings = json::object(*in, "settings")) {
            // The clock moves first, so whatever falls due before the change still happens under
            // the old settings. Without "at" the time is 0 and the clock stays where it is.
            moveTo(json::number(*in, "at").value_or(0));
            recognizer.setSettings(settingsFrom(*settings));
            continue;
        }
        // A missing event becomes an empty name and is refused, while a missing kind is taken as
        // touch. Either failure ends the run with 2; intents printed before it stay printed.
        const auto phase = phases.find(json::string(*in, "event").value_or(""));
        const auto kind = kinds.find(json::string(*in, "kind").value_or("touch"));
        if (phase == phases.end() || kind == kinds.end()) {
            std::cerr << "zorv-screen-lab: line " << lineNumber << " has no known event or kind\n";
            return 2;
        }
        moveTo(json::number(*in, "at").value_or(0));
        const QPointF p(json::number(*in, "x").value_or(0), json::number(*in, "y").value_or(0));
        // The event is stamped with the clock's own time and not the one in the line, so the
        // recogniser sees times that never run backwards even when the trace is out of order.
        recognizer.handle(ContactEvent{phase->second,
                                       static_cast<int>(json::number(*in, "id").value_or(0)),
                                       kind->second, p, p, at()});
    }
    // After the last contact one more virtual second passes, so that an intent still waiting on
    // the clock, such as one held back by a timeout, can be printed before the return.
    clock.advance(1000);
    return 0;
}

}  // namespace

// Reads the options and takes one of three ways. Server mode hands everything to runServerLab();
// viewport, gestures and layout print their results and return without a window; the rest build
// one component over the fake session, then obey stdin commands inside the event loop. Bad use of
// the scripted mode returns 2.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"arabic", "Arabic texts, right to left."});
    parser.addOption({"size", "Window size.", "WxH", "800x600"});
    parser.addOption({"scenario", "Scenario JSON file.", "FILE"});
    parser.addOption({"preferences", "Preference file.", "FILE"});
    parser.addOption({"manual-clock", "Virtual time, moved by \"advance\"."});
    parser.addOption({"server", "Server mode: a real screen signed in to this server.", "URL"});
    parser.addOption({"token-file", "Server mode: the file holding the sign-in token.", "FILE"});
    parser.addOption({"native", "Server mode: native answers, a map of method to a value, "
                                "{\"error\":[CODE,MESSAGE]} or \"missing\".", "FILE"});
    parser.addOption({"ca", "Server mode: a test certificate to trust (PEM).", "FILE"});
    parser.addOption({"workspace", "Server mode: switch to this workspace first.", "ID"});
    parser.addOption({"member", "Server mode: the member a component is about.", "ID"});
    parser.addPositionalArgument("component",
                                 "key-menu, sheet, composer, hold-strip, send-keys, quick-menu, "
                                 "customize, layout, viewport, stage, session or gestures");
    parser.setApplicationDescription(
        QStringLiteral("One screen component, driven by JSON commands on stdin.\n\n"
                       "Server-mode components:\n%1\n"
                       "Server-mode native answers by default (besides an in-memory vault and "
                       "an in-memory P-256 device key for host.publicKey, host.sign and "
                       "host.deleteKey, so proofs verify; every other method is missing):\n  %2\n"
                       "Server-mode commands: click {text|name|tooltip}, type {label,text}, "
                       "choose {label,item}, key {key}, save {path|null}, wait {ms[,text]}, "
                       "dump, screenshot {file}, quit.\n"
                       "Server-mode output: {op:native,method,args}, {op:notice,text}, {op:inline-notice,text} (a notice "
                       "inside the component), "
                       "{op:clipboard,text}, {op:dialog,title}, {event:ready|seen|save|dump|"
                       "screenshot|error}.")
            .arg(lab::serverComponentHelp(),
                 QString::fromStdString(lab::LabProgram::defaults().dump())));
    // Handles --help and unknown options by itself and ends the program there, so the code below
    // sees only options it declared.
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        std::cerr << "zorv-screen-lab: give one component\n";
        return 2;
    }
    const QString component = parser.positionalArguments().front();
    const bool arabic = parser.isSet("arabic");
    // Returns before the fake session, the clock and the scenario are set up, so --scenario and
    // --manual-clock have no effect in server mode.
    if (parser.isSet("server")) {
        lab::ServerLabOptions o;
        o.server = parser.value("server");
        o.tokenFile = parser.value("token-file");
        o.nativeFile = parser.value("native");
        o.caFile = parser.value("ca");
        o.workspaceId = parser.value("workspace");
        o.memberId = parser.value("member");
        o.preferences = parser.value("preferences");
        o.component = component;
        o.arabic = arabic;
        // toInt() gives 0 for text that is not a number, so "800xwide" fails the test, as does
        // "0x600", and the size in the options keeps its own default.
        if (const auto parts = parser.value("size").split('x'); parts.size() == 2 &&
                                                                parts[0].toInt() > 0 &&
                                                                parts[1].toInt() > 0) {
            o.size = QSize(parts[0].toInt(), parts[1].toInt());
        }
        return lab::runServerLab(app, o);
    }

    // The override refers to the clock, so it is declared second and destroyed first. Both live
    // until main returns, which covers the widgets below.
    std::unique_ptr<ManualClock> manual;
    std::unique_ptr<ClockOverride> clockOverride;
    if (parser.isSet("manual-clock")) {
        manual = std::make_unique<ManualClock>();
        clockOverride = std::make_unique<ClockOverride>(*manual);
    }
    auto preferences = parser.isSet("preferences")
                           ? std::make_unique<Preferences>(parser.value("preferences"))
                           : std::make_unique<Preferences>();

    if (component == "viewport") {
        // One object on stdin; the viewport from its centre, without the top anchor.
        std::string text, line;
        // Reads to the end of input before parsing, so the object may be spread over several
        // lines. The caller has to close stdin to get an answer.
        while (std::getline(std::cin, line)) {
            text += line + "\n";
        }
        const auto in = json::tryParse(text);
        if (!in || !in->is_object()) {
            std::cerr << "zorv-screen-lab: viewport reads one JSON object\n";
            return 2;
        }
        // Reads a pair of numbers, or gives the fallback when the key is missing, the length is
        // not two or an element is not a number. json::array() results are passed straight in, so
        // `v` may be null.
        auto point = [](const Json* v, QPointF fallback) {
            if (v && v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number()) {
                return QPointF((*v)[0].get<double>(), (*v)[1].get<double>());
            }
            return fallback;
        };
        const Json* insets = json::array(*in, "insets");
        QMarginsF margins;
        // The order is left, top, right, bottom, as QMarginsF takes it. A list of another length
        // leaves the margins at zero.
        if (insets && insets->size() == 4) {
            margins = QMarginsF((*insets)[0].get<double>(), (*insets)[1].get<double>(),
                                (*insets)[2].get<double>(), (*insets)[3].get<double>());
        }
        // Borrows the point reader for a size: x is the width and y the height, so [800, 600] is
        // 800 wide. A missing size counts as zero by zero.
        const QPointF size = point(json::array(*in, "size"), QPointF(0, 0));
        // Left-out values mean the middle of the picture, no fill, a 16:9 picture and no zoom.
        const SessionViewport v(point(json::array(*in, "center"), QPointF(0.5, 0.5)),
                                json::boolean(*in, "fill").value_or(false), margins,
                                QSizeF(size.x(), size.y()),
                                json::number(*in, "aspect").value_or(16.0 / 9.0),
                                json::number(*in, "zoom").value_or(1.0));
        auto rect = [](const QRectF& r) {
            return Json::array({r.left(), r.top(), r.width(), r.height()});
        };
        Json out{{"stage", rect(v.stage())}, {"frame", rect(v.frame())}};
        Json sources = Json::array();
        if (const Json* points = json::array(*in, "points")) {
            // One result for each input point, in the same order, so the reader can match them by
            // index. A malformed point is mapped as (0, 0) and keeps its place in the list.
            for (const Json& p : *points) {
                const QPointF s = v.source(point(&p, QPointF()));
                sources.push_back(Json::array({s.x(), s.y()}));
            }
        }
        out["source"] = sources;
        if (const Json* zoomAt = json::object(*in, "zoomAt")) {
            const QPointF c = v.centerAfterZoom(point(json::array(*zoomAt, "focal"), QPointF()),
                                                json::number(*zoomAt, "factor").value_or(1.0));
            out["centerAfterZoom"] = Json::array({c.x(), c.y()});
        } else {
            // The key is printed even without a "zoomAt", so each result has the same keys.
            out["centerAfterZoom"] = nullptr;
        }
        say(out);
        return 0;
    }
    if (component == "gestures") {
        const QStringList size = parser.value("size").split('x');
        // Only a text without exactly two parts falls back to 800 by 600.
        return runGestures(size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt())
                                            : QSize(800, 600));
    }
    if (component == "layout") {
        // Parsed again before printing, so the layout comes out as one JSON object on one line,
        // whatever spacing its own text has.
        say(Json::parse(SessionMenuPreferences::load(*preferences)->toJsonText()));
        return 0;
    }

    // Declared ahead of the window, so it is destroyed after the widgets that hold its address.
    FakeSessionModel fake;
    // Without --scenario this stays an empty object, so the lookups below find nothing and each
    // component gets its defaults.
    Json scenario = Json::object();
    if (parser.isSet("scenario")) {
        QFile file(parser.value("scenario"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::cerr << "zorv-screen-lab: cannot read the scenario\n";
            return 2;
        }
        auto parsed = json::tryParse(file.readAll().toStdString());
        if (!parsed || !parsed->is_object()) {
            std::cerr << "zorv-screen-lab: the scenario is not a JSON object\n";
            return 2;
        }
        scenario = *parsed;
    }
    // A misspelt key would leave the component in a state the scenario did not ask for.
    static const std::set<std::string> kScenarioKeys{"session", "video",    "screen", "protectedField",
                                                     "fill",    "trackpad", "cursor", "annotations"};
    // The check covers names only, and the same set for each component: "cursor" is accepted for
    // the composer, which does not read it.
    for (const auto& [key, value] : scenario.items()) {
        if (!kScenarioKeys.count(key)) {
            std::cerr << "zorv-screen-lab: unknown scenario key \"" << key << "\"\n";
            return 2;
        }
    }
    if (const Json* session = json::object(scenario, "session")) {
        std::string bad;
        if (!fake.apply(*session, &bad)) {
            std::cerr << "zorv-screen-lab: unknown or malformed session getter \"" << bad << "\"\n";
            return 2;
        }
    }
    // Connected after the scenario's getters are applied, so setting them up prints nothing; from
    // here each call the model reports becomes one line of output.
    QObject::connect(&fake, &FakeSessionModel::called, [](const Json& call) { say(call); });

    ZorvDesign::registerFonts();
    // The theme is in force before a widget is made, because code below reads
    // ZorvDesign::current() while it builds icons.
    ZorvDesign::apply(&app, ZorvDesign::theme(Brightness::light));
    if (arabic) {
        // Sets the default for the whole application, so dialogs opened as windows of their own
        // follow it too and not only the lab's window.
        QApplication::setLayoutDirection(Qt::RightToLeft);
    }
    int width = 800, height = 600;
    if (const auto parts = parser.value("size").split('x'); parts.size() == 2) {
        width = parts[0].toInt();
        height = parts[1].toInt();
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("zorv-screen-lab"));
    window.setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    window.resize(width, height);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    NoticeHost notices(&window);

    // Makes a callback that records one operation: record("close") gives a function which, when
    // called, records {"op": "close"}. It keeps the pointer and not a copy of the text, so `op`
    // must be a string literal or live as long.
    auto record = [&fake](const char* op) { return [&fake, op] { fake.record({{"op", op}}); }; };
    CounterNotifier invalidation, compositionReset;
    KeyMenuController keyMenu;
    // Holds the layout now in use. The lambdas below share this one holder, so a layout stored by
    // `apply` is what the menu reads the next time it asks.
    auto layoutNow = std::make_shared<SessionMenuLayout>(SessionMenuPreferences::load(*preferences));
    std::unique_ptr<QuickMenuController> quickMenu;
    // These stay null unless their component is built, and go null again if the widget is
    // destroyed. The code after the window is shown tests them to see what there is to open or to
    // set.
    QPointer<QuickKeysButton> keyButton;
    QPointer<SessionView> sessionView;

    SessionKeyboardSettings base;
    base.session = &fake;
    base.arabic = arabic;
    base.releaseInput = record("releaseInput");
    base.afterTab = record("afterTab");
    base.close = record("close");
    base.invalidation = &invalidation;
    base.preferences = preferences.get();

    if (component == "key-menu") {
        auto* bar = new QHBoxLayout;
        QuickKeysButton::Fields f;
        f.session = &fake;
        f.arabic = arabic;
        f.controller = &keyMenu;
        f.onOpen = record("pauseStage");
        f.afterTab = record("afterTab");
        f.releaseInput = record("releaseInput");
        f.openHostHoldStrip = record("openHostHoldStrip");
        f.invalidation = &invalidation;
        f.preferences = preferences.get();
        keyButton = new QuickKeysButton(f);
        // The stretch pushes the button to the trailing end of the top row: the right, or the left
        // with --arabic. The menu itself is opened later, once the event loop runs.
        bar->addStretch(1);
        bar->addWidget(keyButton);
        layout->addLayout(bar);
        layout->addStretch(1);
    } else if (component == "sheet" || component == "hold-strip") {
        SessionKeyboardSettings s = base;
        // The two components are the same keyboard widget and differ only in this flag: true for
        // the sheet, false for the hold strip. The stretch below keeps it at the bottom of the
        // window.
        s.phone = component == "sheet";
        layout->addStretch(1);
        layout->addWidget(new SessionKeyboard(s));
    } else if (component == "composer") {
        SessionTextComposer::Fields f;
        f.session = &fake;
        f.arabic = arabic;
        f.compositionReset = &compositionReset;
        f.onFocusChanged = record("onFocusChanged");
        f.close = record("close");
        f.afterTab = record("afterTab");
        f.releaseInput = record("releaseInput");
        f.invalidation = &invalidation;
        f.preferences = preferences.get();
        f.protectedField = json::boolean(scenario, "protectedField").value_or(false);
        layout->addStretch(1);
        layout->addWidget(new SessionTextComposer(f));
    } else if (component == "session" || component == "notices" || component == "header" ||
               component == "toolbar" || component == "details" || component == "tools") {
        // These six names build the same full screen. They part only after the window is shown,
        // where "tools" prints its list and ends and "details" opens a dialog; the others stay as
        // built.
        const Json* video = json::array(scenario, "video");
        // Both sides must be whole numbers. Otherwise no frame is set, and the screen is built as
        // a session without a picture.
        if (video && video->size() == 2 && (*video)[0].is_number_integer() &&
            (*video)[1].is_number_integer()) {
            QImage picture(QSize((*video)[0].get<int>(), (*video)[1].get<int>()),
                           QImage::Format_RGB32);
            picture.fill(QColor(90, 120, 170));
            fake.setFrame(picture);
        }
        SessionViewInputs inputs;
        inputs.session = &fake;
        inputs.arabic = arabic;
        inputs.preferences = preferences.get();
        // Nothing in this coroutine waits, so it has finished by the time the call returns. It
        // records the request and leaves the window open; the lab ends on "quit" or at the end of
        // input.
        inputs.onClose = [&fake]() -> QCoro::Task<void> {
            fake.record({{"op", "close"}});
            co_return;
        };
        // Only records the wish: the lab's window keeps its size. A scenario shows the full-screen
        // look by setting "appFullscreen" in its screen state.
        inputs.setAppFullscreen = [&fake](bool on) {
            fake.record({{"op", "setAppFullscreen"}, {"enabled", on}});
        };
        inputs.setTouchpadMode = [&fake](bool on) -> QCoro::Task<void> {
            fake.record({{"op", "setTouchpadMode"}, {"value", on}});
            co_return;
        };
        sessionView = makeOpenSessionScreen(inputs).view;
        layout->addWidget(sessionView);
        if (const Json* screen = json::object(scenario, "screen")) {
            std::string bad;
            // Applied before the window is shown, so the first paint already has the asked state.
            // A bad name ends the program here, whereas the "set" command reports it and goes on.
            if (!applyScreen(sessionView->state(), *screen, &bad)) {
                std::cerr << "zorv-screen-lab: unknown screen state \"" << bad << "\"\n";
                return 2;
            }
        }
    } else if (component == "stage") {
        // A test picture of the scenario's size as the remote video.
        const Json* video = json::array(scenario, "video");
        QSize size(1920, 1080);
        if (video && video->size() == 2 && (*video)[0].is_number_integer() &&
            (*video)[1].is_number_integer()) {
            size = QSize((*video)[0].get<int>(), (*video)[1].get<int>());
        }
        QImage picture(size, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient gradient(0, 0, size.width(), size.height());
        gradient.setColorAt(0, QColor(40, 90, 160));
        gradient.setColorAt(1, QColor(230, 230, 240));
        painter.fillRect(picture.rect(), gradient);
        painter.setPen(QColor(20, 20, 20));
        // Lines every 120 pixels let a screenshot show how far the picture is scaled or moved. At
        // 1920 by 1080 there are 16 upright lines, from 0 to 1800, and 9 level ones, from 0 to
        // 960.
        for (int x = 0; x < size.width(); x += 120) {
            painter.drawLine(x, 0, x, size.height());
        }
        for (int y = 0; y < size.height(); y += 120) {
            painter.drawLine(0, y, size.width(), y);
        }
        // Painting has to end before the picture is handed on: copies of a QImage share their
        // pixels, and no painter should still be working on them.
        painter.end();
        fake.setFrame(picture);
        auto* stage = new SessionStage(&fake);
        stage->fill = json::boolean(scenario, "fill").value_or(false);
        stage->trackpad = json::boolean(scenario, "trackpad").value_or(false);
        // Without a pair here the stage keeps the cursor it was made with.
        if (const Json* c = json::array(scenario, "cursor"); c && c->size() == 2) {
            stage->cursor = QPointF((*c)[0].get<double>(), (*c)[1].get<double>());
        }
        if (const Json* marks = json::array(scenario, "annotations")) {
            for (const Json& m : *marks) {
                // An entry that is not a pair of numbers is passed over, and the remaining marks
                // are still added.
                if (m.is_array() && m.size() == 2 && m[0].is_number() && m[1].is_number()) {
                    fake.appendAnnotation(QPointF(m[0].get<double>(), m[1].get<double>()));
                }
            }
        }
        layout->addWidget(stage);
        // The "key", "commit" and "preedit" commands go to the focused widget, so the stage takes
        // the focus to receive them without a click first.
        stage->setFocus();
    } else if (component == "report") {
        auto* dialog = new ReportDialog(&fake, arabic);
        // A request to close is recorded and the dialog stays in the window, so later commands can
        // still reach it.
        QObject::connect(dialog, &ReportDialog::closeRequested, [&fake] { fake.record({{"op", "close"}}); });
        layout->addWidget(dialog, 0, Qt::AlignCenter);
    } else if (component == "note") {
        layout->addWidget(new SessionNoteField(&fake, arabic));
        layout->addStretch(1);
    } else if (component == "collaboration") {
        layout->addWidget(new CollaborationPanel(&fake, arabic, record("sendFile")));
    } else if (component == "clipboard-tools") {
        auto* tools = new ClipboardTools(&fake, arabic, record("sendFile"));
        layout->addWidget(tools, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    } else if (component == "folder-browser") {
        auto* browser = new SharedFolderBrowser(&fake, arabic);
        QObject::connect(browser, &SharedFolderBrowser::downloadStarted,
                         [&fake] { fake.record({{"op", "downloadStarted"}}); });
        layout->addWidget(browser);
    } else if (component == "send-keys") {
        layout->addWidget(new SendKeysSheet(&fake, arabic, record("close")));
    } else if (component == "quick-menu" || component == "customize") {
        // A plain dark label fills the window in the place of the session's picture. The grip
        // below is its child and is placed by its rectangle.
        auto* stage = new QLabel;
        stage->setObjectName(QStringLiteral("stage"));
        stage->setStyleSheet(QStringLiteral("background: #07101D;"));
        layout->addWidget(stage, 1);
        // Shows the notice as a user would see it and records its text too, so a script can check
        // it without a screenshot.
        auto notice = [&fake, &notices](QString text) {
            notices.show(text);
            fake.record({{"op", "notice"}, {"text", text.toStdString()}});
        };
        // Stores the new layout for the next reader before it reports it. The text is parsed again
        // so that it appears in the output as nested JSON and not as a quoted string.
        auto apply = [&fake, layoutNow](SessionMenuLayout next) {
            *layoutNow = next;
            fake.record({{"op", "applyLayout"}, {"layout", Json::parse(next->toJsonText())}});
        };
        if (component == "customize") {
            // The dialog runs as a coroutine: spawn() returns while it is open, and set-up goes on
            // to show the window beneath it.
            async::spawn(customizeQuickMenu(&window, *layoutNow, arabic, preferences.get(), apply,
                                            notice),
                         "lab customize");
        } else {
            QuickMenuController::Host host;
            host.window = &window;
            host.session = &fake;
            host.arabic = arabic;
            // Reads the holder at each call and not once here, so a layout changed through the
            // customise dialog is seen the next time the menu asks.
            host.preferences = [layoutNow] { return *layoutNow; };
            // Builds a fresh list at each call, one entry for each known shortcut, with the same
            // icon for them all. The entries carry the real labels, but a tap only records the
            // tool's name.
            host.actions = [&fake, arabic] {
                std::vector<SessionMenuAction> actions;
                for (SessionShortcut m : allSessionShortcuts()) {
                    SessionMenuAction a;
                    a.label = shortcutLabel(m, l10nFor(arabic));
                    a.icon = keyIcon(KeyIcon::tools, ZorvDesign::current().scheme.onSurface, 21);
                    a.shortcut = m;
                    const std::string name = shortcutName(m);
                    a.onTap = [&fake, name] { fake.record({{"op", "tool"}, {"shortcut", name}}); };
                    actions.push_back(std::move(a));
                }
                return actions;
            };
            host.pauseStage = record("pauseStage");
            host.endOrClose = record("endOrClose");
            host.setAutoKeyboard = [&fake](bool v) {
                fake.record({{"op", "setAutoKeyboard"}, {"value", v}});
            };
            // Stays false even after setAutoKeyboard was called with true; that call is only
            // recorded.
            host.autoKeyboard = [] { return false; };
            host.scheduleToolbarHide = record("scheduleToolbarHide");
            // Plain pointers are copied into the callback, since the controller keeps it beyond
            // this block. Both objects belong to main and outlive the controller.
            QWidget* windowPtr = &window;
            Preferences* prefs = preferences.get();
            host.onCustomize = [windowPtr, layoutNow, arabic, prefs, apply, notice] {
                async::spawn(customizeQuickMenu(windowPtr, *layoutNow, arabic, prefs, apply, notice),
                             "lab customize");
            };
            quickMenu = std::make_unique<QuickMenuController>(host);
            QuickMenuController* controller = quickMenu.get();
            // The edge is read once, here: a layout applied later changes what the menu reads but
            // does not move this grip.
            auto* grip = new SessionMenuGrip((*layoutNow)->edge(), arabic,
                                             [controller] { controller->_openQuickMenu(); }, false,
                                             {}, stage);
            grip->show();
            // The grip is the connection's context object, so the connection ends with it and the
            // callback cannot run on a destroyed grip.
            QObject::connect(&app, &QApplication::applicationStateChanged, grip,
                             [grip, stage] { grip->place(stage->rect()); });
            // Queued because the label has no final size yet: its rectangle is settled when the
            // window is shown and laid out, and the call runs only once the event loop does.
            QMetaObject::invokeMethod(grip, [grip, stage] { grip->place(stage->rect()); },
                                      Qt::QueuedConnection);
        }
    } else {
        std::cerr << "zorv-screen-lab: unknown component " << component.toStdString() << "\n";
        return 2;
    }

    window.show();
    window.activateWindow();
    if (component == "tools" && sessionView) {
        // Lets the shown window settle before the tools are read, as this path never enters the
        // main loop. It prints the list and returns, without a "ready" line and without reading
        // stdin.
        QApplication::processEvents();
        for (const SessionMenuAction& e : sessionView->state()->_viewerTools()) {
            say(toolLine(e));
        }
        return 0;
    }
    if (component == "details" && sessionView) {
        SessionViewState* st = sessionView->state();
        // Queued so that the dialog opens from inside the running event loop, over a window that
        // has been shown.
        QMetaObject::invokeMethod(
            &window, [st] { st->run([st] { return st->showDiagnostics(); }, "lab details"); },
            Qt::QueuedConnection);
    }
    if (keyButton) {
        QMetaObject::invokeMethod(keyButton, [keyButton] { keyButton->toggle(); },
                                  Qt::QueuedConnection);
    }
    if (QuickMenuController* controller = quickMenu.get()) {
        QMetaObject::invokeMethod(&window, [controller] { controller->_openQuickMenu(); },
                                  Qt::QueuedConnection);
    }
    // Posted after the calls that open a menu or the details, and Qt delivers queued calls in the
    // order they were posted. A script that waits for "ready" therefore sends its first command
    // after those have started.
    QMetaObject::invokeMethod(&window, [] { say(Json{{"event", "ready"}}); },
                              Qt::QueuedConnection);

    QSocketNotifier input(0, QSocketNotifier::Read);
    // Holds the input that has not yet formed a whole line, from one read to the next.
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        // Reads the descriptor directly. A buffered stream could take several lines at once, and
        // the notifier would not fire again for lines that wait in the stream's own buffer.
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            // A closed input stays readable for ever and would fire the notifier without end, so
            // it is switched off first. End of input and a read error both end the lab with 0; a
            // last line without a line break is not run.
            input.setEnabled(false);
            QMetaObject::invokeMethod(&app, [] { QApplication::exit(0); }, Qt::QueuedConnection);
            return;
        }
        pending.append(buffer, std::size_t(n));
        std::size_t at;
        // One read may bring several commands or half of one. After a whole "dump" line and the
        // start of a "quit" line, the first runs and the rest waits for the next read.
        while ((at = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, at);
            // Taken out before the command runs: a click or a wait can turn the event loop and
            // bring this handler in again, and it must not find the same line a second time.
            pending.erase(0, at + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            auto command = json::tryParse(line);
            if (!command || !command->is_object()) {
                say(Json{{"event", "error"}, {"message", "not a JSON object"}});
                continue;
            }
            const std::string cmd = json::string(*command, "cmd").value_or("");
            if (cmd == "click" || cmd == "press" || cmd == "release") {
                QWidget* target = find(&window, *command);
                if (!target) {
                    // The answer repeats the command, so a script that sent several can tell which
                    // one found no widget.
                    say(Json{{"event", "error"}, {"message", "no such widget"}, {"command", *command}});
                    continue;
                }
                const QPoint centre = clickPoint(target);
                // Press and release are commands of their own so that a script can hold a button:
                // "press", then "advance" by 600, then "release" makes a hold of 600 ms. A plain
                // click leaves no time between the two.
                if (cmd == "click") {
                    QTest::mouseClick(target, Qt::LeftButton, {}, centre);
                } else if (cmd == "press") {
                    QTest::mousePress(target, Qt::LeftButton, {}, centre);
                } else {
                    QTest::mouseRelease(target, Qt::LeftButton, {}, centre);
                }
            } else if (cmd == "advance") {
                const std::int64_t ms = json::integer(*command, "ms").value_or(0);
                // With --manual-clock the virtual time jumps and nothing is really waited for.
                // Otherwise qWait() lets real time pass and keeps handling events, so timers and
                // animations go on meanwhile.
                if (manual) {
                    manual->advance(ms);
                } else {
                    QTest::qWait(int(ms));
                }
            } else if (cmd == "commit" || cmd == "preedit") {
                // Text goes where the focus is, as from an input method. With no focus, the widget
                // named "remote-direct-input" gets it if there is one, so a script need not click
                // it first.
                QWidget* target = QApplication::focusWidget();
                if (!target) {
                    target = find(&window, Json{{"name", "remote-direct-input"}});
                }
                if (!target) {
                    say(Json{{"event", "error"}, {"message", "no focused field"}});
                    continue;
                }
                const QString text = QString::fromStdString(json::string(*command, "text").value_or(""));
                // A commit delivers finished text and ends the composition. A preedit replaces the
                // text still being composed, so "a" followed by "ab" shows "ab" and not "aab", and
                // an empty one clears it.
                if (cmd == "commit") {
                    QInputMethodEvent event;
                    event.setCommitString(text);
                    QApplication::sendEvent(target, &event);
                } else {
                    QInputMethodEvent event(text, {});
                    QApplication::sendEvent(target, &event);
                }
            } else if (cmd == "key") {
                QWidget* target = QApplication::focusWidget();
                if (!target) {
                    target = find(&window, Json{{"name", "remote-direct-input"}});
                }
                const Qt::Key key = keyNamed(json::string(*command, "key").value_or(""));
                Qt::KeyboardModifiers mods;
                if (json::boolean(*command, "control").value_or(false)) {
                    mods |= Qt::ControlModifier;
                }
                // A name keyNamed() does not know, or no widget to receive it, means that nothing
                // is sent and nothing is printed. Control is the only modifier a command can add.
                if (target && key != Qt::Key_unknown) {
                    QTest::keyClick(target, key, mods);
                }
            } else if (cmd == "set") {
                std::string bad;
                // The session part comes first, and an error in it leaves the screen part undone.
                // An error in either part also skips the change signal below.
                if (const Json* session = json::object(*command, "session");
                    session && !fake.apply(*session, &bad)) {
                    say(Json{{"event", "error"}, {"message", "unknown session getter"}, {"name", bad}});
                    continue;
                }
                // For a component without the session screen, a "screen" part is passed over
                // without an error.
                if (const Json* screen = json::object(*command, "screen");
                    screen && sessionView && !applyScreen(sessionView->state(), *screen, &bad)) {
                    say(Json{{"event", "error"}, {"message", "unknown screen state"}, {"name", bad}});
                    continue;
                }
                // Sent once after both parts, so listeners read the new getters and the new screen
                // state together.
                Q_EMIT fake.changed();
            } else if (cmd == "tools" && sessionView) {
                // Asks for the list afresh, so it shows the effect of an earlier "set". With no
                // session screen the command is answered as unknown.
                for (const SessionMenuAction& e : sessionView->state()->_viewerTools()) {
                    say(toolLine(e));
                }
            } else if (cmd == "dump") {
                say(dump(&window));
            } else if (cmd == "screenshot") {
                const QString file = QString::fromStdString(json::string(*command, "file").value_or(""));
                // save() picks the format from the file's ending and returns false when it cannot
                // write. That result is part of the answer, so a script should read "saved" and
                // not take the line itself as success.
                const bool saved = screenshot(&window).save(file);
                say(Json{{"event", "screenshot"}, {"file", file.toStdString()}, {"saved", saved}});
            } else if (cmd == "quit") {
                // The event loop stops only after this handler returns, so commands that came in
                // the same read after "quit" are still run.
                QApplication::exit(0);
            } else {
                say(Json{{"event", "error"}, {"message", "unknown command"}});
            }
        }
    });
    const int code = app.exec();
    // A dialog still open resumes its tool from the event loop: close it and let the tool end
    // while there is still a loop, so nothing is left suspended at exit.
    for (DialogRoute* route : window.findChildren<DialogRoute*>())
        route->close();
    for (QDialog* dialog : window.findChildren<QDialog*>())
        dialog->reject();
    // The first call delivers what closing the dialogs has posted, which lets their waiting
    // coroutines go on; the second handles what those post in turn. Both must come before the
    // return, which destroys the window and the session they use.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return code;
}
