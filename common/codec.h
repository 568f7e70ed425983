// The standard method codec of the host channel: values, method calls and replies as bytes.
//
// Byte layout (little-endian): a tag byte (0 null, 1 true, 2 false, 3 int32, 4 int64,
// 6 float64, 7 UTF-8 string, 8 byte list, 12 list, 13 map); sizes as one byte below 254, or
// 254 and a uint16, or 255 and a uint32; a string, byte list, list or map is its size then its
// items (a map's as key, value pairs). An integer is written as int32 when it fits, so a value
// keeps its bytes through a decode and an encode.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::codec {

using Value = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Malformed or truncated input, or a value the codec cannot carry (a map key that is not a
// string, an unsigned integer above the int64 range). Both ways, a string must be valid UTF-8
// and lists and maps nest at most 256 deep; a decoded map may not repeat a key.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes encode(const Value& value);
void encodeTo(Bytes& out, const Value& value);
// Decodes exactly one value that fills the whole input.
Value decode(std::span<const std::uint8_t> bytes);

struct MethodCall {
    std::string method;
    Value arguments;
};
Bytes encodeMethodCall(std::string_view method, const Value& arguments);
MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);

// A reply is exactly one of: success with a value, an error (code, message, details), or not
// implemented, which travels as an empty envelope.
struct Reply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    Value value;  // success
    std::string code;  // error
    std::string message;  // error
    Value details;  // error
    static Reply success(Value v) { return {Kind::Success, std::move(v), {}, {}, nullptr}; }
    static Reply error(std::string c, std::string m, Value d = nullptr) {
        return {Kind::Error, nullptr, std::move(c), std::move(m), std::move(d)};
    }
    static Reply notImplemented() { return {}; }
    bool isSuccess() const { return kind == Kind::Success; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};
Bytes encodeReply(const Reply& reply);
Reply decodeReply(std::span<const std::uint8_t> bytes);

}  // namespace zorv::codec
