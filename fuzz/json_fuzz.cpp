// The safe JSON intake every server answer, signalling frame and peer message goes through:
// any text gives a value or nothing, never an exception, and the checked accessors read any
// value without throwing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = zorv::json::tryParse(text);
    if (!value)
        return 0;
    namespace json = zorv::json;
    for (const char* key : {"type", "error", "code", "sessionId", "ack", "done"}) {
        (void)json::string(*value, key);
        (void)json::integer(*value, key);
        (void)json::number(*value, key);
        (void)json::boolean(*value, key);
        (void)json::object(*value, key);
        (void)json::array(*value, key);
    }
    (void)value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
