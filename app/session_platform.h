// The host channel's session-desktop calls: what the host's desktop can do, its clipboard for a
// remote session (text, PNG images, local files), pasting at a remembered target, the
// selection and a context-menu copy, the clipboard shortcuts, the focus probe and guarded
// typing. Static members only, no state. Every answer is checked here, so callers only ever
// see well-formed items: a missing method, an error reply and a malformed answer all read as
// no answer (null, false, {"ok": false} or "unavailable"), except where a call says otherwise.
//
// Items are string-keyed maps: {"format": "text/plain", "text"}, {"format": "image/png",
// "bytes"} and {"format": "application/x-zorv-local-files", "paths", "temporary"}, with
// "revision", "owner" and "target" where a call adds them.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/codec.h"

namespace zorv {

// The files that a clipboard read found: one to four distinct paths.
class ClipboardFiles {
public:
    ClipboardFiles(std::vector<std::string> paths, bool temporary)
        : paths(std::move(paths)), temporary(temporary) {}
    std::vector<std::string> paths;
    bool temporary;
};

class SessionPlatform {
public:
    using Value = codec::Value;

    static constexpr char kTextFormat[] = "text/plain";
    static constexpr char kPngFormat[] = "image/png";
    static constexpr char kLocalFilesFormat[] = "application/x-zorv-local-files";
    static constexpr std::size_t kMinPngBytes = 33;
    static constexpr std::size_t kMaxPngBytes = 8388608;
    static constexpr std::uint64_t kMaxPngPixels = 16777216;

    SessionPlatform() = delete;

    // The capabilities map: the eleven flags, "clipboardAdapter", then the "clipboardRead" and
    // "clipboardWrite" format lists. Never fails.
    static QCoro::Task<Value> capabilities();

    // An item with its metadata, a metadata map (`metadataOnly`), a local-files item, or null.
    // A read that is not for the host and may carry files (`maxFileBytes` above 0) asks for
    // files just before text.
    static QCoro::Task<Value> readClipboard(Value formats, bool host = false,
                                            std::int64_t maxFileBytes = 0,
                                            bool metadataOnly = false);
    // {"ok": true, "revision"?} or {"ok": false}.
    static QCoro::Task<Value> writeClipboardReceipt(Value item);
    static QCoro::Task<bool> writeClipboard(Value item);
    // "pasted", "staged", "targetChanged", "busy" or "unavailable".
    static QCoro::Task<std::string> pasteClipboardAt(Value item, std::string target);
    // A text or image item without metadata, or null.
    static QCoro::Task<Value> readClipboardSelection(std::string target);
    // An item with "revision", "owner" and "target", or null.
    static QCoro::Task<Value> readMenuClipboard(std::int64_t click, Value formats);
    // `operation` "copy" or "paste"; `revision` an integer or a non-empty text.
    static QCoro::Task<bool> clipboardShortcut(std::string operation, Value revision,
                                               std::string target);
    static QCoro::Task<void> cancelClipboardRead();
    // {"target", "kind", "app"?, "typingBound", "bounds"?} or null.
    static QCoro::Task<Value> focus(std::optional<std::int64_t> typingToken = std::nullopt,
                                    std::optional<std::string> typingTarget = std::nullopt);
    // Types `key` as a chord when given, else `text`.
    static QCoro::Task<bool> injectTyping(std::int64_t token, std::optional<std::string> key,
                                          std::string text);
    static QCoro::Task<bool> typingCurrent(std::int64_t token);
    static QCoro::Task<void> cancelTyping(std::int64_t token);
    static QCoro::Task<std::optional<ClipboardFiles>> readClipboardFiles(std::int64_t maxFileBytes);
    static QCoro::Task<bool> writeClipboardFile(std::string path);

    // A PNG of 33 to 8388608 bytes whose IHDR gives a width and height above 0 and at most
    // 16777216 pixels in all. Reads the first 24 bytes only.
    static bool isClipboardPng(std::span<const std::uint8_t> bytes);

    // The strings "text/plain" and "image/png" of a list, first appearance only, in order.
    static Value knownFormats(const Value& formats);
    // The text or image item of `value` with only its two keys, or null when invalid.
    static Value checkItem(const Value& value);
    // An integer or a non-empty text.
    static bool validRevision(const Value& revision);
};

}  // namespace zorv
