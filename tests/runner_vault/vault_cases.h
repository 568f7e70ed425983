// The vault's case table, shared by the Linux tests (each store behind CredentialVault) and the
// Windows backend's test program under Wine, so both backends answer the same rows. Std-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "runner/core/vault.h"

namespace zorv::vault_cases {

using codec::Value;

// One call to the vault and the answer it must give. The helpers below fill this struct by
// position, so a new or moved field has to be matched in each of them.
struct Step {
    std::string method;
    Value arguments;
    // Value means success, Error means a refusal with an exact code and message, and NotOurs means
    // that handle() returns no reply at all, leaving the method to someone else.
    enum class Expect { Value, Error, NotOurs } expect = Expect::Value;
    Value value;  // Expect::Value: null or the exact string
    // The code and message are compared only for Expect::Error and stay empty for the other kinds.
    std::string code;
    std::string message;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// A null value stands for a successful write or delete, or a read that finds nothing. Passing ""
// instead demands an empty string, which is a different answer.
inline Step answers(std::string method, Value arguments, Value value) {
    return {std::move(method), std::move(arguments), Step::Expect::Value, std::move(value), {}, {}};
}

inline Step fails(std::string method, Value arguments, std::string code, std::string message) {
    return {std::move(method), std::move(arguments), Step::Expect::Error,
            nullptr,           std::move(code),      std::move(message)};
}

inline Step notOurs(std::string method, Value arguments) {
    return {std::move(method), std::move(arguments), Step::Expect::NotOurs, nullptr, {}, {}};
}

// Builds the argument object for a read or a delete. The key is not checked here, so the table can
// pass empty and oversized ones.
inline Value key(const std::string& k) {
    Value v = Value::object();
    v["key"] = k;
    return v;
}

inline Value keyValue(const std::string& k, const std::string& value) {
    Value v = key(k);
    v["value"] = value;
    return v;
}

// Counts units and not bytes: repeat of a two-byte letter 256 times gives 512 bytes. A count of 0
// gives an empty string.
inline std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// Both texts are compared exactly, so a change of wording in the vault has to be made here too.
inline const char kInvalidKey[] = "Invalid secure-storage key.";
inline const char kTooLarge[] = "Credential is too large.";

// Keys that differ only in letter case are left out: Windows compares credential targets
// without case, the Secret Service and the vault file with it.
// Every case first clears its own keys, so it holds on a store kept from an earlier run (a
// Wine prefix, a keyring).
inline std::vector<Case> cases() {
    // The limits count bytes, not letters. With two bytes each, 256 of these letters make a key of
    // 512 bytes, which is allowed, and 256 plus one "k" make 513, which is not, though that is
    // only 257 characters.
    const std::string beh = "\xD8\xA8";                        // ARABIC LETTER BEH, two bytes
    const std::string arabicKey = "\xD8\xB1\xD9\x85\xD8\xB2";  // "رمز"
    const std::string arabicText =
        "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84"
        "\xD9\x85";  // "مرحبا بالعالم"
    const std::string key512 = repeat("k", 512);
    const std::string key513 = repeat("k", 513);
    const std::string keyArabic512 = repeat(beh, 256);
    const std::string keyArabic513 = repeat(beh, 256) + "k";

    // These argument objects are malformed in one way each: no key, a key of the wrong type, or a
    // good key with the value missing or of the wrong type.
    Value noKey = Value::object();
    Value numberKey = Value::object();
    numberKey["key"] = 5;
    Value listKey = Value::object();
    listKey["key"] = Value::array({"a"});
    Value noValue = key("cases.no-value");
    Value numberValue = key("cases.number-value");
    numberValue["value"] = 42;

    std::vector<Case> table;
    // Adds one case in which the same bad key goes to read, write, delete and an unknown vault
    // method. The write gets a proper value, so the key is the only thing to refuse. Even
    // "vault.other" must answer INVALID_KEY, which fixes the order of the checks: the key is
    // judged before the method name.
    auto badKeyEverywhere = [&](const std::string& name, const Value& arguments) {
        Value withValue = arguments;
        withValue["value"] = "v";
        table.push_back({name,
                         {fails("vault.read", arguments, "INVALID_KEY", kInvalidKey),
                          fails("vault.write", withValue, "INVALID_KEY", kInvalidKey),
                          fails("vault.delete", arguments, "INVALID_KEY", kInvalidKey),
                          fails("vault.other", arguments, "INVALID_KEY", kInvalidKey)}});
    };
    badKeyEverywhere("empty key", key(""));
    badKeyEverywhere("missing key", noKey);
    badKeyEverywhere("number key", numberKey);
    badKeyEverywhere("list key", listKey);
    badKeyEverywhere("513-byte key", key(key513));
    badKeyEverywhere("513-byte key of Arabic letters", key(keyArabic513));

    // The longest key allowed goes through the whole cycle. The last read shows that the delete
    // found the same entry the write had made, which a store that shortened long keys in one place
    // only would not manage.
    table.push_back(
        {"512-byte key",
         {answers("vault.delete", key(key512), nullptr),
          answers("vault.write", keyValue(key512, "v"), nullptr),
          answers("vault.read", key(key512), "v"), answers("vault.delete", key(key512), nullptr),
          answers("vault.read", key(key512), nullptr)}});
    table.push_back({"512-byte key of Arabic letters",
                     {answers("vault.delete", key(keyArabic512), nullptr),
                      answers("vault.write", keyValue(keyArabic512, arabicText), nullptr),
                      answers("vault.read", key(keyArabic512), arabicText)}});
    table.push_back({"1-byte key",
                     {answers("vault.delete", key("x"), nullptr),
                      answers("vault.write", keyValue("x", "1"), nullptr),
                      answers("vault.read", key("x"), "1")}});
    // The delete comes first in case an earlier run left the key behind; deleting a key that is
    // absent counts as success.
    table.push_back({"key never written reads null",
                     {answers("vault.delete", key("cases.never"), nullptr),
                      answers("vault.read", key("cases.never"), nullptr)}});
    table.push_back({"delete of a key never written",
                     {answers("vault.delete", key("cases.gone"), nullptr),
                      answers("vault.delete", key("cases.gone"), nullptr)}});
    // No row writes "cases.other", so the last read must give null; a store that returned some
    // other entry for an unknown key would be caught here.
    table.push_back({"Arabic round trip",
                     {answers("vault.delete", key(arabicKey), nullptr),
                      answers("vault.write", keyValue(arabicKey, arabicText), nullptr),
                      answers("vault.read", key(arabicKey), arabicText),
                      answers("vault.read", key("cases.other"), nullptr)}});
    table.push_back({"1024-byte value",
                     {answers("vault.write", keyValue("cases.1024", repeat("v", 1024)), nullptr),
                      answers("vault.read", key("cases.1024"), repeat("v", 1024))}});
    // 1025 is one byte over the limit. The null read at the end shows that the refused write
    // stored nothing, not even a shortened value.
    table.push_back({"1025-byte value",
                     {answers("vault.delete", key("cases.1025"), nullptr),
                      fails("vault.write", keyValue("cases.1025", repeat("v", 1025)),
                            "INVALID_VALUE", kTooLarge),
                      answers("vault.read", key("cases.1025"), nullptr)}});
    // 512 letters of two bytes are exactly 1024 bytes, the largest value accepted.
    table.push_back({"512 Arabic letters fit in a value",
                     {answers("vault.write", keyValue("cases.ar512", repeat(beh, 512)), nullptr),
                      answers("vault.read", key("cases.ar512"), repeat(beh, 512))}});
    // 513 letters come to 1026 bytes and are refused, and the earlier value "kept" must survive:
    // the size is checked before the old entry is touched.
    table.push_back({"513 Arabic letters do not",
                     {answers("vault.write", keyValue("cases.ar513", "kept"), nullptr),
                      fails("vault.write", keyValue("cases.ar513", repeat(beh, 513)),
                            "INVALID_VALUE", kTooLarge),
                      answers("vault.read", key("cases.ar513"), "kept")}});
    // An empty secret is still an entry. Reading it as null would make it look as if it had never
    // been written.
    table.push_back({"empty value reads empty, not null",
                     {answers("vault.delete", key("cases.empty"), nullptr),
                      answers("vault.write", keyValue("cases.empty", ""), nullptr),
                      answers("vault.read", key("cases.empty"), "")}});
    table.push_back(
        {"missing value stores empty",
         {answers("vault.delete", noValue, nullptr), answers("vault.write", noValue, nullptr),
          answers("vault.read", noValue, "")}});
    // The number 42 is stored as an empty string, neither refused nor turned into "42". The same
    // object serves the read, where its extra "value" field has no effect.
    table.push_back(
        {"value of another kind stores empty",
         {answers("vault.write", numberValue, nullptr), answers("vault.read", numberValue, "")}});
    table.push_back({"write replaces",
                     {answers("vault.write", keyValue("cases.replace", "first"), nullptr),
                      answers("vault.write", keyValue("cases.replace", "second"), nullptr),
                      answers("vault.read", key("cases.replace"), "second")}});
    // Two keys are written and one deleted; the last read fails if the store drops more than the
    // entry it was asked to remove.
    table.push_back({"delete removes only its key",
                     {answers("vault.write", keyValue("cases.keep", "a"), nullptr),
                      answers("vault.write", keyValue("cases.drop", "b"), nullptr),
                      answers("vault.delete", key("cases.drop"), nullptr),
                      answers("vault.read", key("cases.drop"), nullptr),
                      answers("vault.read", key("cases.keep"), "a")}});
    // All writes come before the reads, so if two keys fell together the later write would show up
    // in the earlier key's read. "a" is also the beginning of "a:b", and the third key holds
    // slashes, a space and wildcard characters that a store must take literally.
    table.push_back({"keys with separators stay apart",
                     {answers("vault.write", keyValue("a:b", "1"), nullptr),
                      answers("vault.write", keyValue("a", "2"), nullptr),
                      answers("vault.write", keyValue("a/b\\c *?", "4"), nullptr),
                      answers("vault.read", key("a:b"), "1"), answers("vault.read", key("a"), "2"),
                      answers("vault.read", key("a/b\\c *?"), "4")}});
    // The counterpart to the bad-key cases: with a valid key, an unknown name gets no answer at
    // all instead of an error. "vault.READ" shows that method names are matched with regard to
    // letter case.
    table.push_back(
        {"another vault name with a valid key is not a vault call",
         {notOurs("vault.other", key("cases.other")), notOurs("vault.", key("cases.other")),
          notOurs("vault.READ", key("cases.other"))}});
    return table;
}

// Builds the text for failure messages from either an expected or a received reply, so both sides
// read alike.
inline std::string describe(const codec::Reply& reply) {
    switch (reply.kind) {
        case codec::Reply::Kind::Success:
            return "value " +
                   reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case codec::Reply::Kind::Error:
            return "error " + reply.code + " \"" + reply.message + "\"";
        case codec::Reply::Kind::NotImplemented:
            break;
    }
    return "not implemented";
}

// Runs one case; gives nothing when every step answered as expected, else what went wrong.
inline std::optional<std::string> run(runner::CredentialVault& vault, const Case& c) {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const std::optional<codec::Reply> reply = vault.handle(step.method, step.arguments);
        std::string expected;
        bool ok = false;
        switch (step.expect) {
            case Step::Expect::NotOurs:
                expected = "no answer";
                // Any reply is wrong here, an error included.
                ok = !reply.has_value();
                break;
            case Step::Expect::Value:
                expected = describe(codec::Reply::success(step.value));
                // Compares kind and bytes, so "" and null differ.
                ok = reply && reply->isSuccess() && reply->value == step.value;
                break;
            case Step::Expect::Error:
                expected = describe(codec::Reply::error(step.code, step.message));
                // Code, message and empty details must all match, so an error that carries extra
                // data fails as well.
                ok = reply && reply->isError() && reply->code == step.code &&
                     reply->message == step.message && reply->details.is_null();
                break;
        }
        if (!ok) {
            const std::string got = reply ? describe(*reply) : std::string("no answer");
            // Steps are numbered from 1. The received text is cut after 200 characters, since a
            // value in this table can be 1024 bytes long and would bury the rest of the message.
            return "step " + std::to_string(i + 1) + " " + step.method + ": expected " + expected +
                   ", got " + (got.size() > 200 ? got.substr(0, 200) + "..." : got);
        }
    }
    return std::nullopt;
}

}  // namespace zorv::vault_cases
