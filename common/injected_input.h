// What this process's own input synthesis puts on the desktop. The remote viewer's presses
// reach the desktop through it, so the app can tell them from the presses of the person at
// this computer when they land on its own windows.
#pragma once

#include <functional>

namespace zorv::injected {

enum class Kind { pointerDown, pointerUp, keyDown, keyUp };

// Noted by the input synthesis just before it injects one press or release: a pointer event
// at the desktop pixel (x, y), or a key event with the native key code `code`.
void record(Kind kind, int x, int y, unsigned code);

// Whether an event of `kind` was injected in the last 10 seconds and is not yet claimed: a
// pointer event within 2 pixels of (x, y), a key event of the same code. A match is claimed,
// so each injected event answers for one delivered event.
bool claim(Kind kind, int x, int y, unsigned code);

// An event delivered that no entry claimed. A note that comes in for it within half a second
// (the program's note lost the race with the desktop's delivery) marks it late rather than
// being left to claim a later event of the person at this computer.
void sighted(Kind kind, int x, int y, unsigned code);
// A release judged injected with its press before its own note came: that note, when it
// comes, is taken for it and claims nothing later.
void owed(Kind kind, int x, int y, unsigned code);
// Whether the note of a sighted event came in after it (the event was injected after all).
bool wasLate(Kind kind, int x, int y, unsigned code);

// Forgets every entry (tests).
void clear();

// Where the program hands each note on as well: the app library keeps a ledger of its own,
// filled from the program's notes over the host channel.
void setForward(std::function<void(Kind kind, int x, int y, unsigned code)> forward);

}  // namespace zorv::injected
