// The program's end of the vault for the command-line drivers: an in-memory map, seeded with
// a token, answering "vault.read", "vault.write" and "vault.delete" over the host channel.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "common/json.h"
#include "common/messenger.h"

namespace zorv::tools {

// Each message goes through answer(), which decodes it, works on `entries` and encodes the reply
// within the same call. The registered handler holds `this`, so the vault must stay at its address
// for as long as messages can arrive; a copy or moved object would not be the one that answers.
class MemoryVault {
public:
    explicit MemoryVault(zorv::BinaryMessenger& programEnd) {
        programEnd.setHandler(zorv::kHostChannel,
                              [this](zorv::MessageBytes message, zorv::ReplyCallback reply) {
                                  reply(answer(message));
                              });
    }
    // Public so that a driver can fill it directly. No lock guards it, so use it on the thread
    // that runs the handler.
    std::map<std::string, std::string> entries;

private:
    zorv::MessageBytes answer(const zorv::MessageBytes& message) {
        using zorv::codec::Reply;
        Reply r;
        try {
            const auto call = zorv::codec::decodeMethodCall(message);
            const auto key = zorv::json::string(call.arguments, "key");
            // Tested first, because the branches below dereference `key`.
            if (call.method.rfind("vault.", 0) == 0 && !key) {
                r = Reply::error("INVALID_KEY", "Invalid secure-storage key.");
            } else if (call.method == "vault.read") {
                auto it = entries.find(*key);
                // An unknown key is a success with null, not an error.
                r = Reply::success(it == entries.end() ? nlohmann::ordered_json(nullptr)
                                                       : nlohmann::ordered_json(it->second));
            } else if (call.method == "vault.write") {
                // A write without a value stores an empty string.
                entries[*key] = zorv::json::string(call.arguments, "value").value_or("");
                r = Reply::success(nullptr);
            } else if (call.method == "vault.delete") {
                // Deleting an absent key succeeds too.
                entries.erase(*key);
                r = Reply::success(nullptr);
            } else {
                r = Reply::notImplemented();
            }
        } catch (const std::exception&) {
            // Turns a failed decode into a reply, so the caller is still answered.
            r = Reply::error("INVALID_ARGUMENTS", "Cannot read the call.");
        }
        return zorv::codec::encodeReply(r);
    }
};

}  // namespace zorv::tools
