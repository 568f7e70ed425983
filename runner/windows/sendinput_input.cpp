/*
 * Turns pointer, wheel, key and text requests into INPUT records and hands each request to
 * SendInput in one call. Pointer positions arrive as desktop pixels and leave as absolute
 * coordinates; keys go through keyEventFor, while text is sent as Unicode events that need no
 * keyboard layout. Keyboard notes take their code from the finished record through nativeCodeOf.
 * Nothing is kept between calls, so the caller must track which buttons and keys it holds down.
 */
#include "runner/windows/sendinput_input.h"

#include <vector>

#include "common/injected_input.h"

namespace zorv::runner {

namespace {

// Indexed by button number: 0 left, 1 right, 2 middle. Both tables must keep the same order, or a
// press would be released as another button.
constexpr DWORD kDownFlags[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN};
constexpr DWORD kUpFlags[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_MIDDLEUP};

INPUT mouseEvent(LONG dx, LONG dy, DWORD data, DWORD flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = data;
    input.mi.dwFlags = flags;
    return input;
}

// These keys get the extended flag even when the scan code has no 0xE0 prefix; without it 38, the
// up arrow, would read as the numeric keypad's 8.
bool extendedKey(std::uint16_t vk) {
    return (vk >= 33 && vk <= 40) || vk == 46 || vk == 91 || vk == 92 || vk == 163 || vk == 165;
}

}  // namespace

INPUT SendInputSink::keyEventFor(std::uint16_t vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
    DWORD flags = down ? 0 : KEYEVENTF_KEYUP;
    if (extendedKey(vk) || (scan >> 8) == 0xE0)
        flags |= KEYEVENTF_EXTENDEDKEY;
    if (scan != 0) {
        flags |= KEYEVENTF_SCANCODE;
        input.ki.wScan = static_cast<WORD>(scan & 0xFF);
        input.ki.wVk = 0;
    } else {
        input.ki.wVk = vk;
        input.ki.wScan = 0;
    }
    input.ki.dwFlags = flags;
    return input;
}

unsigned SendInputSink::nativeCodeOf(const INPUT& key) {
    const DWORD flags = key.ki.dwFlags;
    // Tested first because wScan then holds a character, not a scan code. The result fits the nine
    // bits of lParam: a space gives 0x20, the up arrow (scan 0x48, extended) gives 0x148.
    if (flags & KEYEVENTF_UNICODE)
        return key.ki.wScan & 0x1FFu;
    const unsigned extended = (flags & KEYEVENTF_EXTENDEDKEY) ? 0x100u : 0u;
    if (flags & KEYEVENTF_SCANCODE)
        return (key.ki.wScan & 0xFFu) | extended;
    return (MapVirtualKeyW(key.ki.wVk, MAPVK_VK_TO_VSC) & 0xFFu) | extended;
}

namespace {

void note(const INPUT& key) {
    injected::record((key.ki.dwFlags & KEYEVENTF_KEYUP) ? injected::Kind::keyUp
                                                        : injected::Kind::keyDown,
                     0, 0, SendInputSink::nativeCodeOf(key));
}

}  // namespace

bool SendInputSink::pointer(Point at, Press press, int button) {
    if (button < 0 || button > 2)
        return false;
    // The virtual desktop, read again for every event.
    const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    DWORD flags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
    if (press == Press::down)
        flags |= kDownFlags[button];
    else if (press == Press::up)
        flags |= kUpFlags[button];
    // Offsets count from the virtual desktop's corner, which is negative when a monitor lies left
    // of the primary: at.x -1900 with vx -1920 gives 20.
    INPUT input = mouseEvent(absoluteFromPixel(at.x - vx, vw), absoluteFromPixel(at.y - vy, vh), 0,
                             flags);
    if (press != Press::none)
        injected::record(press == Press::down ? injected::Kind::pointerDown
                                              : injected::Kind::pointerUp,
                         at.x, at.y, 0);
    return SendInput(1, &input, sizeof(INPUT)) == 1;
}

bool SendInputSink::releaseButton(int button) {
    if (button < 0 || button > 2)
        return false;
    INPUT input = mouseEvent(0, 0, 0, kUpFlags[button]);
    // Without MOUSEEVENTF_MOVE the release happens wherever the pointer is, so the noted position
    // comes from the cursor. If that read fails, the release is still sent, only without a note.
    if (const auto at = cursor())
        injected::record(injected::Kind::pointerUp, at->x, at->y, 0);
    return SendInput(1, &input, sizeof(INPUT)) == 1;
}

std::optional<InputSink::Point> SendInputSink::cursor() {
    POINT point{};
    if (!GetCursorPos(&point))
        return std::nullopt;
    return Point{point.x, point.y};
}

bool SendInputSink::wheel(std::int32_t vertical, std::int32_t horizontal) {
    std::vector<INPUT> events;
    // mouseData is unsigned, but the cast keeps the bits: -120 travels as 0xFFFFFF88, which
    // Windows reads back as -120.
    if (vertical != 0)
        events.push_back(mouseEvent(0, 0, static_cast<DWORD>(vertical), MOUSEEVENTF_WHEEL));
    if (horizontal != 0)
        events.push_back(mouseEvent(0, 0, static_cast<DWORD>(horizontal), MOUSEEVENTF_HWHEEL));
    if (events.empty())
        return true;
    return SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT)) ==
           events.size();
}

std::size_t SendInputSink::keys(const std::vector<KeyEvent>& events) {
    std::vector<INPUT> inputs;
    inputs.reserve(events.size());
    for (const KeyEvent& event : events)
        inputs.push_back(keyEventFor(event.vk, event.down));
    if (inputs.empty())
        return 0;
    for (const INPUT& input : inputs)
        note(input);
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Each UTF-16 unit becomes a down and an up, so "Hi!" makes six records and a surrogate pair four.
// wVk stays 0 from the initialiser, as KEYEVENTF_UNICODE requires.
bool SendInputSink::text(const std::u16string& units) {
    std::vector<INPUT> inputs;
    inputs.reserve(units.size() * 2);
    for (char16_t unit : units) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = static_cast<WORD>(unit);
        input.ki.dwFlags = KEYEVENTF_UNICODE;
        inputs.push_back(input);
        input.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    for (const INPUT& input : inputs)
        note(input);
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) ==
           inputs.size();
}

bool SendInputSink::keyDownLocally(std::uint16_t vk) {
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

}  // namespace zorv::runner
