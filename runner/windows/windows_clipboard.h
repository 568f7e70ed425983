// The Windows clipboard behind the session clipboard jobs: reading the app's formats with the
// clipboard's revision (sequence number) and owner, preparing data to put on it, writing it
// with a window of this program as owner, and PNG <-> bitmap through the imaging component.
//
// Reading, preparing and the conversions run on a job worker in the multithreaded COM
// apartment (each makes its own imaging factory); `setClipboardItems` runs on the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "runner/core/clipboard_formats.h"

namespace zorv::runner::windows_clipboard {

using clipboard_formats::Bytes;

// A prepared write: each clipboard format with a movable global block of its data. A block the
// clipboard took belongs to the system; every other block is freed with the list.
class ClipboardItems {
public:
    ClipboardItems() = default;
    ClipboardItems(ClipboardItems&& other) noexcept : _items(std::move(other._items)) {}
    ClipboardItems& operator=(ClipboardItems&& other) noexcept;
    ClipboardItems(const ClipboardItems&) = delete;
    ClipboardItems& operator=(const ClipboardItems&) = delete;
    ~ClipboardItems() { clear(); }

    // Copies `size` bytes into a new block; false (and nothing added) for an empty block, format
    // 0 or a failed allocation.
    bool add(UINT format, const void* data, std::size_t size);
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    UINT format(std::size_t i) const { return _items[i].format; }
    HGLOBAL block(std::size_t i) const { return _items[i].block; }
    // The clipboard took the block: it is no longer freed here.
    void taken(std::size_t i) { _items[i].block = nullptr; }
    void clear();

private:
    struct Item {
        UINT format = 0;
        HGLOBAL block = nullptr;
    };
    std::vector<Item> _items;
};

// A menu copy reads only what the menu's own process put there after the click.
struct OwnerCondition {
    DWORD processId = 0;
    DWORD sequence = 0;
};

UINT pngFormat();
UINT dropEffectFormat();

// {"formats": [...], "metadataOnly": bool}; null on failure. Opens the clipboard up to five
// times, 15 ms apart.
codec::Value readClipboard(const codec::Value& arguments,
                           const std::optional<OwnerCondition>& condition = std::nullopt);
// {"revision", "owner"} where known; called with the clipboard open.
codec::Value clipboardMetadata();
// The sequence number is known and not `sequence`, and the owner window is `processId`'s.
bool clipboardChangedBy(DWORD processId, DWORD sequence);
// The CF_HDROP list (at most the first four names); called with the clipboard open.
std::vector<std::string> readDropFiles();
// {"format" with "text", "bytes" or "paths"}; an empty list means refused.
ClipboardItems prepareClipboardItems(const codec::Value& arguments);
// false, or {"ok": true} with "revision" when this write can be confirmed.
codec::Value setClipboardItems(ClipboardItems& items, HWND window);

// A 124-byte BITMAPV5HEADER and top-down BGRA rows of a one-frame PNG of at most 16777216
// pixels; empty on failure.
Bytes pngToDib(const std::uint8_t* data, std::size_t size);
// A PNG of a checked CF_DIB or CF_DIBV5 block; empty on failure.
Bytes dibToPng(const std::uint8_t* data, std::size_t size);

}  // namespace zorv::runner::windows_clipboard
