// Checked reads of request fields: an absent field or one of another kind gives nothing.
#pragma once

#include "http.h"

#include "common/secret.h"

#include <optional>
#include <string>
#include <string_view>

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

// Compares a secret the client sent (code, passcode, ticket, token) with the one kept, in a
// time that does not depend on where they first differ, so timing gives a guesser nothing.
inline bool sameSecret(std::string_view sent, std::string_view kept) {
    return zorv::sameSecret(sent, kept);
}
inline bool sameSecret(const std::string& sent, const std::string& kept) {
    return sameSecret(std::string_view(sent), std::string_view(kept));
}
inline bool sameSecret(const std::optional<std::string>& sent, std::string_view kept) {
    return sent && sameSecret(std::string_view(*sent), kept);
}

}  // namespace zorv::devserver
