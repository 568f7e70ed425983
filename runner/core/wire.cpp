/*
 * Converts protocol values to bytes and back without keeping any state. Packers append fields in
 * order through the put helpers, padding text to a fixed width; parsers check the total size first
 * and refuse a mismatch, which is what makes their reads at fixed offsets valid. Those offsets are
 * sums of the widths the matching packer wrote, so a field that moves or grows must change in both
 * functions and in the size constant. Finished payloads go into message, while parseMessage
 * returns just the header and leaves the payload at byte 16.
 */
#include "runner/core/wire.h"

#include <algorithm>
#include <cstring>

namespace zorv::wire {

// Low byte first, whatever the machine's own order: 0x1234 is written as 34 12.
void putU16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(std::uint8_t(v >> (8 * i)));
    }
}

void putU64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(std::uint8_t(v >> (8 * i)));
    }
}

// The get helpers do not check bounds, so the caller must have made sure that the whole integer
// lies inside the view.
std::uint16_t getU16(View in, std::size_t at) {
    return std::uint16_t(in[at] | (in[at + 1] << 8));
}

std::uint32_t getU32(View in, std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte, so the bytes 78 56 34 12 build up to 0x12345678.
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | in[at + std::size_t(i)];
    }
    return v;
}

std::uint64_t getU64(View in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | in[at + std::size_t(i)];
    }
    return v;
}

namespace {

// Appends exactly `room` bytes, cutting what is too long and filling the rest with zeros: 5 bytes
// in a room of 8 are followed by 3 zeros. Later fields rely on this to keep their offsets.
void putBytes(Bytes& out, View bytes, std::size_t room) {
    const std::size_t n = std::min(bytes.size(), room);
    out.insert(out.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    out.insert(out.end(), room - n, 0);
}

// Borrows the string's memory, so the view must not outlive the text.
View textView(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies by length and does not stop at a zero byte. The caller has already checked the range.
std::string textAt(View in, std::size_t at, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(in.data() + at), length);
}

}  // namespace

Bytes message(std::uint16_t type, std::uint32_t id, View payload) {
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    putU16(out, kVersion);
    putU16(out, type);
    putU32(out, id);
    putU32(out, std::uint32_t(payload.size()));
    putU32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<FrameHeader> parseMessage(View message) {
    // Must come before the reads and before the subtraction below, which would wrap around on a
    // shorter message.
    if (message.size() < kHeaderSize) {
        return {};
    }
    FrameHeader h;
    h.version = getU16(message, 0);
    h.type = getU16(message, 2);
    h.id = getU32(message, 4);
    h.length = getU32(message, 8);
    h.reserved = getU32(message, 12);
    // The length has to match exactly: with a length field of 10, 26 bytes pass while 25 or 27 are
    // refused. The type and the reserved word are handed on unchecked.
    if (h.version != kVersion || message.size() - kHeaderSize != h.length) {
        return {};
    }
    return h;
}

Bytes replyPayload(std::uint32_t status, View data) {
    Bytes out;
    putU32(out, 0);
    putU32(out, status);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes helloRequest() {
    Bytes out;
    putU32(out, kVersion);
    putU32(out, std::uint32_t(kMaxPayload));
    return out;
}

// The second word, the sender's payload limit, is not looked at here.
bool parseHelloRequest(View data) {
    return data.size() == kHelloRequestSize && getU32(data, 0) == kVersion;
}

Bytes packHelloReply(const HelloReply& reply) {
    Bytes out;
    putU16(out, reply.version);
    putU16(out, reply.flags);
    putU32(out, reply.processId);
    return out;
}

std::optional<HelloReply> parseHelloReply(View data) {
    if (data.size() != kHelloReplySize) {
        return {};
    }
    return HelloReply{getU16(data, 0), getU16(data, 2), getU32(data, 4)};
}

Bytes packConfiguration(const ServiceConfiguration& c, std::optional<std::uint32_t> serverLength,
                        std::optional<std::uint32_t> displayLength) {
    Bytes out;
    out.reserve(kConfigurationSize);
    putBytes(out, textView(c.deviceId), kDeviceIdSize);
    // An override replaces just this number; the text field after it keeps its real bytes and
    // width.
    putU32(out, serverLength.value_or(std::uint32_t(std::min(c.server.size(), kMaxServer))));
    putBytes(out, textView(c.server), kMaxServer);
    putU32(out, displayLength.value_or(std::uint32_t(std::min(c.display.size(), kMaxDisplay))));
    putBytes(out, textView(c.display), kMaxDisplay);
    putU32(out, 0);
    putU32(out, c.secureAttention ? 1 : 0);
    return out;
}

std::optional<ServiceConfiguration> parseConfiguration(View data) {
    if (data.size() != kConfigurationSize) {
        return {};
    }
    // The first length follows the 36-byte id. Its text starts at 40 and fills 128 bytes, which
    // puts the second length at 168 and its text at 172.
    const std::uint32_t serverLength = getU32(data, 36);
    const std::uint32_t displayLength = getU32(data, 168);
    // A length equal to the field's room is still valid. Anything larger would make textAt read
    // into the next field or past the end.
    if (serverLength > kMaxServer || displayLength > kMaxDisplay) {
        return {};
    }
    ServiceConfiguration c;
    c.deviceId = textAt(data, 0, kDeviceIdSize);
    c.server = textAt(data, 40, serverLength);
    c.display = textAt(data, 172, displayLength);
    // Follows the 32-byte text ending at 204 and one unread word. Any nonzero value counts as
    // true.
    c.secureAttention = getU32(data, 208) != 0;
    return c;
}

std::optional<Bytes> signRequest(View message) {
    if (message.empty() || message.size() > kMaxSignMessage) {
        return {};
    }
    Bytes out;
    out.reserve(kSignRequestSize);
    putU32(out, 1);
    putU32(out, std::uint32_t(message.size()));
    // Padding to 1024 bytes after two words gives the fixed 1032, so the length word is what tells
    // message from padding.
    putBytes(out, message, kMaxSignMessage);
    return out;
}

std::optional<Bytes> parseSignRequest(View data) {
    if (data.size() != kSignRequestSize) {
        return {};
    }
    const std::uint32_t length = getU32(data, 4);
    if (length == 0 || length > kMaxSignMessage) {
        return {};
    }
    return Bytes(data.begin() + 8, data.begin() + 8 + length);
}

// An empty signature packs with length 0, which parseSignReply refuses.
Bytes packSignReply(const std::string& signature) {
    Bytes out;
    out.reserve(kSignReplySize);
    putU32(out, std::uint32_t(std::min(signature.size(), kMaxSignature)));
    putBytes(out, textView(signature), kMaxSignature);
    return out;
}

std::optional<std::string> parseSignReply(View data) {
    if (data.size() != kSignReplySize) {
        return {};
    }
    const std::uint32_t length = getU32(data, 0);
    if (length == 0 || length > kMaxSignature) {
        return {};
    }
    return textAt(data, 4, length);
}

namespace {

// An absent ticket takes the same 340 bytes as zeros, so the block's size does not depend on it; a
// separate flag word tells the two apart.
void putTicket(Bytes& out, const std::optional<Ticket>& ticket) {
    if (ticket) {
        out.insert(out.end(), ticket->begin(), ticket->end());
    } else {
        out.insert(out.end(), kTicketSize, 0);
    }
}

// Both blocks that carry a ticket put two words before it, hence the fixed offset 8. Callers have
// already checked for 348 bytes.
std::optional<Ticket> ticketAt(View data, bool present) {
    if (!present) {
        return {};
    }
    Ticket t;
    std::copy_n(data.begin() + 8, kTicketSize, t.begin());
    return t;
}

}  // namespace

Bytes sessionBeginBlock(const SessionBegin& begin) {
    Bytes out;
    out.reserve(kSessionBeginSize);
    // The reader tests bit value 2: 3 & 2 is nonzero and means control, 1 & 2 is zero.
    putU32(out, begin.control ? 3 : 1);
    putU32(out, begin.ticket ? 1 : 0);
    putTicket(out, begin.ticket);
    return out;
}

std::optional<SessionBegin> parseSessionBeginBlock(View data) {
    if (data.size() != kSessionBeginSize) {
        return {};
    }
    SessionBegin b;
    b.control = (getU32(data, 0) & 2) != 0;
    // Only a flag of exactly 1 means a ticket; with any other value its bytes are ignored.
    b.ticket = ticketAt(data, getU32(data, 4) == 1);
    return b;
}

Bytes restartBlock(const std::optional<Ticket>& ticket) {
    Bytes out;
    out.reserve(kRestartSize);
    putU32(out, ticket ? 1 : 0);
    putU32(out, 0);
    putTicket(out, ticket);
    return out;
}

// The two layers of optional differ: an empty outer one means a block of the wrong size, an empty
// inner one a valid block without a ticket. Here the flag is the first word, not the second as in
// the session block.
std::optional<std::optional<Ticket>> parseRestartBlock(View data) {
    if (data.size() != kRestartSize) {
        return {};
    }
    return ticketAt(data, getU32(data, 0) == 1);
}

Bytes captureRequest(std::uint32_t display) {
    Bytes out;
    putU32(out, display);
    // The frame rate is fixed here; a caller chooses just the display.
    putU32(out, 30);
    return out;
}

std::optional<CaptureRequest> parseCaptureRequest(View data) {
    if (data.size() != kCaptureRequestSize) {
        return {};
    }
    return CaptureRequest{getU32(data, 0), getU32(data, 4)};
}

Bytes packCaptureGrant(const CaptureGrant& grant) {
    Bytes out;
    putU64(out, grant.mapping);
    putU64(out, grant.event);
    putU64(out, grant.size);
    return out;
}

std::optional<CaptureGrant> parseCaptureGrant(View data) {
    if (data.size() != kCaptureGrantSize) {
        return {};
    }
    return CaptureGrant{getU64(data, 0), getU64(data, 8), getU64(data, 16)};
}

Bytes indexRequest(std::uint32_t value) {
    Bytes out;
    putU32(out, value);
    putU32(out, 0);
    return out;
}

std::optional<std::uint32_t> parseIndexRequest(View data) {
    if (data.size() != kIndexRequestSize) {
        return {};
    }
    return getU32(data, 0);
}

Bytes packInput(const InputPacket& p) {
    Bytes out;
    out.reserve(kInputPacketSize);
    out.push_back(p.kind);
    out.push_back(p.phase);
    out.push_back(p.button);
    out.push_back(p.down);
    putU16(out, p.x);
    putU16(out, p.y);
    // The sign survives as two's complement: -120 travels as 0xFFFFFF88 and parseInput casts it
    // back.
    putU32(out, std::uint32_t(p.amount));
    putU16(out, p.virtualKey);
    const std::size_t units = std::min(p.text.size(), kMaxTextUnits);
    putU16(out, std::uint16_t(units));
    // Runs over all 256 units, writing zeros after the text, so the packet is 16 + 512 = 528 bytes
    // however short the text is.
    for (std::size_t i = 0; i < kMaxTextUnits; ++i) {
        putU16(out, i < units ? std::uint16_t(p.text[i]) : 0);
    }
    return out;
}

std::optional<InputPacket> parseInput(View data) {
    if (data.size() != kInputPacketSize) {
        return {};
    }
    InputPacket p;
    p.kind = data[0];
    p.phase = data[1];
    p.button = data[2];
    p.down = data[3];
    p.x = getU16(data, 4);
    p.y = getU16(data, 6);
    p.amount = std::int32_t(getU32(data, 8));
    p.virtualKey = getU16(data, 12);
    // A count above 256 is cut down rather than refused, unlike the lengths in the other parsers.
    // The last unit read then starts at 16 + 2 * 255 = 526, the final two bytes.
    const std::size_t units = std::min<std::size_t>(getU16(data, 14), kMaxTextUnits);
    for (std::size_t i = 0; i < units; ++i) {
        p.text.push_back(char16_t(getU16(data, 16 + 2 * i)));
    }
    return p;
}

std::string typeName(std::uint16_t type) {
    // The enum has a fixed underlying type, so casting any number is valid. One without a name,
    // such as 7, matches no case and falls through to its decimal text.
    switch (Type(type)) {
        case Type::hello: return "hello";
        case Type::configuration: return "configuration";
        case Type::sign: return "sign";
        case Type::sessionBegin: return "sessionBegin";
        case Type::sessionEnd: return "sessionEnd";
        case Type::startCapture: return "startCapture";
        case Type::selectDisplay: return "selectDisplay";
        case Type::grantInput: return "grantInput";
        case Type::revokeInput: return "revokeInput";
        case Type::input: return "input";
        case Type::secureAttention: return "secureAttention";
        case Type::restart: return "restart";
        case Type::cancelRestart: return "cancelRestart";
        case Type::challenge: return "challenge";
        case Type::renew: return "renew";
        case Type::privacyMode: return "privacyMode";
        case Type::reply: return "reply";
        case Type::stopAgent: return "stopAgent";
        case Type::sessionClosed: return "sessionClosed";
    }
    return std::to_string(type);
}

}  // namespace zorv::wire
