// The Linux stand-in's input: the events of the host channel's "input" method as XTest events
// on the X server of this desktop. Pointer buttons 0, 1, 2 are X buttons 1, 3, 2; a wheel click
// is 120 units (buttons 4/5 vertical, 6/7 horizontal, remainders kept for the next packet);
// keys are the keycodes of the US keysyms of their key names; text is typed through spare
// keycodes remapped to each character's keysym.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/core/input_injector.h"

typedef struct _XDisplay Display;

namespace zorv::runner {

class XTestInput : public InputSink {
public:
    // Opens its own connection to the X server named by DISPLAY; `available()` tells whether
    // it got one with the XTest extension.
    XTestInput();
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool available() const { return _display != nullptr; }

    bool pointer(Point at, Press press, int button) override;
    bool releaseButton(int button) override;
    std::optional<Point> cursor() override;
    bool wheel(std::int32_t vertical, std::int32_t horizontal) override;
    std::size_t keys(const std::vector<KeyEvent>& events) override;
    bool text(const std::u16string& units) override;
    bool keyDownLocally(std::uint16_t vk) override;

    // The X keysym of a virtual-key code of the key table (0 for none).
    static unsigned long keysymFor(std::uint16_t vk);

private:
    bool clicks(unsigned button, int count);
    // The keycodes that carry no symbol, highest first.
    std::vector<unsigned char> spareKeycodes();

    ::Display* _display = nullptr;
    std::vector<unsigned char> _spare;  // keycodes without symbols, for typing
    std::size_t _nextSpare = 0;
    std::int32_t _verticalRest = 0;    // wheel units short of a whole click
    std::int32_t _horizontalRest = 0;
};

}  // namespace zorv::runner
