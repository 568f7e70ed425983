// The canonical text of an anytime-access proof payload: the one form that the device signs a
// hash of and the server recomputes, so both sides must write it byte for byte alike. Keys are
// sorted by UTF-16 code units, strings escape only the quotation mark, the reverse solidus and
// the control characters, and no white space is added.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zorv {

// Throws std::invalid_argument for a value no payload holds: a number that is not an integer,
// binary data, or a string that is not UTF-8.
std::string canonicalHostPayload(const nlohmann::ordered_json& value);

}  // namespace zorv
