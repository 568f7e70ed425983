/*
 * Looks at a running window from outside: it finds a widget for a command, lists the visible
 * widgets as JSON and takes a picture of the window. Finding and listing walk the same roots from
 * searchRoots(), with popups and dialogs ahead of the window, and read texts through textOf() and
 * bare(), so a text seen in a dump can be used to find its widget. In global mode the dump adds
 * menu entries and list rows, which are not widgets, and positions in screen pixels.
 */
#include "tools/common/screen_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>

#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv::tools {

// The first matching type decides. Other widgets give an empty string, which the callers take as
// having no text.
QString textOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentText();
    if (auto* r = qobject_cast<ListRow*>(w))
        return r->titleLabel()->text();
    return {};
}

// Removes the invisible direction isolates U+2066 to U+2069, which would make a text differ from
// the same words typed in a command.
QString bare(QString s) {
    for (QChar c : {QChar(0x2066), QChar(0x2067), QChar(0x2068), QChar(0x2069)})
        s.remove(c);
    return s;
}

// The order is the priority: find() returns the first match, so whatever lies on top must come
// before what it covers. Roots may overlap, since a route inside the window is also reached
// through the window itself.
QList<QWidget*> searchRoots(QWidget* window) {
    QList<QWidget*> roots;
    const auto tops = QApplication::topLevelWidgets();
    for (auto it = tops.rbegin(); it != tops.rend(); ++it)
        if ((*it)->isVisible() && (*it)->windowType() == Qt::Popup)
            roots << *it;
    // A dialog the window opened (a chooser) is pressed like the window itself.
    for (auto it = tops.rbegin(); it != tops.rend(); ++it)
        if (*it != window && (*it)->isVisible() && (*it)->windowType() == Qt::Dialog)
            roots << *it;
    // Already collected above if it is a visible popup, so it is removed before it is put first
    // and does not appear twice.
    if (QWidget* popup = QApplication::activePopupWidget()) {
        roots.removeAll(popup);
        roots.prepend(popup);
    }
    // Walked backwards so that later routes come first. A closed route can still be visible, hence
    // the second check.
    const auto routes = window->findChildren<DialogRoute*>();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
        if ((*it)->isVisible() && !(*it)->isClosed())
            roots << *it;
    const auto layers = window->findChildren<QWidget*>(QStringLiteral("quick-menu-layer"));
    for (QWidget* layer : layers)
        if (layer->isVisible())
            roots << layer;
    roots << window;
    return roots;
}

namespace {

bool shown(QWidget* w) {
    return w->isVisibleTo(w->window()) && w->isVisible();
}

// A rectangle of `w` in screen pixels.
void placeGlobally(Json& item, QWidget* w, const QRect& local) {
    // Qt's global coordinates are independent of the device, so they are scaled: at a ratio of 1.5
    // the point (100, 40) becomes (150, 60). Fractions are cut off.
    const qreal ratio = w->devicePixelRatioF();
    const QPoint at = w->mapToGlobal(local.topLeft());
    item["x"] = int(at.x() * ratio);
    item["y"] = int(at.y() * ratio);
    item["w"] = int(local.width() * ratio);
    item["h"] = int(local.height() * ratio);
}

// Menu entries are actions painted by the menu, not child widgets, so findChildren() cannot reach
// them.
void addMenu(Json& widgets, QMenu* menu) {
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || action->isSeparator())
            continue;
        const QRect r = menu->actionGeometry(action);
        if (r.isEmpty())
            continue;
        // The ampersand that marks a shortcut letter is taken out, so "&Open" is listed as "Open".
        Json item{{"name", action->objectName().toStdString()},
                  {"text", bare(action->text()).remove(u'&').toStdString()},
                  {"tooltip", bare(action->toolTip()).toStdString()},
                  {"role", "menuItem"}};
        item["rect"] = Json::array({r.x(), r.y(), r.width(), r.height()});
        item["enabled"] = action->isEnabled();
        if (action->isCheckable())
            item["checked"] = action->isChecked();
        placeGlobally(item, menu, r);
        widgets.push_back(item);
    }
}

// Rows are painted by the view and have no widget of their own. Just the first column directly
// under the view's root index is listed.
void addRows(Json& widgets, QAbstractItemView* view) {
    const QAbstractItemModel* model = view->model();
    if (!model)
        return;
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        // Clips the row to the visible area: a row scrolled out of view becomes empty and is
        // skipped, and a half visible one keeps the part that can be pressed.
        const QRect r = view->visualRect(index).intersected(view->viewport()->rect());
        if (r.isEmpty())
            continue;
        // The rows of a view share its object name, so the text has to tell them apart.
        Json item{{"name", view->objectName().toStdString()},
                  {"text", bare(index.data(Qt::DisplayRole).toString()).toStdString()},
                  {"tooltip", bare(index.data(Qt::ToolTipRole).toString()).toStdString()},
                  {"role", "row"}};
        item["rect"] = Json::array({r.x(), r.y(), r.width(), r.height()});
        item["enabled"] = bool(index.flags() & Qt::ItemIsEnabled);
        // visualRect() is relative to the viewport, so the viewport does the mapping; the view
        // itself would be off by its frame and headers.
        placeGlobally(item, view->viewport(), r);
        widgets.push_back(item);
    }
}

}  // namespace

// A widget matches if any one of the given fields fits. The fields are tried widget by widget, so
// an earlier widget with the right text wins over a later one with the right name. Returns null if
// nothing visible matches.
QWidget* find(QWidget* window, const Json& command) {
    const auto name = json::string(command, "name");
    const auto text = json::string(command, "text");
    const auto tooltip = json::string(command, "tooltip");
    for (QWidget* root : searchRoots(window)) {
        QList<QWidget*> all{root};
        all += root->findChildren<QWidget*>();
        for (QWidget* w : all) {
            if (!shown(w))
                continue;
            if (name && w->objectName() == QString::fromStdString(*name))
                return w;
            if (text && !textOf(w).isEmpty() && bare(textOf(w)) == QString::fromStdString(*text))
                return w;
            if (tooltip && bare(w->toolTip()) == QString::fromStdString(*tooltip))
                return w;
        }
    }
    return nullptr;
}

Json dump(QWidget* window, bool global) {
    Json widgets = Json::array();
    for (QWidget* root : searchRoots(window)) {
        QList<QWidget*> all{root};
        all += root->findChildren<QWidget*>();
        // Maps a field to the text of the label that names it as its buddy, so an input without a
        // text of its own can still be recognised.
        QHash<QWidget*, QString> labels;
        for (auto* l : root->findChildren<QLabel*>())
            if (l->buddy())
                labels.insert(l->buddy(), l->text());
        for (QWidget* w : all) {
            if (!shown(w))
                continue;
            if (global) {
                if (auto* menu = qobject_cast<QMenu*>(w))
                    addMenu(widgets, menu);
                else if (auto* view = qobject_cast<QAbstractItemView*>(w))
                    addRows(widgets, view);
            }
            const QString text = textOf(w);
            if (w->objectName().isEmpty() && text.isEmpty() && w->toolTip().isEmpty())
                continue;
            if (qobject_cast<QLabel*>(w) && w->objectName().isEmpty() && text.isEmpty())
                continue;
            Json item{{"name", w->objectName().toStdString()},
                      {"text", bare(text).toStdString()},
                      {"tooltip", bare(w->toolTip()).toStdString()}};
            if (auto* e = qobject_cast<QLineEdit*>(w))
                item["placeholder"] = e->placeholderText().toStdString();
            if (labels.contains(w))
                item["label"] = labels.value(w).toStdString();
            // Relative to the widget's own top-level window and not scaled, unlike x, y, w and h,
            // which global mode adds in screen pixels.
            const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
            item["rect"] = Json::array({at.x(), at.y(), w->width(), w->height()});
            item["enabled"] = w->isEnabled();
            if (w->hasFocus())
                item["focused"] = true;
            // A painted widget (a code tile) says what it shows here.
            if (!w->accessibleDescription().isEmpty())
                item["description"] = bare(w->accessibleDescription()).toStdString();
            if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable())
                item["checked"] = b->isChecked();
            if (global)
                placeGlobally(item, w, w->rect());
            widgets.push_back(item);
        }
    }
    return Json{{"event", "dump"}, {"widgets", widgets}};
}

QImage screenshot(QWidget* window) {
    // grab() renders the window and its children alone; other top-level windows over it are
    // missing and are painted in below, popups last so that they end up above dialogs. Parts
    // beyond the window's edge are cut off.
    QImage image = window->grab().toImage();
    QPainter p(&image);
    const auto tops = QApplication::topLevelWidgets();
    // Dialogs the window opened, then popups, where they stand over it.
    for (Qt::WindowType type : {Qt::Dialog, Qt::Popup})
        for (QWidget* top : tops)
            if (top != window && top->isVisible() && top->windowType() == type)
                p.drawPixmap(window->mapFromGlobal(top->mapToGlobal(QPoint(0, 0))), top->grab());
    return image;
}

}  // namespace zorv::tools
