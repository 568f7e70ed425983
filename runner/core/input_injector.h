// Remote input on this computer: the packet rules of the host channel's "input" method, the
// key-name table, the pointer maps and the bookkeeping of what injected input holds down.
// Portable (std-only). The platform sends the events through an `InputSink` (XTest on Linux,
// SendInput on Windows); everything else, including which keys and buttons stay held, is
// decided here, so both platforms follow one set of rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace zorv::runner {

// The virtual-key code of a key name of the input packet ("KeyA" 65, "Enter" 13, ...), 0 for
// a name that is not one.
std::uint16_t keyCodeForName(std::string_view name);

// The pixel offset within a length of `n` pixels for the fraction `f`: 0 when n <= 1 or f is
// not above 0, else floor(n * f) kept below n.
std::int32_t pixelFromFraction(double f, std::int32_t n);
// A desktop offset as the 0..65535 absolute coordinate of a virtual screen of `size` pixels.
std::int32_t absoluteFromPixel(std::int32_t p, std::int32_t size);

class InputSink {
public:
    struct KeyEvent {
        std::uint16_t vk = 0;
        bool down = false;
    };
    struct Point {
        std::int32_t x = 0, y = 0;
    };
    enum class Press { none, down, up };

    virtual ~InputSink() = default;
    // One pointer event: the pointer moves to the desktop pixel (x, y), and with `press` the
    // `button` (0 left, 1 right, 2 middle) goes down or up there. True when accepted.
    virtual bool pointer(Point at, Press press, int button) = 0;
    // Releases a button where the pointer is.
    virtual bool releaseButton(int button) = 0;
    virtual std::optional<Point> cursor() = 0;
    // Wheel amounts in the packet's units (120 per notch): `vertical` is -"delta" (positive
    // away from the user), `horizontal` is "deltaX", each truncated toward zero.
    virtual bool wheel(std::int32_t vertical, std::int32_t horizontal) = 0;
    // Sends the events as one batch, in order; the number accepted from the first on.
    virtual std::size_t keys(const std::vector<KeyEvent>& events) = 0;
    // Types the UTF-16 units (checked already) as one batch.
    virtual bool text(const std::u16string& units) = 0;
    // Whether the key of this virtual-key code (16 Shift, 17 Ctrl and 18 Alt of either side
    // too) is down on this computer's own keyboard now.
    virtual bool keyDownLocally(std::uint16_t vk) = 0;
};

class InputInjector {
public:
    struct Rect {
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };
    // Called with the number of events just before a chord or a text is sent; false refuses.
    using BeforeSend = std::function<bool(std::size_t events)>;

    explicit InputInjector(InputSink& sink) : _sink(sink) {}

    // Injects one packet on the display `rect`; true when every event was accepted. A refused
    // packet sends nothing, except a chord accepted in part, whose pressed keys are released at
    // once (and kept as held when a release is refused).
    bool inject(const codec::Value& packet, const Rect& rect, const BeforeSend& beforeSend = {});

    // Releases every held key (ascending codes) and button, each by itself; what is refused
    // stays held. True when nothing is held afterwards.
    bool releaseHeld();

    bool holds() const { return !_heldKeys.empty() || !_heldButtons.empty(); }
    InputSink& sink() const { return _sink; }
    const std::set<std::uint16_t>& heldKeys() const { return _heldKeys; }
    const std::set<int>& heldButtons() const { return _heldButtons; }

private:
    bool pointer(const codec::Value& packet, const Rect& rect);
    bool scroll(const codec::Value& packet, const Rect& rect);
    bool key(const codec::Value& packet);
    bool chord(const codec::Value& packet, const BeforeSend& beforeSend);
    bool text(const codec::Value& packet, const BeforeSend& beforeSend);

    InputSink& _sink;
    std::set<std::uint16_t> _heldKeys;
    std::set<int> _heldButtons;
};

}  // namespace zorv::runner
