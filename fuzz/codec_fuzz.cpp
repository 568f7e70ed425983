// The host-channel codec reading the program's bytes: a value, a method call and a reply. A
// malformed input is a CodecError and nothing else; whatever decodes encodes to bytes that
// decode and encode again to themselves (the input itself may use a longer size or integer form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>

#include "common/codec.h"

using namespace zorv::codec;

namespace {

void stable(const Bytes& encoded) {
    if (encode(decode(encoded)) != encoded)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        stable(encode(decode(input)));
    } catch (const CodecError&) {
    }
    try {
        const MethodCall call = decodeMethodCall(input);
        const Bytes encoded = encodeMethodCall(call.method, call.arguments);
        const MethodCall again = decodeMethodCall(encoded);
        if (again.method != call.method || encodeMethodCall(again.method, again.arguments) != encoded)
            std::abort();
    } catch (const CodecError&) {
    }
    try {
        const Bytes encoded = encodeReply(decodeReply(input));
        if (encodeReply(decodeReply(encoded)) != encoded)
            std::abort();
    } catch (const CodecError&) {
    }
    return 0;
}
