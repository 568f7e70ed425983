// zorv-input-target: a window with a text field, a password field, a read-only field and a
// button, published on the accessibility bus, for tests that click and type into it from a
// remote session. It prints JSON lines: "ready" with each control's rectangle in screen pixels,
// then one line per text change, key and click (with the modifiers held), and "state" with the
// three texts when told so on stdin. With --menu, "menu" with the items of the text field's
// context menu (plain texts and screen rectangles) whenever it opens.
#include <QApplication>
#include <QCommandLineParser>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// Writes the event and its newline in one go and flushes, so a test reading the pipe gets each
// event as it happens. dump() escapes line breaks inside texts, which keeps one event on one line.
void emitLine(const Json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The order is fixed whatever order the keys were pressed in: Control with Shift gives
// ["Control","Shift"], and no modifier gives an empty array.
Json modifiersOf(Qt::KeyboardModifiers modifiers) {
    Json out = Json::array();
    if (modifiers & Qt::ControlModifier)
        out.push_back("Control");
    if (modifiers & Qt::ShiftModifier)
        out.push_back("Shift");
    if (modifiers & Qt::AltModifier)
        out.push_back("Alt");
    if (modifiers & Qt::MetaModifier)
        out.push_back("Meta");
    return out;
}

// Multiplies Qt's logical position and size by the device pixel ratio and cuts off fractions. At a
// ratio of 1.5, a 360 by 40 field at x 200 is reported with x 300, width 540 and height 60. The
// result holds only while the window stays put, so main calls this after the position has settled.
Json rectOf(const QWidget* widget) {
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    const qreal ratio = widget->devicePixelRatioF();
    return Json{{"x", int(at.x() * ratio)},
                {"y", int(at.y() * ratio)},
                {"width", int(widget->width() * ratio)},
                {"height", int(widget->height() * ratio)}};
}

// Reports the keys and clicks each control receives.
class Watch : public QObject {
public:
    // The parent deletes the filter with its control. The name is kept as a bare pointer, so it
    // must outlive the filter; main passes string literals.
    Watch(QObject* parent, const char* name) : QObject(parent), _name(name) {}

protected:
    // Runs before the control handles the event, so the "key" line for a typed character comes
    // ahead of the "text" line it causes.
    bool eventFilter(QObject* watched, QEvent* event) override {
        (void)watched;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            emitLine(Json{{"event", "key"},
                          {"field", _name},
                          {"key", QKeySequence(key->key()).toString().toStdString()},
                          {"modifiers", modifiersOf(key->modifiers())}});
        } else if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const char* button = mouse->button() == Qt::LeftButton    ? "left"
                                 : mouse->button() == Qt::RightButton ? "right"
                                                                      : "middle";
            emitLine(Json{{"event", "click"},
                          {"field", _name},
                          {"button", button},
                          {"modifiers", modifiersOf(mouse->modifiers())}});
        }
        // False passes the event on to the control; returning true would swallow the typing and
        // clicks under test.
        return false;
    }

private:
    const char* _name;
};

}  // namespace

int main(int argc, char** argv) {
    // Published on the accessibility bus without waiting for a screen reader to ask.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // Built after the variable above is set, so Qt finds it while starting up its accessibility
    // support.
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A window of test fields on the accessibility bus. Prints JSON lines; reads the "
        "command \"state\" on stdin."));
    parser.addHelpOption();
    const QCommandLineOption select(QStringLiteral("select"),
                                    QStringLiteral("Fill the text field with this and select it."),
                                    QStringLiteral("text"));
    const QCommandLineOption title(QStringLiteral("title"), QStringLiteral("Window title."),
                                   QStringLiteral("title"),
                                   QStringLiteral("zorv-input-target"));
    const QCommandLineOption menu(QStringLiteral("menu"),
                                  QStringLiteral("Print the text field's context menu items."));
    const QCommandLineOption at(QStringLiteral("at"),
                                QStringLiteral("Where the window goes on the screen (x,y)."),
                                QStringLiteral("x,y"), QStringLiteral("200,150"));
    const QCommandLineOption fill(
        QStringLiteral("fill"),
        QStringLiteral("Start the text and password fields with this text, the cursor at its end."),
        QStringLiteral("text"));
    parser.addOptions({select, title, menu, at, fill});
    // Ends the program itself on --help or an unknown option, so the code below sees only a valid
    // command line.
    parser.process(app);

    QWidget window;
    window.setWindowTitle(parser.value(title));
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QLineEdit(&window);
    // The accessible names are the same words as the "field" values in the printed events, so a
    // test can match a control on the bus to its lines.
    text->setAccessibleName(QStringLiteral("text"));
    auto* password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(QStringLiteral("password"));
    auto* readonly = new QLineEdit(QStringLiteral("read only"), &window);
    readonly->setReadOnly(true);
    readonly->setAccessibleName(QStringLiteral("readonly"));
    auto* button = new QPushButton(QStringLiteral("Button"), &window);
    // The casts give the list one element type, which the differing control classes would not
    // allow otherwise.
    for (QWidget* field : {static_cast<QWidget*>(text), static_cast<QWidget*>(password),
                           static_cast<QWidget*>(readonly), static_cast<QWidget*>(button)}) {
        field->setMinimumSize(360, 40);
        layout->addWidget(field);
    }
    const std::pair<QLineEdit*, const char*> fields[] = {
        {text, "text"}, {password, "password"}, {readonly, "readonly"}};
    // Connected before --fill and --select are applied, so those options print "text" lines of
    // their own ahead of "ready".
    for (const auto& [edit, name] : fields) {
        edit->installEventFilter(new Watch(edit, name));
        // The name pointer is copied into the lambda, which lives on after the loop's binding has
        // ended. For the password field, textChanged carries the real text and not the masking
        // dots.
        QObject::connect(edit, &QLineEdit::textChanged, edit, [name = name](const QString& value) {
            emitLine(Json{{"event", "text"}, {"field", name}, {"text", value.toStdString()}});
        });
    }
    button->installEventFilter(new Watch(button, "button"));
    if (parser.isSet(menu)) {
        // With this policy Qt emits customContextMenuRequested and opens no menu itself, so the
        // handler below has to create and show it.
        text->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(text, &QWidget::customContextMenuRequested, text, [text](QPoint at) {
            QMenu* items = text->createStandardContextMenu();
            // The menu from createStandardContextMenu() belongs to the caller; this attribute
            // deletes it on closing, so that repeated openings do not pile up.
            items->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(items, &QMenu::aboutToShow, items, [items] {
                // Once the menu is laid out on the screen.
                QTimer::singleShot(150, items, [items] {
                    Json list = Json::array();
                    for (QAction* action : items->actions()) {
                        if (action->isSeparator() || !action->isVisible())
                            continue;
                        // Keeps the part before the tab, where the shortcut text begins, and then
                        // drops the mnemonic mark: "&Copy" followed by a tab and "Ctrl+C" becomes
                        // "Copy".
                        QString label = action->text().section(u'\t', 0, 0);
                        label.remove(u'&');
                        const QRect r = items->actionGeometry(action);
                        // actionGeometry() is relative to the menu, so the corner has to be mapped
                        // to the screen.
                        const QPoint topLeft = items->mapToGlobal(r.topLeft());
                        list.push_back(Json{{"text", label.toStdString()},
                                            {"x", topLeft.x()},
                                            {"y", topLeft.y()},
                                            {"width", r.width()},
                                            {"height", r.height()}});
                    }
                    emitLine(Json{{"event", "menu"}, {"items", list}});
                });
            });
            // popup() returns at once, so timers and stdin go on being served while the menu is
            // open. The requested point is relative to the text field and is mapped first.
            items->popup(text->mapToGlobal(at));
        });
    }
    if (parser.isSet(fill)) {
        text->setText(parser.value(fill));
        password->setText(parser.value(fill));
    }
    // Applied after --fill, so with both options the text field holds the selected text and the
    // password field keeps the fill text.
    if (parser.isSet(select)) {
        text->setText(parser.value(select));
        text->selectAll();
    }
    const QStringList place = parser.value(at).split(u',');
    // value() gives an empty string for a missing part and toInt() turns that into 0, so "300"
    // means x 300, y 0.
    window.move(place.value(0).toInt(), place.value(1).toInt());
    window.show();
    window.raise();
    window.activateWindow();

    // "ready" once the window manager has placed the window and its place holds for a while.
    auto* settle = new QTimer(&window);
    settle->setInterval(100);
    auto last = std::make_shared<QPoint>(-1, -1);
    auto stable = std::make_shared<int>(0);
    // Each tick compares the text field's screen position with the last one. The first tick
    // normally just records it and three equal ones must follow, so "ready" comes after about 400
    // ms at the earliest. The references captured here are to locals of main, which live until
    // exec() returns.
    QObject::connect(settle, &QTimer::timeout, &window, [&, last, stable, settle] {
        const QPoint at = text->mapToGlobal(QPoint(0, 0));
        // A move or a hidden window starts the count again.
        if (!window.isVisible() || at != *last) {
            *last = at;
            *stable = 0;
            return;
        }
        if (++*stable < 3)
            return;
        // Stopped before printing, so "ready" appears once.
        settle->stop();
        emitLine(Json{{"event", "ready"},
                      {"fields", Json{{"text", rectOf(text)},
                                      {"password", rectOf(password)},
                                      {"readonly", rectOf(readonly)},
                                      {"button", rectOf(button)}}}});
    });
    settle->start();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string buffer;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[1024];
        // One read per notification: the notifier has said there is data, so this does not block
        // the window, and a second read could.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // At end of input the descriptor stays readable, and an enabled notifier would fire
            // without pause.
            input.setEnabled(false);
            return;  // without stdin the window stays until it is killed
        }
        buffer.append(chunk, std::size_t(n));
        // Handles every complete line and keeps the rest for the next read: "sta" followed by
        // "te\nqu" runs "state" and leaves "qu" waiting. Lines must match exactly; others are
        // ignored.
        for (auto at = buffer.find('\n'); at != std::string::npos; at = buffer.find('\n')) {
            const std::string line = buffer.substr(0, at);
            buffer.erase(0, at + 1);
            if (line == "state")
                emitLine(Json{{"event", "state"},
                              {"texts", Json{{"text", text->text().toStdString()},
                                             {"password", password->text().toStdString()},
                                             {"readonly", readonly->text().toStdString()}}}});
            else if (line == "quit")
                QCoreApplication::exit(0);
        }
    });
    return app.exec();
}
