/*
 * Turns JSON-like values into tagged bytes and back, and frames them as method calls and replies.
 * The writers append to a buffer passed down through the recursion; decoding goes through a Reader
 * whose position moves past each item it takes. A method call is two values back to back, while a
 * reply starts with an envelope byte unless it is empty. Malformed input and values that cannot be
 * carried raise CodecError, and the decoders also refuse bytes left over after the last value.
 */
#include "common/codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/utf16.h"

namespace zorv::codec {

namespace {

static_assert(std::endian::native == std::endian::little, "the codec writes host byte order");

enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kByteList = 8,
    kList = 12,
    kMap = 13,
};

// Nesting of lists and maps beyond this is refused both ways, so that neither the recursive
// writer and reader here nor later walks over a value can run out of stack.
constexpr int kMaxDepth = 256;

// Copies the value's memory as it stands, so the byte order on the wire is the host's, which the
// assertion above pins to little-endian. An int32 of 258 becomes 02 01 00 00.
template <typename T>
void put(Bytes& out, T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

void putSize(Bytes& out, std::size_t size) {
    // 254 and 255 announce a wider size, so a single byte carries at most 253. A size of 254 is
    // written as FE FE 00, and 65536 as FF 00 00 01 00.
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(254);
        put<std::uint16_t>(out, static_cast<std::uint16_t>(size));
    } else if (size <= 0xFFFFFFFFu) {
        out.push_back(255);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(size));
    } else {
        throw CodecError("codec: a size above 4294967295 cannot be written");
    }
}

void putInteger(Bytes& out, std::int64_t v) {
    // 2147483647 still goes out as tag 3 with four bytes; 2147483648 takes tag 4 with eight.
    // Choosing by value alone gives each integer one form, whichever JSON integer type held it.
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
        out.push_back(kInt32);
        put<std::int32_t>(out, static_cast<std::int32_t>(v));
    } else {
        out.push_back(kInt64);
        put<std::int64_t>(out, v);
    }
}

void putString(Bytes& out, const std::string& s) {
    // Checked before the tag is appended, so a bad string adds nothing itself. Parts of an
    // enclosing list, map or call written earlier stay in the buffer when this throws. The size
    // written below counts bytes, not characters.
    if (!utf16::isValidUtf8(s))
        throw CodecError("codec: a string is not valid UTF-8");
    out.push_back(kString);
    putSize(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Appends v and, by recursion, what it contains. depth is the number of lists and maps around v, 0
// at the top: a list at depth 255 is written, one at 256 is refused, and plain values inside the
// innermost allowed list still pass.
void write(Bytes& out, const Value& v, int depth) {
    switch (v.type()) {
        case Value::value_t::null:
            out.push_back(kNull);
            return;
        case Value::value_t::boolean:
            out.push_back(v.get<bool>() ? kTrue : kFalse);
            return;
        case Value::value_t::number_integer:
            putInteger(out, v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned: {
            // Parsed JSON keeps non-negative integers unsigned; they travel like signed ones.
            const auto u = v.get<std::uint64_t>();
            // Must come before the cast below: 9223372036854775808 would turn into a negative
            // number and reach the other side as a different value.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw CodecError("codec: an integer above 9223372036854775807 cannot be written");
            putInteger(out, static_cast<std::int64_t>(u));
            return;
        }
        case Value::value_t::number_float:
            // A float keeps its own tag even when it is whole, so 1.0 comes back as a float and
            // not as the integer 1.
            out.push_back(kFloat64);
            put<double>(out, v.get<double>());
            return;
        case Value::value_t::string:
            putString(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::binary: {
            // Just the bytes travel; a subtype set on the binary value is not written.
            const auto& b = v.get_binary();
            out.push_back(kByteList);
            putSize(out, b.size());
            out.insert(out.end(), b.begin(), b.end());
            return;
        }
        case Value::value_t::array:
            if (depth >= kMaxDepth)
                throw CodecError("codec: lists and maps nested too deep");
            out.push_back(kList);
            putSize(out, v.size());
            for (const auto& item : v)
                write(out, item, depth + 1);
            return;
        case Value::value_t::object:
            if (depth >= kMaxDepth)
                throw CodecError("codec: lists and maps nested too deep");
            out.push_back(kMap);
            putSize(out, v.size());
            // Entries go out in the order the ordered map holds them, so two maps with the same
            // entries in another order give different bytes. Each key carries a string tag, which
            // the reader insists on.
            for (const auto& [key, item] : v.items()) {
                putString(out, key);
                write(out, item, depth + 1);
            }
            return;
        case Value::value_t::discarded:
            break;
    }
    throw CodecError("codec: a discarded value cannot be written");
}

// Reads from a span that it never leaves; every read checks the bytes that remain first.
class Reader {
public:
    // The reader borrows the input, which must outlive it. Decoded values hold copies and do not
    // depend on the input afterwards.
    explicit Reader(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}

    bool atEnd() const { return _pos == _bytes.size(); }
    std::size_t remaining() const { return _bytes.size() - _pos; }

    void expectEnd() const {
        if (!atEnd())
            throw CodecError("codec: " + std::to_string(remaining()) +
                             " unexpected bytes after the value at offset " + std::to_string(_pos));
    }

    std::uint8_t byte() {
        need(1, "a tag");
        return _bytes[_pos++];
    }

    template <typename T>
    T fixed(const char* what) {
        need(sizeof(T), what);
        T v;
        // Copied rather than read through a pointer, because the position need not be aligned for
        // T.
        std::memcpy(&v, _bytes.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return v;
    }

    std::size_t size() {
        // The first byte is either the size itself or a marker for the width that follows: 05
        // gives 5, and FE 2C 01 gives 300.
        const std::uint8_t first = byte();
        if (first < 254)
            return first;
        if (first == 254)
            return fixed<std::uint16_t>("a size");
        return fixed<std::uint32_t>("a size");
    }

    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        // The check comes before the view is made, since subspan does none of its own. The result
        // points into the input, and callers copy from it.
        need(n, what);
        auto part = _bytes.subspan(_pos, n);
        _pos += n;
        return part;
    }

    Value value(int depth) {
        // Kept from before the tag is read, so that an unknown tag is reported at its own offset
        // and not one past it.
        const std::size_t at = _pos;
        const std::uint8_t tag = byte();
        switch (tag) {
            case kNull:
                return nullptr;
            case kTrue:
                return true;
            case kFalse:
                return false;
            case kInt32:
                return fixed<std::int32_t>("an int32");
            case kInt64:
                return fixed<std::int64_t>("an int64");
            case kFloat64:
                return fixed<double>("a float64");
            case kString:
                return string();
            case kByteList: {
                const std::size_t n = size();
                const auto part = take(n, "a byte list");
                return Value::binary(Bytes(part.begin(), part.end()));
            }
            case kList: {
                // The same limit as in the writer, tested before the count is read and before any
                // recursion, so a deep input fails here instead of using up the stack.
                if (depth >= kMaxDepth)
                    throw CodecError("codec: lists and maps nested too deep");
                const std::size_t n = size();
                // Every item takes at least one byte: a count beyond that is a lie.
                if (n > remaining())
                    throw truncated("a list of " + std::to_string(n) + " items");
                Value list = Value::array();
                auto& items = list.get_ref<Value::array_t&>();
                // Safe to size by n only after the check above: otherwise a few bytes claiming
                // four billion items would ask for that much memory.
                items.reserve(n);
                for (std::size_t i = 0; i < n; ++i)
                    items.push_back(value(depth + 1));
                return list;
            }
            case kMap: {
                if (depth >= kMaxDepth)
                    throw CodecError("codec: lists and maps nested too deep");
                const std::size_t n = size();
                // Every entry takes at least three bytes (an empty string key and a null).
                if (n > remaining() / 3)
                    throw truncated("a map of " + std::to_string(n) + " entries");
                Value map = Value::object();
                // Appending to the ordered map directly keeps this linear; the set catches a
                // repeated key, which no writer produces and which would change the value's
                // bytes through a decode and an encode.
                auto& entries = map.get_ref<Value::object_t&>();
                // With 10 bytes left, 10 / 3 = 3 entries at most get this far. Dividing the
                // remainder, rather than multiplying n, keeps the check free of overflow.
                entries.reserve(n);
                std::unordered_set<std::string> keys;
                keys.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t keyAt = _pos;
                    // The tag is taken here because string() starts at the size, after the tag.
                    if (byte() != kString)
                        throw CodecError("codec: a map key at offset " + std::to_string(keyAt) +
                                         " is not a string");
                    std::string key = string();
                    // The set gets its own copy of the key, as the original is moved into the
                    // entry below. Testing before the value is read stops at the repeated key
                    // itself.
                    if (!keys.insert(key).second)
                        throw CodecError("codec: the map key at offset " + std::to_string(keyAt) +
                                         " repeats an earlier key");
                    Value item = value(depth + 1);
                    entries.emplace_back(std::move(key), std::move(item));
                }
                return map;
            }
            default:
                throw CodecError("codec: unknown tag " + std::to_string(tag) + " at offset " +
                                 std::to_string(at));
        }
    }

private:
    std::string string() {
        const std::size_t n = size();
        const auto part = take(n, "a string");
        std::string s(part.begin(), part.end());
        if (!utf16::isValidUtf8(s))
            throw CodecError("codec: a string is not valid UTF-8");
        return s;
    }

    CodecError truncated(const std::string& what) const {
        return CodecError("codec: truncated input: " + what + " at offset " + std::to_string(_pos) +
                          " needs more than the " + std::to_string(remaining()) + " bytes left");
    }

    void need(std::size_t n, const char* what) const {
        // Compares n with what is left instead of adding it to the position, a sum that could wrap
        // around for a huge n.
        if (n > remaining())
            throw truncated(what);
    }

    std::span<const std::uint8_t> _bytes;
    std::size_t _pos = 0;
};

// The first byte of a reply. These numbers overlap the value tags 0 and 1, so the envelope is read
// as a raw byte and never through value().
enum Envelope : std::uint8_t { kSuccess = 0, kError = 1 };

}  // namespace

void encodeTo(Bytes& out, const Value& value) {
    write(out, value, 0);
}

Bytes encode(const Value& value) {
    Bytes out;
    encodeTo(out, value);
    return out;
}

Value decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Value v = r.value(0);
    // Without this, input holding a valid value followed by other bytes would be accepted and the
    // rest silently dropped.
    r.expectEnd();
    return v;
}

Bytes encodeMethodCall(std::string_view method, const Value& arguments) {
    Bytes out;
    // Written as an ordinary tagged string, which lets decodeMethodCall read the name as a value
    // and then check its type.
    putString(out, std::string(method));
    encodeTo(out, arguments);
    return out;
}

MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Value name = r.value(0);
    if (!name.is_string())
        throw CodecError("codec: the method name is not a string");
    MethodCall call{name.get<std::string>(), r.value(0)};
    r.expectEnd();
    return call;
}

Bytes encodeReply(const Reply& reply) {
    Bytes out;
    switch (reply.kind) {
        case Reply::Kind::Success:
            out.push_back(kSuccess);
            encodeTo(out, reply.value);
            break;
        case Reply::Kind::Error:
            out.push_back(kError);
            putString(out, reply.code);
            putString(out, reply.message);
            encodeTo(out, reply.details);
            break;
        case Reply::Kind::NotImplemented:
            // Nothing is appended, and the empty result is itself the message. A success always
            // has at least two bytes, the envelope and a tag, so the two cannot be confused.
            break;
    }
    return out;
}

Reply decodeReply(std::span<const std::uint8_t> bytes) {
    // Tested before the envelope is read, which would throw on empty input.
    if (bytes.empty())
        return Reply::notImplemented();
    Reader r(bytes);
    const std::uint8_t envelope = r.byte();
    if (envelope == kSuccess) {
        Value v = r.value(0);
        r.expectEnd();
        return Reply::success(std::move(v));
    }
    if (envelope == kError) {
        // Code, message and details must be read in the order encodeReply writes them, as nothing
        // in the bytes names them.
        Value code = r.value(0);
        if (!code.is_string())
            throw CodecError("codec: the error code is not a string");
        Value message = r.value(0);
        if (!message.is_string())
            throw CodecError("codec: the error message is not a string");
        Value details = r.value(0);
        r.expectEnd();
        return Reply::error(code.get<std::string>(), message.get<std::string>(),
                            std::move(details));
    }
    throw CodecError("codec: unknown reply envelope " + std::to_string(envelope));
}

}  // namespace zorv::codec
