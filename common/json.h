// Checked reads of nlohmann::ordered_json values. Every accessor gives nothing (std::nullopt or
// nullptr) for a value that is absent or of another kind, and none of them throws, so a
// malformed message can be read field by field without guarding each step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::json {

using Value = nlohmann::ordered_json;

// Deeper documents are refused by `tryParse`; the same bound as the host-channel codec.
inline constexpr int kMaxDepth = 256;

// The member `key` of `v`, or nullptr when `v` is not an object or has no such member.
const Value* field(const Value& v, std::string_view key);

// The value itself. `integer` takes only integers (5.0 is not one) within the int64 range;
// `number` takes integers and doubles.
std::optional<std::string> string(const Value& v);
std::optional<std::int64_t> integer(const Value& v);
std::optional<double> number(const Value& v);
std::optional<bool> boolean(const Value& v);
const Value* object(const Value& v);
const Value* array(const Value& v);

// The member `key` of the object `v`, read as above.
std::optional<std::string> string(const Value& v, std::string_view key);
std::optional<std::int64_t> integer(const Value& v, std::string_view key);
std::optional<double> number(const Value& v, std::string_view key);
std::optional<bool> boolean(const Value& v, std::string_view key);
const Value* object(const Value& v, std::string_view key);
const Value* array(const Value& v, std::string_view key);

// Parses one JSON document; nothing for malformed text (invalid UTF-8 included) or a document
// nested deeper than kMaxDepth.
std::optional<Value> tryParse(std::string_view text);

}  // namespace zorv::json
