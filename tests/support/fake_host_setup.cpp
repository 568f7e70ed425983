// A stand-in for the startup host's setup program, placed beside a copy of zorv_remote by tests
// (the test build pins its SHA-256). At start it writes
//   {"argv": [the arguments], "file": "<hex of the hand-off file>"}
// to $ZORV_FAKE_SETUP_RECORD, then waits $ZORV_FAKE_SETUP_MS milliseconds and exits with
// $ZORV_FAKE_SETUP_EXIT (0 when unset). The file is named by the argument
// /EnrollmentFile="<path>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string hexOfFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

long number(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::strtol(value, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view prefix = "/EnrollmentFile=\"";
    std::string json = "{\"argv\": [";
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        json += (i > 1 ? ", \"" : "\"") + escaped(argument) + "\"";
        if (argument.substr(0, prefix.size()) == prefix && argument.size() > prefix.size() &&
            argument.back() == '"') {
            file = argument.substr(prefix.size(), argument.size() - prefix.size() - 1);
        }
    }
    json += "], \"file\": \"" + (file.empty() ? std::string() : hexOfFile(file)) + "\"}\n";
    if (const char* record = std::getenv("ZORV_FAKE_SETUP_RECORD")) {
        std::ofstream(record, std::ios::binary) << json;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(number("ZORV_FAKE_SETUP_MS")));
    return static_cast<int>(number("ZORV_FAKE_SETUP_EXIT"));
}
