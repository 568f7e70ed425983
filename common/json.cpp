/*
 * Reads typed values out of parsed JSON and reports a wrong kind as an empty result. The
 * one-argument readers test the kind before they convert. The keyed ones look the member up with
 * `field` and hand it to the one-argument reader of the same name, so an absent key and a wrong
 * kind look alike to the caller.
 */
#include "common/json.h"

#include <limits>

namespace zorv::json {

const Value* field(const Value& v, std::string_view key) {
    if (!v.is_object())
        return nullptr;
    const auto it = v.find(std::string(key));
    // The pointer leads into `v` itself, so it holds only while `v` lives unchanged: ordered_json
    // keeps its members in a vector, and adding one can move them.
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string(const Value& v) {
    if (!v.is_string())
        return std::nullopt;
    return v.get_ref<const std::string&>();
}

std::optional<std::int64_t> integer(const Value& v) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 5 comes this way and -5
    // through the branch above.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still passes; one more would turn negative in the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> number(const Value& v) {
    if (!v.is_number())
        return std::nullopt;
    // An integer beyond 2^53 may be rounded here.
    return v.get<double>();
}

std::optional<bool> boolean(const Value& v) {
    if (!v.is_boolean())
        return std::nullopt;
    return v.get<bool>();
}

const Value* object(const Value& v) {
    return v.is_object() ? &v : nullptr;
}
const Value* array(const Value& v) {
    return v.is_array() ? &v : nullptr;
}

std::optional<std::string> string(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? string(*f) : std::nullopt;
}

std::optional<std::int64_t> integer(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? integer(*f) : std::nullopt;
}

std::optional<double> number(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? number(*f) : std::nullopt;
}

std::optional<bool> boolean(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? boolean(*f) : std::nullopt;
}

const Value* object(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? object(*f) : nullptr;
}

const Value* array(const Value& v, std::string_view key) {
    const Value* f = field(v, key);
    return f ? array(*f) : nullptr;
}

std::optional<Value> tryParse(std::string_view text) {
    // The parser itself is not recursive, but printing, comparing or walking a value is: a
    // hostile document nested thousands deep would overflow the stack later, so it is refused.
    bool tooDeep = false;
    // The outermost container has depth 0, so 256 nested levels pass and the 257th sets the flag.
    const Value::parser_callback_t guard = [&tooDeep](int depth, Value::parse_event_t event,
                                                      Value&) {
        if ((event == Value::parse_event_t::object_start ||
             event == Value::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    try {
        Value v = Value::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
        // Returning false from the guard only drops that container and parsing goes on, so without
        // the flag a document with a part missing would be returned.
        if (tooDeep || v.is_discarded())
            return std::nullopt;
        return v;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace zorv::json
