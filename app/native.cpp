/*
 * Turns each platform request into one named method call over the host channel and its reply into
 * a plain C++ result. The methods that ask the program something go through call(), which answers
 * "not implemented" itself when no channel is set. What then happens to a missing method or an
 * error is decided per method: valueOrThrow() passes both on as exceptions, while the other paths
 * turn them into a fallback such as false, none or a status text. The channel, the elevated flag
 * and the language are process-wide, so setChannel() has to come before the first call, and
 * initialize() before elevated() means anything.
 */
#include "app/native.h"

#include <functional>
#include <utility>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "common/json.h"

namespace zorv {

namespace {

using codec::Reply;
using Value = codec::Value;

// A borrowed pointer: nothing here deletes it, so the channel has to outlive the calls made
// through it.
HostChannel* gChannel = nullptr;
bool gElevated = false;
bool gArabic = false;

// The answer of a call whose failures reach the caller.
Value valueOrThrow(const Reply& reply, const std::string& method) {
    // Both failures must be ruled out before the value is read. The error's code, message and
    // details are carried over as they came, so a caller can tell errors apart by code.
    if (reply.isError())
        throw HostChannelError(reply.code, reply.message, reply.details);
    if (reply.isNotImplemented())
        throw NativeMethodMissing(method);
    return reply.value;
}

// The type is tested first because get<bool>() is meant for a boolean value only. An answer of 1,
// "true" or null therefore counts as false instead of raising a type error.
bool exactlyTrue(const Value& value) {
    return value.is_boolean() && value.get<bool>();
}

}  // namespace

// Base classes are initialised before members, so the message is built from `method` before the
// string is moved into _method.
NativeMethodMissing::NativeMethodMissing(std::string method)
    : std::runtime_error("The program does not offer \"" + method + "\"."),
      _method(std::move(method)) {}

void NativeHost::setChannel(HostChannel* channel) {
    gChannel = channel;
}

HostChannel* NativeHost::channel() {
    return gChannel;
}

bool NativeHost::elevated() {
    return gElevated;
}

void NativeHost::setArabic(bool arabic) {
    gArabic = arabic;
}

bool NativeHost::arabic() {
    return gArabic;
}

void NativeHost::resetElevatedForTests() {
    gElevated = false;
}

// The parameters are taken by value so that they live in the coroutine's own frame. Without a
// channel the caller takes the same branch as for a program lacking the method: permissions()
// gives its fallback map, for instance, and endHostSession() throws.
QCoro::Task<Reply> NativeHost::call(std::string method, Value arguments) {
    HostChannel* channel = gChannel;
    if (!channel)
        co_return Reply::notImplemented();
    co_return co_await channel->call(std::move(method), std::move(arguments));
}

QCoro::Task<void> NativeHost::initialize() {
    QCoro::Task<Reply> pending = call("elevated", nullptr);
    const std::function<void()> noAbort;
    Reply reply;
    try {
        reply = co_await async::withTimeout(std::move(pending), kElevatedTimeoutMs, noAbort);
    } catch (const async::TimeoutError&) {
        co_return;  // start-up goes on; a late answer is dropped with the task
    }
    // A missing method or an error tells nothing about elevation, so the flag keeps its earlier
    // value.
    if (!reply.isSuccess())
        co_return;
    // Null is an answer and clears the flag, while a value of another type, such as 1 or "yes",
    // changes nothing.
    if (reply.value.is_null())
        gElevated = false;
    else if (reply.value.is_boolean())
        gElevated = reply.value.get<bool>();
}

QCoro::Task<Value> NativeHost::permissions() {
    const Reply reply = co_await call("permissions", nullptr);
    if (reply.isNotImplemented()) {
        Value fallback = Value::object();
        fallback["input"] = false;
        fallback["screen"] = true;
        // The header repeats the English text as kNoNativeInputReason, so the two have to be
        // changed together.
        fallback["reason"] = tr(gArabic, "Native input is not available in this build.",
                                "الإدخال المحلي غير متاح في هذا الإصدار.")
                                 .toStdString();
        co_return fallback;
    }
    // Errors throw here. Any answer that is not a map, null included, becomes an empty map, so
    // callers can look up keys without testing the type first.
    Value answer = valueOrThrow(reply, "permissions");
    co_return answer.is_object() ? answer : Value::object();
}

QCoro::Task<void> NativeHost::input(Value packet) {
    const Reply reply = co_await call("input", std::move(packet));
    // A program that answers false has not taken the input: the same as control being off.
    if (valueOrThrow(reply, "input") == Value(false))
        throw HostChannelError("CONTROL_DISABLED", "The host has not enabled remote input.");
}

QCoro::Task<void> NativeHost::releasePressed() {
    const Reply reply = co_await call("releaseInput", nullptr);
    valueOrThrow(reply, "releaseInput");
}

QCoro::Task<void> NativeHost::release() {
    // The reply is dropped unread, so an error or a missing method goes unnoticed here, unlike in
    // releasePressed(), which passes both on.
    co_await call("release", nullptr);
}

QCoro::Task<void> NativeHost::authorize(bool enabled) {
    Value arguments = Value::object();
    arguments["enabled"] = enabled;
    const Reply reply = co_await call("authorize", std::move(arguments));
    valueOrThrow(reply, "authorize");
}

QCoro::Task<bool> NativeHost::configureCapture(std::optional<std::string> sourceId) {
    Value arguments = Value::object();
    // The key is sent in either case, with null for none. beginHostSession() differs: it leaves
    // the "ticket" key out altogether when there is no ticket.
    arguments["sourceId"] = sourceId ? Value(*sourceId) : Value(nullptr);
    const Reply reply = co_await call("selectDisplay", std::move(arguments));
    co_return exactlyTrue(valueOrThrow(reply, "selectDisplay"));
}

QCoro::Task<std::optional<std::string>> NativeHost::displayIdentity(std::string sourceId) {
    Value arguments = Value::object();
    arguments["sourceId"] = sourceId;
    const Reply reply = co_await call("displayIdentity", std::move(arguments));
    co_return json::string(valueOrThrow(reply, "displayIdentity"));
}

QCoro::Task<std::optional<std::string>> NativeHost::primaryDisplay() {
    const Reply reply = co_await call("primaryDisplay", Value::object());
    // Tested before valueOrThrow(), which would turn a missing method into an exception. After
    // this line only an error reply can throw there.
    if (reply.isNotImplemented())
        co_return std::nullopt;
    co_return json::string(valueOrThrow(reply, "primaryDisplay"));
}

QCoro::Task<ForegroundTarget> NativeHost::foregroundTarget() {
    const Reply reply = co_await call("foregroundTarget", nullptr);
    // A failed call or a reply that is no map ends as "not on the approved display". In a map, a
    // missing or non-boolean "onApprovedDisplay" falls to false as well.
    if (!reply.isSuccess() || !reply.value.is_object())
        co_return ForegroundTarget(false, 0);
    const bool onApproved = json::boolean(reply.value, "onApprovedDisplay").value_or(false);
    std::int64_t windowId = 0;
    if (const auto id = json::integer(reply.value, "windowId")) {
        windowId = *id;
    } else if (const auto number = json::number(reply.value, "windowId")) {
        // A handle sent as a floating-point number: truncated, within the 64-bit range only.
        if (*number > -9.2e18 && *number < 9.2e18)
            windowId = static_cast<std::int64_t>(*number);
    }
    co_return ForegroundTarget(onApproved, windowId);
}

QCoro::Task<std::optional<bool>> NativeHost::windowsForegroundElevated() {
    const Reply reply = co_await call("windowsForegroundElevated", Value::object());
    if (!reply.isSuccess())
        co_return std::nullopt;
    co_return json::boolean(reply.value);
}

QCoro::Task<std::optional<bool>> NativeHost::windowsDesktopAvailable() {
    const Reply reply = co_await call("windowsDesktopAvailable", Value::object());
    // The two failures differ on purpose of the result type: a missing method means the question
    // cannot be answered (none), while an error from a program that has the method counts as no
    // desktop (false).
    if (reply.isNotImplemented())
        co_return std::nullopt;
    if (reply.isError())
        co_return false;
    co_return json::boolean(reply.value);
}

QCoro::Task<bool> NativeHost::lockScreen() {
    const Reply reply = co_await call("lockScreen", nullptr);
    co_return reply.isSuccess() && exactlyTrue(reply.value);
}

QCoro::Task<void> NativeHost::beginHostSession(bool control, std::optional<codec::Bytes> ticket) {
    Value arguments = Value::object();
    arguments["control"] = control;
    if (ticket)
        arguments["ticket"] = Value::binary(std::move(*ticket));
    const Reply reply = co_await call("host.sessionBegin", std::move(arguments));
    valueOrThrow(reply, "host.sessionBegin");
}

QCoro::Task<void> NativeHost::renewHostSession(codec::Bytes ticket) {
    Value arguments = Value::object();
    arguments["ticket"] = Value::binary(std::move(ticket));
    const Reply reply = co_await call("host.sessionRenew", std::move(arguments));
    valueOrThrow(reply, "host.sessionRenew");
}

QCoro::Task<std::string> NativeHost::hostSessionChallenge() {
    const Reply reply = co_await call("host.sessionChallenge", nullptr);
    // The text is checked before use, so an empty optional is never dereferenced. The caller gets
    // either a challenge or an exception.
    const auto challenge = json::string(valueOrThrow(reply, "host.sessionChallenge"));
    if (!challenge)
        throw std::runtime_error("The host service gave no session challenge.");
    co_return *challenge;
}

QCoro::Task<void> NativeHost::endHostSession() {
    const Reply reply = co_await call("host.sessionEnd", nullptr);
    // Only the missing method is looked at. valueOrThrow() would also throw on an error reply,
    // which has to pass silently when a session ends.
    if (reply.isNotImplemented())
        throw NativeMethodMissing("host.sessionEnd");
}

QCoro::Task<bool> NativeHost::windowsStartupHostOptIn() {
    const Reply reply = co_await call("startupHost.optIn", nullptr);
    co_return reply.isSuccess() && exactlyTrue(reply.value);
}

QCoro::Task<bool> NativeHost::windowsStartupHostInstallerPresent() {
    const Reply reply = co_await call("startupHost.installerPresent", nullptr);
    co_return reply.isSuccess() && exactlyTrue(reply.value);
}

QCoro::Task<void> NativeHost::windowsClearStartupHostOptIn() {
    co_await call("startupHost.clearOptIn", nullptr);
}

QCoro::Task<std::string> NativeHost::windowsLaunchStartupHostSetup(std::string deviceId,
                                                                   std::string token) {
    Value arguments = Value::object();
    arguments["deviceId"] = std::move(deviceId);
    arguments["token"] = std::move(token);
    const Reply reply = co_await call("startupHost.launch", std::move(arguments));
    // Every outcome is folded into one string, so the caller needs no exception handling for a
    // failure reply. An error with code "BUSY" gives "error:BUSY", and a successful reply without
    // text gives "error:null".
    if (reply.isNotImplemented())
        co_return std::string("error:unsupported");
    if (reply.isError())
        co_return "error:" + reply.code;
    co_return json::string(reply.value).value_or("error:null");
}

QCoro::Task<std::optional<std::int64_t>> NativeHost::windowsStartupHostSetupExitCode() {
    const Reply reply = co_await call("startupHost.poll", nullptr);
    // None does not say why there is no exit code: a missing method, an error and a reply without
    // an integer look the same to the caller.
    if (!reply.isSuccess())
        co_return std::nullopt;
    co_return json::integer(reply.value);
}

}  // namespace zorv
