// The texts a device key signs: every signed message begins with one of these context lines,
// then the device id and a line feed. The program refuses anything else; the server builds its
// challenges from the same lines (the development server's verifier reads them from here).
#pragma once

#include <cstddef>
#include <string_view>

namespace zorv::device_proof {

inline constexpr std::string_view kHostProofContext = "zorv-host-proof-v1\n";
inline constexpr std::string_view kServiceEnrollmentContext = "zorv-service-enrollment-v1\n";
static_assert(kHostProofContext.size() == 19);
static_assert(kServiceEnrollmentContext.size() == 27);

// The longest message a device key signs, in bytes of UTF-8.
inline constexpr std::size_t kMaxMessageBytes = 1024;

// A device id: 36 characters, "-" at 8, 13, 18 and 23, lower-case hex digits elsewhere.
constexpr bool isDeviceId(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Whether `message` begins with a context line, `deviceId` and a line feed.
constexpr bool hasSigningContext(std::string_view message, std::string_view deviceId) {
    for (const std::string_view context : {kHostProofContext, kServiceEnrollmentContext}) {
        if (message.size() >= context.size() + deviceId.size() + 1 &&
            message.substr(0, context.size()) == context &&
            message.substr(context.size(), deviceId.size()) == deviceId &&
            message[context.size() + deviceId.size()] == '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace zorv::device_proof
