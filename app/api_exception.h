// The failure of a server call. Its text form (`what()`) is the message alone, so code that
// keeps the text of a failure keeps the English message that `errorText` translates.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace zorv {

struct ApiException : std::runtime_error {
    ApiException(std::string message, int status, std::optional<std::string> code = std::nullopt)
        : std::runtime_error(message),
          message(std::move(message)),
          status(status),
          code(std::move(code)) {}

    std::string message;              // English, shown through errorText
    int status;                       // HTTP status; 0 when no answer came from the server
    std::optional<std::string> code;  // the server's error code, e.g. "step_up_required"
};

}  // namespace zorv
