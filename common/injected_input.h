// What this process's own input synthesis puts on the desktop. The remote viewer's presses
// reach the desktop through it, so the app can tell them from the presses of the person at
// this computer when they land on its own windows.
#pragma once

namespace zorv::injected {

enum class Kind { pointerDown, pointerUp, keyDown, keyUp };

// Noted by the input synthesis just before it injects one press or release: a pointer event
// at the desktop pixel (x, y), or a key event with the native key code `code`.
void record(Kind kind, int x, int y, unsigned code);

// Whether an event of `kind` was injected in the last 2 seconds and is not yet claimed: a
// pointer event within 2 pixels of (x, y), a key event of the same code. A match is claimed,
// so each injected event answers for one delivered event.
bool claim(Kind kind, int x, int y, unsigned code);

// Forgets every entry (tests).
void clear();

}  // namespace zorv::injected
