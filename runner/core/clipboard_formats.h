// The byte forms of the session clipboard that need no platform: the PNG chunk walk, the
// device-independent bitmap headers, the drop-file list and the text and path checks. The
// Windows clipboard builds on them; they are portable so their tables also run on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::runner::clipboard_formats {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPngMinBytes = 33;
constexpr std::size_t kPngMaxBytesIn = 8388640;    // a "PNG" block as read or written
constexpr std::size_t kPngMaxThroughIend = 8388608;
constexpr std::uint64_t kMaxPixels = 16777216;
constexpr std::size_t kDibMinBytes = 40;
constexpr std::size_t kDibMaxBytes = 67112960;
constexpr std::size_t kTextMaxUnits = 16000;
constexpr std::size_t kTextMaxBlockBytes = 32034;
constexpr std::size_t kTextMaxWriteBytes = 64000;
constexpr std::size_t kDropMaxBytes = 1048576;
constexpr std::size_t kDropMaxFiles = 4;
constexpr std::size_t kDropMaxNameUnits = 4096;
constexpr std::size_t kPathMinBytes = 4;
constexpr std::size_t kPathMaxBytes = 16384;
constexpr std::size_t kDibV5HeaderBytes = 124;
constexpr std::size_t kDropHeaderBytes = 20;

// The length through IEND (0 = not acceptable): 33..8388640 bytes with the signature, IHDR of
// 13 bytes first, no acTL, an IDAT before an empty IEND that ends by 8388608 bytes. Each
// chunk's length is compared with the bytes left in 64 bits, so a length near 2^32 cannot wrap.
std::size_t pngLength(const std::uint8_t* data, std::size_t size);
inline std::size_t pngLength(const Bytes& data) { return pngLength(data.data(), data.size()); }

// What a bitmap header says of its pixels, once checked.
struct DibLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;  // rows, positive
    bool topDown = false;
    int bitsPerPixel = 0;  // 24 or 32
    bool alpha = false;    // the pixels carry alpha (a 32-bit bitfield image with an alpha mask)
    std::size_t pixelOffset = 0;
    std::size_t stride = 0;  // bytes per row, a multiple of 4
};
// A CF_DIB or CF_DIBV5 block of 40..67112960 bytes with a 40, 108 or 124-byte header, 24 or
// 32 bits, no palette and no colour profile, every row inside the block; else nothing.
std::optional<DibLayout> dibLayout(const std::uint8_t* data, std::size_t size);
// The block's pixels as top-down 32-bit BGRA rows without padding; opaque unless it has alpha.
Bytes topDownBgra(const std::uint8_t* data, const DibLayout& layout);
// A BITMAPV5HEADER for top-down 32-bit BGRA of `width` x `height` (sRGB, alpha mask set).
Bytes dibV5Header(std::uint32_t width, std::uint32_t height);

// A DROPFILES block that the system may walk: header and list inside the block, the list
// ending in two NUL characters at a character boundary.
bool dropFilesValid(const std::uint8_t* data, std::size_t size);
// A wide DROPFILES block: the 20-byte header, each path with its NUL, one more NUL.
Bytes dropFilesBlock(const std::vector<std::u16string>& paths);
// A local path as the clipboard's file list takes it: 4..16384 bytes of UTF-8 without NUL, a
// drive letter's ":" second, "\" or "/" third, no other ":". Whether it names a file is the
// platform's check.
bool localPathAcceptable(std::string_view utf8);

// A text to write: 1..64000 bytes of UTF-8 without NUL, 1..16000 UTF-16 units.
std::optional<std::u16string> textToWrite(std::string_view utf8);
// A CF_UNICODETEXT block: the text up to its first NUL, which must follow 1..16000 units;
// strict UTF-8 (an unpaired surrogate gives nothing).
std::optional<std::string> textFromBlock(const char16_t* units, std::size_t count);

}  // namespace zorv::runner::clipboard_formats
