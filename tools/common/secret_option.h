// Where the command-line drivers take a secret (a bearer token, a passcode) from: its option,
// a file named by another option, or an environment variable. An argument is visible to every
// user of the machine in the process list; a file (mode 0600) or the environment is not.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorv::tools {

struct SecretOption {
    const char* option;      // "--token"
    const char* fileOption;  // "--token-file"
    const char* variable;    // "ZORV_TOKEN"
};

// The secret from the option's value, else the file's first line, else the variable; none when
// none of the three is given. Throws std::invalid_argument with a message naming the option
// when both the value and the file are given, or the file cannot be read or is blank.
inline std::optional<std::string> readSecret(const SecretOption& names,
                                             const std::optional<std::string>& value,
                                             const std::optional<std::string>& file) {
    if (value && file)
        throw std::invalid_argument(std::string(names.option) + " and " + names.fileOption +
                                    " cannot both be given");
    if (value)
        return value;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in)
            throw std::invalid_argument(std::string(names.fileOption) + ": cannot read " + *file);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The first line, without the line end an editor or `echo` adds.
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.find_first_not_of(" \t") == std::string::npos)
            throw std::invalid_argument(std::string(names.fileOption) + ": " + *file + " is empty");
        return text;
    }
    if (const char* env = std::getenv(names.variable); env && *env)
        return std::string(env);
    return std::nullopt;
}

}  // namespace zorv::tools
