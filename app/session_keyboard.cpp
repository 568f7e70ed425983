/*
 * Turns on-screen key presses, typed text and clipboard buttons into input for the remote session.
 * Single keys go through _sendKey, which adds armed and locked modifiers and passes the chord to
 * _sendChord; typed text goes through _forwardTyping and commitText to _sendDirect. Modifiers are
 * armed for one key, locked until cleared, or held on the host, where the session tracks them. A
 * change of display or platform, lost input permission or leaving the foreground runs _invalidate,
 * which releases held modifiers and bumps the generation counters. Coroutines compare those
 * counters after each wait, so a result that belongs to an earlier state changes nothing. The free
 * functions at the top name, split and list chords and cut text at grapheme boundaries.
 */
#include "app/session_keyboard.h"

#include "app/preferences.h"
#include "app/session_clipboard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <regex>

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes all entries equal to the item; an absent item leaves the list as it was, so callers need
// no check first.
void erase(std::vector<std::string>& list, const std::string& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Matches F1 to F12 as a whole string, so "F13" and "F0" are refused. The regex is built once, on
// the first call.
bool isFunctionKey(const std::string& key) {
    static const std::regex f("^F([1-9]|1[0-2])$");
    return std::regex_match(key, f);
}

// A zero-width space that keeps the typing field from being empty, so that deleting backwards
// always has something to remove. _forwardTyping reads its disappearance as a Backspace.
constexpr char16_t kSentinel = u'\u200B';

}  // namespace

// ---- key names and tables ----

std::string joinedKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) {
        out += (out.empty() ? "" : "+") + k;
    }
    return out;
}

// The inverse of joinedKeys. The extra "+" at the end flushes the last key through the same branch
// as the others: "AltLeft+F4" gives "AltLeft" and "F4". An empty string gives one empty key, not
// an empty list, so validity must be checked separately.
std::vector<std::string> splitChord(const std::string& chord) {
    std::vector<std::string> keys;
    std::string part;
    for (char c : chord + "+") {
        if (c == '+') {
            keys.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return keys;
}

bool validChord(const std::vector<std::string>& keys) {
    return _validKeyChord(Json(keys));
}

// Comparing an absent platform with a name is simply false, so an unknown host gets the generic
// names: "Alt" for AltLeft and "Super" for MetaLeft. Names without a rule here, such as "F4" or
// "Tab", come back unchanged.
QString KeyChord::_keyName(const std::string& key, const std::optional<std::string>& platform) {
    if (key == "ControlLeft") {
        return QStringLiteral("Ctrl");
    }
    if (key == "AltLeft") {
        return platform == "macos" ? QStringLiteral("Option") : QStringLiteral("Alt");
    }
    if (key == "ShiftLeft") {
        return QStringLiteral("Shift");
    }
    if (key == "MetaLeft") {
        if (platform == "macos") {
            return QStringLiteral("Cmd");
        }
        return platform == "windows" ? QStringLiteral("Win") : QStringLiteral("Super");
    }
    if (key == "Escape") {
        return QStringLiteral("Esc");
    }
    if (key == "Delete") {
        return QStringLiteral("Del");
    }
    // The length is tested first, so key[3] exists: "KeyE" becomes "E", while a longer name that
    // starts with "Key" falls through.
    if (key.size() == 4 && key.rfind("Key", 0) == 0 && key[3] >= 'A' && key[3] <= 'Z') {
        return QString(QChar(key[3]));
    }
    return QString::fromStdString(key);
}

QString KeyChord::writtenFor(const std::optional<std::string>& platform) const {
    QStringList names;
    for (const auto& k : keys) {
        names << _keyName(k, platform);
    }
    return names.join(QStringLiteral(" + "));
}

// The tables are built once and hold both languages; the label is picked on each call, so a change
// of language shows without rebuilding them. The order of the rows is the order of the result.
std::vector<KeyChord> chordsFor(const std::optional<std::string>& platform,
                                const AppLocalizations& texts) {
    struct Row {
        TextPair label;
        std::vector<std::string> keys;
    };
    static const std::vector<Row> windows{
        {{"Open files", "فتح الملفات"}, {"MetaLeft", "KeyE"}},
        {{"Switch apps", "التبديل بين التطبيقات"}, {"AltLeft", "Tab"}},
        {{"Task Manager", "إدارة المهام"}, {"ControlLeft", "ShiftLeft", "Escape"}},
        {{"Close the window", "إغلاق النافذة"}, {"AltLeft", "F4"}},
        {{"Run a command", "تشغيل أمر"}, {"MetaLeft", "KeyR"}},
        {{"Show the desktop", "إظهار سطح المكتب"}, {"MetaLeft", "KeyD"}},
    };
    static const std::vector<Row> macos{
        {{"Force quit an app", "فرض إنهاء تطبيق"}, {"MetaLeft", "AltLeft", "Escape"}},
        {{"Search", "بحث"}, {"MetaLeft", "Space"}},
        {{"Switch apps", "التبديل بين التطبيقات"}, {"MetaLeft", "Tab"}},
        {{"Close the window", "إغلاق النافذة"}, {"MetaLeft", "KeyW"}},
        {{"Quit the app", "إنهاء التطبيق"}, {"MetaLeft", "KeyQ"}},
        {{"Lock the screen", "قفل الشاشة"}, {"ControlLeft", "MetaLeft", "KeyQ"}},
    };
    static const std::vector<Row> linux{
        {{"Log out or restart menu", "قائمة تسجيل الخروج أو إعادة التشغيل"},
         {"ControlLeft", "AltLeft", "Delete"}},
        {{"Lock the screen", "قفل الشاشة"}, {"ControlLeft", "AltLeft", "KeyL"}},
        {{"Switch apps", "التبديل بين التطبيقات"}, {"AltLeft", "Tab"}},
        {{"Close the window", "إغلاق النافذة"}, {"AltLeft", "F4"}},
        {{"Run a command", "تشغيل أمر"}, {"AltLeft", "F2"}},
        {{"Open a terminal", "فتح الطرفية"}, {"ControlLeft", "AltLeft", "KeyT"}},
    };
    static const std::vector<Row> android{
        {{"Back", "رجوع"}, {"Escape"}},
        {{"Home", "الشاشة الرئيسية"}, {"Home"}},
    };
    static const std::vector<Row> other{
        {{"Switch apps", "التبديل بين التطبيقات"}, {"AltLeft", "Tab"}},
        {{"Close the window", "إغلاق النافذة"}, {"AltLeft", "F4"}},
    };
    // Stays in force for a platform that is absent or not listed below, so the result is never
    // empty.
    const std::vector<Row>* rows = &other;
    if (platform == "windows") {
        rows = &windows;
    } else if (platform == "macos") {
        rows = &macos;
    } else if (platform == "linux") {
        rows = &linux;
    } else if (platform == "android") {
        rows = &android;
    }
    std::vector<KeyChord> out;
    for (const Row& r : *rows) {
        out.push_back({r.label.pick(texts), r.keys});
    }
    return out;
}

// Accepts Ctrl+C as copy, and Ctrl+V or Meta+V as paste. Meta+C yields nothing, and Alt or Shift
// rules out both, so Ctrl+Shift+V stays an ordinary chord.
std::optional<SessionClipboardKey> sessionClipboardKey(int key, Qt::KeyboardModifiers mods) {
    const bool control = mods & Qt::ControlModifier;
    const bool meta = mods & Qt::MetaModifier;
    // Equality covers two cases at once: neither modifier is down, or both are. Exactly one must
    // be.
    if (control == meta || (mods & (Qt::AltModifier | Qt::ShiftModifier))) {
        return std::nullopt;
    }
    if (key == Qt::Key_C && !meta) {
        return SessionClipboardKey::copy;
    }
    if (key == Qt::Key_V) {
        return SessionClipboardKey::paste;
    }
    return std::nullopt;
}

std::optional<SessionClipboardKey> sessionClipboardKey(const QKeyEvent& event) {
    // Keypad and group-switch flags say nothing about the hot key.
    return sessionClipboardKey(event.key(), event.modifiers() & (Qt::ControlModifier |
                                                                 Qt::MetaModifier |
                                                                 Qt::AltModifier |
                                                                 Qt::ShiftModifier));
}

// ---- graphemes ----

QString lastGraphemes(const QString& text, int clusters) {
    // Walks back from the end one cluster at a time, so a letter with its combining marks is never
    // cut. For "abc" and 2 clusters the position goes from 3 to 2 to 1, which leaves "bc". A text
    // with fewer clusters is returned whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int count = 0;
    qsizetype pos = text.size();
    while (count < clusters) {
        const qsizetype prev = finder.toPreviousBoundary();
        // The finder reports -1 once it is already at the start; pos then keeps the last valid
        // boundary.
        if (prev < 0) {
            break;
        }
        pos = prev;
        ++count;
    }
    return text.mid(pos);
}

QString dropLastGrapheme(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    const qsizetype prev = finder.toPreviousBoundary();
    return text.left(std::max<qsizetype>(prev, 0));
}

// Cuts text into pieces of at most maxUnits UTF-16 units, between graphemes where possible; joined
// again, the pieces give the text back. With a limit of 4, "abcdef" runs until boundary 5 exceeds
// it, emits "abcd" up to boundary 4, and leaves "ef" for the end. maxUnits must be at least 2,
// since a surrogate pair needs two units and could not be passed otherwise.
std::vector<QString> graphemePieces(const QString& text, int maxUnits) {
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    qsizetype lastBoundary = 0;
    for (qsizetype b = finder.toNextBoundary(); b >= 0; b = finder.toNextBoundary()) {
        if (b - start > maxUnits) {
            // Closes the piece at the last boundary that still fitted. When a single cluster
            // already fills the range from start, there is no such boundary and the loop below has
            // to cut inside it.
            if (lastBoundary > start) {
                out.push_back(text.mid(start, lastBoundary - start));
                start = lastBoundary;
            }
            // One cluster longer than a piece: cut it between code points.
            while (b - start > maxUnits) {
                qsizetype cut = start + maxUnits;
                // A high surrogate as the last unit of a piece would be parted from its low half,
                // so the cut moves back by one and the pair starts the next piece.
                if (text.at(cut - 1).isHighSurrogate()) {
                    --cut;
                }
                out.push_back(text.mid(start, cut - start));
                start = cut;
            }
        }
        lastBoundary = b;
    }
    if (start < text.size()) {
        out.push_back(text.mid(start));
    }
    return out;
}

// The resting content of the typing field: the sentinel alone, with no composition. Most typing
// steps return to it, so the next change can be read on its own.
TypingValue TypingValue::sentinel() {
    return TypingValue{QString(QChar(kSentinel)), 1, -1, -1};
}

// ---- state ----

SessionKeyboardState::SessionKeyboardState(SessionKeyboardSettings settings, QObject* parent)
    : QObject(parent), _settings(std::move(settings)), _sessionAlive(_settings.session) {
    // Records the starting target so that the first change signal from the session is not mistaken
    // for a switch of display or platform, which would reset the keyboard.
    if (_settings.session) {
        _inputTarget = {_settings.session->selectedDisplay(), _settings.session->peerPlatform()};
    }
    _showText = _settings.composer;
    watchSession();
    bindNotifiers();
    // The cast yields null when the program runs on a plain QCoreApplication, which has no
    // application state to follow.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                &SessionKeyboardState::lifecycleChanged);
    }
    // setSettings reacts only to a changed request count, so a request that is already there at
    // construction has to be served here.
    if (_settings.textKeyboardRequests > 0) {
        _requestTextKeyboard();
    }
}

// The session link is cut before the modifiers are released, so a change signalled by that release
// cannot run _watchInput on an object being destroyed. The release itself keeps a Ctrl or Shift
// from staying down on the host after the keyboard is gone.
SessionKeyboardState::~SessionKeyboardState() {
    _shown = false;
    _repeatTimer.reset();
    disconnect(_sessionLink);
    if (_sessionAlive) {
        _sessionAlive->releaseHostModifiers();
    }
}

std::optional<std::string> SessionKeyboardState::platform() const {
    return _sessionAlive ? _sessionAlive->peerPlatform() : std::nullopt;
}

bool SessionKeyboardState::canSendInput() const {
    return _sessionAlive && _sessionAlive->canSendInput();
}

// Drops the previous connection first, so it can be called again after a change of session without
// the old session still driving this keyboard.
void SessionKeyboardState::watchSession() {
    disconnect(_sessionLink);
    if (_sessionAlive) {
        _sessionLink = connect(_sessionAlive.data(), &SessionModel::changed, this,
                               &SessionKeyboardState::_watchInput);
    }
}

void SessionKeyboardState::bindNotifiers() {
    disconnect(_invalidationLink);
    disconnect(_resetLink);
    if (_settings.invalidation) {
        _invalidationLink = connect(_settings.invalidation, &CounterNotifier::changed, this,
                                    [this] { _invalidate(); });
    }
    if (_settings.compositionReset) {
        _resetLink = connect(_settings.compositionReset, &CounterNotifier::changed, this,
                             [this] { _resetComposition(); });
    }
}

// Applies new settings by comparing them with the old ones, so that only what really changed is
// reset. The old copy is needed because _settings is overwritten before most of the comparisons.
void SessionKeyboardState::setSettings(SessionKeyboardSettings next) {
    const SessionKeyboardSettings old = _settings;
    const bool otherSession = next.session != old.session;
    if (otherSession && _sessionAlive) {
        // Must come before _sessionAlive is replaced below; afterwards the old session could no
        // longer be told to let go of its modifiers.
        _sessionAlive->releaseHostModifiers();
    }
    _settings = std::move(next);
    if (otherSession) {
        _sessionAlive = _settings.session;
        watchSession();
        _inputTarget = {};
        if (_sessionAlive) {
            _inputTarget = {_sessionAlive->selectedDisplay(), _sessionAlive->peerPlatform()};
        }
        // Pins are stored per platform, and the new session may have another one. _loadPins fills
        // the list again.
        pins.clear();
        _reset();
    }
    if (old.invalidation != _settings.invalidation ||
        old.compositionReset != _settings.compositionReset) {
        bindNotifiers();
    }
    // Runs in both directions: entering a protected field drops the echo of earlier text, and
    // leaving it starts with an empty one.
    if (old.protectedField != _settings.protectedField) {
        _resetComposition();
    }
    // The request is a counter, so asking twice in a row still counts as a change where a flag
    // would not.
    if (old.textKeyboardRequests != _settings.textKeyboardRequests && _settings.composer &&
        _sessionAlive && _sessionAlive->canSendText() && !_settings.protectedField) {
        _showText = true;
        _requestTextKeyboard();
    }
    refresh();
}

// Runs on each change the session signals. With the same target and input still allowed, a repaint
// is enough; otherwise armed keys and half-typed text were meant for another place and are
// dropped. Going from one display to another on the same Windows host keeps the pins, while a
// change from Windows to Linux clears them.
void SessionKeyboardState::_watchInput() {
    const InputTarget now{_sessionAlive ? _sessionAlive->selectedDisplay() : std::nullopt,
                          platform()};
    if (now == _inputTarget && canSendInput()) {
        refresh();
        return;
    }
    if (now.platform != _inputTarget.platform) {
        pins.clear();
    }
    // Stored before _invalidate, which calls into the session: a change signalled from there is
    // then compared with the new target and not with the old one.
    _inputTarget = now;
    _invalidate();
}

// Anything but the active state counts, including a mere loss of focus. The key releases could
// then go elsewhere, so modifiers and the repeat are dropped at once.
void SessionKeyboardState::lifecycleChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
        return;
    }
    _invalidate();
    if (_settings.releaseInput) {
        _settings.releaseInput();
    }
}

bool SessionKeyboardState::isArmed(const std::string& m) const {
    return contains(_armed, m);
}
bool SessionKeyboardState::isLocked(const std::string& m) const {
    return contains(_locked, m);
}
bool SessionKeyboardState::isHeld(const std::string& m) const {
    return _sessionAlive && _sessionAlive->isHostModifierHeld(m);
}
bool SessionKeyboardState::anyModifier() const {
    if (!_armed.empty() || !_locked.empty()) {
        return true;
    }
    return std::any_of(modifierOrder().begin(), modifierOrder().end(),
                       [this](const std::string& m) { return isHeld(m); });
}

// Builds the chord in the fixed modifier order and ends it with the key. With ControlLeft armed
// and ShiftLeft locked, "KeyT" goes out with both, and the next key with Shift alone. Modifiers
// held on the host are left out here, because they are already down there; _sendChord takes them
// into account for its decisions.
void SessionKeyboardState::_sendKey(const std::string& key, bool useArmed) {
    if (!canSendInput()) {
        return;
    }
    std::vector<std::string> keys;
    for (const auto& m : modifierOrder()) {
        // The key itself is skipped, so a modifier sent as the main key does not appear twice in
        // its own chord.
        if (m != key && (isLocked(m) || (useArmed && isArmed(m)))) {
            keys.push_back(m);
        }
    }
    keys.push_back(key);
    // Arming lasts for one key. It is cleared before the send, so code that runs during the send
    // already sees the modifiers as used up.
    if (!_armed.empty()) {
        _armed.clear();
        refresh();
    }
    _sendChord(keys);
}

// The common exit for chords. It sends the keys exactly as given, but decides the special cases on
// "check": the distinct keys plus the modifiers held on the host, which is what the host will
// effectively see.
void SessionKeyboardState::_sendChord(const std::vector<std::string>& keys) {
    if (!canSendInput() || keys.empty()) {
        return;
    }
    std::vector<std::string> check;
    for (const auto& k : keys) {
        if (!contains(check, k)) {
            check.push_back(k);
        }
    }
    for (const auto& m : modifierOrder()) {
        if (!contains(check, m) && isHeld(m)) {
            check.push_back(m);
        }
    }
    // A plain Enter or Backspace is part of typing when the peer guards it, so it takes the path
    // bound to the confirmed field. A single entry in check means that no modifier is involved,
    // not even a held one. During a composition the key is swallowed, since the text it refers to
    // has not been sent yet.
    if (_hasComposer() && _sessionAlive->peerGuardedTyping() && check.size() == 1 &&
        (keys.front() == "Enter" || keys.front() == "Backspace")) {
        if (!composing()) {
            _sendDirect(keys.front(), std::nullopt);
        }
        return;
    }
    // Any other chord may move the caret or the focus on the host, after which the local
    // composition and echo would no longer match it.
    if (_hasComposer()) {
        _resetComposition();
    }
    // Windows does not take Ctrl+Alt+Delete from ordinary injected input, so it goes as a separate
    // request. Because check includes held modifiers, Delete alone is caught as well while
    // ControlLeft and AltLeft are held on the host.
    if (platform() == "windows" && check.size() == 3 && contains(check, "ControlLeft") &&
        contains(check, "AltLeft") && keys.back() == "Delete") {
        if (_sessionAlive->peerSecureAttention()) {
            _sessionAlive->sendSecureAttention();
        } else {
            message = zorv::tr(_settings.arabic,
                         "Windows accepts this only from the Zorv service on that computer, "
                         "which is not running there.",
                         "لا يقبل Windows هذا إلا من خدمة Zorv على ذلك الحاسوب، وهي لا تعمل هناك.");
            refresh();
        }
        return;
    }
    // Sending can run foreign code that destroys this object, so members may be touched afterwards
    // only if the pointer is still set.
    QPointer<SessionKeyboardState> self = this;
    _sessionAlive->sendKeyChord(keys);
    if (!self) {
        return;
    }
    // Offers the chord for pinning, on platforms that have pins. "ControlLeft+KeyC" or "F5" is
    // remembered; a plain "KeyA" leaves the previous one in place.
    if (_pinPreference() && _pinnable(keys)) {
        const std::string joined = joinedKeys(keys);
        if (lastChord != joined) {
            lastChord = joined;
            refresh();
        }
    }
    // Tab and Shift+Tab move the focus on the host, while Alt+Tab switches apps. Testing check and
    // not keys makes a held AltLeft count too.
    const bool tabOnly = std::all_of(check.begin(), check.end(), [](const std::string& k) {
        return k == "Tab" || k == "ShiftLeft";
    });
    if (keys.back() == "Tab" && tabOnly && _settings.afterTab) {
        _settings.afterTab();
    }
}

// A modifier is in one state at a time, and a tap leaves whichever it is in: held is toggled on
// the host, locked or armed is cleared, and an idle one becomes armed. A tap never locks; that is
// _toggleLock.
void SessionKeyboardState::_toggleModifier(const std::string& m) {
    if (!canSendInput()) {
        return;
    }
    if (isHeld(m)) {
        _sessionAlive->toggleHostModifier(m);
    } else if (isLocked(m)) {
        erase(_locked, m);
    } else if (isArmed(m)) {
        erase(_armed, m);
    } else {
        _armed.push_back(m);
    }
    refresh();
}

void SessionKeyboardState::_toggleLock(const std::string& m) {
    if (!canSendInput() || isHeld(m)) {
        return;
    }
    _stopRepeat();
    // Leaves the armed state before locking, so that the modifier is not in both lists.
    erase(_armed, m);
    if (isLocked(m)) {
        erase(_locked, m);
    } else {
        _locked.push_back(m);
    }
    refresh();
}

void SessionKeyboardState::_clearModifiers() {
    if (_sessionAlive) {
        _sessionAlive->releaseHostModifiers();
    }
    _stopRepeat();
    _armed.clear();
    _locked.clear();
    ++keyGeneration;
    refresh();
}

// Moves the modifier from the local lists to the host. Left in them, it would also be added to
// each chord and be pressed again while already down. As the session call toggles, a second call
// lets go.
void SessionKeyboardState::_holdOnHost(const std::string& m) {
    erase(_armed, m);
    erase(_locked, m);
    if (_sessionAlive) {
        _sessionAlive->toggleHostModifier(m);
    }
    refresh();
}

// Sends the first key at once, armed modifiers included, and starts the timer afterwards. That
// send can itself end the session's permission or reset the keyboard, hence the second check
// before repeating.
void SessionKeyboardState::_repeat(const std::string& key) {
    _stopRepeat();
    _sendKey(key);
    if (_shown && canSendInput()) {
        _repeatKey = key;
        startRepeatTick();
    }
}

// Each timer fires once and starts the next. When input is no longer allowed the chain ends here,
// without waiting for a key release.
void SessionKeyboardState::startRepeatTick() {
    _repeatTimer = Clock::current().startTimer(kRepeatIntervalMs, [this] {
        if (!canSendInput()) {
            _repeatTimer.reset();
            return;
        }
        // Re-armed before sending, so a send that stops the repeat is not undone.
        startRepeatTick();
        // Repeats go without armed modifiers, which belonged to the first press; locked ones still
        // apply.
        _sendKey(_repeatKey, false);
    });
}

void SessionKeyboardState::_stopRepeat() {
    _repeatTimer.reset();
}

// Gives each desktop platform its own list, for example "session.keyboard.pins.macos". Other or
// unknown platforms get none, which also turns off loading, saving and the remembering of the last
// chord.
std::optional<std::string> SessionKeyboardState::_pinPreference() const {
    const auto p = platform();
    if (p == "windows" || p == "macos" || p == "linux") {
        return "session.keyboard.pins." + *p;
    }
    return std::nullopt;
}

// One key alone is worth a pin only if it is a function key; otherwise at least two are required.
bool SessionKeyboardState::_pinnable(const std::vector<std::string>& keys) {
    return validChord(keys) && (keys.size() >= 2 || isFunctionKey(keys.front()));
}

// Reads the stored list leniently: entries that are not strings, not pinnable or already taken are
// skipped, not treated as a failure. The order is kept, and reading stops at kMaxPins accepted
// entries, so rejected ones do not use up room.
std::vector<std::string> SessionKeyboardState::_readPins(const Json* stored) {
    std::vector<std::string> out;
    if (!stored || !stored->is_array()) {
        return out;
    }
    for (const Json& e : *stored) {
        if (!e.is_string()) {
            continue;
        }
        const std::string text = e.get<std::string>();
        if (_pinnable(splitChord(text)) && !contains(out, text)) {
            out.push_back(text);
            if (int(out.size()) == kMaxPins) {
                break;
            }
        }
    }
    return out;
}

void SessionKeyboardState::_loadPins() {
    const auto key = _pinPreference();
    // While a save is running, _updatePin sets the list itself, so a load in between must not
    // replace it.
    if (!key || pinSaving || !_settings.preferences) {
        return;
    }
    const auto stored = _settings.preferences->value(*key);
    pins = _readPins(stored ? &*stored : nullptr);
    refresh();
}

// Starts from the stored list and not from pins, so that entries saved since the last load are
// kept. A new pin goes to the front; when the list is full nothing is pushed out and the new one
// is not taken.
void SessionKeyboardState::_updatePin(const std::string& chord, bool remove) {
    const auto key = _pinPreference();
    if (!canSendInput() || !key || pinSaving || !_settings.preferences) {
        return;
    }
    pinSaving = true;
    refresh();
    const auto stored = _settings.preferences->value(*key);
    std::vector<std::string> list = _readPins(stored ? &*stored : nullptr);
    if (remove) {
        auto it = std::find(list.begin(), list.end(), chord);
        if (it != list.end()) {
            list.erase(it);
        }
    } else if (int(list.size()) < kMaxPins && !contains(list, chord)) {
        list.insert(list.begin(), chord);
    }
    // The visible list changes only after the store has accepted it, so a failed save leaves the
    // old pins on screen together with the message.
    if (_settings.preferences->set(*key, Json(list))) {
        pins = list;
    } else {
        message = zorv::tr(_settings.arabic, "Could not save pinned shortcuts.",
                     "تعذّر حفظ الاختصارات المثبتة.");
    }
    pinSaving = false;
    refresh();
}

// The words on the key caps. On an Android host Escape and Home act as navigation, so they are
// labelled "Back" and the home screen; names without a rule here end in KeyChord::_keyName.
QString SessionKeyboardState::_label(const std::string& key) const {
    const bool ar = _settings.arabic;
    const bool android = platform() == "android";
    if (key == "ArrowLeft") {
        return zorv::tr(ar, "Left arrow", "سهم لليسار");
    }
    if (key == "ArrowUp") {
        return zorv::tr(ar, "Up arrow", "سهم لأعلى");
    }
    if (key == "ArrowDown") {
        return zorv::tr(ar, "Down arrow", "سهم لأسفل");
    }
    if (key == "ArrowRight") {
        return zorv::tr(ar, "Right arrow", "سهم لليمين");
    }
    if (key == "Tab") {
        return QStringLiteral("Tab");
    }
    if (key == "Escape") {
        return android ? zorv::tr(ar, "Back", "رجوع") : QStringLiteral("Esc");
    }
    if (key == "Home") {
        return android ? zorv::tr(ar, "Home", "الشاشة الرئيسية") : zorv::tr(ar, "Home", "بداية");
    }
    if (key == "End") {
        return zorv::tr(ar, "End", "نهاية");
    }
    if (key == "Space") {
        return zorv::tr(ar, "Space", "مسافة");
    }
    if (key == "Enter") {
        return QStringLiteral("Enter");
    }
    if (key == "PageUp") {
        return QStringLiteral("PgUp");
    }
    if (key == "PageDown") {
        return QStringLiteral("PgDn");
    }
    if (key == "Delete") {
        return zorv::tr(ar, "Delete", "حذف");
    }
    if (key == "Backspace") {
        return zorv::tr(ar, "Backspace", "مسح للخلف");
    }
    static const std::vector<std::pair<std::string, const char*>> punctuation{
        {"Backquote", "`"},   {"Minus", "-"},     {"Equal", "="},     {"BracketLeft", "["},
        {"BracketRight", "]"}, {"Backslash", "\\"}, {"Semicolon", ";"}, {"Quote", "'"},
        {"Comma", ","},       {"Period", "."},    {"Slash", "/"}};
    for (const auto& [name, text] : punctuation) {
        if (key == name) {
            return QString::fromLatin1(text);
        }
    }
    // "Digit7" has six characters, and the one at index 5 is the digit itself.
    if (key.size() == 6 && key.rfind("Digit", 0) == 0) {
        return QString(QChar(key[5]));
    }
    return KeyChord::_keyName(key, platform());
}

// The full reset for when the target can no longer be relied on. _reset alone does not touch
// modifiers held on the host or open menus, so both are dealt with here first.
void SessionKeyboardState::_invalidate() {
    if (_sessionAlive) {
        _sessionAlive->releaseHostModifiers();
    }
    Q_EMIT menusClosed();
    _reset();
}

// Bumping the generations is what cancels pending work: a running clipboard action or guarded
// typing step finishes, sees the difference and leaves the state alone. Since it then skips its
// own cleanup, clipboardRunning and the snapshot have to be cleared here. Pins are kept.
void SessionKeyboardState::_reset() {
    _stopRepeat();
    _armed.clear();
    _locked.clear();
    _resetComposition();
    message.reset();
    clipboardRunning = false;
    clipboardSnapshot.reset();
    lastChord.reset();
    ++asyncGeneration;
    ++keyGeneration;
    refresh();
}

void SessionKeyboardState::_close() {
    _invalidate();
    Q_EMIT typingFocusReleased();
    if (_settings.composer && _settings.releaseInput) {
        _settings.releaseInput();
    }
    // Called last, so nothing here uses the object after the owner has been told to close it.
    if (_settings.close) {
        _settings.close();
    }
}

// ---- typing ----

bool SessionKeyboardState::_displayComposer() const {
    return _hasComposer() && _showText && _sessionAlive && _sessionAlive->canSendText();
}

// With a peer that guards typing, permission to send text is not enough: the session must also
// have confirmed the field that the text goes to.
bool SessionKeyboardState::_canTypeDirectly() const {
    if (!_sessionAlive || !_sessionAlive->canSendText()) {
        return false;
    }
    return !_sessionAlive->peerGuardedTyping() || _sessionAlive->typingFocusConfirmed();
}

// Works out from the old and the new field content what the user did, sends it, and returns what
// the field should hold next. Typing "a" turns the sentinel into sentinel plus "a"; the "a" is
// committed and the field goes back to the sentinel. Deleting the sentinel leaves an empty field,
// which is sent as Backspace.
TypingValue SessionKeyboardState::_forwardTyping(const TypingValue& oldValue,
                                                 const TypingValue& newValue) {
    if (!_canTypeDirectly() || !_typingFocused) {
        return TypingValue::sentinel();
    }
    // Nothing is sent while an input method is still composing, since the text can change until it
    // is accepted; the field keeps it in the meantime.
    if (newValue.composing()) {
        // The sentinel and at most 512 units more; a longer composition is dropped.
        return newValue.text.size() <= 1 + kTextPieceUnits ? newValue : TypingValue::sentinel();
    }
    QString text = newValue.text;
    const qsizetype at = text.indexOf(QChar(kSentinel));
    if (at >= 0) {
        text.remove(at, 1);
    }
    if (!text.isEmpty()) {
        commitText(text);
        return TypingValue::sentinel();
    }
    // Text was there but only the sentinel, so nothing was typed or deleted, as after a mere caret
    // move.
    if (!newValue.text.isEmpty()) {
        return TypingValue::sentinel();
    }
    // If a composition was in progress, emptying the field only discarded text the host never
    // received; a Backspace would delete something older there.
    if (!oldValue.composing()) {
        _sendDirect("Backspace", std::nullopt);
    }
    return TypingValue::sentinel();
}

// Splits text into runs of printable characters and the keys between them: "ab\r\ncd" goes out as
// "ab", Enter, "cd". Each send can destroy this object, so self is tested before members are used
// again.
void SessionKeyboardState::commitText(const QString& text) {
    QPointer<SessionKeyboardState> self = this;
    QString run;
    // Sends the collected run in pieces and empties it. It has to run before each key, or the key
    // would overtake the text typed ahead of it.
    auto flush = [&] {
        for (const QString& piece : graphemePieces(run, kTextPieceUnits)) {
            if (!self) {
                return;
            }
            _sendDirect(std::nullopt, piece);
        }
        run.clear();
    };
    for (qsizetype i = 0; i < text.size() && self; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == '\r' || u == '\n') {
            flush();
            // A CR and LF pair is one line break; without the skip it would press Enter twice.
            if (u == '\r' && i + 1 < text.size() && text.at(i + 1) == QChar('\n')) {
                ++i;
            }
            if (self) {
                _sendDirect("Enter", std::nullopt);
            }
        } else if (u == '\t') {
            flush();
            if (self) {
                // Goes out as a chord and not as text, so that the focus handling in _sendChord
                // applies to it.
                _sendChord({"Tab"});
            }
        } else if (u < 32 || (u >= 127 && u <= 159) || u == kSentinel) {
            // Control characters (below 32, and 127 to 159) and leftover sentinels have no place
            // in typed text and are dropped without ending the run.
            continue;
        } else if (c.isSurrogate()) {
            // Only a complete surrogate pair is kept, and both halves are taken in one step. A
            // lone half is not a character and could not be converted to valid UTF-8.
            const bool paired = c.isHighSurrogate() && i + 1 < text.size() &&
                                text.at(i + 1).isLowSurrogate();
            if (paired) {
                run += c;
                run += text.at(++i);
            }
        } else {
            run += c;
        }
    }
    if (self) {
        flush();
    }
}

// Acts as if the user had deleted the whole field, so a Backspace key takes the same path as a
// deletion. During a composition this discards the composition and sends nothing.
void SessionKeyboardState::typingBackspace() {
    typingValue = _forwardTyping(typingValue, TypingValue{});
    Q_EMIT typingValueReset();
}

// Sends one key or one piece of text, without any armed or locked modifiers. An unguarded peer
// gets it at once and the echo follows directly; with a guarded one the echo waits until the
// typing is confirmed.
void SessionKeyboardState::_sendDirect(std::optional<std::string> key,
                                       std::optional<QString> text) {
    if (!_canTypeDirectly()) {
        return;
    }
    if (_sessionAlive->peerGuardedTyping()) {
        async::spawn(guardedStep(std::move(key), std::move(text)), "keyboard guarded typing");
        return;
    }
    if (text) {
        if (!_sessionAlive->sendText(text->toStdString())) {
            return;
        }
    } else if (key) {
        _sessionAlive->sendKeyChord({*key});
    }
    updateEcho(key, text);
}

// Captures the session and the composition generation before the wait. If either has changed
// afterwards, or the host did not confirm the typing, the echo stays as it is, because it would
// describe text from another field.
QCoro::Task<void> SessionKeyboardState::guardedStep(std::optional<std::string> key,
                                                    std::optional<QString> text) {
    auto watch = _guard.watch();
    QPointer<SessionModel> session = _sessionAlive;
    const int generation = compositionGeneration;
    std::optional<std::string> utf8;
    if (text) {
        utf8 = text->toStdString();
    }
    const bool typed = co_await session->sendGuardedTyping(key, utf8);
    // The guard is tested first: if this object is gone, reading any of the members after it would
    // be invalid.
    if (!watch || !_shown || !session || session != _sessionAlive ||
        generation != compositionGeneration || !typed) {
        co_return;
    }
    updateEcho(key, text);
}

// Keeps a short local tail of what was sent; it is not read back from the host. Protected fields
// leave no echo at all. Enter starts it afresh, and Backspace removes a whole grapheme.
void SessionKeyboardState::updateEcho(const std::optional<std::string>& key,
                                      const std::optional<QString>& text) {
    if (_settings.protectedField) {
        return;
    }
    if (key == "Backspace") {
        echo = dropLastGrapheme(echo);
    } else if (key == "Enter") {
        echo.clear();
    } else if (text) {
        echo = lastGraphemes(echo + *text, kEchoClusters);
    }
    refresh();
}

// Unlike typed line breaks, this goes through _sendKey, so armed and locked modifiers apply and
// Shift+Enter is possible. An Enter in the middle of a composition is ignored.
void SessionKeyboardState::_directEnter() {
    if (_canTypeDirectly() && !composing()) {
        _sendKey("Enter");
    }
}

// The new generation also stops guarded typing still under way from writing to the cleared echo.
// The signal tells the view to take over the fresh typingValue.
void SessionKeyboardState::_resetComposition() {
    ++compositionGeneration;
    typingValue = TypingValue::sentinel();
    echo.clear();
    Q_EMIT typingValueReset();
}

void SessionKeyboardState::_toggleComposer() {
    _stopRepeat();
    Q_EMIT menusClosed();
    if (_showText) {
        if (_settings.onFocusChanged) {
            _settings.onFocusChanged();
        }
        Q_EMIT typingFocusReleased();
        _resetComposition();
    }
    _showText = !_showText;
    refresh();
    // Focus is asked for only after the flag is set and the view refreshed, when the field can be
    // there to receive it.
    if (_showText) {
        Q_EMIT typingFocusWanted();
    }
}

// Waits for the next turn of the event loop, because a signal emitted from the constructor would
// reach nobody. All conditions are tested again then. If the count goes from 3 to 4 in the
// meantime, the call for 3 finds 4 and gives up, so one signal answers both.
void SessionKeyboardState::_requestTextKeyboard() {
    const int requests = _settings.textKeyboardRequests;
    QPointer<SessionKeyboardState> self = this;
    QTimer::singleShot(0, this, [self, requests] {
        if (!self || !self->_shown || !self->_displayComposer() ||
            self->_settings.protectedField || self->_settings.textKeyboardRequests != requests) {
            return;
        }
        Q_EMIT self->textKeyboardRequested();
    });
}

// ---- clipboard ----

SessionKeyboardState::ClipboardActions SessionKeyboardState::_clipboardActions() const {
    // While an action runs, the buttons keep the state from its start and do not flicker as the
    // session's answers change.
    if (clipboardSnapshot) {
        return *clipboardSnapshot;
    }
    if (!_sessionAlive) {
        return {};
    }
    return {_sessionAlive->canStart("copy"), _sessionAlive->canStart("paste"),
            _sessionAlive->canPasteOnHost(), _sessionAlive->hasReceived()};
}

bool SessionKeyboardState::_clipboardBusy() const {
    return clipboardRunning || (_sessionAlive && _sessionAlive->clipboardActionBusy());
}

// Only one action runs at a time; a second request is dropped, not queued. Modifiers are cleared
// first, so that a held or locked Shift cannot alter what the action does on the host.
void SessionKeyboardState::_clipboard(ClipboardAction action) {
    if (_clipboardBusy() || !_sessionAlive) {
        return;
    }
    _clearModifiers();
    if (_settings.releaseInput) {
        _settings.releaseInput();
    }
    async::spawn(runClipboard(action), "keyboard clipboard action");
}

// The snapshot is taken before the session starts work, while its answers still describe the idle
// state. Whatever the outcome, exceptions included, the result ends as a word that
// clipboardActionMessage turns into the shown text.
QCoro::Task<void> SessionKeyboardState::runClipboard(ClipboardAction action) {
    auto watch = _guard.watch();
    QPointer<SessionModel> session = _sessionAlive;
    const int generation = asyncGeneration;
    clipboardSnapshot = _clipboardActions();
    clipboardRunning = true;
    message.reset();
    refresh();
    std::string result = "unavailable";
    try {
        switch (action) {
            case ClipboardAction::copyToDevice:
                result = co_await session->copyToDevice();
                break;
            case ClipboardAction::pasteToHost:
                result = co_await session->pasteToHost();
                break;
            case ClipboardAction::applyReceived:
                result = co_await session->applyReceivedClipboardItem();
                break;
            case ClipboardAction::pasteOnHost:
                result = co_await session->pasteOnHost();
                break;
        }
    } catch (...) {
        result = "unavailable";
    }
    // After a reset the flags were already cleared and may by now belong to a newer action, so
    // this one must not touch them.
    if (!watch || !_shown || generation != asyncGeneration) {
        co_return;
    }
    clipboardRunning = false;
    clipboardSnapshot.reset();
    message = clipboardActionMessage(texts(), result);
    refresh();
}

// Returns whether the key is taken as a clipboard key. The release is taken along with the press
// but starts nothing, and while an action runs the key is still taken, so a repeated Ctrl+C does
// not reach the host as an ordinary chord.
bool SessionKeyboardState::clipboardHotKey(SessionClipboardKey key, bool press) {
    if (!canSendInput()) {
        return false;
    }
    const bool copy = key == SessionClipboardKey::copy;
    const bool may = _sessionAlive->canStart(copy ? "copy" : "paste");
    if (!may && !clipboardRunning) {
        return false;
    }
    if (!press || !may) {
        return true;
    }
    if (!copy) {
        // A paste changes the text on the host, so an unfinished composition and the echo would no
        // longer fit. Copying changes nothing there and keeps both.
        _resetComposition();
    }
    _clipboard(copy ? ClipboardAction::copyToDevice : ClipboardAction::pasteToHost);
    return true;
}

}  // namespace zorv
