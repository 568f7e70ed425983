// Reads and drives the visible controls of a window by their texts, for the drivers that let
// tests and people use the real screens without guessing: `zorv-shell-probe` and, while a test
// channel is on, the app's "test.controls" method.
#pragma once

#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

namespace zorv::ui {

using Json = nlohmann::ordered_json;

// The topmost open dialog of the window (a dialog route's content or a shown menu), else none.
QWidget* topmostDialog(QWidget* window);
// The title of a dialog: its tool panel title or its first label; empty when none.
QString dialogTitle(QWidget* dialog);

// {"dialog": title or null, "items": [...]}: the topmost dialog's controls, else the window's.
// An item is {"role", "text", "enabled", "checked"}; a list row is {"role": "row", "text",
// "items"}. The text is the label, else the tooltip, else the accessible name. With
// `geometry`, each item also has its global "x", "y", "w", "h".
// The viewer's stage, once a frame of the remote screen has arrived, is {"role": "picture"} at
// the rectangle the remote screen is drawn in; a row a list paints itself (a chat message) is
// {"role": "item", "text"}.
Json dump(QWidget* window, bool geometry = false);

// The visible control in the topmost dialog (else the window) whose text is `text`; enabled
// ones first.
QWidget* find(QWidget* window, const QString& text);
// Clicks a control by its text; false when none was found or it is disabled.
bool click(QWidget* window, const QString& text);
// Replaces the text of the field labelled `label` as typed keys; false when none was found.
bool type(QWidget* window, const QString& label, const QString& text);
// Picks an option of the choice labelled `label`.
bool choose(QWidget* window, const QString& label, const QString& option);
// Sends Escape or Enter to the focused control of the topmost dialog (else the window).
bool key(QWidget* window, const QString& name);
// Whether `text` is shown anywhere in the window (dialogs included), as part of a text.
bool shows(QWidget* window, const QString& text);

}  // namespace zorv::ui
