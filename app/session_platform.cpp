/*
 * Carries clipboard, focus and typing requests to the native host and reduces its replies to
 * checked maps, booleans or words. A call filters its arguments, awaits NativeHost::call with a
 * method name, tests how the reply ended and copies out only the fields that pass their check.
 * checkItem and validRevision serve both directions, so written and read items obey the same
 * rules. When the host does not implement the clipboard read or write, plain text can go through
 * Qt's clipboard instead. Nothing is remembered between calls: tokens, targets and revisions that
 * link them come from the caller.
 */
#include "app/session_platform.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "app/native.h"
#include "common/json.h"

namespace zorv {

namespace {

using codec::Reply;
using Value = codec::Value;

// capabilities() uses these names both to look up the host's answer and as result keys, so a flag
// absent from this list never reaches callers.
constexpr const char* kFlags[] = {
    "horizontalScroll",        "scrollTarget",      "editableFocus",        "guardedTyping",
    "clipboardRevision",       "clipboardOwner",    "clipboardGuardedKeys", "clipboardSelection",
    "clipboardPasteWithWrite", "clipboardMenuCopy", "clipboardFiles",
};
constexpr std::size_t kMaxClipboardPaths = 4;

// An absent optional becomes false, so a flag has to be present and true to count.
bool exactlyTrue(const Value& map, const char* key) {
    return json::boolean(map, key).value_or(false);
}

// is_string() has to come first, because get<std::string>() throws on a value of another type.
bool contains(const Value& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(), [&](const Value& v) {
        return v.is_string() && v.get<std::string>() == text;
    });
}

// Folds an empty text into the missing case, so callers need a single test for both.
std::optional<std::string> nonEmptyText(const Value& map, const char* key) {
    auto text = json::string(map, key);
    if (text && text->empty())
        text.reset();
    return text;
}

// Without the session desktop the program's clipboard is the system one, as plain text only.
QClipboard* systemClipboard() {
    // The cast gives null when there is no application object or it is not a GUI one, and
    // QGuiApplication::clipboard() needs a GUI one. Callers must handle the null.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance())
               ? QGuiApplication::clipboard()
               : nullptr;
}

Value systemClipboardText() {
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return nullptr;
    const QString text = clipboard->text();
    // Qt returns an empty string when the clipboard holds no text, so an image alone also reads as
    // null here.
    if (text.isEmpty())
        return nullptr;
    Value item = Value::object();
    item["format"] = SessionPlatform::kTextFormat;
    item["text"] = text.toStdString();
    return item;
}

Value okReceipt(bool ok) {
    Value receipt = Value::object();
    receipt["ok"] = ok;
    return receipt;
}

Value writeSystemClipboardText(const std::string& text) {
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return okReceipt(false);
    // setText() returns nothing, so the true receipt means that the text was handed to Qt, not
    // that the system confirmed it.
    clipboard->setText(QString::fromStdString(text));
    return okReceipt(true);
}

// The metadata of a clipboard answer: a valid "revision", a non-empty "owner".
Value metadataOf(const Value& answer) {
    // Either key may be left out on its own. With neither valid the map stays empty, which
    // readClipboard turns into null for a metadata read.
    Value meta = Value::object();
    if (const Value* revision = json::field(answer, "revision");
        revision && SessionPlatform::validRevision(*revision)) {
        meta["revision"] = *revision;
    }
    if (auto owner = nonEmptyText(answer, "owner"))
        meta["owner"] = *owner;
    return meta;
}

// Distinct non-empty path texts, the first four.
std::vector<std::string> usablePaths(const Value& answer) {
    std::vector<std::string> paths;
    const Value* list = json::array(answer, "paths");
    if (!list)
        return paths;
    std::set<std::string> seen;
    for (const Value& entry : *list) {
        if (paths.size() == kMaxClipboardPaths)
            break;
        const auto path = json::string(entry);
        // The insert runs last, so empty entries never enter the set, and its false result marks a
        // repeat. For example "/a", "", "/a", "/b" gives "/a", "/b". Skipped entries do not use up
        // the limit.
        if (!path || path->empty() || !seen.insert(*path).second)
            continue;
        paths.push_back(*path);
    }
    return paths;
}

std::optional<ClipboardFiles> filesOf(const Value& answer) {
    // A missing format is an empty optional, which is unequal to any string, so it is refused here
    // too.
    if (json::string(answer, "format") != std::string(SessionPlatform::kLocalFilesFormat))
        return std::nullopt;
    std::vector<std::string> paths = usablePaths(answer);
    if (paths.empty())
        return std::nullopt;
    return ClipboardFiles(std::move(paths), exactlyTrue(answer, "temporary"));
}

// Needs at + 3 to be inside the span; nothing is checked here. Widening each byte before the shift
// keeps a high byte such as 0x89 from overflowing a signed int. The bytes 00 00 01 00 give 256.
std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Checks only that the number exists and is finite; focus() tests the range. On failure `out` is
// left untouched.
bool fraction(const Value& bounds, const char* key, double& out) {
    const auto number = json::number(bounds, key);
    if (!number || !std::isfinite(*number))
        return false;
    out = *number;
    return true;
}

}  // namespace

bool SessionPlatform::isClipboardPng(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // This has to precede the indexing below: the minimum of 33 bytes covers byte 23, the last one
    // read.
    if (bytes.size() < kMinPngBytes || bytes.size() > kMaxPngBytes)
        return false;
    if (!std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        return false;
    // After the 8-byte signature a PNG starts with its IHDR chunk: a length of 13 at offset 8, the
    // type at 12, then width at 16 and height at 20.
    if (bigEndian32(bytes, 8) != 13 || bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' ||
        bytes[15] != 'R') {
        return false;
    }
    const std::uint32_t width = bigEndian32(bytes, 16);
    const std::uint32_t height = bigEndian32(bytes, 20);
    if (width == 0 || height == 0)
        return false;
    // Dividing avoids a 32-bit product that could wrap, as 65536 x 65536 would wrap to 0. It
    // relies on the zero test above. With a height of 4096 the limit is 16777216 / 4096 = 4096 for
    // the width.
    return width <= kMaxPngPixels / height;
}

// Input that is not a list gives an empty list rather than null, so callers can search or send the
// result directly. The local-files format is filtered out as well; readClipboard adds it by
// itself.
Value SessionPlatform::knownFormats(const Value& formats) {
    Value known = Value::array();
    if (!formats.is_array())
        return known;
    for (const Value& entry : formats) {
        const auto text = json::string(entry);
        if (text && (*text == kTextFormat || *text == kPngFormat) && !contains(known, *text))
            known.push_back(*text);
    }
    return known;
}

// Builds a new map instead of editing the input, so extra keys such as "host" or "revision" are
// lost. Callers that need them must take them from the original value.
Value SessionPlatform::checkItem(const Value& value) {
    const auto format = json::string(value, "format");
    if (!format)
        return nullptr;
    Value item = Value::object();
    if (*format == kTextFormat) {
        const auto text = nonEmptyText(value, "text");
        if (!text)
            return nullptr;
        item["format"] = kTextFormat;
        item["text"] = *text;
        return item;
    }
    if (*format == kPngFormat) {
        const Value* bytes = json::field(value, "bytes");
        // The bytes must be a binary value; the same bytes as a list of numbers are refused. The
        // order matters, since get_binary() throws on other types.
        if (!bytes || !bytes->is_binary() || !isClipboardPng(bytes->get_binary()))
            return nullptr;
        item["format"] = kPngFormat;
        item["bytes"] = *bytes;
        return item;
    }
    // Local-files items end here as null; they go through filesOf instead.
    return nullptr;
}

bool SessionPlatform::validRevision(const Value& revision) {
    if (json::integer(revision))
        return true;
    const auto text = json::string(revision);
    return text && !text->empty();
}

QCoro::Task<Value> SessionPlatform::capabilities() {
    const Reply reply = co_await NativeHost::call("sessionCapabilities", nullptr);
    // Only a successful map answer counts as an adapter. With any other error than "not
    // implemented", `answer` stays empty, so the flags turn out false and both format lists empty.
    const bool adapter = reply.isSuccess() && reply.value.is_object();
    Value answer = Value::object();
    if (adapter) {
        answer = reply.value;
    } else if (reply.isNotImplemented()) {
        // An older program without the session desktop still has the system clipboard.
        answer["clipboardRead"] = Value::array({kTextFormat});
        answer["clipboardWrite"] = Value::array({kTextFormat});
    }
    Value result = Value::object();
    for (const char* flag : kFlags)
        result[flag] = exactlyTrue(answer, flag);
    result["clipboardAdapter"] = adapter;
    const Value* read = json::field(answer, "clipboardRead");
    const Value* write = json::field(answer, "clipboardWrite");
    // A missing list is passed on as a null value, which knownFormats turns into an empty list, so
    // both keys are present in the result.
    result["clipboardRead"] = knownFormats(read ? *read : Value());
    result["clipboardWrite"] = knownFormats(write ? *write : Value());
    co_return result;
}

QCoro::Task<Value> SessionPlatform::readClipboard(Value formats, bool host,
                                                  std::int64_t maxFileBytes, bool metadataOnly) {
    // Filtering comes first, so a local-files entry given by the caller is dropped; only
    // `maxFileBytes` can ask for files.
    Value list = knownFormats(formats);
    const bool forViewer = !host && !metadataOnly;
    if (forViewer && maxFileBytes > 0) {
        // A side that can take files asks for them first, so a copied file is not read as its
        // name in text.
        auto text = std::find(list.begin(), list.end(), Value(kTextFormat));
        // Without a text entry, find() returns the end and files go last. "image/png",
        // "text/plain" becomes image, files, text; an empty list becomes files alone and so passes
        // the next test.
        list.insert(text, Value(kLocalFilesFormat));
    }
    // A metadata read may go out with no formats, since it can still return the revision and
    // owner.
    if (list.empty() && !metadataOnly)
        co_return Value();

    Value arguments = Value::object();
    arguments["formats"] = list;
    arguments["metadataOnly"] = metadataOnly;
    if (maxFileBytes > 0)
        arguments["maxFileBytes"] = maxFileBytes;
    if (host)
        arguments["host"] = true;
    const Reply reply = co_await NativeHost::call("sessionClipboardRead", std::move(arguments));
    if (reply.isNotImplemented()) {
        if (forViewer && contains(list, kTextFormat))
            co_return systemClipboardText();
        co_return Value();
    }
    if (!reply.isSuccess() || !reply.value.is_object())
        co_return Value();
    const Value& answer = reply.value;

    Value meta = metadataOf(answer);
    const auto format = json::string(answer, "format");
    if (metadataOnly) {
        // The format is named only if the caller asked for it; otherwise the map holds just the
        // metadata.
        if (format && contains(knownFormats(list), *format))
            meta["format"] = *format;
        co_return meta.empty() ? Value(nullptr) : meta;
    }
    if (format == std::string(kLocalFilesFormat)) {
        // Refuses files that were not requested, which covers every host read and every read
        // without a positive `maxFileBytes`.
        if (!contains(list, kLocalFilesFormat))
            co_return Value();
        auto files = filesOf(answer);
        if (!files)
            co_return Value();
        Value item = Value::object();
        item["format"] = kLocalFilesFormat;
        item["paths"] = files->paths;
        item["temporary"] = files->temporary;
        // Returns before the metadata is merged, so a files item has no revision or owner.
        co_return item;
    }
    Value item = checkItem(answer);
    // The null test must come first, because reading the format of a null item as a string would
    // throw. A valid item in a format outside the request is also refused.
    if (item.is_null() || !contains(list, item["format"].get<std::string>()))
        co_return Value();
    // Merged only now because checkItem strips these keys. They cannot overwrite the content,
    // whose keys are "format", "text" and "bytes".
    for (auto& [key, value] : meta.items())
        item[key] = value;
    co_return item;
}

QCoro::Task<Value> SessionPlatform::writeClipboardReceipt(Value item) {
    // An invalid item fails here without a host call.
    Value arguments = checkItem(item);
    if (arguments.is_null())
        co_return okReceipt(false);
    // Read from the original item, since checkItem did not carry the key over.
    const bool host = exactlyTrue(item, "host");
    if (host)
        arguments["host"] = true;
    const bool text = arguments["format"] == kTextFormat;
    // Copied before `arguments` is moved into the call, because the fallback below needs the text
    // afterwards.
    std::string plain = text ? arguments["text"].get<std::string>() : std::string();
    const Reply reply = co_await NativeHost::call("sessionClipboardWrite", std::move(arguments));
    if (reply.isNotImplemented()) {
        if (text && !host)
            co_return writeSystemClipboardText(plain);
        co_return okReceipt(false);
    }
    if (!reply.isSuccess())
        co_return okReceipt(false);
    // The host may answer with a bare boolean or with a map holding "ok". Only the map form can
    // bring a revision.
    if (reply.value.is_boolean())
        co_return okReceipt(reply.value.get<bool>());
    if (!reply.value.is_object() || !exactlyTrue(reply.value, "ok"))
        co_return okReceipt(false);
    Value receipt = okReceipt(true);
    // A malformed revision is left out, but the write still counts as done.
    if (const Value* revision = json::field(reply.value, "revision");
        revision && validRevision(*revision)) {
        receipt["revision"] = *revision;
    }
    co_return receipt;
}

QCoro::Task<bool> SessionPlatform::writeClipboard(Value item) {
    const Value receipt = co_await writeClipboardReceipt(std::move(item));
    co_return exactlyTrue(receipt, "ok");
}

QCoro::Task<std::string> SessionPlatform::pasteClipboardAt(Value item, std::string target) {
    Value arguments = checkItem(item);
    if (arguments.is_null())
        co_return std::string("unavailable");
    arguments["target"] = std::move(target);
    const Reply reply = co_await NativeHost::call("sessionClipboardPaste", std::move(arguments));
    // Only the four words below pass through. Failures and unfamiliar words become "unavailable",
    // so callers can compare against a closed set. There is no fallback to Qt's clipboard here.
    const auto answer = reply.isSuccess() ? json::string(reply.value) : std::nullopt;
    if (answer && (*answer == "pasted" || *answer == "staged" || *answer == "targetChanged" ||
                   *answer == "busy")) {
        co_return *answer;
    }
    co_return std::string("unavailable");
}

// No format list is sent, so callers must be ready for either text or an image.
QCoro::Task<Value> SessionPlatform::readClipboardSelection(std::string target) {
    Value arguments = Value::object();
    arguments["target"] = std::move(target);
    const Reply reply =
        co_await NativeHost::call("sessionClipboardSelection", std::move(arguments));
    if (!reply.isSuccess())
        co_return Value();
    co_return checkItem(reply.value);
}

QCoro::Task<Value> SessionPlatform::readMenuClipboard(std::int64_t click, Value formats) {
    const Value known = knownFormats(formats);
    Value arguments = Value::object();
    arguments["click"] = click;
    arguments["formats"] = known;
    const Reply reply = co_await NativeHost::call("sessionClipboardMenuCopy", std::move(arguments));
    if (!reply.isSuccess())
        co_return Value();
    Value item = checkItem(reply.value);
    const Value* revision = json::field(reply.value, "revision");
    const auto owner = nonEmptyText(reply.value, "owner");
    const auto target = nonEmptyText(reply.value, "target");
    // Stricter than readClipboard: a missing revision, owner or target voids the whole answer
    // instead of being left out. The pointer test has to stand before validRevision dereferences
    // it. An empty `known` list always ends in null.
    if (item.is_null() || !contains(known, item["format"].get<std::string>()) || !revision ||
        !validRevision(*revision) || !owner || !target) {
        co_return Value();
    }
    item["revision"] = *revision;
    item["owner"] = *owner;
    item["target"] = *target;
    co_return item;
}

QCoro::Task<bool> SessionPlatform::clipboardShortcut(std::string operation, Value revision,
                                                     std::string target) {
    // Bad arguments are refused before the host is asked, so false can mean a rejected request as
    // well as a failed one.
    if ((operation != "copy" && operation != "paste") || target.empty() ||
        !validRevision(revision)) {
        co_return false;
    }
    Value arguments = Value::object();
    arguments["operation"] = std::move(operation);
    arguments["target"] = std::move(target);
    arguments["revision"] = std::move(revision);
    const Reply reply = co_await NativeHost::call("sessionClipboardShortcut", std::move(arguments));
    co_return reply.isSuccess() && reply.value.is_boolean() && reply.value.get<bool>();
}

// The reply is dropped, so a failed cancel goes unnoticed. A pending readClipboard still ends
// through its own reply.
QCoro::Task<void> SessionPlatform::cancelClipboardRead() {
    co_await NativeHost::call("sessionClipboardCancel", nullptr);
}

QCoro::Task<Value> SessionPlatform::focus(std::optional<std::int64_t> typingToken,
                                          std::optional<std::string> typingTarget) {
    Value arguments = nullptr;
    // A typing target counts only together with a token; alone it is ignored and the call goes out
    // with null arguments.
    if (typingToken) {
        arguments = Value::object();
        arguments["typingToken"] = *typingToken;
        if (typingTarget)
            arguments["typingTarget"] = *typingTarget;
    }
    const Reply reply = co_await NativeHost::call("sessionFocus", std::move(arguments));
    if (!reply.isSuccess())
        co_return Value();
    const Value& answer = reply.value;
    // The target is the one required field. Without it the whole answer is dropped, while a bad
    // kind, app or bounds only affects its own entry.
    const auto target = nonEmptyText(answer, "target");
    if (!target)
        co_return Value();
    Value result = Value::object();
    result["target"] = *target;
    const auto kind = json::string(answer, "kind");
    result["kind"] = kind && (*kind == "editable" || *kind == "protected" || *kind == "other")
                         ? *kind
                         : std::string("unknown");
    if (const auto app = nonEmptyText(answer, "app"))
        result["app"] = *app;
    result["typingBound"] = exactlyTrue(answer, "typingBound");
    if (const Value* bounds = json::object(answer, "bounds")) {
        double x = 0, y = 0, width = 0, height = 0;
        // The rectangle must lie inside the unit square. An x of 0.25 with a width of 0.75 ends at
        // exactly 1 and is kept; 0.5 with 0.75 ends at 1.25, so the bounds are left out.
        if (fraction(*bounds, "x", x) && fraction(*bounds, "y", y) &&
            fraction(*bounds, "width", width) && fraction(*bounds, "height", height) && x >= 0 &&
            y >= 0 && width > 0 && height > 0 && x + width <= 1 && y + height <= 1) {
            Value kept = Value::object();
            // Copies the host's own values, leaving extra keys behind; the doubles above serve
            // only the check.
            for (const char* key : {"x", "y", "width", "height"})
                kept[key] = (*bounds)[key];
            result["bounds"] = kept;
        }
    }
    co_return result;
}

QCoro::Task<bool> SessionPlatform::injectTyping(std::int64_t token, std::optional<std::string> key,
                                                std::string text) {
    Value arguments = Value::object();
    arguments["token"] = token;
    // A given key wins and `text` is then ignored, even if the key is an empty string.
    if (key) {
        arguments["action"] = "chord";
        arguments["keys"] = Value::array({*key});
    } else {
        arguments["action"] = "text";
        arguments["text"] = std::move(text);
    }
    const Reply reply = co_await NativeHost::call("sessionTypingInput", std::move(arguments));
    co_return reply.isSuccess() && reply.value.is_boolean() && reply.value.get<bool>();
}

// False also covers a failed call, so it does not prove that the token has lapsed.
QCoro::Task<bool> SessionPlatform::typingCurrent(std::int64_t token) {
    Value arguments = Value::object();
    arguments["token"] = token;
    const Reply reply = co_await NativeHost::call("sessionTypingCurrent", std::move(arguments));
    co_return reply.isSuccess() && reply.value.is_boolean() && reply.value.get<bool>();
}

QCoro::Task<void> SessionPlatform::cancelTyping(std::int64_t token) {
    Value arguments = Value::object();
    arguments["token"] = token;
    co_await NativeHost::call("sessionTypingCancel", std::move(arguments));
}

QCoro::Task<std::optional<ClipboardFiles>> SessionPlatform::readClipboardFiles(
    std::int64_t maxFileBytes) {
    // Without a positive size limit no host call is made.
    if (maxFileBytes <= 0)
        co_return std::nullopt;
    Value arguments = Value::object();
    arguments["formats"] = Value::array({kLocalFilesFormat});
    arguments["maxFileBytes"] = maxFileBytes;
    const Reply reply = co_await NativeHost::call("sessionClipboardRead", std::move(arguments));
    if (!reply.isSuccess())
        co_return std::nullopt;
    // The host was asked for files alone, yet the format is checked again, so an answer in another
    // format gives nothing.
    co_return filesOf(reply.value);
}

QCoro::Task<bool> SessionPlatform::writeClipboardFile(std::string path) {
    if (path.empty())
        co_return false;
    // Built by hand because checkItem refuses the local-files format. The write has no fallback
    // when the host lacks the method.
    Value arguments = Value::object();
    arguments["format"] = kLocalFilesFormat;
    arguments["paths"] = Value::array({std::move(path)});
    const Reply reply = co_await NativeHost::call("sessionClipboardWrite", std::move(arguments));
    if (!reply.isSuccess())
        co_return false;
    if (reply.value.is_boolean())
        co_return reply.value.get<bool>();
    co_return reply.value.is_object() && exactlyTrue(reply.value, "ok");
}

}  // namespace zorv
