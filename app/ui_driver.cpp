/*
 * Turns the widget tree of a running window into a JSON list of what a person can see, and finds
 * controls in that tree by their shown text to act on them. Reading and acting share the same
 * helpers for visibility, text and role, so a text found in a dump can be handed back to a click.
 * Most calls first settle the scope: an open menu comes before a dialog route, and a route before
 * the window. Actions are delivered as synchronous Qt calls and events, so their direct handlers
 * have run by the time a call returns. Nothing is kept between calls; each one walks the live
 * widgets again.
 */
#include "app/ui_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/session_view.h"
#include "app/session_host.h"
#include "app/session_stage.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "app/workspace_view_parts.h"

namespace zorv::ui {

namespace {

// Shown and not cut away entirely by the scroll areas around it. (A container's own visible
// region can be empty while its children show, so that test is not used.)
bool reallyVisible(const QWidget* w) {
    if (!w || !w->isVisible() || w->width() <= 0 || w->height() <= 0)
        return false;
    // The box is in window coordinates and shrinks with each enclosing viewport, so nested scroll
    // areas add up. A widget at y 500 with height 40 inside a viewport covering y 0 to 480 leaves
    // an empty box and counts as hidden; at y 470 a strip of 10 pixels remains and it counts as
    // visible.
    QRect box(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget()) {
        if (p->objectName() == QLatin1String("qt_scrollarea_viewport")) {
            const QRect port(p->mapTo(p->window(), QPoint(0, 0)), p->size());
            box = box.intersected(port);
            if (box.isEmpty())
                return false;
        }
    }
    return true;
}

// A button's text as shown: "&&" is an ampersand, a single "&" marks the mnemonic.
QString withoutMnemonic(const QString& text) {
    // Traced on "Save && E&xit": the first "&" steps onto the second, which is appended, and the
    // "&" before "x" steps onto the "x", giving "Save & Exit". An "&" at the very end has nothing
    // to mark and is dropped.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        else if (text[i] == u'&')
            continue;
        out += text[i];
    }
    return out;
}

// The one definition of a control's text, used by the dump and by the lookups alike. `w` must not
// be null. A line edit's content is not its text: it falls through to the tooltip or accessible
// name, and the content is reported as "value" instead.
QString textOf(const QWidget* w) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(w))
        text = label->text();  // shown as it is: these labels have no buddies
    else if (auto* button = qobject_cast<const QAbstractButton*>(w))
        text = withoutMnemonic(button->text());
    else if (auto* row = qobject_cast<const ListRow*>(w))
        text = row->titleLabel()->text();
    else if (auto* rail = qobject_cast<const WorkspaceRailItem*>(w))
        text = rail->label();
    else if (auto* digits = dynamic_cast<const SecurityCodeBig*>(w))
        text = digits->code();  // painted digits, read as the eye reads them
    // An icon button has no text of its own, so it is known by its tooltip, and by its accessible
    // name when that is empty too.
    if (text.isEmpty())
        text = w->toolTip();
    // Tooltips and accessible names have no mnemonics: an "&" there is one.
    if (text.isEmpty())
        text = w->accessibleName();
    return text;
}

// An empty role means a plain container: it gives no item and cannot be found, but its children
// still can. The order of the tests matters where classes derive from each other.
QString roleOf(const QWidget* w) {
    if (qobject_cast<const ListRow*>(w))
        return QStringLiteral("row");
    if (qobject_cast<const WorkspaceRailItem*>(w))
        return QStringLiteral("tab");
    // Must come before the QAbstractButton test, since a QCheckBox is also a QAbstractButton and
    // would be reported as "button".
    if (qobject_cast<const QCheckBox*>(w))
        return QStringLiteral("check");
    if (qobject_cast<const QAbstractButton*>(w))
        return QStringLiteral("button");
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w))
        return QStringLiteral("field");
    if (qobject_cast<const QComboBox*>(w))
        return QStringLiteral("choice");
    if (qobject_cast<const QLabel*>(w) || dynamic_cast<const SecurityCodeBig*>(w))
        return QStringLiteral("text");
    return {};
}

Json item(const QWidget* w, bool geometry) {
    Json j = Json::object();
    j["role"] = roleOf(w).toStdString();
    j["text"] = textOf(w).toStdString();
    j["enabled"] = w->isEnabled();
    // "focused" is written only when true, and "checked" only for controls that can be checked or
    // selected, so a reader must allow for both keys being absent.
    if (w->hasFocus())
        j["focused"] = true;
    if (auto* b = qobject_cast<const QAbstractButton*>(w); b && b->isCheckable())
        j["checked"] = b->isChecked();
    else if (auto* r = qobject_cast<const WorkspaceRailItem*>(w))
        j["checked"] = r->selected();
    // Only a field in normal echo mode gives its content; a password field reports an empty
    // "value", so what was typed there does not reach the dump.
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        j["value"] = e->echoMode() == QLineEdit::Normal ? e->text().toStdString() : std::string();
    if (geometry) {
        const QPoint at = w->mapToGlobal(QPoint(0, 0));
        j["x"] = at.x();
        j["y"] = at.y();
        j["w"] = w->width();
        j["h"] = w->height();
    }
    return j;
}

// Walks depth first and appends to `items`, so the result follows the order of the children lists.
// The parent itself is not reported, which lets the caller pass a window or a dialog's content as
// the root.
void collect(const QWidget* parent, Json& items, bool geometry) {
    for (QObject* child : parent->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Routes are skipped because an open dialog is collected on its own, starting at its
        // content. Child widgets that are windows of their own are skipped as well, except menus.
        if (!w || !reallyVisible(w) || qobject_cast<DialogRoute*>(w) ||
            (w->isWindow() && !qobject_cast<QMenu*>(w)))
            continue;
        if (auto* stage = qobject_cast<const SessionStage*>(w)) {
            // Where the remote picture is drawn, so a driver can aim at a point of the remote
            // screen as the person aims at what they see.
            const SessionViewport viewport = stage->project();
            // The stage gives this extra item only when it has a picture and the projection has a
            // frame; without both there is no rectangle to aim at.
            if (stage->hasPicture() && viewport.hasFrame()) {
                Json picture{{"role", "picture"}, {"text", ""}, {"enabled", stage->isEnabled()}};
                if (geometry) {
                    const QRectF frame = viewport.frame();
                    const QPoint at = stage->mapToGlobal(frame.topLeft().toPoint());
                    picture["x"] = at.x();
                    picture["y"] = at.y();
                    picture["w"] = qRound(frame.width());
                    picture["h"] = qRound(frame.height());
                }
                items.push_back(std::move(picture));
            }
        }
        // Such rows are not widgets, so the walk over children cannot see them. Only column 0
        // directly below the view's root index is read.
        if (auto* view = qobject_cast<const QAbstractItemView*>(w); view && view->model()) {
            // The rows a list paints itself (chat messages): each shown one as an item.
            const QRect port = view->viewport()->rect();
            for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r) {
                const QModelIndex index = view->model()->index(r, 0, view->rootIndex());
                // visualRect is in viewport coordinates, so it is compared with the viewport's own
                // rectangle, and rows scrolled out of it are left out. A row showing only in part
                // is kept with its full size.
                const QRect at = view->visualRect(index);
                if (!at.intersects(port))
                    continue;
                Json row{{"role", "item"},
                         {"text", index.data(Qt::DisplayRole).toString().toStdString()},
                         {"enabled", view->isEnabled()}};
                if (geometry) {
                    const QPoint global = view->viewport()->mapToGlobal(at.topLeft());
                    row["x"] = global.x();
                    row["y"] = global.y();
                    row["w"] = at.width();
                    row["h"] = at.height();
                }
                items.push_back(std::move(row));
            }
        }
        const QString role = roleOf(w);
        if (role == QLatin1String("row")) {
            Json row = item(w, geometry);
            // A row's controls go into an array of their own and end up under the row, so equal
            // buttons in different rows can be told apart. The `continue` below keeps them from
            // being collected a second time at this level.
            Json inner = Json::array();
            collect(w, inner, geometry);
            // The title is the row's text; its own label is not repeated.
            Json kept = Json::array();
            for (auto& i : inner)
                if (!(i["role"] == "text" && i["text"] == row["text"]))
                    kept.push_back(i);
            row["items"] = std::move(kept);
            items.push_back(std::move(row));
            continue;
        }
        // A label without text, tooltip or accessible name tells a reader nothing and is dropped;
        // other roles are kept even with an empty text.
        if (!role.isEmpty() && !(role == QLatin1String("text") && textOf(w).isEmpty()))
            items.push_back(item(w, geometry));
        // Buttons and tabs are leaves: labels inside them belong to the control and would
        // otherwise show up as separate texts.
        if (role != QLatin1String("button") && role != QLatin1String("tab"))
            collect(w, items, geometry);
    }
}

// Every visible widget below `scope` that has a role, at any depth. Unlike the dump this is a flat
// list, so controls inside rows, buttons and tabs are included.
QList<QWidget*> candidates(QWidget* scope) {
    QList<QWidget*> all;
    for (QWidget* w : scope->findChildren<QWidget*>()) {
        if (!reallyVisible(w) || roleOf(w).isEmpty())
            continue;
        // Not behind an open dialog route of this scope.
        bool covered = false;
        // The climb ends at `scope`, so the route that holds a dialog does not count when the
        // scope is that dialog's content. With the window as scope, whatever sits inside a route
        // is left out.
        for (QWidget* p = w->parentWidget(); p && p != scope; p = p->parentWidget())
            if (qobject_cast<DialogRoute*>(p))
                covered = true;
        if (!covered || scope != w->window())
            all << w;
    }
    return all;
}

// Looks through the top-level widgets of the whole application, because a shown menu is a window
// of its own. It is therefore not tied to the window a caller asks about.
QMenu* openMenu() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible())
            return menu;
    return nullptr;
}

// sendEvent delivers before it returns, so both events can live on the stack. `text` is what an
// edit field inserts; `key` alone is enough for keys such as Return.
void sendKey(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

}  // namespace

QWidget* topmostDialog(QWidget* window) {
    if (QMenu* menu = openMenu())
        return menu;
    if (!window)
        return nullptr;
    QWidget* top = nullptr;
    // A route can be closed and still exist as a child, so it must be both visible and not closed.
    // The last match wins.
    for (DialogRoute* route : window->findChildren<DialogRoute*>())
        if (route->isVisible() && !route->isClosed())
            top = route->content();  // later children are above
    return top;
}

QString dialogTitle(QWidget* dialog) {
    if (!dialog)
        return {};
    if (auto* panel = qobject_cast<ToolPanel*>(dialog))
        return panel->titleLabel()->text();
    // Content that is no tool panel is named by its first visible label with text. A dialog
    // without one gives an empty title, which the dump keeps apart from null, its value for no
    // dialog.
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (reallyVisible(label) && !label->text().isEmpty())
            return label->text();
    return {};
}

Json dump(QWidget* window, bool geometry) {
    Json out = Json::object();
    QWidget* dialog = topmostDialog(window);
    out["dialog"] = dialog ? Json(dialogTitle(dialog).toStdString()) : Json(nullptr);
    Json items = Json::array();
    if (auto* menu = qobject_cast<QMenu*>(dialog)) {
        // Menu entries are actions painted by the menu, not child widgets, so their texts and
        // rectangles come from the menu itself. click() strips "&" from entries in the same way,
        // so a text read here matches there.
        for (QAction* action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible())
                continue;
            Json j{{"role", "menuitem"},
                   {"text", action->text().remove(QLatin1Char('&')).toStdString()},
                   {"enabled", action->isEnabled()}};
            if (geometry) {
                const QRect r = menu->actionGeometry(action);
                const QPoint at = menu->mapToGlobal(r.topLeft());
                j["x"] = at.x();
                j["y"] = at.y();
                j["w"] = r.width();
                j["h"] = r.height();
            }
            items.push_back(std::move(j));
        }
    } else if (window) {
        collect(dialog ? dialog : window, items, geometry);
        // A popup of the window's own (a key menu) takes the input while it shows: its
        // controls come after the window's.
        QWidget* popup = QApplication::activePopupWidget();
        bool own = false;
        // Climbs from the popup to the window that owns it, then to that window's parent, so a
        // popup opened from another popup still counts as the window's own. A popup of some other
        // window is left out.
        for (QWidget* p = popup ? popup->parentWidget() : nullptr; p && !own;
             p = p->window()->parentWidget())
            own = p->window() == window;
        if (own && !qobject_cast<QMenu*>(popup))
            collect(popup, items, geometry);
    }
    out["items"] = std::move(items);
    return out;
}

namespace {
bool clickable(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const ListRow*>(w) ||
           qobject_cast<const WorkspaceRailItem*>(w);
}

// The first shown widget with this text (enabled before disabled); with `controls`, only
// those a click works on, so a dialog titled like its confirming button still finds the button.
QWidget* findWithText(QWidget* window, const QString& text, bool controls) {
    // An open menu gives null at once, because its entries are no widgets and whatever lies behind
    // it cannot be reached; click() handles menus before it comes here.
    QWidget* dialog = topmostDialog(window);
    if (qobject_cast<QMenu*>(dialog))
        return nullptr;
    QWidget* scope = dialog ? dialog : window;
    if (!scope)
        return nullptr;
    // Remembers the first disabled match while the search goes on. With a disabled "Save" before
    // an enabled "Save" the enabled one is returned; with only disabled ones the caller still
    // learns that the control exists.
    QWidget* disabled = nullptr;
    for (QWidget* w : candidates(scope)) {
        if (textOf(w) != text || (controls && !clickable(w)))
            continue;
        if (w->isEnabled())
            return w;
        disabled = disabled ? disabled : w;
    }
    return disabled;
}
}  // namespace

QWidget* find(QWidget* window, const QString& text) {
    return findWithText(window, text, false);
}

bool click(QWidget* window, const QString& text) {
    // With a menu open only its entries are considered: an unknown or disabled entry gives false
    // instead of a click on something behind the menu.
    if (auto* menu = qobject_cast<QMenu*>(topmostDialog(window))) {
        for (QAction* action : menu->actions()) {
            if (action->text().remove(QLatin1Char('&')) == text && action->isEnabled()) {
                // Hidden first, because trigger() runs the action's handlers at once. A dialog
                // opened there would otherwise come up while the menu still counts as the topmost
                // one.
                menu->hide();
                action->trigger();
                return true;
            }
        }
        return false;
    }
    QWidget* w = findWithText(window, text, true);
    if (!w || !w->isEnabled())
        return false;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->click();
        return true;
    }
    // Rows and rail items are activated through the Return key rather than a click. True means the
    // key was sent, not that something came of it.
    if (auto* row = qobject_cast<ListRow*>(w)) {
        if (!row->isTappable())
            return false;
        sendKey(row, Qt::Key_Return);
        return true;
    }
    if (auto* rail = qobject_cast<WorkspaceRailItem*>(w)) {
        sendKey(rail, Qt::Key_Return);
        return true;
    }
    return false;
}

bool type(QWidget* window, const QString& label, const QString& text) {
    QWidget* dialog = topmostDialog(window);
    QWidget* scope = dialog ? dialog : window;
    if (!scope)
        return false;
    for (QLineEdit* edit : scope->findChildren<QLineEdit*>()) {
        if (!reallyVisible(edit) || !edit->isEnabled())
            continue;
        // The label must equal the accessible name or the placeholder exactly; the first visible,
        // enabled line edit that fits is taken.
        if (edit->accessibleName() != label && edit->placeholderText() != label)
            continue;
        edit->setFocus(Qt::OtherFocusReason);
        // Backspace removes the selected old text, and each character then arrives as its own key
        // press, so the field's validator and edit signals run as they do for typing. True says
        // the keys were sent; a validator may still have refused some.
        edit->selectAll();
        sendKey(edit, Qt::Key_Backspace);
        for (QChar c : text)
            sendKey(edit, 0, QString(c));
        return true;
    }
    return false;
}

bool choose(QWidget* window, const QString& label, const QString& option) {
    QWidget* dialog = topmostDialog(window);
    QWidget* scope = dialog ? dialog : window;
    if (!scope)
        return false;
    for (QComboBox* box : scope->findChildren<QComboBox*>()) {
        if (!reallyVisible(box) || box->accessibleName() != label)
            continue;
        // The first visible box with this label decides: when it lacks the option the call fails
        // instead of trying another box. findText matches the whole text, including its case.
        const int index = box->findText(option);
        if (index < 0)
            return false;
        // As a person's pick: the index changes, then the box reports the activation.
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        return true;
    }
    return false;
}

bool key(QWidget* window, const QString& name) {
    // Zero stands for an unsupported name, and the call then fails without sending a key. "Enter"
    // is sent as Key_Return, the main key, not the keypad's Key_Enter.
    const int code = name == QLatin1String("Escape") ? Qt::Key_Escape
                     : name == QLatin1String("Enter") ? Qt::Key_Return
                                                      : 0;
    if (!code || !window)
        return false;
    if (QMenu* menu = openMenu()) {
        sendKey(menu, code);
        return true;
    }
    // The focused control when it is in the topmost dialog (else in the window), else the
    // dialog's route, which answers Escape itself.
    QWidget* dialog = topmostDialog(window);
    QWidget* scope = dialog ? dialog : window;
    // Focus can lie outside the topmost dialog, for example in the window behind it. The key then
    // goes to the dialog's parent instead, so it cannot act on a covered control.
    QWidget* target = QApplication::focusWidget();
    if (!target || (target != scope && !scope->isAncestorOf(target)))
        target = dialog && dialog->parentWidget() ? dialog->parentWidget() : window;
    sendKey(target, code);
    return true;
}

bool shows(QWidget* window, const QString& text) {
    if (!window)
        return false;
    // Searches the whole window and accepts a part of a text, where find() is limited to the
    // topmost scope and needs the full text. A line edit's content is checked separately because
    // textOf() does not return it.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!reallyVisible(w))
            continue;
        if (textOf(w).contains(text))
            return true;
        if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->text().contains(text))
            return true;
    }
    if (QMenu* menu = openMenu())
        for (QAction* action : menu->actions())
            if (action->text().contains(text))
                return true;
    return false;
}

}  // namespace zorv::ui
