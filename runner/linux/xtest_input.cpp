/*
 * Sends pointer, wheel, key and text input to the X server as XTest events over one connection,
 * which the constructor opens and the destructor closes. Without a connection the input methods
 * return their failure value at once. Button and key events are noted through injected::record
 * just before they are sent; wheel clicks are not. Ordinary keys go from virtual-key code to
 * keysym to the keycode of the current layout, while text borrows keycodes that were empty at
 * construction and remaps them as it goes. Wheel remainders and the position in the spare keycodes
 * carry over from call to call.
 */
#include "runner/linux/xtest_input.h"

#include "common/injected_input.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <map>

namespace zorv::runner {

namespace {

// Whole 120-unit clicks of `amount` plus what was left over; the rest is kept.
int wholeClicks(std::int32_t amount, std::int32_t& rest) {
    // Division truncates toward zero, so the remainder keeps the sign of the total and stays
    // between -119 and 119. With rest 50 and amount 100 the total is 150: one click, rest 30. With
    // rest 0 and amount -150 it is click -1, rest -30. A turn in the other direction first uses up
    // what was kept.
    const std::int32_t total = rest + amount;
    const int clicks = total / 120;
    rest = total - clicks * 120;
    return clicks;
}

// For example, U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC.
KeySym keysymOfCodePoint(char32_t cp) {
    // Latin-1 keysyms are the code points; the rest of Unicode is 0x01000000 + the code point.
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000u | cp);
}

}  // namespace

XTestInput::XTestInput() {
    _display = XOpenDisplay(nullptr);
    if (!_display)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    // A server without XTest is treated like no server: the pointer goes back to null, so
    // `available()` and the null tests of the other methods cover both cases.
    if (!XTestQueryExtension(_display, &event, &error, &major, &minor)) {
        XCloseDisplay(_display);
        _display = nullptr;
        return;
    }
    // Looked up once, before text() changes any mapping; a later lookup would no longer find the
    // remapped keycodes empty.
    _spare = spareKeycodes();
}

XTestInput::~XTestInput() {
    if (_display)
        XCloseDisplay(_display);
}

std::vector<unsigned char> XTestInput::spareKeycodes() {
    int low = 0, high = 0;
    XDisplayKeycodes(_display, &low, &high);
    int perCode = 0;
    // A flat array with `perCode` keysyms for each keycode, starting at `low`. With low 8 and
    // perCode 7, the entries of keycode 10 start at index 14.
    KeySym* map = XGetKeyboardMapping(_display, static_cast<KeyCode>(low), high - low + 1, &perCode);
    std::vector<unsigned char> spare;
    if (!map)
        return spare;
    // From the top down: the high keycodes are the ones no keyboard sends.
    for (int code = high; code >= low; --code) {
        // One symbol on any level is enough to rule a keycode out, so typing does not take over a
        // key that has a meaning with a modifier.
        bool empty = true;
        for (int i = 0; i < perCode; ++i)
            if (map[(code - low) * perCode + i] != NoSymbol)
                empty = false;
        if (empty)
            spare.push_back(static_cast<unsigned char>(code));
    }
    XFree(map);
    return spare;
}

unsigned long XTestInput::keysymFor(std::uint16_t vk) {
    // Letters give the lowercase keysym (65 gives XK_a); their case is left to Shift, which has
    // key codes of its own.
    if (vk >= 65 && vk <= 90)
        return XK_a + (vk - 65);
    if (vk >= 48 && vk <= 57)
        return XK_0 + (vk - 48);
    if (vk >= 112 && vk <= 123)
        return XK_F1 + (vk - 112);
    // Modifiers are listed by side only. The codes 16, 17 and 18, which name no side, give 0 here
    // and are handled in keyDownLocally().
    static const std::map<std::uint16_t, unsigned long> named = {
        {13, XK_Return},      {27, XK_Escape},       {8, XK_BackSpace},   {9, XK_Tab},
        {32, XK_space},       {38, XK_Up},           {40, XK_Down},       {37, XK_Left},
        {39, XK_Right},       {46, XK_Delete},       {36, XK_Home},       {35, XK_End},
        {33, XK_Prior},       {34, XK_Next},         {162, XK_Control_L}, {163, XK_Control_R},
        {160, XK_Shift_L},    {161, XK_Shift_R},     {164, XK_Alt_L},     {165, XK_Alt_R},
        {91, XK_Super_L},     {92, XK_Super_R},      {189, XK_minus},     {187, XK_equal},
        {219, XK_bracketleft}, {221, XK_bracketright}, {220, XK_backslash}, {186, XK_semicolon},
        {222, XK_apostrophe}, {188, XK_comma},       {190, XK_period},    {191, XK_slash},
        {192, XK_grave}};
    const auto it = named.find(vk);
    return it == named.end() ? 0 : it->second;
}

bool XTestInput::pointer(Point at, Press press, int button) {
    if (!_display)
        return false;
    static constexpr unsigned kButtons[] = {1, 3, 2};
    // Checked even when `press` is none, so a plain move with a button out of range fails too.
    if (button < 0 || button > 2)
        return false;
    // The move goes first, so the button event that follows happens at `at`.
    bool ok = XTestFakeMotionEvent(_display, DefaultScreen(_display), at.x, at.y, CurrentTime);
    if (ok && press != Press::none) {
        // Noted first, so the app knows the press is the remote viewer's when it lands on one
        // of its own windows.
        injected::record(press == Press::down ? injected::Kind::pointerDown
                                              : injected::Kind::pointerUp,
                         at.x, at.y, 0);
        ok = XTestFakeButtonEvent(_display, kButtons[button], press == Press::down, CurrentTime);
    }
    XFlush(_display);
    return ok;
}

bool XTestInput::releaseButton(int button) {
    static constexpr unsigned kButtons[] = {1, 3, 2};
    if (!_display || button < 0 || button > 2)
        return false;
    // The release carries no position, so the record takes the pointer's current one. If that
    // cannot be read, the release is still sent, but not recorded.
    if (const auto at = cursor())
        injected::record(injected::Kind::pointerUp, at->x, at->y, 0);
    const bool ok = XTestFakeButtonEvent(_display, kButtons[button], False, CurrentTime);
    XFlush(_display);
    return ok;
}

std::optional<InputSink::Point> XTestInput::cursor() {
    if (!_display)
        return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    // The query also fails when the pointer is on another screen than this root window.
    if (!XQueryPointer(_display, DefaultRootWindow(_display), &root, &child, &rootX, &rootY, &x,
                       &y, &mask))
        return std::nullopt;
    return Point{rootX, rootY};
}

bool XTestInput::clicks(unsigned button, int count) {
    bool ok = true;
    // X has no wheel event of its own here: a click is a press and release of the wheel button. A
    // count of 0 sends nothing and succeeds.
    for (int i = 0; i < count && ok; ++i)
        ok = XTestFakeButtonEvent(_display, button, True, CurrentTime) &&
             XTestFakeButtonEvent(_display, button, False, CurrentTime);
    return ok;
}

bool XTestInput::wheel(std::int32_t vertical, std::int32_t horizontal) {
    if (!_display)
        return false;
    // `vertical` is -"delta": a positive "delta" scrolls down (button 5).
    const int down = wholeClicks(-vertical, _verticalRest);
    const int right = wholeClicks(horizontal, _horizontalRest);
    // The sign picks the button and the size the count: vertical -240 gives down 2, two clicks of
    // button 5; vertical 120 gives down -1, one click of button 4.
    bool ok = clicks(down > 0 ? 5 : 4, down > 0 ? down : -down);
    ok = ok && clicks(right > 0 ? 7 : 6, right > 0 ? right : -right);
    XFlush(_display);
    return ok;
}

std::size_t XTestInput::keys(const std::vector<KeyEvent>& events) {
    if (!_display)
        return 0;
    std::size_t sent = 0;
    for (const KeyEvent& event : events) {
        const KeySym keysym = keysymFor(event.vk);
        const KeyCode code = keysym ? XKeysymToKeycode(_display, keysym) : 0;
        // Stops at the first key that the table or the current layout lacks, rather than skipping
        // it. The result is then the length of the prefix that was sent, and the flush below still
        // delivers it.
        if (!code)
            break;
        injected::record(event.down ? injected::Kind::keyDown : injected::Kind::keyUp, 0, 0,
                         code);
        if (!XTestFakeKeyEvent(_display, code, event.down, CurrentTime))
            break;
        ++sent;
    }
    // One flush for the whole batch, so other input does not come in between.
    XFlush(_display);
    return sent;
}

bool XTestInput::keyDownLocally(std::uint16_t vk) {
    if (!_display)
        return false;
    // A code without a side counts as down when either of its two keys is. An unknown code leaves
    // the list empty and the answer false.
    std::vector<KeySym> keysyms;
    if (vk == 16)
        keysyms = {XK_Shift_L, XK_Shift_R};
    else if (vk == 17)
        keysyms = {XK_Control_L, XK_Control_R};
    else if (vk == 18)
        keysyms = {XK_Alt_L, XK_Alt_R};
    else if (const KeySym keysym = keysymFor(vk))
        keysyms = {keysym};
    // One bit per keycode, 256 in all: keycode 50 is bit 2 of byte 6.
    char keys[32] = {};
    XQueryKeymap(_display, keys);
    for (const KeySym keysym : keysyms) {
        const KeyCode code = XKeysymToKeycode(_display, keysym);
        if (code && (keys[code / 8] & (1 << (code % 8))))
            return true;
    }
    return false;
}

bool XTestInput::text(const std::u16string& units) {
    if (!_display || _spare.empty())
        return false;
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. A surrogate without its partner stays as it is.
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        points.push_back(cp);
    }
    // Characters are typed in runs: each run maps its distinct characters to spare keycodes
    // (both levels, so a held Shift changes nothing) and types them; a character beyond the
    // spare keycodes starts the next run. Keycodes are taken round-robin, so a client still
    // reading the last run's events meets the keycode it saw mapped.
    std::size_t at = 0;
    bool ok = true;
    while (at < points.size() && ok) {
        std::map<char32_t, KeyCode> run;
        std::size_t end = at;
        while (end < points.size()) {
            if (!run.count(points[end])) {
                // Repeated characters share a keycode, so only distinct ones count. With two spare
                // keycodes "abac" is typed as "aba" and then "c". The list is not empty here, so
                // each run takes at least one character and the loop ends.
                if (run.size() == _spare.size())
                    break;
                const KeyCode code = _spare[_nextSpare];
                _nextSpare = (_nextSpare + 1) % _spare.size();
                KeySym syms[2] = {keysymOfCodePoint(points[end]), keysymOfCodePoint(points[end])};
                XChangeKeyboardMapping(_display, code, 2, syms, 1);
                run[points[end]] = code;
            }
            ++end;
        }
        // Waits until the server has handled the new mappings before the first key of the run is
        // sent.
        XSync(_display, False);
        for (std::size_t i = at; i < end && ok; ++i) {
            const KeyCode code = run[points[i]];
            injected::record(injected::Kind::keyDown, 0, 0, code);
            injected::record(injected::Kind::keyUp, 0, 0, code);
            ok = XTestFakeKeyEvent(_display, code, True, CurrentTime) &&
                 XTestFakeKeyEvent(_display, code, False, CurrentTime);
        }
        // The run's key events must be through the server before the next run may remap the same
        // keycodes.
        XSync(_display, False);
        at = end;
    }
    return ok;
}

}  // namespace zorv::runner
