// The host service's pipe protocol: the 16-byte frame header, the message types and every
// payload at its exact size, packed and parsed both ways (the agent sends requests and reads
// replies; the test service does the opposite). Portable (std-only); all integers little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorv::wire {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

enum class Type : std::uint16_t {
    hello = 1,
    configuration = 2,
    sign = 3,
    sessionBegin = 4,
    sessionEnd = 5,
    startCapture = 6,
    selectDisplay = 8,
    grantInput = 9,
    revokeInput = 10,
    input = 11,
    secureAttention = 12,
    restart = 13,
    cancelRestart = 14,
    challenge = 17,
    renew = 18,
    privacyMode = 19,
    reply = 0x8001,
    stopAgent = 0x8004,
    sessionClosed = 0x8005,
};

inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
// The largest payload the agent reads in one message, and so the largest message.
inline constexpr std::size_t kMaxPayload = 65536;
inline constexpr std::size_t kMaxMessage = kHeaderSize + kMaxPayload;

inline constexpr std::size_t kHelloRequestSize = 8;
inline constexpr std::size_t kHelloReplySize = 8;
inline constexpr std::size_t kConfigurationSize = 212;
inline constexpr std::size_t kSignRequestSize = 1032;
inline constexpr std::size_t kSignReplySize = 132;
inline constexpr std::size_t kSessionBeginSize = 348;
inline constexpr std::size_t kRestartSize = 348;
inline constexpr std::size_t kCaptureRequestSize = 8;
inline constexpr std::size_t kCaptureGrantSize = 24;
inline constexpr std::size_t kIndexRequestSize = 8;
inline constexpr std::size_t kInputPacketSize = 528;
inline constexpr std::size_t kChallengeSize = 36;
inline constexpr std::size_t kTicketSize = 340;
inline constexpr std::size_t kReplyPrefixSize = 8;

inline constexpr std::size_t kDeviceIdSize = 36;
inline constexpr std::size_t kMaxServer = 128;
inline constexpr std::size_t kMaxDisplay = 32;
inline constexpr std::size_t kMaxSignMessage = 1024;
inline constexpr std::size_t kMaxSignature = 128;
inline constexpr std::size_t kMaxTextUnits = 256;

using Ticket = std::array<std::uint8_t, kTicketSize>;

struct FrameHeader {
    std::uint16_t version = kVersion;
    std::uint16_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;  // payload bytes
    std::uint32_t reserved = 0;
};

// One whole message: the header (version 1, reserved 0) and the payload.
Bytes message(std::uint16_t type, std::uint32_t id, View payload);
inline Bytes message(Type type, std::uint32_t id, View payload) {
    return message(std::uint16_t(type), id, payload);
}
// The header of a whole message as read: at least 16 bytes, version 1 and exactly 16 + its
// payload length bytes; nothing otherwise.
std::optional<FrameHeader> parseMessage(View message);

// ReplyPayload: an unread word, the status, then the reply data.
Bytes replyPayload(std::uint32_t status, View data = {});

struct HelloReply {
    std::uint16_t version = 0;
    std::uint16_t flags = 0;
    std::uint32_t processId = 0;
};
Bytes helloRequest();
Bytes packHelloReply(const HelloReply& reply);
std::optional<HelloReply> parseHelloReply(View data);
// The service's side: a hello request it accepts (version 1).
bool parseHelloRequest(View data);

struct ServiceConfiguration {
    std::string deviceId;  // 36 bytes as they stand
    std::string server;
    std::string display;
    bool secureAttention = false;
};
// Sizes past the fields' room are cut there; `serverLength` and `displayLength` may be
// overridden to write a claim the client must refuse.
Bytes packConfiguration(const ServiceConfiguration& configuration,
                        std::optional<std::uint32_t> serverLength = {},
                        std::optional<std::uint32_t> displayLength = {});
// Nothing when the data is not 212 bytes or a length is past its field.
std::optional<ServiceConfiguration> parseConfiguration(View data);

// Nothing when the message is empty or longer than 1024 bytes.
std::optional<Bytes> signRequest(View message);
std::optional<Bytes> parseSignRequest(View data);
Bytes packSignReply(const std::string& signature);
std::optional<std::string> parseSignReply(View data);

struct SessionBegin {
    bool control = false;
    std::optional<Ticket> ticket;
};
Bytes sessionBeginBlock(const SessionBegin& begin);
std::optional<SessionBegin> parseSessionBeginBlock(View data);

Bytes restartBlock(const std::optional<Ticket>& ticket);
std::optional<std::optional<Ticket>> parseRestartBlock(View data);

struct CaptureRequest {
    std::uint32_t display = 0;
    std::uint32_t framesPerSecond = 30;
};
Bytes captureRequest(std::uint32_t display);
std::optional<CaptureRequest> parseCaptureRequest(View data);

struct CaptureGrant {
    std::uint64_t mapping = 0;
    std::uint64_t event = 0;
    std::uint64_t size = 0;
};
Bytes packCaptureGrant(const CaptureGrant& grant);
std::optional<CaptureGrant> parseCaptureGrant(View data);

Bytes indexRequest(std::uint32_t value);
std::optional<std::uint32_t> parseIndexRequest(View data);

struct InputPacket {
    enum Kind : std::uint8_t {
        kPointer = 1,
        kKey = 2,
        kVerticalScroll = 3,
        kText = 4,
        kHorizontalScroll = 5,
    };
    std::uint8_t kind = 0;
    std::uint8_t phase = 0;   // 0 move, 1 down, 2 up
    std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
    std::uint8_t down = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::int32_t amount = 0;
    std::uint16_t virtualKey = 0;
    std::u16string text;  // at most 256 units
};
Bytes packInput(const InputPacket& packet);
std::optional<InputPacket> parseInput(View data);

// Little-endian helpers, shared with the transports.
void putU16(Bytes& out, std::uint16_t v);
void putU32(Bytes& out, std::uint32_t v);
void putU64(Bytes& out, std::uint64_t v);
std::uint16_t getU16(View in, std::size_t at);
std::uint32_t getU32(View in, std::size_t at);
std::uint64_t getU64(View in, std::size_t at);

// The type's name for logs ("hello", "input", ...), or its number.
std::string typeName(std::uint16_t type);

}  // namespace zorv::wire
