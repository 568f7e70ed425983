// Finds, dumps and photographs the visible controls of a driver's window: open popups first,
// then the dialogs inside the window, then the window itself.
#pragma once

#include <QImage>
#include <QList>
#include <QWidget>

#include <nlohmann/json.hpp>

namespace zorv::tools {

using Json = nlohmann::ordered_json;

// A control's visible text: a button's, label's, field's, choice's or list row's title.
QString textOf(QWidget* w);
// Key names and visible texts carry direction marks for Arabic; matching ignores them.
QString bare(QString s);
// The windows to search, topmost first.
QList<QWidget*> searchRoots(QWidget* window);
// The first shown control with the command's "name", visible "text" or "tooltip".
QWidget* find(QWidget* window, const Json& command);
// {"event":"dump","widgets":[{"name","text","tooltip","placeholder","label","enabled","checked",
// "rect"}]}: "rect" [x, y, w, h] in the window. With `global`, each entry also has "x", "y",
// "w", "h" in screen pixels, and the entries of open menus and the rows of item views are listed
// too, so a script can click any of them with xdotool.
Json dump(QWidget* window, bool global = false);
// The window with its open popups drawn over it.
QImage screenshot(QWidget* window);

}  // namespace zorv::tools
