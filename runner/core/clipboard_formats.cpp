/*
 * Validates and builds the byte blocks that a clipboard exchanges: PNG data, device-independent
 * bitmaps, drop-file lists and text. The readers take a pointer and a size, check the size before
 * they read, and report a refusal as 0, false or an empty optional. dibLayout must accept a block
 * before topDownBgra converts it, because the conversion relies on the checked offsets and tests
 * nothing itself. No state is kept between calls.
 */
#include "runner/core/clipboard_formats.h"

#include <cstring>

#include "common/utf16.h"

namespace zorv::runner::clipboard_formats {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}

void putLe32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

void putLe16(Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = std::uint8_t(value);
    out[at + 1] = std::uint8_t(value >> 8);
}

bool chunkIs(const std::uint8_t* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kRedMask = 0x00FF0000, kGreenMask = 0x0000FF00, kBlueMask = 0x000000FF,
                        kAlphaMask = 0xFF000000;

}  // namespace

std::size_t pngLength(const std::uint8_t* data, std::size_t size) {
    if (!data || size < kPngMinBytes || size > kPngMaxBytesIn ||
        std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return 0;
    std::uint64_t offset = 8;
    bool first = true;
    bool imageData = false;
    // A chunk takes 12 bytes besides its data: length, type and checksum, the last of which is not
    // verified. The length check below keeps offset at or under size, so this subtraction cannot
    // wrap.
    while (std::uint64_t(size) - offset >= 12) {
        const std::uint64_t length = be32(data + offset);
        // In 64 bits: offset + length + 12 cannot wrap, and the chunk must fit in what is left.
        if (length > std::uint64_t(size) - offset - 12)
            return 0;
        const std::uint8_t* type = data + offset + 4;
        if (first && (!chunkIs(type, "IHDR") || length != 13))
            return 0;
        first = false;
        if (chunkIs(type, "acTL"))
            return 0;  // animated
        if (chunkIs(type, "IDAT"))
            imageData = true;
        if (chunkIs(type, "IEND")) {
            // Bytes after IEND are left out of the result. With a 13-byte IHDR and a single
            // 10-byte IDAT the end is 8 + 25 + 22 + 12 = 67.
            const std::uint64_t end = offset + 12 + length;
            return length == 0 && imageData && end <= kPngMaxThroughIend ? std::size_t(end) : 0;
        }
        offset += 12 + length;
    }
    return 0;
}

std::optional<DibLayout> dibLayout(const std::uint8_t* data, std::size_t size) {
    if (!data || size < kDibMinBytes || size > kDibMaxBytes)
        return std::nullopt;
    const std::uint32_t headerSize = le32(data);
    if ((headerSize != 40 && headerSize != 108 && headerSize != 124) || headerSize > size)
        return std::nullopt;
    const auto width = std::int32_t(le32(data + 4));
    const auto height = std::int32_t(le32(data + 8));
    const std::uint16_t planes = le16(data + 12);
    const std::uint16_t bits = le16(data + 14);
    const std::uint32_t compression = le32(data + 16);
    const std::uint32_t coloursUsed = le32(data + 32);
    if (width <= 0 || height == 0 || planes != 1 || (bits != 24 && bits != 32) ||
        (compression != kBiRgb && compression != kBiBitfields) || coloursUsed != 0)
        return std::nullopt;
    // Negated in 64 bits because the lowest 32-bit height, -2147483648, has no positive 32-bit
    // form. The pixel limit below then keeps rows small enough for the cast back.
    const std::uint64_t rows = height < 0 ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height);
    if (std::uint64_t(width) * rows > kMaxPixels)
        return std::nullopt;
    if (headerSize == 124 && (le32(data + 112) != 0 || le32(data + 116) != 0))
        return std::nullopt;  // an embedded or linked colour profile
    DibLayout layout;
    layout.width = width;
    layout.height = std::int32_t(rows);
    layout.topDown = height < 0;
    layout.bitsPerPixel = bits;
    layout.pixelOffset = headerSize;
    if (compression == kBiBitfields) {
        if (bits != 32)
            return std::nullopt;
        std::uint32_t alpha = 0;
        if (headerSize == 40) {
            // The masks sit at bytes 40 to 51 whichever header is used, but a 40-byte header does
            // not cover them, so the block must reach 52 bytes before they are read.
            if (size < 52)
                return std::nullopt;
            layout.pixelOffset += 12;  // the three masks follow the short header
        } else {
            alpha = le32(data + 52);
        }
        if (le32(data + 40) != kRedMask || le32(data + 44) != kGreenMask ||
            le32(data + 48) != kBlueMask || (alpha != 0 && alpha != kAlphaMask))
            return std::nullopt;
        layout.alpha = alpha != 0;
    }
    // Rounds a row up to a multiple of 4: 5 pixels of 24 bits take 15 bytes, 15 + 3 = 18, and
    // clearing the low two bits gives 16.
    const std::uint64_t stride = (std::uint64_t(bits / 8) * std::uint64_t(width) + 3) & ~std::uint64_t(3);
    if (stride * rows > std::uint64_t(size) - layout.pixelOffset)
        return std::nullopt;
    layout.stride = std::size_t(stride);
    return layout;
}

Bytes topDownBgra(const std::uint8_t* data, const DibLayout& layout) {
    const std::size_t width = std::size_t(layout.width);
    const std::size_t rows = std::size_t(layout.height);
    const std::size_t step = std::size_t(layout.bitsPerPixel / 8);
    Bytes out(width * rows * 4);
    for (std::size_t row = 0; row < rows; ++row) {
        // A bottom-up bitmap stores its last row first, so with 3 rows output row 0 is read from
        // stored row 2.
        const std::size_t source = layout.topDown ? row : rows - 1 - row;
        const std::uint8_t* in = data + layout.pixelOffset + source * layout.stride;
        std::uint8_t* to = out.data() + row * width * 4;
        for (std::size_t x = 0; x < width; ++x, in += step, to += 4) {
            to[0] = in[0];
            to[1] = in[1];
            to[2] = in[2];
            // In a 24-bit row in[3] would be the next pixel's blue, so it is read only when
            // dibLayout found an alpha mask, which it accepts only at 32 bits.
            to[3] = layout.alpha ? in[3] : 255;
        }
    }
    return out;
}

Bytes dibV5Header(std::uint32_t width, std::uint32_t height) {
    Bytes header(kDibV5HeaderBytes, 0);
    putLe32(header, 0, std::uint32_t(kDibV5HeaderBytes));
    putLe32(header, 4, width);
    putLe32(header, 8, std::uint32_t(-std::int32_t(height)));  // negative: rows run top-down
    putLe16(header, 12, 1);
    putLe16(header, 14, 32);
    putLe32(header, 16, kBiBitfields);
    // Computed in 32 bits, so width x height x 4 must stay under 2^32; at kMaxPixels it is
    // 67108864.
    putLe32(header, 20, width * height * 4);
    putLe32(header, 40, kRedMask);
    putLe32(header, 44, kGreenMask);
    putLe32(header, 48, kBlueMask);
    putLe32(header, 52, kAlphaMask);
    putLe32(header, 56, 0x73524742);  // LCS_sRGB
    putLe32(header, 108, 4);          // LCS_GM_IMAGES
    return header;
}

bool dropFilesValid(const std::uint8_t* data, std::size_t size) {
    if (!data || size < kDropHeaderBytes)
        return false;
    const std::uint32_t offset = le32(data);
    const std::size_t unit = le32(data + 16) != 0 ? 2 : 1;
    // The test for offset > size comes before size - offset, which would otherwise wrap. There
    // must be room for at least the two closing NULs: 4 bytes when wide, 2 when not.
    if (offset < kDropHeaderBytes || offset > size || offset % unit != 0 ||
        size - offset < 2 * unit)
        return false;
    // Moves one whole character at a time. In the wide bytes 41 00 00 00 00 01 four zeros stand in
    // a row from an odd position, but they belong to three characters and do not end the list.
    for (std::size_t at = offset; at + 2 * unit <= size; at += unit) {
        bool twoNuls = true;
        for (std::size_t i = 0; i < 2 * unit; ++i)
            twoNuls = twoNuls && data[at + i] == 0;
        if (twoNuls)
            return true;
    }
    return false;
}

Bytes dropFilesBlock(const std::vector<std::u16string>& paths) {
    Bytes out(kDropHeaderBytes, 0);
    putLe32(out, 0, std::uint32_t(kDropHeaderBytes));
    putLe32(out, 16, 1);  // wide characters
    auto unit = [&out](char16_t c) {
        out.push_back(std::uint8_t(c));
        out.push_back(std::uint8_t(c >> 8));
    };
    for (const std::u16string& path : paths) {
        for (const char16_t c : path)
            unit(c);
        unit(0);
    }
    // One path of 4 characters gives 20 + 8 + 2 + 2 = 32 bytes. With no path at all only this NUL
    // follows the header, and dropFilesValid would refuse the block.
    unit(0);
    return out;
}

bool localPathAcceptable(std::string_view path) {
    if (path.size() < kPathMinBytes || path.size() > kPathMaxBytes || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/'))
        return false;
    if (path.find('\0') != std::string_view::npos || path.find(':', 2) != std::string_view::npos)
        return false;
    return utf16::isValidUtf8(path);
}

std::optional<std::u16string> textToWrite(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > kTextMaxWriteBytes ||
        utf8.find('\0') != std::string_view::npos || !utf16::isValidUtf8(utf8))
        return std::nullopt;
    std::u16string units = utf16::fromUtf8(utf8);
    // Bytes and units are limited separately: 20000 ASCII letters pass the byte limit but make
    // 20000 units and are refused here.
    if (units.empty() || units.size() > kTextMaxUnits)
        return std::nullopt;
    return units;
}

std::optional<std::string> textFromBlock(const char16_t* units, std::size_t count) {
    if (!units)
        return std::nullopt;
    // Looks at one unit more than the longest text, which leaves room for the NUL after exactly
    // 16000 units.
    const std::size_t limit = count < kTextMaxUnits + 1 ? count : kTextMaxUnits + 1;
    std::size_t length = 0;
    while (length < limit && units[length] != 0)
        ++length;
    if (length == 0 || length == limit)
        return std::nullopt;  // empty, or no NUL within 16000 units
    auto text = utf16::toUtf8(std::u16string_view(units, length));
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

}  // namespace zorv::runner::clipboard_formats
