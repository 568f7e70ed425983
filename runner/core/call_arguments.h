// Readers of a host-channel call's arguments: a missing map, a missing key and a value of
// another kind all read as the empty text or false.
#pragma once

#include <string>

#include "common/codec.h"

namespace zorv::runner {

inline std::string textArgument(const codec::Value& arguments, const char* name) {
    if (!arguments.is_object()) {
        return {};
    }
    const auto it = arguments.find(name);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool flagArgument(const codec::Value& arguments, const char* name) {
    if (!arguments.is_object()) {
        return false;
    }
    const auto it = arguments.find(name);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zorv::runner
