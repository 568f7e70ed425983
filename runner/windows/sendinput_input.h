// Remote input on Windows: the events of the host channel's "input" method as SendInput calls
// on the attended desktop. Pointer events are absolute on the virtual desktop (the metrics read
// for every event), keys are scan codes where the keyboard layout has one, text is Unicode key
// events, and every batch (a chord, a text, the two wheels) is one SendInput call. Each press
// and release is noted just before it is sent, so the app knows it for the remote viewer's.
#pragma once

#include <windows.h>

#include "runner/core/input_injector.h"

namespace zorv::runner {

class SendInputSink : public InputSink {
public:
    bool pointer(Point at, Press press, int button) override;
    bool releaseButton(int button) override;
    std::optional<Point> cursor() override;
    bool wheel(std::int32_t vertical, std::int32_t horizontal) override;
    std::size_t keys(const std::vector<KeyEvent>& events) override;
    bool text(const std::u16string& units) override;
    bool keyDownLocally(std::uint16_t vk) override;

    // One keyboard event for a virtual key: the scan code and the extended flag when the
    // layout gives one, else the virtual key itself.
    static INPUT keyEventFor(std::uint16_t vk, bool down);
    // The native scan code a window's key message carries for `key` (bits 16-24 of its
    // lParam): the scan code with the extended flag, or a Unicode event's character.
    static unsigned nativeCodeOf(const INPUT& key);
};

}  // namespace zorv::runner
