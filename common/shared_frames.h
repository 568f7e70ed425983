// The layout of the shared frames mapping that the host service fills and the app's capture
// source reads in host-agent mode. The service writes one picture at a time behind a sequence
// counter (odd while it writes, even once the picture is whole), so a reader that sees the same
// even value before and after copying has a picture no write tore.
//
// Header (the first 4096 bytes, little-endian u32 words):
//   0 magic "ZSFM", 4 version 1, 8 width, 12 height, 16 stride (bytes per row), 20 pixel format
//   (1 = BGRx, 4 bytes a pixel), 24 sequence counter, 324 flags (bit 0: horizontal scrolling is
//   available). Pixels start at byte 4096, `stride` bytes a row, `height` rows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The app library's exports that take the frames, looked up by name at each use. Handles are
// the mapping and event handles on Windows, the memfd and eventfd descriptors on Linux; both
// pass to the library with a call to Attach, whatever it answers.
extern "C" {
typedef void (*ZorvSharedFramesEnableFn)(const char* display);
typedef bool (*ZorvSharedFramesAttachFn)(std::intptr_t mapping, std::intptr_t event,
                                         std::uint64_t size);
typedef void (*ZorvSharedFramesDetachFn)(void);
}

namespace zorv::shared_frames {

inline constexpr char kEnableSymbol[] = "ZorvSharedFramesEnable";
inline constexpr char kAttachSymbol[] = "ZorvSharedFramesAttach";
inline constexpr char kDetachSymbol[] = "ZorvSharedFramesDetach";
// The display text passed to Enable: NUL-terminated, at most this many bytes before it.
inline constexpr std::size_t kMaxDisplay = 32;

inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::uint32_t kMagic = 0x4D46535A;  // "ZSFM" read as a little-endian word
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kFormatBgrx = 1;

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kWidthOffset = 8;
inline constexpr std::size_t kHeightOffset = 12;
inline constexpr std::size_t kStrideOffset = 16;
inline constexpr std::size_t kFormatOffset = 20;
inline constexpr std::size_t kSequenceOffset = 24;
inline constexpr std::size_t kFlagsOffset = 324;

inline constexpr std::uint32_t kHorizontalScrollFlag = 1;
// A picture larger than this is not taken (16384 x 16384 pixels).
inline constexpr std::uint32_t kMaxSide = 16384;

inline std::uint32_t readWord(const volatile std::uint8_t* header, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | header[offset + std::size_t(i)];
    }
    return value;
}

inline void writeWord(volatile std::uint8_t* header, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        header[offset + std::size_t(i)] = std::uint8_t(value >> (8 * i));
    }
}

// The sequence counter as an atomic word: it is the only field both sides touch concurrently
// with ordering that matters.
inline std::atomic<std::uint32_t>* sequence(void* header) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<std::uint8_t*>(header) +
                                                         kSequenceOffset);
}
inline const std::atomic<std::uint32_t>* sequence(const void* header) {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(
        static_cast<const std::uint8_t*>(header) + kSequenceOffset);
}

struct Geometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

// Whether a header describes a BGRx picture that lies wholly inside a mapping of `size` bytes.
// Every field comes from the other process, so nothing is read before this passed.
inline bool pictureFits(const Geometry& g, std::uint64_t size) {
    if (g.width == 0 || g.height == 0 || g.width > kMaxSide || g.height > kMaxSide) {
        return false;
    }
    if (g.stride < std::uint64_t(g.width) * 4 || g.stride % 4 != 0) {
        return false;
    }
    if (size < kHeaderSize) {
        return false;
    }
    return std::uint64_t(g.stride) * g.height <= size - kHeaderSize;
}

// Reads the geometry of a header of a mapping of `size` bytes; false when the header is not
// one of ours or its picture would not fit.
inline bool readGeometry(const volatile std::uint8_t* header, std::uint64_t size, Geometry& out) {
    if (size < kHeaderSize || readWord(header, kMagicOffset) != kMagic ||
        readWord(header, kVersionOffset) != kVersion ||
        readWord(header, kFormatOffset) != kFormatBgrx) {
        return false;
    }
    Geometry g;
    g.width = readWord(header, kWidthOffset);
    g.height = readWord(header, kHeightOffset);
    g.stride = readWord(header, kStrideOffset);
    if (!pictureFits(g, size)) {
        return false;
    }
    out = g;
    return true;
}

// Writes a fresh header for a BGRx picture (the writer's side).
inline void writeHeader(std::uint8_t* header, const Geometry& g, std::uint32_t flags) {
    std::memset(header, 0, kHeaderSize);
    writeWord(header, kMagicOffset, kMagic);
    writeWord(header, kVersionOffset, kVersion);
    writeWord(header, kWidthOffset, g.width);
    writeWord(header, kHeightOffset, g.height);
    writeWord(header, kStrideOffset, g.stride);
    writeWord(header, kFormatOffset, kFormatBgrx);
    writeWord(header, kFlagsOffset, flags);
}

}  // namespace zorv::shared_frames
