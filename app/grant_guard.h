// The host stays in charge of what it grants. A press the remote viewer injected through this
// computer's input synthesis never reaches a control of the host's own window that grants the
// viewer something (control, a display switch, a recording, a file, clipboard copying, a
// call); the host's own pointer and keys still do, and controls that refuse or end take both.
// Of the keys, only those that press a control are guarded (Space, Return, Enter, Select, and
// a mnemonic or shortcut that clicks a granting control): Escape and the rest go through.
#pragma once

class QWidget;

namespace zorv {

// Marks `control` (and whatever is inside it) as one that grants the viewer something, or, with
// `on` false, as one that now refuses or ends (a switch that is on, "Stop control"). The first
// mark installs the guard for the whole application.
void markGrants(QWidget* control, bool on = true);

// Whether `widget` or one of its ancestors is marked.
bool grants(const QWidget* widget);

}  // namespace zorv
