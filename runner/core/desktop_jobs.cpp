/*
 * Answers the session calls for focus, clipboard and typing by running steps on a SessionDesktop
 * and checking what comes back. One job at a time sits in _job with its pending answer;
 * registerJob gives it a new id, and callbacks bring that id back so that a late result for
 * another job is ignored. A pending answer is moved out before it is called, so a call is not
 * answered twice when it expires or is cancelled. The typing session in _typing lives beside the
 * job slot. No lock is taken here, so calls, timers and callbacks must arrive on one thread.
 */
#include "runner/core/desktop_jobs.h"

#include <chrono>
#include <algorithm>
#include <limits>
#include <memory>

#include "runner/core/host_bridge.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zorv::runner {

namespace {

using codec::Reply;
using codec::Value;

// Deadlines use the steady clock, so a change of the system time neither shortens nor stretches
// them.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// focusFresh subtracts FocusInfo::probeTimeNs from this, so a probe has to stamp its result from
// the same steady clock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A string argument of 1..1024 bytes; a key of another type counts as absent.
std::optional<std::string> targetArgument(const Value& arguments, const char* key) {
    if (!arguments.is_object())
        return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string())
        return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > DesktopJobs::kMaxTargetBytes)
        return std::nullopt;
    return text;
}

std::optional<std::int64_t> integerArgument(const Value& arguments, const char* key) {
    if (!arguments.is_object())
        return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

bool flagArgument(const Value& arguments, const char* key) {
    if (!arguments.is_object())
        return false;
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

std::string textArgument(const Value& arguments, const char* key) {
    if (!arguments.is_object())
        return {};
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint32_t ownProcessId() {
#ifdef _WIN32
    return std::uint32_t(GetCurrentProcessId());
#else
    return std::uint32_t(getpid());
#endif
}

constexpr std::size_t kMaxWrittenPaths = 4;

// One to four non-empty path texts, or an empty list.
Value pathsArgument(const Value& arguments) {
    const auto it = arguments.find("paths");
    if (it == arguments.end() || !it->is_array() || it->empty() || it->size() > kMaxWrittenPaths)
        return Value::array();
    // One wrong entry refuses the whole list, so a write does not put down just part of the files
    // asked for.
    for (const Value& path : *it)
        if (!path.is_string() || path.get_ref<const std::string&>().empty())
            return Value::array();
    return *it;
}

// The text or PNG item of a write or paste call ({"format", "text"} or {"format", "bytes"}),
// with `files` also a file list ({"format", "paths"}), or an empty map.
Value itemArgument(const Value& arguments, bool files = false) {
    Value item = Value::object();
    const std::string format = textArgument(arguments, "format");
    if (files && format == SessionDesktop::kLocalFilesFormat) {
        Value paths = pathsArgument(arguments);
        if (!paths.empty()) {
            item["format"] = format;
            item["paths"] = std::move(paths);
        }
    } else if (format == "text/plain" && !textArgument(arguments, "text").empty()) {
        item["format"] = format;
        item["text"] = arguments["text"];
    } else if (format == "image/png" && arguments.contains("bytes") &&
               arguments["bytes"].is_binary() && !arguments["bytes"].get_binary().empty()) {
        item["format"] = format;
        item["bytes"] = arguments["bytes"];
    }
    return item;
}

bool inside(const DesktopRect& r, const DesktopRect& outer) {
    return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right &&
           r.bottom <= outer.bottom;
}

bool meets(const DesktopRect& a, const DesktopRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

// ---- focus results ----

Value FocusInfo::toMap(const Rect& d) const {
    if (target.empty())
        return nullptr;
    const double w = double(d.right) - d.left;
    const double h = double(d.bottom) - d.top;
    Value map = Value::object();
    map["target"] = target;
    map["app"] = std::to_string(processId);
    map["kind"] = kind;
    if (w > 0 && h > 0) {
        // Bounds become fractions of the display: on one from 0 to 1920, a field from 480 to 960
        // gets x 0.25 and width 0.5 - 0.25 = 0.25.
        const double x = (double(bounds.left) - d.left) / w;
        const double y = (double(bounds.top) - d.top) / h;
        Value b = Value::object();
        b["x"] = x;
        b["y"] = y;
        b["width"] = (double(bounds.right) - d.left) / w - x;
        b["height"] = (double(bounds.bottom) - d.top) / h - y;
        map["bounds"] = b;
    }
    return map;
}

std::optional<DesktopRect> visibleBounds(const DesktopRect& r, const DesktopRect& frame,
                                         const DesktopRect& display) {
    // A rectangle wholly on the display is returned as it is, even where it leaves the frame.
    if (!r.empty() && meets(r, display) && inside(r, display))
        return r;
    DesktopRect clipped{std::max(r.left, frame.left), std::max(r.top, frame.top),
                        std::min(r.right, frame.right), std::min(r.bottom, frame.bottom)};
    // With a display of 0..1000, a field of 100..1200 and a frame of 0..800 the clip is 100..800
    // and is kept. With a frame of 0..1100 it is 100..1100, which still leaves the display, so
    // nothing is returned.
    if (clipped.empty() || !inside(clipped, display))
        return std::nullopt;
    return clipped;
}

// ---- the engine ----

DesktopJobs::DesktopJobs(SessionDesktop& desktop, Hooks hooks)
    : _desktop(desktop), _hooks(std::move(hooks)), _self(std::make_shared<DesktopJobs*>(this)) {}

DesktopJobs::~DesktopJobs() {
    // A step still running finds nobody; its pending call hears null now.
    _self.reset();
    endTyping();
    if (_job && _job->pending) {
        Answer answer = std::move(*_job->pending);
        _job.reset();
        answer(Reply::success(nullptr));
    }
}

bool DesktopJobs::handles(const std::string& method) {
    // The prefixes claim whole families of names, so an unknown typing method also lands in
    // handle, where typingRow answers it as not implemented.
    return method == "sessionFocus" || method == "sessionCapabilities" ||
           startsWith(method, "sessionTyping") || startsWith(method, "sessionClipboard");
}

bool DesktopJobs::available() {
    return !_desktop.elevated() && _desktop.desktopAvailable();
}

Value DesktopJobs::capabilities() {
    const bool on = available();
    const Value formats = on ? Value::array({"text/plain", "image/png"}) : Value::array();
    const bool focus = on && _desktop.focusProbeAvailable();
    const bool revision = on && _desktop.clipboardSequence() != 0;
    // Each flag says only what works here: a shortcut needs the focus probe, the revision and
    // the injector; a menu copy also the owner of the clipboard and of the clicked window.
    const bool keys = focus && revision && bool(_hooks.chord);
    Value map = Value::object();
    map["horizontalScroll"] = true;
    map["editableFocus"] = focus;
    map["guardedTyping"] = focus && bool(_hooks.typed);
    map["clipboardRead"] = formats;
    map["clipboardWrite"] = formats;
    map["clipboardFiles"] = on && _desktop.clipboardFilesAvailable();
    map["clipboardRevision"] = revision;
    map["clipboardOwner"] = on && _desktop.clipboardOwnerKnown();
    map["clipboardGuardedKeys"] = keys;
    map["clipboardSelection"] = focus && _desktop.selectionAvailable();
    map["clipboardPasteWithWrite"] = keys;
    map["clipboardMenuCopy"] = keys && _desktop.clipboardOwnerKnown();
    return map;
}

void DesktopJobs::handle(const std::string& method, const Value& arguments, Answer answer) {
    // Cancelling and asking for capabilities come before the availability and busy checks, so both
    // work while a job runs or the desktop is unavailable.
    if (method == "sessionClipboardCancel") {
        cancelJob();
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "sessionCapabilities") {
        answer(Reply::success(capabilities()));
        return;
    }
    // Typing calls pass by the busy check too, so text can still be entered while a clipboard job
    // runs. Their availability check is in typingCurrent.
    if (startsWith(method, "sessionTyping")) {
        typingRow(method, arguments, std::move(answer));
        return;
    }
    if (!available()) {
        answer(Reply::success(nullptr));
        return;
    }
    // A second job is refused, not queued. A job that has expired still fills the slot until its
    // step reports back.
    if (_job) {
        answer(Reply::success(method == "sessionClipboardPaste" ? Value("busy") : Value(nullptr)));
        return;
    }
    if (method == "sessionFocus") {
        startFocus(arguments, std::move(answer));
    } else if (method == "sessionClipboardRead" && arguments.is_object()) {
        startClipboard(Kind::read, arguments, std::move(answer));
    } else if (method == "sessionClipboardWrite" && arguments.is_object()) {
        startClipboard(Kind::write, arguments, std::move(answer));
    } else if (method == "sessionClipboardShortcut" && arguments.is_object()) {
        const std::string operation = textArgument(arguments, "operation");
        if (operation != "copy" && operation != "paste") {
            answer(Reply::success(false));
            return;
        }
        startTargeted(operation == "copy" ? Kind::copyShortcut : Kind::pasteShortcut, arguments,
                      std::move(answer));
    } else if (method == "sessionClipboardSelection" && arguments.is_object()) {
        startTargeted(Kind::selection, arguments, std::move(answer));
    } else if (method == "sessionClipboardPaste" && arguments.is_object()) {
        startTargeted(Kind::paste, arguments, std::move(answer));
    } else if (method == "sessionClipboardMenuCopy" && arguments.is_object()) {
        startMenuCopy(arguments, std::move(answer));
    } else {
        answer(Reply::notImplemented());
    }
}

std::uint64_t DesktopJobs::registerJob(Job job) {
    // Ids only count up, so a callback of an old job cannot be mistaken for one of the current
    // job.
    job.id = ++_lastId;
    const std::uint64_t id = job.id;
    _job = std::move(job);
    // Callbacks hold a weak pointer to _self, which the destructor resets; one that comes later
    // finds nothing to lock and does nothing.
    const std::weak_ptr<DesktopJobs*> weak = _self;
    _desktop.startTimer(int(_job->deadlineMs - nowMs()), [weak, id] {
        if (const auto self = weak.lock())
            (*self)->expire(id);
    });
    return id;
}

void DesktopJobs::expire(std::uint64_t id) {
    // The timer is not stopped when a job ends early, so it may find another job, none, or one
    // already answered; in these cases it does nothing.
    if (!_job || _job->id != id || !_job->pending)
        return;
    // Past its deadline: the call hears null now; the job stays until its step ends.
    Answer answer = std::move(*_job->pending);
    _job->pending.reset();
    answer(Reply::success(nullptr));
}

void DesktopJobs::unregister(std::uint64_t id, std::optional<Answer>* pending) {
    // A stale id leaves pending empty. A current one frees the slot, and may still hand back no
    // answer when the call was cancelled or had expired before.
    if (!_job || _job->id != id)
        return;
    *pending = std::move(_job->pending);
    _job.reset();
}

void DesktopJobs::cancelJob() {
    if (!_job)
        return;
    _desktop.cancelClipboardJob();
    // Checked again because the slot may have been cleared during the cancel. Otherwise the job
    // normally stays, already answered, until its step calls back.
    if (!_job || !_job->pending)
        return;
    Answer answer = std::move(*_job->pending);
    _job->pending.reset();
    // A menu copy that is only waiting between its own polls has no step to wait for: it goes
    // now, so the probe of the very next click is not refused as busy.
    if (_job->kind == Kind::menuCopy && !_job->desktopStep)
        _job.reset();
    answer(Reply::success(nullptr));
}

bool DesktopJobs::displayStill(const Job& job) {
    if (!job.validate)
        return true;
    // The hook writes the current display rectangle to now. A display that is still there but has
    // moved or changed size since the job began fails the comparison.
    Rect now;
    return _hooks.validate && _hooks.validate(&now) && now == job.displayRect;
}

void DesktopJobs::startFocus(const Value& arguments, Answer answer) {
    Job job;
    job.kind = Kind::focus;
    job.validate = true;
    if (_hooks.typed) {
        if (const auto target = targetArgument(arguments, "typingTarget")) {
            // A token of 0 stands for no typing request: focusDone binds only tokens above 0.
            job.typingToken = integerArgument(arguments, "typingToken").value_or(0);
            job.target = *target;
        }
    }
    if (!_hooks.validate || !_hooks.validate(&job.displayRect)) {
        answer(Reply::success(nullptr));
        return;
    }
    job.deadlineMs = nowMs() + kShortDeadlineMs;
    job.pending = std::move(answer);
    // Copied out because the job is moved into the slot below. The job must be registered before
    // the probe starts, since a callback that runs at once looks it up by id.
    const Rect display = job.displayRect;
    const std::uint64_t id = registerJob(std::move(job));
    const std::weak_ptr<DesktopJobs*> weak = _self;
    const bool started = _desktop.probeFocus(display, std::string(), [weak, id](FocusInfo focus) {
        if (const auto self = weak.lock())
            (*self)->focusDone(id, std::move(focus));
    });
    if (!started) {
        // A step that never started still answers its call once and frees the slot, or every
        // later job would meet "busy".
        std::optional<Answer> pending;
        unregister(id, &pending);
        if (pending)
            (*pending)(Reply::success(nullptr));
    }
}

bool DesktopJobs::focusFresh(const FocusInfo& focus, const Job& job) {
    const std::int64_t now = nowMs();
    // The deadline, the age of the probe and the desktop's own check must all hold. Age counts
    // from probeTimeNs, not from the callback, so time spent waiting for delivery is included.
    return focus.valid() && now < job.deadlineMs &&
           nowNs() - focus.probeTimeNs <= kFocusFreshMs * 1'000'000 &&
           _desktop.focusStillValid(focus, false);
}

void DesktopJobs::focusDone(std::uint64_t id, FocusInfo focus) {
    if (!_job || _job->id != id)
        return;
    // The copy outlives unregister. Its own answer is dropped, leaving the one taken from the slot
    // as the only one to call.
    Job job = *_job;
    job.pending.reset();
    std::optional<Answer> pending;
    unregister(id, &pending);
    if (!pending)
        return;  // cancelled or expired: the result is dropped
    if (nowMs() >= job.deadlineMs || !available() || !displayStill(job) ||
        !focusFresh(focus, job)) {
        (*pending)(Reply::success(nullptr));
        return;
    }
    Value map = focus.toMap(job.displayRect);
    // Typing starts only if the probe found the very field the caller named. A protected field is
    // allowed here, although targetOk refuses it for copy, paste and selection.
    if (job.typingToken > 0 && job.target == focus.target &&
        (focus.kind == "editable" || focus.kind == "protected") &&
        beginTyping(job.typingToken, focus, job.displayRect))
        map["typingBound"] = true;
    (*pending)(Reply::success(std::move(map)));
}

void DesktopJobs::startClipboard(Kind kind, const Value& arguments, Answer answer) {
    Job job;
    job.kind = kind;
    job.validate = flagArgument(arguments, "host");
    if (job.validate && (!_hooks.validate || !_hooks.validate(&job.displayRect))) {
        answer(Reply::success(nullptr));
        return;
    }
    job.deadlineMs = nowMs() + kLongDeadlineMs;
    job.pending = std::move(answer);
    Value item = Value::object();
    std::vector<std::string> formats;
    if (kind == Kind::read) {
        // Entries that are not text are skipped, and a missing list reaches the desktop as an
        // empty one.
        const auto list = arguments.find("formats");
        if (list != arguments.end() && list->is_array())
            for (const Value& format : *list)
                if (format.is_string())
                    formats.push_back(format.get<std::string>());
    } else {
        // A file list only where the desktop can hold one.
        item = itemArgument(arguments, _desktop.clipboardFilesAvailable());
    }
    const std::uint64_t id = registerJob(std::move(job));
    const std::weak_ptr<DesktopJobs*> weak = _self;
    auto done = [weak, id](Value result) {
        if (const auto self = weak.lock())
            (*self)->clipboardDone(id, std::move(result));
    };
    if (kind == Kind::read) {
        _desktop.readClipboard(formats, flagArgument(arguments, "metadataOnly"), std::move(done));
    } else if (item.empty()) {
        // Sent through done rather than answered directly, so that clipboardDone frees the slot
        // just registered.
        done(false);
    } else {
        _desktop.writeClipboard(item, std::move(done));
    }
}

void DesktopJobs::clipboardDone(std::uint64_t id, Value result) {
    if (!_job || _job->id != id)
        return;
    // These are copied first because unregister destroys the job.
    const bool validate = _job->validate;
    const Rect rect = _job->displayRect;
    const std::int64_t deadline = _job->deadlineMs;
    std::optional<Answer> pending;
    unregister(id, &pending);
    if (!pending)
        return;
    Rect now;
    const bool display =
        !validate || (_hooks.validate && _hooks.validate(&now) && now == rect);
    // A result that comes too late or after the display changed is replaced by null. For a write
    // this hides the receipt but does not undo the write.
    if (nowMs() >= deadline || !available() || !display)
        result = nullptr;
    (*pending)(Reply::success(std::move(result)));
}

// ---- guarded shortcuts, selection and paste ----

void DesktopJobs::finish(std::uint64_t id, Value answer) {
    // For a job already answered this only frees the slot; for a stale id it does nothing.
    std::optional<Answer> pending;
    unregister(id, &pending);
    if (pending)
        (*pending)(Reply::success(std::move(answer)));
}

bool DesktopJobs::stillCurrent(const Job& job) {
    return nowMs() < job.deadlineMs && available() && displayStill(job);
}

void DesktopJobs::startTargeted(Kind kind, const Value& arguments, Answer answer) {
    const bool shortcut = kind == Kind::copyShortcut || kind == Kind::pasteShortcut;
    // A refused shortcut answers false, since its normal result is whether the keys were sent;
    // selection and paste answer null.
    const Value refused = shortcut ? Value(false) : Value(nullptr);
    const auto target = targetArgument(arguments, "target");
    if (!target) {
        answer(Reply::success(refused));
        return;
    }
    Job job;
    job.kind = kind;
    job.validate = true;
    job.target = *target;
    if (shortcut) {
        const auto revision = integerArgument(arguments, "revision");
        // Revision 0 is refused along with a missing one, and the upper limit is tested before the
        // value is narrowed to 32 bits.
        if (!revision || *revision < 1 || *revision > kMaxRevision) {
            answer(Reply::success(false));
            return;
        }
        job.revision = std::uint32_t(*revision);
    }
    if (kind == Kind::paste) {
        // Only a text or PNG item goes on the clipboard for a paste.
        job.item = itemArgument(arguments);
        if (job.item.empty()) {
            answer(Reply::success("unavailable"));
            return;
        }
    }
    if (!_hooks.validate || !_hooks.validate(&job.displayRect)) {
        answer(Reply::success(refused));
        return;
    }
    const bool longJob = kind == Kind::paste;
    job.deadlineMs = nowMs() + (longJob ? kLongDeadlineMs : kShortDeadlineMs);
    job.pending = std::move(answer);
    const Rect display = job.displayRect;
    // The probe reads the selected text only for the selection job, and only of its target.
    const std::string requested = kind == Kind::selection ? job.target : std::string();
    const std::uint64_t id = registerJob(std::move(job));
    const std::weak_ptr<DesktopJobs*> weak = _self;
    const bool started = _desktop.probeFocus(display, requested, [weak, id](FocusInfo focus) {
        if (const auto self = weak.lock())
            (*self)->targetedDone(id, std::move(focus));
    });
    // No callback is expected from a probe that did not start, so the slot is freed here.
    if (!started)
        finish(id, kind == Kind::paste ? Value("targetChanged") : refused);
}

bool DesktopJobs::targetOk(const Job& job, const FocusInfo& focus) {
    const bool pasting = job.kind == Kind::pasteShortcut || job.kind == Kind::paste;
    return focusFresh(focus, job) && job.target == focus.target &&
           (focus.kind == "editable" || focus.kind == "other") && !(pasting && focus.readOnly);
}

bool DesktopJobs::shortcutGuard(const Job& job, const FocusInfo& focus) {
    // The revision is the one the caller named or, for a paste, the one its own write produced. If
    // the caller named 41 and the clipboard is now at 42, the guard refuses the keys.
    if (!focusFresh(focus, job) || _desktop.clipboardSequence() != job.revision)
        return false;
    // A paste also needs the clipboard to be owned here, because the keys are meant to insert the
    // item just written.
    return job.kind != Kind::paste || _desktop.clipboardOwnedHere();
}

void DesktopJobs::targetedDone(std::uint64_t id, FocusInfo focus) {
    if (!_job || _job->id != id)
        return;
    // Copied, so the fields stay readable even if the slot is cleared while the chord hook runs.
    const Job job = *_job;
    const bool shortcut = job.kind == Kind::copyShortcut || job.kind == Kind::pasteShortcut;
    if (!job.pending || !stillCurrent(job)) {
        finish(id, nullptr);
        return;
    }
    const bool ok = targetOk(job, focus);
    if (job.kind == Kind::selection) {
        Value item = nullptr;
        // Never a protected field's text: targetOk takes only "editable" and "other".
        if (ok && !focus.text.empty()) {
            item = Value::object();
            item["format"] = "text/plain";
            item["text"] = focus.text;
        }
        finish(id, std::move(item));
        return;
    }
    if (shortcut) {
        if (!ok || !_hooks.chord) {
            finish(id, false);
            return;
        }
        // The hook receives a guard with which it can recheck focus and revision as it sends,
        // since both may change after the test above. The guard holds this directly, so the hook
        // must not keep it after returning.
        const bool sent = _hooks.chord(job.kind == Kind::pasteShortcut,
                                       [this, job, focus](std::size_t) {
                                           return shortcutGuard(job, focus);
                                       });
        finish(id, sent);
        return;
    }
    // A paste: the item goes on the clipboard only while its target still has the focus.
    if (!ok) {
        finish(id, "targetChanged");
        return;
    }
    const std::weak_ptr<DesktopJobs*> weak = _self;
    // The slot stays taken during the write, and the probed focus travels along so that
    // pasteWritten can test whether it still holds.
    _desktop.writeClipboard(job.item, [weak, id, focus](Value receipt) {
        if (const auto self = weak.lock())
            (*self)->pasteWritten(id, focus, std::move(receipt));
    });
}

void DesktopJobs::pasteWritten(std::uint64_t id, FocusInfo focus, Value receipt) {
    if (!_job || _job->id != id)
        return;
    Job job = *_job;
    if (!job.pending || !stillCurrent(job)) {
        finish(id, nullptr);
        return;
    }
    if (!receipt.is_object() || !flagArgument(receipt, "ok")) {
        finish(id, "unavailable");
        return;
    }
    const auto revision = integerArgument(receipt, "revision");
    // The receipt has confirmed the write, so from here a failure answers staged and not
    // unavailable: the item is on the clipboard, but no paste was sent.
    if (!revision || *revision < 1 || *revision > kMaxRevision || !_hooks.chord) {
        finish(id, "staged");
        return;
    }
    job.revision = std::uint32_t(*revision);
    // The guard still measures freshness from the first probe, so a slow write can use up
    // kFocusFreshMs; the guard then refuses the keys and the item stays staged.
    const bool sent = _hooks.chord(true, [this, job, focus](std::size_t) {
        return shortcutGuard(job, focus);
    });
    finish(id, sent ? "pasted" : "staged");
}

// ---- the context-menu copy ----

void DesktopJobs::trackMenuClick(std::int32_t x, std::int32_t y, int button, bool isDown,
                                 bool wasHeld, std::int64_t clickId) {
    const std::int64_t now = nowMs();
    if (button == 1) {
        // An event of button 1 ends any earlier click. Arming waits for the release of a held
        // button over a window of another process.
        _armed = false;
        if (!available() || isDown || !wasHeld)
            return;
        const SessionDesktop::WindowOwner owner = _desktop.windowAt(x, y);
        if (owner.root == 0 || owner.processId == 0 || owner.processId == ownProcessId())
            return;
        // The zeros say that no press has been seen yet: sequence and clickId are filled in by the
        // press of button 0.
        _menuClick = MenuClick{owner.root, owner.processId, 0, now + kMenuOpenMs, 0, false};
        _armed = true;
        return;
    }
    // The window under the pointer only has to belong to the same process, because a menu can be a
    // window of its own, while the foreground must still be the armed root.
    if (button == 0 && clickId > 0 && _armed && now <= _menuClick.deadlineMs &&
        !_menuClick.completed && _desktop.foregroundOwner().root == _menuClick.root &&
        _desktop.windowAt(x, y).processId == _menuClick.processId) {
        if (isDown && _menuClick.clickId == 0) {
            // Recorded at the press, before the release that completes the click, so that a copy
            // made by the menu shows up as a change from this value.
            const std::uint32_t sequence = _desktop.clipboardSequence();
            if (sequence != 0) {
                _menuClick.sequence = sequence;
                _menuClick.clickId = clickId;
                _menuClick.deadlineMs = now + kMenuPressMs;
                return;
            }
        } else if (!isDown && wasHeld && clickId == _menuClick.clickId) {
            // The release must carry the clickId of the press. The new deadline limits how long
            // the caller has to ask for the copy.
            _menuClick.completed = true;
            _menuClick.deadlineMs = now + kMenuCallMs;
            return;
        }
    }
    // Whatever did not advance the click above ends it: a late event, another button, a second
    // press or a press elsewhere.
    _armed = false;
}

void DesktopJobs::startMenuCopy(const Value& arguments, Answer answer) {
    const auto click = integerArgument(arguments, "click");
    if (!_armed || !_menuClick.completed || nowMs() > _menuClick.deadlineMs || !click ||
        *click != _menuClick.clickId) {
        answer(Reply::success(nullptr));
        return;
    }
    Job job;
    job.kind = Kind::menuCopy;
    job.validate = true;
    job.menuClick = _menuClick;
    // One click serves one call, even if the display check below refuses it.
    _armed = false;
    const auto list = arguments.find("formats");
    if (list != arguments.end() && list->is_array())
        for (const Value& format : *list)
            if (format.is_string())
                job.formats.push_back(format.get<std::string>());
    if (!_hooks.validate || !_hooks.validate(&job.displayRect)) {
        answer(Reply::success(nullptr));
        return;
    }
    // The menu's own copy may take a while after the click: the job waits for it up to its
    // deadline.
    job.deadlineMs = nowMs() + kLongDeadlineMs;
    job.pending = std::move(answer);
    const std::uint64_t id = registerJob(std::move(job));
    // The first poll runs at once, before this returns, as the copy may already have been made.
    menuCopyPoll(id);
}

void DesktopJobs::menuCopyPoll(std::uint64_t id) {
    if (!_job || _job->id != id)
        return;
    // This is a reference into the slot: finish destroys the job, so a return must follow it.
    const Job& job = *_job;
    if (!job.pending || nowMs() >= job.deadlineMs || !available() ||
        _desktop.foregroundOwner().root != job.menuClick.root) {
        finish(id, nullptr);
        return;
    }
    if (_desktop.clipboardChangedBy(job.menuClick.processId, job.menuClick.sequence)) {
        // Marks that a callback is outstanding, so cancelJob leaves the slot taken instead of
        // freeing it as it does between polls.
        _job->desktopStep = true;
        const std::weak_ptr<DesktopJobs*> weak = _self;
        const bool started =
            _desktop.probeFocus(job.displayRect, std::string(), [weak, id](FocusInfo focus) {
                if (const auto self = weak.lock())
                    (*self)->menuCopyProbed(id, std::move(focus));
            });
        if (!started)
            finish(id, nullptr);
        return;
    }
    const std::weak_ptr<DesktopJobs*> weak = _self;
    // If the job is cancelled before the timer fires, the poll finds another id or none and the
    // chain ends.
    _desktop.startTimer(int(kMenuPollMs), [weak, id] {
        if (const auto self = weak.lock())
            (*self)->menuCopyPoll(id);
    });
}

void DesktopJobs::menuCopyProbed(std::uint64_t id, FocusInfo focus) {
    if (!_job || _job->id != id)
        return;
    const Job& job = *_job;
    // The focus must still be in the clicked root window and process, and a protected field ends
    // the job.
    if (!job.pending || !stillCurrent(job) || focus.foreground != job.menuClick.root ||
        focus.processId != job.menuClick.processId ||
        (focus.kind != "editable" && focus.kind != "other")) {
        finish(id, nullptr);
        return;
    }
    const std::weak_ptr<DesktopJobs*> weak = _self;
    _desktop.readClipboard(job.formats, false, [weak, id, focus](Value result) {
        if (const auto self = weak.lock())
            (*self)->menuCopyRead(id, focus, std::move(result));
    });
}

void DesktopJobs::menuCopyRead(std::uint64_t id, FocusInfo focus, Value result) {
    if (!_job || _job->id != id)
        return;
    const Job job = *_job;
    if (!job.pending || !stillCurrent(job) || !result.is_object()) {
        finish(id, nullptr);
        return;
    }
    // What was read must be the menu's own copy: the revision still current, the owner the
    // clicked program, the focus where it was.
    const auto revision = integerArgument(result, "revision");
    const std::string owner = textArgument(result, "owner");
    // The process is compared twice: as the owner text in the result, where process 4321 must read
    // "4321", and through the desktop's present state, which may have changed since the read.
    if (!revision || std::uint32_t(*revision) != _desktop.clipboardSequence() ||
        owner != std::to_string(job.menuClick.processId) ||
        !_desktop.clipboardChangedBy(job.menuClick.processId, job.menuClick.sequence) ||
        !focusFresh(focus, job)) {
        finish(id, nullptr);
        return;
    }
    result["target"] = focus.target;
    finish(id, std::move(result));
}

// ---- the typing session ----

bool DesktopJobs::beginTyping(std::int64_t token, const FocusInfo& focus, const Rect& rect) {
    // Only one session exists at a time, so the former one gives up its watch first.
    endTyping();
    const std::weak_ptr<DesktopJobs*> weak = _self;
    // The watch starts before the session is stored, and a change reported in between is ignored
    // because _typing is still empty. The typingCurrent call at the end covers that gap by asking
    // the desktop afresh.
    if (!_desktop.watchForeground([weak](std::int64_t window) {
            if (const auto self = weak.lock())
                (*self)->foregroundChanged(window);
        }))
        return false;
    _typing = Typing{token, focus, rect};
    return typingCurrent(token);
}

void DesktopJobs::endTyping() {
    if (!_typing)
        return;
    // Cleared first, so a foreground change reported while unwatching finds no session.
    _typing.reset();
    _desktop.unwatchForeground();
}

void DesktopJobs::foregroundChanged(std::int64_t window) {
    if (_typing && window != _typing->focus.foreground)
        endTyping();
}

bool DesktopJobs::typingCurrent(std::int64_t token) {
    // A wrong token says nothing about the running session and leaves it alone, whereas a failed
    // check below ends it for good, even if the focus later returns.
    if (!_typing || _typing->token != token)
        return false;
    Rect now;
    if (available() && _hooks.validate && _hooks.validate(&now) && now == _typing->rect &&
        _desktop.focusStillValid(_typing->focus, true))
        return true;
    endTyping();
    return false;
}

void DesktopJobs::typingRow(const std::string& method, const Value& arguments, Answer answer) {
    if (method == "sessionTypingInput") {
        if (!arguments.is_object() || !_hooks.typed) {
            answer(Reply::notImplemented());
            return;
        }
        const std::string action = textArgument(arguments, "action");
        const auto token = integerArgument(arguments, "token");
        // The hook gets a new packet with just the values checked here; other arguments are left
        // behind.
        Value packet = Value::object();
        bool valid = false;
        if (action == "text" && arguments.contains("text") && arguments["text"].is_string()) {
            packet["action"] = "text";
            packet["text"] = arguments["text"];
            valid = true;
        } else if (action == "chord") {
            const auto keys = arguments.find("keys");
            // Exactly one key is taken, so a list of Enter and Backspace together is refused.
            valid = keys != arguments.end() && keys->is_array() && keys->size() == 1 &&
                    ((*keys)[0] == "Enter" || (*keys)[0] == "Backspace");
            if (valid) {
                packet["action"] = "chord";
                packet["keys"] = *keys;
            }
        }
        if (!valid || !token || !_typing || _typing->token != *token) {
            answer(Reply::success(false));
            return;
        }
        // Checked again right before the events go out: between two checks of the watch the
        // focus can move, and the text must never land in another field.
        const std::int64_t bound = *token;
        const bool typed = _hooks.typed(packet, [this, bound](std::size_t) {
            return typingCurrent(bound);
        });
        answer(Reply::success(typed));
        return;
    }
    if (method == "sessionTypingCurrent") {
        // A missing token reads as 0, which no session has, because focusDone binds only tokens
        // above 0.
        answer(Reply::success(typingCurrent(integerArgument(arguments, "token").value_or(0))));
        return;
    }
    if (method == "sessionTypingCancel") {
        const std::int64_t token = integerArgument(arguments, "token").value_or(0);
        // A focus job that carries this token is cancelled as well; otherwise its probe could
        // still bind the session after the cancel.
        if (token > 0 && _job && _job->typingToken == token)
            cancelJob();
        if (token > 0 && _typing && _typing->token == token)
            endTyping();
        answer(Reply::success(nullptr));
        return;
    }
    answer(Reply::notImplemented());
}

}  // namespace zorv::runner
