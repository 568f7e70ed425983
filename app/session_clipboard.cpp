/*
 * Decides when text may pass between this side's clipboard and the peer's, samples the local
 * clipboard for changes and writes received text into it. Permission, direction and connection
 * changes go through reset(), which starts a new generation and, while syncing() holds, takes a
 * fresh baseline and restarts the timer. Outgoing text is read, checked with validText() and
 * handed to the send option; incoming text waits in pendingText until apply() writes it. Clipboard
 * calls are awaited, so sample(), sendCurrent() and write() compare the generation afterwards and
 * drop a stale result.
 */
#include "app/session_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <stdexcept>
#include <utility>

#include "app/l10n/text_pair.h"
#include "common/json.h"
#include "common/utf16.h"

namespace zorv {

namespace {

// The number repeats kMaxUnits, which counts UTF-16 units, so a character outside the basic plane
// uses up two. Change both together.
constexpr const char* kNoValidText = "Copy plain text of up to 16,000 characters first.";

// A flag that json::boolean cannot give counts as false, so an incomplete permission message
// grants nothing.
bool exactlyTrue(const nlohmann::ordered_json& message, const char* key) {
    return json::boolean(message, key).value_or(false);
}

}  // namespace

// ---- the system clipboard ----

QCoro::Task<std::optional<std::string>> SystemClipboardText::readText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        throw std::runtime_error("The clipboard is not available.");
    // Qt also makes text of copied files' URI list; copied files are not text to sync.
    const QMimeData* mime = clipboard->mimeData();
    // A null mime object and a clipboard without plain text both end as "no text", which is a
    // normal result and not an error.
    if (mime == nullptr || !mime->hasFormat(QStringLiteral("text/plain")))
        co_return std::nullopt;
    const QString text = clipboard->text();
    if (text.isEmpty())
        co_return std::nullopt;
    co_return text.toStdString();
}

QCoro::Task<void> SystemClipboardText::writeText(std::string text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        throw std::runtime_error("The clipboard is not available.");
    // fromStdString reads the bytes as UTF-8, the encoding readText() also produces.
    clipboard->setText(QString::fromStdString(text));
    co_return;
}

// ---- SessionClipboard ----

SessionClipboard::SessionClipboard(ClipboardText& clipboard, Options options)
    : autoSync(options.autoSync),
      _clipboard(clipboard),
      _requestOnly(options.requestOnly),
      _options(std::move(options)) {}

// Coroutines that are still waiting hold a watch on the guard. Revoking it makes them return on
// resumption without touching members that no longer exist.
SessionClipboard::~SessionClipboard() {
    _guard.revoke();
}

bool SessionClipboard::validText(const std::string& value) {
    // This must come first: dump() below throws on a string that is not valid UTF-8.
    if (!utf16::isValidUtf8(value))
        return false;
    const std::size_t units = utf16::length(value);
    if (units < 1 || units > kMaxUnits)
        return false;
    // Escaping can make a text much longer. 16,000 quotation marks become 32,002 units with the
    // outer quotes and pass, while 6,500 control characters written as six-unit escapes become
    // 39,002 and are refused.
    return utf16::length(nlohmann::ordered_json(value).dump()) < kMaxJsonUnits;
}

// Both sides must agree: this side may not be set to receive only, and the peer must take text.
// The peer direction "none", set for an unknown value, fails here and in mayReceive().
bool SessionClipboard::maySend() const {
    return connected && enabled && peerAllows && direction != "receive" &&
           (peerDirection == "both" || peerDirection == "receive");
}

bool SessionClipboard::mayReceive() const {
    return connected && enabled && peerAllows && direction != "send" &&
           (peerDirection == "both" || peerDirection == "send");
}

// With a peer that announced manual items, the two directions and the connection decide alone;
// enabled and peerAllows, which govern text sync, are not asked. Other peers fall back to the text
// rule.
bool SessionClipboard::maySendItem() const {
    if (!peerManualItems)
        return maySend();
    return connected && direction != "receive" &&
           (peerDirection == "both" || peerDirection == "receive");
}

bool SessionClipboard::mayReceiveItem() const {
    if (!peerManualItems)
        return mayReceive();
    return connected && direction != "send" && (peerDirection == "both" || peerDirection == "send");
}

// Directions are left out on purpose of the sampler: a side that may only receive still keeps its
// baseline current, and sample() asks maySend() before it sends.
bool SessionClipboard::syncing() const {
    return connected && enabled && peerAllows && autoSync && peerAutoSync;
}

void SessionClipboard::notifyChanged() {
    if (_options.changed)
        _options.changed();
}

void SessionClipboard::announce() {
    if (!connected)
        return;
    // Recorded so that peerPermission() can tell whether the peer has heard of the present
    // direction.
    _announcedDirection = direction;
    Json message = Json::object();
    message["type"] = "clipboard.permission";
    message["allow"] = enabled;
    message["auto"] = autoSync;
    message["direction"] = direction;
    // The item fields go out only after advertiseClipboardItems() has run on this connection,
    // since connection(false) clears the formats.
    if (_itemFormats) {
        message["shareRevision"] = revision;
        Json formats = Json::array();
        // Walking a fixed list gives a stable order and leaves out any other format that was
        // advertised.
        for (const char* f : {"image/png", "text/plain"}) {
            if (_itemFormats->count(f))
                formats.push_back(f);
        }
        message["shareWrite"] = std::move(formats);
        message["manualItems"] = true;
    }
    if (_requestOnly)
        message["request"] = true;
    if (_options.send)
        _options.send(message);
}

void SessionClipboard::peerPermission(const Json& message) {
    const bool allowValue = exactlyTrue(message, "allow");
    const bool autoValue = exactlyTrue(message, "auto");
    const bool requestValue = exactlyTrue(message, "request");
    bool manual = false;
    std::optional<std::int64_t> rev;
    std::set<std::string> formats;
    const auto shareRevision = json::integer(message, "shareRevision");
    const Json* shareWrite = json::array(message, "shareWrite");
    // Item support counts only with a positive revision and a format array together. Otherwise
    // manual, rev and formats keep their empty values, and maySendItem() uses the text rule.
    const bool itemPart = shareRevision && *shareRevision > 0 && shareWrite != nullptr;
    if (itemPart) {
        manual = exactlyTrue(message, "manualItems");
        rev = shareRevision;
        for (const Json& f : *shareWrite) {
            const auto name = json::string(f);
            if (name && (*name == "image/png" || *name == "text/plain"))
                formats.insert(*name);
        }
    }
    _peerKnowsDirection = json::field(message, "direction") != nullptr;
    std::string dir = "both";
    if (const Json* d = json::field(message, "direction"); d != nullptr && !d->is_null()) {
        const auto text = json::string(*d);
        // A missing or null direction means "both", but a value that is present and not understood
        // becomes "none", which blocks both ways instead of widening the permission.
        dir = text && (*text == "both" || *text == "send" || *text == "receive") ? *text : "none";
    }
    // A repeated message changes nothing. Without this return it would reset the baseline and drop
    // the pending text, and two sides answering each other would not come to rest.
    if (peerKnown && dir == peerDirection && allowValue == peerAllows &&
        autoValue == peerAutoSync && requestValue == peerRequestOnly && manual == peerManualItems &&
        rev == peerRevision && formats == peerItemFormats)
        return;
    // Answer a peer heard for the first time, one with a new item revision, or one that
    // understands directions but has not been told the current one. If the user chose "send"
    // before the peer's first message, setDirection() stayed silent and this catches up. It is
    // worked out before the peer fields are overwritten.
    const bool reannounce = !peerKnown || (itemPart && rev != peerRevision) ||
                            (_peerKnowsDirection && _announcedDirection != direction);
    peerDirection = dir;
    peerAllows = allowValue;
    peerAutoSync = autoValue;
    peerRequestOnly = requestValue;
    peerManualItems = manual;
    peerRevision = rev;
    peerItemFormats = std::move(formats);
    peerKnown = true;
    reset();
    if (reannounce)
        announce();
    notifyChanged();
}

void SessionClipboard::connection(bool ready) {
    if (ready == connected)
        return;
    connected = ready;
    // Raised before announce(), so the first announcement of a connection already carries a
    // revision of at least 1, which the receiving side requires.
    ++revision;
    if (!ready) {
        // Nothing learned from the peer outlives the connection. With peerKnown false, the first
        // message after a reconnect is taken as new even if its values are the same.
        peerAllows = false;
        peerKnown = false;
        peerAutoSync = false;
        peerRequestOnly = false;
        peerManualItems = false;
        peerRevision.reset();
        _itemFormats.reset();
        _announcedDirection.reset();
        peerItemFormats.clear();
        peerDirection = "both";
        _peerKnowsDirection = false;
    }
    reset();
    if (ready)
        announce();
}

void SessionClipboard::allow(bool value) {
    if (value == enabled)
        return;
    enabled = value;
    // The revision must rise before the announcement that carries it, as in setDirection().
    ++revision;
    reset();
    announce();
    notifyChanged();
}

void SessionClipboard::setDirection(const std::string& value) {
    // An unknown value is ignored, so direction stays one of the three words that the permission
    // rules compare with.
    if ((value != "both" && value != "send" && value != "receive") || value == direction)
        return;
    direction = value;
    ++revision;
    reset();
    // A peer that has sent no direction field is not told now; peerPermission() announces it once
    // such a field arrives.
    if (_peerKnowsDirection)
        announce();
    notifyChanged();
}

void SessionClipboard::advertiseClipboardItems(const std::vector<std::string>& formats) {
    _itemFormats = std::set<std::string>(formats.begin(), formats.end());
    announce();
}

void SessionClipboard::reset() {
    // Reads and writes already under way remember the old number and discard their outcome when
    // they resume.
    ++generation;
    _timer.reset();
    _lastSeen.reset();
    pendingText.reset();
    _baseline = false;
    if (syncing()) {
        // With the baseline cleared, this read only records what the clipboard holds, so text
        // copied before sync began is not sent.
        sample();
        startTimer();
    }
}

void SessionClipboard::startTimer() {
    _timer = Clock::current().startTimer(kSampleMs, [this] {
        startTimer();  // replaces this timer from inside its callback, which is allowed
        sample();
    });
}

QCoro::Task<void> SessionClipboard::sample() {
    // One read at a time, and none during a write or a clipboard action, whose temporary contents
    // must not be taken for something the user copied.
    if (_sampling || _applying || _paused || !syncing())
        co_return;
    auto alive = _guard.watch();
    const std::int64_t gen = generation;
    const std::int64_t writes = _localWrites;
    _sampling = true;
    std::optional<std::string> text;
    bool failed = false;
    try {
        text = co_await _clipboard.readText();
    } catch (...) {
        failed = true;
    }
    if (!alive)
        co_return;
    // Cleared before the staleness checks below; returning with it set would stop all later
    // samples.
    _sampling = false;
    if (failed) {
        // Nothing is sent until a read succeeds and records a new baseline.
        _baseline = false;
        co_return;
    }
    // A reset, a local write or a pause during the read makes this text unreliable as a baseline,
    // so the next tick reads again.
    if (gen != generation || writes != _localWrites || !syncing())
        co_return;
    // With "a" as the baseline, reading "b" sends it once and the following reads of "b" do
    // nothing. The first read after a reset has no baseline and is never sent.
    const bool send = _baseline && text && text != _lastSeen && validText(*text) && maySend();
    _baseline = true;
    // Stored even when the text was not sent, so one that is too long is not considered again on
    // every tick. An emptied clipboard is stored too, so copying the same text afterwards counts
    // as new.
    _lastSeen = text;
    if (send) {
        Json message = Json::object();
        message["type"] = "clipboard.transfer";
        message["text"] = *text;
        if (_options.send)
            _options.send(message);
        // The send callback may have destroyed this object.
        if (alive)
            sent();
    }
}

void SessionClipboard::sent() {
    lastSentAt = wallNowMs();
    notifyChanged();
}

void SessionClipboard::quickExchange(bool active) {
    if (active == _paused)
        return;
    _paused = active;
    // Makes a sample that is still reading drop its result, both when the pause starts and when it
    // ends.
    ++_localWrites;
    _baseline = false;
    // The baseline is what the action left, read as it ends. Left to the next tick (up to
    // 850 ms later), the first sample also took in whatever the user copied meanwhile, and
    // that text was never sent.
    if (!active)
        sample();
}

QCoro::Task<void> SessionClipboard::sendCurrent(bool legacy) {
    auto allowed = [this, legacy] {
        if (_paused || direction == "receive")
            return false;
        // The legacy message is only for a peer that has sent no permission message, so there is
        // no consent of the peer to check, just this side's own settings.
        return legacy ? connected && enabled && !peerKnown : maySend();
    };
    if (!allowed())
        co_return;
    auto alive = _guard.watch();
    const std::int64_t gen = generation;
    std::optional<std::string> text = co_await _clipboard.readText();
    // Permission is asked again because it can change during the read. A withdrawn one ends
    // quietly; only a permitted send with unusable text throws.
    if (!alive || gen != generation || !allowed())
        co_return;
    if (!text || !validText(*text))
        throw ClipboardStateError(kNoValidText);
    Json message = Json::object();
    message["type"] = legacy ? "clipboard" : "clipboard.transfer";
    message["text"] = *text;
    if (_options.send)
        _options.send(message);
    if (alive)
        sent();
}

void SessionClipboard::requestCurrent() {
    if (mayReceive() && peerRequestOnly && _options.send) {
        Json message = Json::object();
        message["type"] = "clipboard.request";
        _options.send(message);
    }
}

QCoro::Task<void> SessionClipboard::receive(std::string text) {
    // Refused text is dropped without an answer. A newer accepted text replaces one that is still
    // pending.
    if (!mayReceive() || _paused || !validText(text))
        co_return;
    auto alive = _guard.watch();
    pendingText = text;
    lastReceivedAt = wallNowMs();
    if (syncing() || _requestOnly) {
        try {
            co_await apply();
        } catch (...) {
            // The text stays pending; the session screen offers it.
            if (alive)
                notifyChanged();
        }
        co_return;
    }
    notifyChanged();
}

QCoro::Task<void> SessionClipboard::apply() {
    if (!pendingText || !mayReceive() || _applying || _paused)
        co_return;
    co_await write(*pendingText, true);
}

QCoro::Task<bool> SessionClipboard::receiveLegacy(std::string text) {
    // Before the peer's first permission message only the local settings count; after it the full
    // receive rule applies.
    if (!enabled || direction == "send" || (peerKnown && !mayReceive()) || _paused || _applying ||
        !validText(text))
        co_return false;
    auto alive = _guard.watch();
    co_await write(text, false);
    // write() records the text only if no reset came in between, so a match with _lastSeen shows
    // that the write was completed and booked. A failed write throws to the caller.
    co_return alive&& _lastSeen == text;
}

// Every write of this side's own clipboard: a sample running meanwhile is dropped, and the
// written text becomes the baseline, so the sampler does not send it back.
QCoro::Task<void> SessionClipboard::write(std::string text, bool pending) {
    auto alive = _guard.watch();
    const std::int64_t gen = generation;
    // Counted before the write starts, so a sample that overlaps it cannot report the old or the
    // new text.
    ++_localWrites;
    _applying = true;
    try {
        co_await _clipboard.writeText(text);
    } catch (...) {
        if (alive)
            _applying = false;
        throw;
    }
    if (!alive)
        co_return;
    _applying = false;
    // After a reset the baseline belongs to the new generation and must be read afresh, not set
    // from here.
    if (gen != generation)
        co_return;
    _lastSeen = text;
    _baseline = true;
    if (!pending)
        co_return;
    // A newer text that arrived during the write differs from this one and stays pending.
    if (pendingText == text)
        pendingText.reset();
    notifyChanged();
}

// The flags go down first, so syncing() is false inside reset() and the timer is dropped without
// being started again.
void SessionClipboard::close() {
    enabled = false;
    peerAllows = false;
    connected = false;
    reset();
}

// ---- outcome texts ----

QString clipboardActionMessage(const AppLocalizations& texts, const std::string& code) {
    static constexpr KeyedText kMessages[] = {
        {"copied", {"Copied to this device.", "تم النسخ إلى هذا الجهاز."}},
        {"pasted", {"The computer received the Paste shortcut.", "استلم الحاسوب اختصار اللصق."}},
        {"shortcutSent",
         {"Paste shortcut sent to the computer.", "تم إرسال اختصار اللصق إلى الحاسوب."}},
        {"staged",
         {"Sent to the remote clipboard. Use Paste in the remote app.",
          "تم الإرسال إلى الحافظة البعيدة. استخدم «لصق» في التطبيق البعيد."}},
        {"targetChanged",
         {"Select the paste destination on the remote screen and try again.",
          "حدّد موضع اللصق على الشاشة البعيدة ثم حاول مرة أخرى."}},
        {"received",
         {"Tap Copy received item to save it to this device.",
          "اضغط «نسخ العنصر المستلم» لحفظه على هذا الجهاز."}},
        {"noSelection",
         {"Select the content on the computer, then tap Copy.",
          "حدّد المحتوى على الحاسوب، ثم اضغط «نسخ»."}},
        {"shared",
         {"Sent. The other person can copy it to their device.",
          "تم الإرسال. يمكن للطرف الآخر نسخه إلى جهازه."}},
        {"empty",
         {"Zorv couldn\u2019t read text or an image from this device\u2019s clipboard.",
          "تعذّر على Zorv قراءة نص أو صورة من حافظة هذا الجهاز."}},
        {"filesOffered",
         {"File offers sent. The other person can accept them in Files.",
          "تم إرسال عروض الملفات. يمكن للطرف الآخر قبولها في «الملفات»."}},
        {"emptyFiles",
         {"Copy a regular file first, or choose one here. Check the session\u2019s file size "
          "limit.",
          "انسخ ملفًا عاديًا أولًا، أو اختر ملفًا هنا. تحقّق من حد حجم الملفات في الجلسة."}},
        {"cancelled", {"Clipboard action cancelled.", "تم إلغاء إجراء الحافظة."}},
    };
    static constexpr TextPair kUnavailable{"Clipboard action unavailable.",
                                           "إجراء الحافظة غير متاح."};
    // Codes without a row, such as "unavailable" from the clipboard actions, fall through to the
    // general text.
    for (const KeyedText& row : kMessages) {
        if (code == row.key)
            return row.text.pick(texts);
    }
    return kUnavailable.pick(texts);
}

}  // namespace zorv
