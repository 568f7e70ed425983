// The intake of a remote input packet from the session data channel: any bytes the peer sends,
// once they are JSON, are judged by validInput without throwing, and the text and key checks
// take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/input_packet.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)zorv::validRemoteText(bytes);
    (void)zorv::validKeyName(bytes);
    const auto value = zorv::json::tryParse(bytes);
    if (!value)
        return 0;
    (void)zorv::validInput(*value);
    if (value->is_object()) {
        const auto keys = value->find("keys");
        if (keys != value->end())
            (void)zorv::_validKeyChord(*keys);
    }
    return 0;
}
