/*
 * Answers the app's host calls from memory. Each message on the host channel is decoded, passed to
 * answer() and its reply encoded back. answer() tries the native map first, then the vault for
 * methods with its prefix, and for others the device key and the built-in defaults; what remains
 * is replied to as not implemented. The vault and the device key share one credential store, so a
 * token put there by storeToken() is what the vault reads afterwards.
 */
#include "tools/screen_lab/lab_program.h"

#include <exception>
#include <utility>

namespace zorv::lab {

using Status = runner::CredentialStore::Status;

Status MemoryCredentials::read(const std::string& target, std::string& secret) {
    const auto it = _rows.find(target);
    if (it == _rows.end())
        return Status::NotFound;
    secret = it->second;
    return Status::Ok;
}

Status MemoryCredentials::write(const std::string& target, const std::string& secret) {
    _rows[target] = secret;
    return Status::Ok;
}

Status MemoryCredentials::remove(const std::string& target) {
    return _rows.erase(target) ? Status::Ok : Status::NotFound;
}

LabProgram::LabProgram(BinaryMessenger& programEnd, Json natives, Report report)
    : _natives(std::move(natives)), _report(std::move(report)) {
    // The handler keeps `this`, so the object must stay in place while messages can still arrive.
    programEnd.setHandler(kHostChannel, [this](MessageBytes message, ReplyCallback reply) {
        codec::Reply r;
        try {
            const codec::MethodCall call = codec::decodeMethodCall(message);
            r = answer(call.method, call.arguments);
        } catch (const std::exception&) {
            r = codec::Reply::error("INVALID_ARGUMENTS", "Cannot read the call.");
        }
        reply(codec::encodeReply(r));
    });
}

void LabProgram::storeToken(const std::string& server, const std::string& token) {
    std::string base = server;
    // Drops each trailing slash, so a server given with two of them gets the same key as one given
    // with none.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    _credentials.write(std::string(runner::CredentialVault::kTargetPrefix) + "zorv.token." + base,
                       token);
}

Json LabProgram::defaults() {
    return Json{{"permissions", {{"input", true}, {"screen", true}, {"secureAttention", true}}}};
}

codec::Reply LabProgram::replyFor(const Json& answer) {
    if (answer == "missing")
        return codec::Reply::notImplemented();
    if (answer.is_object() && answer.size() == 1 && answer.contains("error")) {
        const Json& error = answer["error"];
        // {"error": ["BUSY", "Try later"]} passes; an empty code, a number or a third element does
        // not.
        if (error.is_array() && error.size() == 2 && error[0].is_string() && error[1].is_string() &&
            !error[0].get<std::string>().empty())
            return codec::Reply::error(error[0].get<std::string>(), error[1].get<std::string>());
        return codec::Reply::error("LAB_NATIVE", "The lab's native entry is malformed.");
    }
    return codec::Reply::success(answer);
}

bool LabProgram::valid(const Json& natives, std::string* bad) {
    if (!natives.is_object()) {
        *bad = "(the file is not a JSON object)";
        return false;
    }
    for (const auto& [method, value] : natives.items()) {
        // Only the one-key error form can be malformed. An entry whose own code is LAB_NATIVE is
        // refused too.
        if (value.is_object() && value.size() == 1 && value.contains("error") &&
            replyFor(value).code == "LAB_NATIVE") {
            *bad = method;
            return false;
        }
    }
    return true;
}

codec::Reply LabProgram::answer(const std::string& method, const Json& arguments) {
    const bool vault = method.rfind("vault.", 0) == 0;
    // The vault carries the sign-in token: never printed.
    if (!vault && _report)
        _report(method, arguments);
    // Looked up before the arguments are checked, so a method named there answers whatever it is
    // sent.
    if (const auto it = _natives.find(method); it != _natives.end())
        return replyFor(*it);
    if (!arguments.is_object() && !arguments.is_null())
        return codec::Reply::error("INVALID_ARGUMENTS", "The arguments must be a map.");
    const Json args = arguments.is_object() ? arguments : Json::object();
    if (vault) {
        if (auto reply = _vault.handle(method, args))
            return *reply;
        return codec::Reply::notImplemented();
    }
    if (auto reply = _deviceKey.handle(method, args))
        return *reply;
    // Kept in a local because the iterator below points into it.
    const Json fallback = defaults();
    if (const auto it = fallback.find(method); it != fallback.end())
        return codec::Reply::success(*it);
    return codec::Reply::notImplemented();
}

}  // namespace zorv::lab
