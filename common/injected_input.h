// What this process's own input synthesis puts on the desktop. The remote viewer's presses
// reach the desktop through it, so the app can tell them from the presses of the person at
// this computer when they land on its own windows.
#pragma once

#include <cstdint>
#include <functional>

namespace zorv::injected {

enum class Kind { pointerDown, pointerUp, keyDown, keyUp };

// Noted by the input synthesis just before it injects one press or release: a pointer event
// at the desktop pixel (x, y), or a key event with the native key code `code`. With a forward
// set (the program), the note is only handed on; without one it is kept here.
void record(Kind kind, int x, int y, unsigned code);

// A note the program handed on, kept for the app's own windows; it is never handed on again.
void received(Kind kind, int x, int y, unsigned code);

// Whether an event of `kind` was injected in the last 10 seconds and is not yet claimed: a
// pointer event within 2 pixels of (x, y), a key event of the same code. A match is claimed,
// so each injected event answers for one delivered event.
bool claim(Kind kind, int x, int y, unsigned code);

// One delivered event that no entry claimed, by the ticket `sighted` gives it (never 0).
using Ticket = std::uint64_t;

// A note that comes in for the event within half a second (the program's note lost the race
// with the desktop's delivery) is taken by its sighting rather than being left to claim a
// later event of the person at this computer.
Ticket sighted(Kind kind, int x, int y, unsigned code);
// The sighted event is a release judged injected with its press before its own note came:
// that note, when it comes, is taken for it and claims nothing later.
void owed(Ticket ticket);
// Whether the note of the sighted event came in after it (the event was injected after all).
// A late sighting is settled by the answer; one not late stays to take its note if it comes.
bool wasLate(Ticket ticket);

// Whether a note may still be on its way for an event just delivered: the remote viewer holds
// control (`expectNotes`), or a note came in during the last 10 seconds.
bool mayBeInjected();
void expectNotes(bool on);

// Forgets every entry (tests).
void clear();

// Where the program hands each note on: the app library keeps a ledger of its own, filled
// from the program's notes over the host channel.
void setForward(std::function<void(Kind kind, int x, int y, unsigned code)> forward);

}  // namespace zorv::injected
