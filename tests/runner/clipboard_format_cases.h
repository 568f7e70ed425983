// The tables of the clipboard's byte forms (PNG chunk walk, bitmap headers, drop-file lists,
// text and path checks), std-only so that the Linux unit test and the Windows test program
// under Wine run the same cases. `clipboardFormatFailures` names every case that failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/core/clipboard_formats.h"

namespace clipboard_format_cases {

using zorv::runner::clipboard_formats::Bytes;

// Appends the most significant byte first, the order PNG uses for its lengths and checksums: 13
// becomes 00 00 00 0D.
inline void put32be(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

// Writes at a fixed offset, least significant byte first, as the bitmap and drop-file headers
// need. A buffer too short for the four bytes grows with zeros first, so the same call can patch a
// field inside a header or extend the block behind it.
inline void put32le(Bytes& out, std::size_t at, std::uint32_t v) {
    if (out.size() < at + 4)
        out.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// A chunk with a zero checksum: the walk does not check checksums.
inline void chunk(Bytes& out, const char* type, std::uint32_t length, std::uint32_t declared) {
    // `declared` goes into the length field while `length` zero bytes really follow. The two
    // differ just in the case that lies about its size. A chunk takes 12 bytes plus its data:
    // length, type and checksum at 4 bytes each.
    put32be(out, declared);
    // Copies four characters without a terminator, so `type` must hold at least four.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), length, std::uint8_t(0));
    put32be(out, 0);
}
inline void chunk(Bytes& out, const char* type, std::uint32_t length) {
    chunk(out, type, length, length);
}

// Signature, IHDR, then what `body` adds, then IEND of `iendLength`.
template <typename Body>
Bytes png(Body body, std::uint32_t iendLength = 0) {
    // The 8 signature bytes and the 25-byte IHDR put the first chunk from `body` at offset 33.
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    chunk(out, "IHDR", 13);
    body(out);
    chunk(out, "IEND", iendLength);
    return out;
}

// With the default 10 data bytes the result is 8 + 25 + 22 + 12 = 67 bytes long.
inline Bytes plainPng(std::uint32_t idat = 10) {
    return png([idat](Bytes& out) { chunk(out, "IDAT", idat); });
}

// A bitmap header: `size` 40, 108 or 124 bytes.
inline Bytes dib(std::uint32_t size, std::int32_t width, std::int32_t height, std::uint16_t bits,
                 std::uint32_t compression) {
    // Holds the header alone; callers append masks and pixels themselves. `size` must cover the
    // fields written below, otherwise `put32le` would grow the block past the size it declares.
    Bytes out(size, 0);
    put32le(out, 0, size);
    put32le(out, 4, std::uint32_t(width));
    // The cast keeps the two's complement bits, so a negative height, which marks rows stored
    // top-down, reaches the header unchanged.
    put32le(out, 8, std::uint32_t(height));
    out[12] = 1;
    // Just the low byte of the bit count is stored, enough for the depths of 16, 24 and 32 used
    // here.
    out[14] = std::uint8_t(bits);
    put32le(out, 16, compression);
    return out;
}

// Red, green, blue and then alpha, each little-endian, which describes pixels whose bytes lie in
// the order B, G, R, A. At offset 40 the three masks extend a 40-byte header to 52 bytes, while in
// a 124-byte header they fill fields that already exist. Without `withAlpha` the `alpha` argument
// is ignored.
inline void masks(Bytes& out, std::size_t at, std::uint32_t alpha, bool withAlpha) {
    put32le(out, at, 0x00FF0000);
    put32le(out, at + 4, 0x0000FF00);
    put32le(out, at + 8, 0x000000FF);
    if (withAlpha)
        put32le(out, at + 12, alpha);
}

// Runs the tables to the end instead of stopping at the first mismatch, so one run reports the
// failures together, in table order. An empty result means that the cases passed.
inline std::vector<std::string> clipboardFormatFailures() {
    namespace cf = zorv::runner::clipboard_formats;
    std::vector<std::string> failed;
    auto expect = [&failed](bool ok, const char* name) {
        if (!ok)
            failed.emplace_back(name);
    };

    // ---- the PNG walk ----
    const Bytes good = plainPng();
    expect(cf::pngLength(good) == good.size(), "png: a plain PNG walks to its end");
    // IHDR ends at byte 33, so this cut leaves the header chunk one byte short.
    expect(cf::pngLength(Bytes(good.begin(), good.begin() + 32)) == 0, "png: 32 bytes");
    Bytes trailing = good;
    trailing.push_back(0);
    expect(cf::pngLength(trailing) == good.size(), "png: a byte after IEND is cut off");
    // The acTL chunk is well formed and an IDAT follows it, so its type is the one reason left to
    // refuse the image.
    expect(cf::pngLength(png([](Bytes& out) {
               chunk(out, "acTL", 8);
               chunk(out, "IDAT", 10);
           })) == 0,
           "png: acTL (animated)");
    expect(cf::pngLength(png([](Bytes& out) { chunk(out, "tEXt", 4); })) == 0, "png: no IDAT");
    // The one data byte is really present: the chunk fits the buffer, and its length alone makes
    // it invalid.
    expect(cf::pngLength(png([](Bytes& out) { chunk(out, "IDAT", 10); }, 1)) == 0,
           "png: IEND of length 1");
    // A length near 2^32 must not wrap the walk past the buffer.
    for (const std::uint32_t length : {0xFFFFFFF0u, 0xFFFFFFF4u, 0xFFFFFFFFu}) {
        const Bytes wrapped = png([length](Bytes& out) {
            chunk(out, "IDAT", 10);
            chunk(out, "tEXt", 0, length);
        });
        expect(cf::pngLength(wrapped) == 0, "png: a chunk length near 2^32");
    }
    // Built by hand because `png` writes a 13-byte IHDR in front of whatever the body adds.
    Bytes shortHeader = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    chunk(shortHeader, "IHDR", 12);
    chunk(shortHeader, "IDAT", 10);
    chunk(shortHeader, "IEND", 0);
    expect(cf::pngLength(shortHeader) == 0, "png: IHDR of 12 bytes");
    Bytes noHeader = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The 13 data bytes match the length of a proper IHDR, so the type is what gives this first
    // chunk away.
    chunk(noHeader, "IDAT", 13);
    chunk(noHeader, "IEND", 0);
    expect(cf::pngLength(noHeader) == 0, "png: IDAT before IHDR");
    Bytes badSignature = good;
    badSignature[1] = 'Q';
    expect(cf::pngLength(badSignature) == 0, "png: signature");
    // Through IEND at most 8388608 bytes; the block itself may be up to 8388640.
    const std::uint32_t frame = 8 + 25 + 12 + 12;
    const Bytes largest = plainPng(std::uint32_t(cf::kPngMaxThroughIend) - frame);
    expect(cf::pngLength(largest) == cf::kPngMaxThroughIend, "png: 8388608 bytes through IEND");
    const Bytes tooLarge = plainPng(std::uint32_t(cf::kPngMaxThroughIend) - frame + 1);
    expect(cf::pngLength(tooLarge) == 0, "png: 8388609 bytes through IEND");
    // The block has a limit of its own, 32 bytes above the limit through IEND. Zeros up to that
    // limit are cut off; one byte more refuses the block, although the PNG inside still ends where
    // it did.
    Bytes padded = largest;
    padded.resize(cf::kPngMaxBytesIn, 0);
    expect(cf::pngLength(padded) == cf::kPngMaxThroughIend, "png: a full block, cut at IEND");
    padded.push_back(0);
    expect(cf::pngLength(padded) == 0, "png: a block over 8388640 bytes");

    // ---- bitmap headers ----
    {
        // 24-bit, bottom-up, 2x2: rows of 6 bytes padded to 8.
        Bytes bits = dib(40, 2, 2, 24, 0);
        // Bottom-up storage puts the lowest row first in memory, so the bytes 1 to 6 must come out
        // as the second row.
        const std::uint8_t bottom[8] = {1, 2, 3, 4, 5, 6, 0, 0};
        const std::uint8_t top[8] = {7, 8, 9, 10, 11, 12, 0, 0};
        bits.insert(bits.end(), bottom, bottom + 8);
        bits.insert(bits.end(), top, top + 8);
        const auto layout = cf::dibLayout(bits.data(), bits.size());
        expect(layout && !layout->topDown && layout->stride == 8 && layout->pixelOffset == 40 &&
                   !layout->alpha,
               "dib: 24-bit bottom-up layout");
        // A missing layout has already been recorded as a failure; dereferencing it here would be
        // undefined behaviour.
        if (layout) {
            const Bytes rows = cf::topDownBgra(bits.data(), *layout);
            // The two padding bytes of a row disappear and each pixel gains an alpha of 255, so 2
            // x 8 stored bytes become 4 x 4.
            const Bytes want = {7, 8, 9, 255, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 255};
            expect(rows == want, "dib: rows flipped to top-down, opaque");
        }
        // The byte removed is mere padding, yet the block is refused: the full stride counts for
        // the last row too.
        Bytes cut = bits;
        cut.pop_back();
        expect(!cf::dibLayout(cut.data(), cut.size()), "dib: the last row outside the block");
    }
    {
        // The three masks follow the header, so the pixel starts at 40 + 12 = 52. The height of -1
        // selects top-down.
        Bytes fields = dib(40, 1, -1, 32, 3);
        masks(fields, 40, 0, false);
        fields.insert(fields.end(), {1, 2, 3, 4});
        const auto layout = cf::dibLayout(fields.data(), fields.size());
        expect(layout && layout->topDown && layout->pixelOffset == 52 && !layout->alpha,
               "dib: bitfields after a 40-byte header");
        // The masks lie inside this longer header, so the pixel follows directly at 124 instead of
        // behind 12 more bytes.
        Bytes v5 = dib(124, 1, 1, 32, 3);
        masks(v5, 40, 0xFF000000, true);
        v5.insert(v5.end(), {1, 2, 3, 4});
        const auto withAlpha = cf::dibLayout(v5.data(), v5.size());
        expect(withAlpha && withAlpha->alpha && withAlpha->pixelOffset == 124,
               "dib: a V5 header with an alpha mask");
        if (withAlpha)
            expect(cf::topDownBgra(v5.data(), *withAlpha) == Bytes({1, 2, 3, 4}),
                   "dib: alpha kept");
        Bytes profile = v5;
        // Offset and size of an embedded profile. The range 124 to 128 lies within the block, so
        // it is the profile's presence that is refused, not its position.
        put32le(profile, 112, 124);
        put32le(profile, 116, 4);
        expect(!cf::dibLayout(profile.data(), profile.size()), "dib: a colour profile");
        Bytes wrongMask = v5;
        // Red now has the same mask as green, a layout the plain byte copy to BGRA could not
        // represent.
        put32le(wrongMask, 40, 0x0000FF00);
        expect(!cf::dibLayout(wrongMask.data(), wrongMask.size()), "dib: masks other than BGRA");
    }
    {
        Bytes sixteen = dib(40, 1, 1, 16, 0);
        // One 16-bit pixel fills a row padded to 4 bytes, so 44 bytes are a complete block and the
        // depth is what gets refused.
        sixteen.resize(44, 0);
        expect(!cf::dibLayout(sixteen.data(), sixteen.size()), "dib: 16 bits");
        Bytes palette = dib(40, 1, 1, 24, 0);
        // Sets the count of palette colours to 2. The 60 bytes leave room for the header, two
        // 4-byte colours and one padded row, 52 in total.
        put32le(palette, 32, 2);
        palette.resize(60, 0);
        expect(!cf::dibLayout(palette.data(), palette.size()), "dib: a palette");
        Bytes fields24 = dib(40, 1, 1, 24, 3);
        masks(fields24, 40, 0, false);
        fields24.resize(60, 0);
        expect(!cf::dibLayout(fields24.data(), fields24.size()), "dib: 24-bit bitfields");
        // The 64 bytes cover this header and one padded row, which leaves the header size as the
        // reason for refusal.
        Bytes header56 = dib(56, 1, 1, 24, 0);
        header56.resize(64, 0);
        expect(!cf::dibLayout(header56.data(), header56.size()), "dib: a 56-byte header");
        Bytes flat = dib(40, 1, 0, 24, 0);
        flat.resize(48, 0);
        expect(!cf::dibLayout(flat.data(), flat.size()), "dib: height 0");
        // 4097 x 4096 is 16781312, one column of 4096 pixels over the limit.
        const Bytes huge = dib(40, 4097, 4096, 32, 0);
        expect(!cf::dibLayout(huge.data(), huge.size()), "dib: more than 16777216 pixels");
        // A negative height has to be negated to count rows, and this value has no positive
        // counterpart in 32 bits.
        const Bytes lowest = dib(40, 1, INT32_MIN, 32, 0);
        expect(!cf::dibLayout(lowest.data(), lowest.size()), "dib: height -2^31");
    }
    {
        const Bytes header = cf::dibV5Header(3, 2);
        // Reads without a bounds check. The size comparison comes first in the condition below, so
        // a shorter header fails there before these reads happen.
        auto le = [&header](std::size_t at) {
            return std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 |
                   std::uint32_t(header[at + 2]) << 16 | std::uint32_t(header[at + 3]) << 24;
        };
        // The height is stored as -2 because the converted rows run top-down, and the image size
        // is 3 x 2 x 4 = 24 bytes.
        expect(header.size() == 124 && le(0) == 124 && le(4) == 3 && std::int32_t(le(8)) == -2 &&
                   header[12] == 1 && header[14] == 32 && le(16) == 3 && le(20) == 24 &&
                   le(40) == 0x00FF0000 && le(44) == 0x0000FF00 && le(48) == 0x000000FF &&
                   le(52) == 0xFF000000 && le(56) == 0x73524742 && le(108) == 4 && le(112) == 0,
               "dib: the V5 header of a converted PNG");
    }

    // ---- drop-file lists ----
    {
        // 8 and 4 characters plus a NUL for each path, then one more NUL for the list: 15 units of
        // two bytes behind the 20-byte header, 50 bytes in total.
        const Bytes list = cf::dropFilesBlock({u"C:\\a.txt", u"D:/b"});
        expect(list.size() == 20 + (9 + 5 + 1) * 2 && cf::dropFilesValid(list.data(), list.size()),
               "drop: a wide list of two");
        Bytes open = list;
        open.resize(open.size() - 2);  // the list's own end is gone
        // Passing one byte less also splits the NUL of the second path, so no pair of zero units
        // is left in the block.
        expect(!cf::dropFilesValid(open.data(), open.size() - 1), "drop: no double NUL inside");
        Bytes early = list;
        put32le(early, 0, 16);
        expect(!cf::dropFilesValid(early.data(), early.size()), "drop: offset inside the header");
        Bytes odd = list;
        put32le(odd, 0, 21);
        expect(!cf::dropFilesValid(odd.data(), odd.size()), "drop: offset off a character");
        Bytes beyond = list;
        // Offset 52 in a block of 50 bytes; it is even, so the alignment rule is not what refuses
        // it.
        put32le(beyond, 0, std::uint32_t(list.size() + 2));
        expect(!cf::dropFilesValid(beyond.data(), beyond.size()), "drop: offset past the block");
        expect(!cf::dropFilesValid(list.data(), 19), "drop: 19 bytes");
    }
    expect(cf::localPathAcceptable("C:\\Users\\a.txt"), "path: drive, backslash");
    expect(cf::localPathAcceptable("c:/a/b"), "path: drive, slash");
    expect(!cf::localPathAcceptable("\\\\server\\share\\a"), "path: network path");
    expect(!cf::localPathAcceptable("C:\\a:stream"), "path: a second colon");
    expect(!cf::localPathAcceptable("C:a\\b"), "path: drive-relative");
    expect(!cf::localPathAcceptable("C:\\"), "path: 3 bytes");
    // The explicit length of 6 keeps the bytes behind the NUL; built from the literal alone, the
    // string would end at "C:\a".
    expect(!cf::localPathAcceptable(std::string("C:\\a\0b", 6)), "path: NUL");
    expect(!cf::localPathAcceptable("C:\\\xff\xfe"), "path: invalid UTF-8");
    expect(!cf::localPathAcceptable("C:\\" + std::string(16382, 'a')), "path: 16385 bytes");

    // ---- texts ----
    expect(cf::textToWrite("h\xc3\xa9llo") == std::u16string(u"h\u00e9llo"), "text: UTF-8 in");
    expect(!cf::textToWrite(""), "text: empty");
    expect(!cf::textToWrite(std::string("a\0b", 3)), "text: NUL byte");
    // A lead byte that promises a second byte which does not come.
    expect(!cf::textToWrite("\xc3"), "text: invalid UTF-8");
    expect(cf::textToWrite(std::string(16000, 'a')).has_value(), "text: 16000 units");
    expect(!cf::textToWrite(std::string(16001, 'a')), "text: 16001 units");
    std::string wide;
    for (int i = 0; i < 21334; ++i)
        wide += "\xe2\x82\xac";  // 64002 bytes in 21334 units
    expect(!cf::textToWrite(wide), "text: over 64000 bytes");
    {
        // The limit counts the text without its terminator, so a block of 16001 units can still
        // hold a valid text.
        std::u16string block(16000, u'a');
        block.push_back(0);
        expect(cf::textFromBlock(block.data(), block.size()) == std::string(16000, 'a'),
               "text: 16000 units then NUL");
        std::u16string longer(16001, u'a');
        longer.push_back(0);
        expect(!cf::textFromBlock(longer.data(), longer.size()), "text: NUL after 16001 units");
        const std::u16string open = u"abc";
        // `size` leaves out the terminator that the string keeps behind its characters. The search
        // must stop at the given count and not find that one.
        expect(!cf::textFromBlock(open.data(), open.size()), "text: no NUL in the block");
        const std::u16string nul(2, u'\0');
        expect(!cf::textFromBlock(nul.data(), nul.size()), "text: NUL first");
        // A high surrogate must be followed by a low one; the letter b after it makes the text
        // impossible to convert to UTF-8.
        const std::u16string lone = {u'a', char16_t(0xD800), u'b', 0};
        expect(!cf::textFromBlock(lone.data(), lone.size()), "text: unpaired surrogate");
        const std::u16string twoParts = {u'h', u'i', 0, u'x', 0};
        expect(cf::textFromBlock(twoParts.data(), twoParts.size()) == std::string("hi"),
               "text: up to the first NUL");
    }
    return failed;
}

}  // namespace clipboard_format_cases
