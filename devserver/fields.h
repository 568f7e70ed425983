// Checked reads of request fields: an absent field or one of another kind gives nothing.
#pragma once

#include "http.h"

#include <optional>
#include <string>

namespace zorv::devserver {

inline const Json* field(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> textField(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Whole numbers only: 5 is taken, 5.5 and "5" are not.
inline std::optional<qint64> intField(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<qint64>();
    return std::nullopt;
}

}  // namespace zorv::devserver
