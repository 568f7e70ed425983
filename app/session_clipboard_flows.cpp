// The four clipboard flows on the action frame: copy (the host supplies what is selected),
// paste (the host applies the viewer's item), menu copy (the host notices a copy made through a
// context menu and sends it as if asked) and shares (either side stages the other's item).
#include "app/session_clipboard_actions.h"

#include <algorithm>

#include "app/file_store_native.h"
#include "app/file_transfer.h"
#include "app/remote_session.h"
#include "app/session_clipboard.h"
#include "app/session_interactions.h"
#include "app/session_platform.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

bool contains(const Json& list, const std::string& value) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& entry) {
               return entry.is_string() && entry.get<std::string>() == value;
           });
}

// The request's known formats that this side's list holds, in the request's order.
Json requestFormats(const Json& requested, const Json& local) {
    Json out = Json::array();
    for (const Json& format : SessionInteractions::_formats(requested))
        if (contains(local, format.get<std::string>()))
            out.push_back(format);
    return out;
}

bool holdsObjectReplacement(const std::string& text) {
    return text.find("\xEF\xBF\xBC") != std::string::npos;  // U+FFFC
}

}  // namespace

// ---- the viewer starts ----

QCoro::Task<std::string> SessionClipboardActions::start(std::string kind) {
    if (!canStart(kind)) {
        emit _session.clipboardActionEnded(kind, "unavailable");
        co_return std::string("unavailable");
    }
    clearMenuCopy();
    const std::int64_t id = ++_ix._sequence;
    auto action = std::make_shared<ClipboardAction>(id, *_wire(), kind, _negotiated(kind),
                                                    _ix._selectionGeneration);
    auto result = action->result;
    _begin(action);
    Json fields = Json::object();
    fields["kind"] = kind;
    fields["formats"] = action->formats;
    if (kind == "paste" && _ix._pasteTarget)
        fields["focusInteraction"] = *_ix._pasteTarget;
    _send(*action, "request", std::move(fields));
    if (kind == "paste")
        async::spawn(_readForPaste(action), "clipboard paste read");
    action.reset();
    co_return co_await result->future();
}

QCoro::Task<std::string> SessionClipboardActions::shareItem() {
    if (!canShare()) {
        emit _session.clipboardActionEnded("share", "unavailable");
        co_return std::string("unavailable");
    }
    const std::int64_t id = ++_ix._sequence;
    auto action = std::make_shared<ClipboardAction>(
        id, _ix._epoch, "share", shareFormats(), _ix._selectionGeneration, std::nullopt,
        std::string(_isHost() ? "host" : "viewer"), true);
    auto result = action->result;
    _begin(action);
    async::spawn(_readSharedItem(action), "clipboard share read");
    action.reset();
    co_return co_await result->future();
}

// ---- dispatch ----

QCoro::Task<void> SessionClipboardActions::receive(Json message) {
    if (message.contains("shareFrom")) {
        _receiveShared(message);
        co_return;
    }
    const std::string phase = json::string(message, "phase").value_or("");
    const auto id = json::integer(message, "id");
    if (!id)
        co_return;
    if (_isHost() && phase == "request") {
        co_await _hostRequest(std::move(message));
        co_return;
    }
    if (!_isHost() && phase == "item" && !_action) {
        _viewerItem(message);
        co_return;
    }
    auto action = _action;
    if (!action || action->isShare() || action->id != *id || !_active(action))
        co_return;
    if (phase == "cancel") {
        _finish(action, "cancelled");
    } else if (phase == "acceptImage") {
        if (action->offered && !action->transferring && action->item.is_object() &&
            action->item["format"] == SessionPlatform::kPngFormat)
            co_await _sendImage(action);
    } else if (_isHost()) {
        if (phase == "item" && action->kind == "paste" && action->prepared)
            _receiveItem(action, message);
        else if (phase == "verifyCopy" && action->kind == "copy" && action->offered &&
                 !action->verifying)
            co_await _confirmCopy(action);
        else if (phase == "received" && action->kind == "copy" && action->offered)
            _finish(action, "copied");
    } else {
        if (phase == "item" && action->kind == "copy")
            _receiveItem(action, message);
        else if (phase == "prepared" && action->kind == "paste") {
            action->prepared = true;
            _offer(action);
        } else if (phase == "applyCopy" && action->kind == "copy" && action->verifying &&
                   action->item.is_object())
            co_await _applyCopy(action);
        else if (phase == "result")
            _viewerResult(message);
    }
}

void SessionClipboardActions::_viewerResult(const Json& message) {
    auto action = _action;
    const std::string word = json::string(message, "result").value_or("");
    const bool accepted =
        word == "unavailable" || word == "cancelled" ||
        (word == "noSelection" && action->kind == "copy") ||
        (word == "targetChanged" && action->kind == "paste") ||
        ((word == "staged" || word == "pasted") && action->kind == "paste" && action->offered);
    if (accepted)
        _finish(action, word);
}

QCoro::Task<void> SessionClipboardActions::_receivedItem(std::shared_ptr<ClipboardAction> action,
                                                        Json item) {
    auto alive = _guard.watch();
    const bool valid = co_await _validated(item);
    if (!alive)
        co_return;
    if (!valid || !_active(action)) {
        _transferFailed(action);
        co_return;
    }
    if (action->isShare()) {
        _stageReceived(std::move(item), true);
        _answer(action, "shared");
    } else if (!_isHost()) {
        // A copy on the viewer: the host confirms its source is unchanged before it is written.
        action->item = std::move(item);
        action->verifying = true;
        _send(*action, "verifyCopy");
    } else {
        co_await _hostPaste(action, std::move(item));
    }
}

// ---- copy ----

QCoro::Task<void> SessionClipboardActions::_hostRequest(Json message) {
    const std::int64_t id = *json::integer(message, "id");
    const std::string kind = json::string(message, "kind").value_or("");
    if (id <= _ix._lastRequestId || (kind != "copy" && kind != "paste"))
        co_return;
    _ix._lastRequestId = id;
    const Json local = SessionInteractions::_formats(
        _ix._localCaps.value(kind == "copy" ? "clipboardRead" : "clipboardWrite", Json()));
    const Json formats = requestFormats(message.value("formats", Json()), local);
    std::optional<std::int64_t> focus;
    if (kind == "paste")
        focus = json::integer(message, "focusInteraction");
    auto action = std::make_shared<ClipboardAction>(id, _ix._epoch, kind, formats,
                                                    _ix._selectionGeneration, focus);
    if (!_can(kind) || _action || formats.empty()) {
        Json fields = Json::object();
        fields["result"] = "unavailable";
        _send(*action, "result", std::move(fields));
        co_return;
    }
    _begin(action);
    co_await _prepare(action);
}

QCoro::Task<void> SessionClipboardActions::_prepare(std::shared_ptr<ClipboardAction> action) {
    auto alive = _guard.watch();
    Json target = nullptr;
    if (action->focusInteraction) {
        if (!_ix._focusTarget || _ix._focusTarget->second != *action->focusInteraction) {
            _answer(action, "targetChanged");
            co_return;
        }
        target = _ix._focusTarget->first;
    } else {
        const int tries = action->kind == "copy" ? kCopyProbes : kPasteProbes;
        for (int i = 0; i < tries; ++i) {
            if (i > 0) {
                co_await async::sleep(kTargetProbeGapMs);
                if (!alive || !_active(action))
                    co_return;
            }
            auto probe = SessionPlatform::focus();
            target = co_await std::move(probe);
            if (!alive || !_active(action))
                co_return;
            if (target.is_object())
                break;
        }
    }
    action->target = target;
    if (action->kind == "paste") {
        action->prepared = true;
        _send(*action, "prepared");
        co_return;
    }
    co_await _copySource(action);
}

QCoro::Task<void> SessionClipboardActions::_copySource(std::shared_ptr<ClipboardAction> action) {
    auto alive = _guard.watch();
    const auto unchanged = [&] {
        return alive && _active(action) && _ix._selectionGeneration == action->generation;
    };
    const Json target = action->target;
    const auto targetText = target.is_object() ? json::string(target, "target") : std::nullopt;
    const auto app = target.is_object() ? json::string(target, "app") : std::nullopt;
    if (!targetText || !unchanged()) {
        _answer(action, "unavailable");
        co_return;
    }
    // Nothing is ever copied from a password field.
    if (!app || json::string(target, "kind") == std::string("protected")) {
        _answer(action, "unavailable");
        co_return;
    }
    if (_ix.localFlag("clipboardSelection") &&
        contains(action->formats, SessionPlatform::kTextFormat)) {
        auto read = SessionPlatform::readClipboardSelection(*targetText);
        Json selection = co_await std::move(read);
        if (!alive || !_active(action))
            co_return;
        const auto text = selection.is_object() ? json::string(selection, "text") : std::nullopt;
        if (text && !holdsObjectReplacement(*text) && validItem(selection)) {
            const bool same = co_await _sameTarget(action);
            if (!alive || !_active(action))
                co_return;
            if (same) {
                action->item = selection;
                action->fromSelection = true;
                _offer(action);
                co_return;
            }
        }
        if (!unchanged())
            co_return;
    }
    Json meta = co_await _metadata();
    if (!alive || !_active(action))
        co_return;
    const Json* revision = json::field(meta, "revision");
    if (!revision || _ix._selectionGeneration != action->generation) {
        _answer(action, "unavailable");
        co_return;
    }
    const Json before = *revision;
    const bool same = co_await _sameTarget(action);
    if (!alive || !_active(action))
        co_return;
    if (!same) {
        _answer(action, "unavailable");
        co_return;
    }
    auto shortcut = SessionPlatform::clipboardShortcut("copy", before, *targetText);
    const bool pressed = co_await std::move(shortcut);
    if (!alive || !_active(action))
        co_return;
    if (!pressed) {
        _answer(action, "unavailable");
        co_return;
    }
    for (int poll = 0; poll < kCopyPolls; ++poll) {
        co_await async::sleep(kCopyPollMs);
        if (!alive || !_active(action))
            co_return;
        if (_ix._selectionGeneration != action->generation) {
            _answer(action, "cancelled");
            co_return;
        }
        Json now = co_await _metadata();
        if (!alive || !_active(action))
            co_return;
        const Json* changed = json::field(now, "revision");
        if (!changed || *changed == before)
            continue;
        // The first new revision must be the focused program's own copy.
        const Json current = *changed;
        if (json::string(now, "owner") != app) {
            _answer(action, "noSelection");
            co_return;
        }
        const bool stillSame = co_await _sameTarget(action);
        if (!alive || !_active(action))
            co_return;
        if (!stillSame) {
            _answer(action, "noSelection");
            co_return;
        }
        auto read = SessionPlatform::readClipboard(action->formats, true);
        Json item = co_await std::move(read);
        if (!alive || !_active(action))
            co_return;
        const bool fits = item.is_object() && json::string(item, "owner") == app &&
                          json::field(item, "revision") && item["revision"] == current &&
                          validItem(item);
        bool last = false;
        if (fits) {
            last = co_await _sameTarget(action);
            if (!alive || !_active(action))
                co_return;
        }
        if (last && _ix._selectionGeneration == action->generation) {
            action->item = item;
            _offer(action);
        } else {
            _answer(action, "noSelection");
        }
        co_return;
    }
    _answer(action, "noSelection");
}

QCoro::Task<void> SessionClipboardActions::_confirmCopy(std::shared_ptr<ClipboardAction> action) {
    action->verifying = true;
    auto alive = _guard.watch();
    if (action->fromSelection) {
        const bool same = co_await _sameTarget(action);
        if (!alive || !_active(action))
            co_return;
        if (same)
            _send(*action, "applyCopy");
        else
            _answer(action, "cancelled");
        co_return;
    }
    Json meta = co_await _metadata();
    if (!alive || !_active(action))
        co_return;
    const Json item = action->item;
    const Json target = action->target;
    const bool source = item.is_object() && json::field(meta, "revision") &&
                        json::field(item, "revision") && meta["revision"] == item["revision"] &&
                        target.is_object() && json::string(meta, "owner") &&
                        json::string(meta, "owner") == json::string(target, "app");
    bool same = false;
    if (source) {
        same = co_await _sameTarget(action);
        if (!alive || !_active(action))
            co_return;
    }
    if (same && _ix._selectionGeneration == action->generation)
        _send(*action, "applyCopy");
    else
        _answer(action, "cancelled");
}

QCoro::Task<void> SessionClipboardActions::_applyCopy(std::shared_ptr<ClipboardAction> action) {
    Json item = std::exchange(action->item, nullptr);
    auto alive = _guard.watch();
    bool written = false;
    if (_ix._selectionGeneration == action->generation) {
        auto write = SessionPlatform::writeClipboard(SessionPlatform::checkItem(item));
        written = co_await std::move(write);
    }
    if (!alive || !_active(action))
        co_return;
    if (!written)
        _stageReceived(std::move(item), false);
    _send(*action, "received");
    _finish(action, written ? "copied" : "received");
}

// ---- paste ----

QCoro::Task<void> SessionClipboardActions::_readForPaste(std::shared_ptr<ClipboardAction> action) {
    auto alive = _guard.watch();
    const std::int64_t maxBytes = _ix.localFlag("clipboardFiles")
                                      ? std::min(_session.maxFileBytes, kMaxFileBytes)
                                      : 0;
    auto read = SessionPlatform::readClipboard(action->formats, false, maxBytes);
    Json item = co_await std::move(read);
    if (!alive)
        co_return;
    action->readSettled = true;
    if (item.is_object() &&
        json::string(item, "format") == std::string(SessionPlatform::kLocalFilesFormat)) {
        co_await _pasteFiles(action, std::move(item));
        co_return;
    }
    if (!_active(action))
        co_return;
    const Json checked = SessionPlatform::checkItem(item);
    if (!checked.is_null() && validItem(checked)) {
        action->item = checked;
        if (action->prepared)
            _offer(action);
        co_return;
    }
    _send(*action, "cancel");
    _finish(action, item.is_null() ? "empty" : "unavailable");
}

QCoro::Task<void> SessionClipboardActions::_pasteFiles(std::shared_ptr<ClipboardAction> action,
                                                      Json files) {
    auto alive = _guard.watch();
    const bool temporary = json::boolean(files, "temporary") == true;
    const std::int64_t limit = std::min(_session.maxFileBytes, kMaxFileBytes);
    std::vector<std::string> paths;
    if (const Json* list = json::array(files, "paths"))
        for (const Json& path : *list)
            if (path.is_string())
                paths.push_back(path.get<std::string>());
    int offered = 0;
    std::size_t next = 0;
    for (; next < paths.size(); ++next) {
        if (!alive || !_active(action) || _session.availableFileOffers() <= 0)
            break;
        auto file = sourceClipboardFile(paths[next], limit, temporary);
        if (!file)
            continue;
        if (!_active(action) || _session.availableFileOffers() <= 0)
            break;
        try {
            _session.offerStream(std::move(*file));
            ++offered;
            paths[next].clear();  // the offer owns it now
        } catch (const std::exception&) {
        }
    }
    if (temporary)
        for (const std::string& path : paths)
            if (!path.empty())
                discardClipboardFile(path);
    if (!alive || !_active(action))
        co_return;
    _send(*action, "cancel");
    _finish(action, offered > 0 ? "filesOffered" : "emptyFiles");
}

QCoro::Task<void> SessionClipboardActions::_hostPaste(std::shared_ptr<ClipboardAction> action,
                                                     Json item) {
    auto alive = _guard.watch();
    const Json target = action->target;
    const auto targetText = target.is_object() ? json::string(target, "target") : std::nullopt;
    const bool protectedField =
        target.is_object() && json::string(target, "kind") == std::string("protected");
    const auto unchanged = [&] { return _ix._selectionGeneration == action->generation; };
    if (_ix.localFlag("clipboardPasteWithWrite")) {
        if (!targetText || protectedField || !unchanged()) {
            _answer(action, "targetChanged");
            co_return;
        }
        for (int attempt = 0; attempt < kPasteTries; ++attempt) {
            if (!unchanged()) {
                _answer(action, "targetChanged");
                co_return;
            }
            auto paste = SessionPlatform::pasteClipboardAt(item, *targetText);
            const std::string answer = co_await std::move(paste);
            if (!alive || !_active(action))
                co_return;
            if (answer != "busy") {
                _answer(action, answer);
                co_return;
            }
            co_await async::sleep(kTargetProbeGapMs);
            if (!alive || !_active(action))
                co_return;
        }
        _answer(action, "unavailable");
        co_return;
    }
    Json written = item;
    written["host"] = true;
    auto write = SessionPlatform::writeClipboardReceipt(std::move(written));
    Json receipt = co_await std::move(write);
    if (!alive || !_active(action))
        co_return;
    if (json::boolean(receipt, "ok") != true) {
        _answer(action, "unavailable");
        co_return;
    }
    const Json revision = receipt.value("revision", Json());
    if (!revision.is_null() && targetText && _ix.localFlag("clipboardGuardedKeys") &&
        !protectedField) {
        const bool same = co_await _sameTarget(action);
        if (!alive || !_active(action))
            co_return;
        if (same && unchanged()) {
            auto shortcut = SessionPlatform::clipboardShortcut("paste", revision, *targetText);
            const bool pressed = co_await std::move(shortcut);
            if (!alive || !_active(action))
                co_return;
            if (pressed) {
                _answer(action, "pasted");
                co_return;
            }
        }
    }
    co_await _reportStage(action, revision);
}

QCoro::Task<void> SessionClipboardActions::_reportStage(std::shared_ptr<ClipboardAction> action,
                                                       Json revision) {
    if (!revision.is_null() && _ix.localFlag("clipboardRevision")) {
        auto alive = _guard.watch();
        Json meta = co_await _metadata();
        if (!alive || !_active(action))
            co_return;
        if (meta.value("revision", Json()) != revision) {
            _answer(action, "cancelled");
            co_return;
        }
    }
    _answer(action, "staged");
}

// ---- menu copy ----

void SessionClipboardActions::clearMenuCopy() {
    _ix._menuCopyUntil = -1;
    _ix._menuClick.reset();
    _ix._menuClickDone = false;
}

SessionClipboardActions::Json SessionClipboardActions::trackMenuCopy(Json input) {
    if (!_ix.peerFlag("clipboardMenuCopy") || !_can("copy") || _negotiated("copy").empty()) {
        clearMenuCopy();
        return input;
    }
    if (SessionInteractions::_pointerMotion(input))
        return input;
    if (json::string(input, "action") == std::string("pointer") && !_action) {
        const std::int64_t button = json::integer(input, "button").value_or(0);
        const std::string phase = json::string(input, "phase").value_or("");
        const std::int64_t now = monotonicNowMs();
        if (button == 1 && phase == "up") {
            clearMenuCopy();
            _ix._menuCopyUntil = now + kMenuWindowMs;
            return input;
        }
        if (button == 0 && _ix._menuCopyUntil >= 0 && now <= _ix._menuCopyUntil &&
            !_ix._menuClickDone) {
            if (phase == "down" && !_ix._menuClick) {
                _ix._menuClick = ++_ix._sequence;
            } else if (phase == "up" && _ix._menuClick) {
                _ix._menuClickDone = true;
            } else {
                clearMenuCopy();
                return input;
            }
            _ix._menuCopyUntil = now + kMenuClickMs;
            input["clipboardMenuClick"] = *_ix._menuClick;
            return input;
        }
    }
    clearMenuCopy();
    return input;
}

bool SessionClipboardActions::acceptsMenuCopyInput() const {
    return _isHost() && _ix.localFlag("clipboardMenuCopy") && !_action && _can("copy");
}

QCoro::Task<void> SessionClipboardActions::menuCopyDelivered(std::int64_t click,
                                                            std::int64_t epoch,
                                                            std::int64_t generation) {
    auto alive = _guard.watch();
    const auto current = [&] {
        return alive && acceptsMenuCopyInput() && _ix._epoch == epoch &&
               _ix._selectionGeneration == generation && click > _ix._lastRequestId;
    };
    if (!current())
        co_return;
    Json formats = Json::array();
    const auto& peer = _session.clipboardSync().peerItemFormats;
    for (const Json& format :
         SessionInteractions::_formats(_ix._localCaps.value("clipboardRead", Json())))
        if (peer.count(format.get<std::string>()))
            formats.push_back(format);
    if (formats.empty())
        co_return;
    auto read = SessionPlatform::readMenuClipboard(click, formats);
    Json item = co_await std::move(read);
    if (!current() || !item.is_object() || !validItem(item))
        co_return;
    _ix._lastRequestId = click;
    auto action = std::make_shared<ClipboardAction>(click, _ix._epoch, "copy", formats, generation);
    action->readSettled = true;
    action->menuCopy = true;
    Json target = Json::object();
    target["target"] = item["target"];
    target["app"] = item["owner"];
    action->target = std::move(target);
    action->item = std::move(item);
    _begin(action);
    _offer(action);
}

void SessionClipboardActions::_viewerItem(const Json& message) {
    const auto id = json::integer(message, "id");
    const auto epoch = json::integer(message, "epoch");
    if (!id || !epoch || !_ix._menuClickDone || _ix._menuClick != *id ||
        monotonicNowMs() > _ix._menuCopyUntil || !canStart("copy"))
        return;
    clearMenuCopy();
    auto action = std::make_shared<ClipboardAction>(*id, *epoch, "copy", _negotiated("copy"),
                                                    _ix._selectionGeneration);
    action->readSettled = true;
    action->menuCopy = true;
    if (!_validOffer(*action, message))
        return;
    _begin(action);
    _receiveItem(action, message);
}

// ---- shares ----

QCoro::Task<void> SessionClipboardActions::_readSharedItem(std::shared_ptr<ClipboardAction> action) {
    auto alive = _guard.watch();
    auto read = SessionPlatform::readClipboard(action->formats);
    Json item = co_await std::move(read);
    if (!alive)
        co_return;
    action->readSettled = true;
    if (!_active(action))
        co_return;
    const Json checked = SessionPlatform::checkItem(item);
    if (!checked.is_null() && validItem(checked)) {
        action->item = checked;
        _offer(action);
        co_return;
    }
    _finish(action, "empty");
}

void SessionClipboardActions::_receiveShared(const Json& message) {
    const auto id = json::integer(message, "id");
    const auto from = json::string(message, "shareFrom");
    if (!id || *id < 1 || !from || (*from != "host" && *from != "viewer"))
        return;
    const std::string phase = json::string(message, "phase").value_or("");
    const std::string self = _isHost() ? "host" : "viewer";
    if (phase == "item" && *from != self) {
        const auto revision = json::integer(message, "shareRevision");
        if (*id <= _ix._lastShareId || !_canShare(false) ||
            revision != _session.clipboardSync().revision)
            return;
        _ix._lastShareId = *id;
        auto action = std::make_shared<ClipboardAction>(
            *id, _ix._epoch, "share",
            SessionInteractions::_formats(_ix._localCaps.value("clipboardWrite", Json())),
            _ix._selectionGeneration, std::nullopt, *from, false);
        action->readSettled = true;
        if (!_action && !_applying && _validOffer(*action, message)) {
            _begin(action);
            _receiveItem(action, message);
        } else {
            Json fields = Json::object();
            fields["result"] = "unavailable";
            _send(*action, "result", std::move(fields));
        }
        return;
    }
    auto action = _action;
    if (!action || !action->isShare() || action->shareFrom != *from || action->id != *id ||
        !_active(action))
        return;
    if (phase == "cancel") {
        _finish(action, "cancelled");
    } else if (phase == "result" && action->sendingShare && action->offered) {
        _finish(action, json::string(message, "result") == std::string("shared") ? "shared"
                                                                                 : "unavailable");
    } else if (phase == "acceptImage" && action->sendingShare && action->offered &&
               !action->transferring && action->item.is_object() &&
               action->item["format"] == SessionPlatform::kPngFormat) {
        async::spawn(_sendImage(action), "clipboard share image");
    }
}

}  // namespace zorv
