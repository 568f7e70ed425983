// The viewer's special-key keyboard, without widgets: which keys go out and in which order,
// modifiers armed for one key, locked, or held on the remote computer, Ctrl+Alt+Del, key repeat,
// pinned combinations, the typing field's forwarding and echo, and the clipboard runner.
//
// `SessionKeyboardState` lives as long as its host shows the keyboard; the views in
// session_keyboard_view.h draw it and call its operations. Every send goes through the
// `SessionModel`; the keyboard never builds a data-channel message. Timers run on
// `Clock::current()`, so tests drive long presses and repeats in virtual time.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"
#include "app/input_packet.h"
#include "app/l10n/text_pair.h"
#include "app/session_clipboard.h"
#include "app/session_model.h"

class QKeyEvent;

namespace zorv {

class Preferences;

// The four modifiers, in the order the keyboard always walks them.
inline const std::vector<std::string>& modifierOrder() {
    static const std::vector<std::string> order{"ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft"};
    return order;
}

// Key names joined with "+", the stored form of a combination, and back.
std::string joinedKeys(const std::vector<std::string>& keys);
std::vector<std::string> splitChord(const std::string& chord);
// One to six distinct valid key names (the input packet's chord rule).
bool validChord(const std::vector<std::string>& keys);

struct KeyChord {
    QString label;
    std::vector<std::string> keys;

    // The keys' short names for that remote operating system, joined with " + ".
    QString writtenFor(const std::optional<std::string>& platform) const;
    static QString _keyName(const std::string& key, const std::optional<std::string>& platform);
};

// The combinations that suit a remote operating system, labelled in the texts' language.
std::vector<KeyChord> chordsFor(const std::optional<std::string>& platform,
                                const AppLocalizations& texts);

// The copy and paste hot keys: exactly one of Control and Meta, neither Alt nor Shift; C is copy
// with Control only, V is paste with either. `key` is the logical key (Qt::Key).
std::optional<SessionClipboardKey> sessionClipboardKey(int key, Qt::KeyboardModifiers modifiers);
std::optional<SessionClipboardKey> sessionClipboardKey(const QKeyEvent& event);

// An integer the host raises to tell the keyboard something (invalidation, composition reset).
class CounterNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    int value() const { return _value; }
    void raise() {
        ++_value;
        Q_EMIT changed(_value);
    }
Q_SIGNALS:
    void changed(int value);

private:
    int _value = 0;
};

struct SessionKeyboardSettings {
    SessionModel* session = nullptr;
    bool arabic = false;
    bool phone = false;
    bool composer = false;
    bool protectedField = false;
    int textKeyboardRequests = 0;
    std::function<void()> onFocusChanged;
    CounterNotifier* compositionReset = nullptr;
    CounterNotifier* invalidation = nullptr;
    std::optional<int> menuWidth;
    std::function<void()> close;
    std::function<void()> afterTab;
    std::function<void()> releaseInput;
    std::function<void()> openHostHoldStrip;
    // Where pins are kept; none gives no pins.
    Preferences* preferences = nullptr;
};

// The typing field's value: text, caret and the input method's composing range.
struct TypingValue {
    QString text;
    int cursor = 0;
    int composeStart = -1;
    int composeEnd = -1;

    bool composing() const {
        return composeStart >= 0 && composeEnd > composeStart && composeEnd <= text.size();
    }
    bool operator==(const TypingValue&) const = default;
    // U+200B alone, the caret after it, no composing range.
    static TypingValue sentinel();
};

class SessionKeyboardState : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t kRepeatDelayMs = 365;
    static constexpr std::int64_t kRepeatIntervalMs = 85;
    static constexpr std::int64_t kLockPressMs = 2000;
    static constexpr int kMaxPins = 5;
    static constexpr int kEchoClusters = 160;
    static constexpr int kTextPieceUnits = 512;

    explicit SessionKeyboardState(SessionKeyboardSettings settings, QObject* parent = nullptr);
    ~SessionKeyboardState() override;

    const SessionKeyboardSettings& settings() const { return _settings; }
    // The host rebuilt with new settings (another session, other notifiers, ...).
    void setSettings(SessionKeyboardSettings settings);
    SessionModel* session() const { return _settings.session; }
    const AppLocalizations& texts() const { return l10nFor(_settings.arabic); }
    std::optional<std::string> platform() const;

    // ---- key model ----
    void _sendKey(const std::string& key, bool useArmed = true);
    void _sendChord(const std::vector<std::string>& keys);
    void _toggleModifier(const std::string& modifier);
    void _toggleLock(const std::string& modifier);
    void _clearModifiers();
    void _holdOnHost(const std::string& modifier);
    void _repeat(const std::string& key);
    void _stopRepeat();
    void _loadPins();
    void _updatePin(const std::string& chord, bool remove);
    QString _label(const std::string& key) const;
    void _invalidate();
    void _reset();
    void _close();

    bool isArmed(const std::string& m) const;
    bool isLocked(const std::string& m) const;
    bool isHeld(const std::string& m) const;
    bool anyModifier() const;
    bool repeating() const { return bool(_repeatTimer); }
    bool canSendInput() const;
    // The remote operating system has a pin preference.
    std::optional<std::string> _pinPreference() const;
    static bool _pinnable(const std::vector<std::string>& keys);
    // The pins of a stored value: its pinnable texts in order, without repeats, at most five.
    static std::vector<std::string> _readPins(const nlohmann::ordered_json* stored);

    int keyGeneration = 0;
    int asyncGeneration = 0;
    std::optional<QString> message;
    std::optional<std::string> lastChord;
    std::vector<std::string> pins;
    bool pinSaving = false;

    // ---- typing ----
    bool _hasComposer() const { return _settings.composer; }
    bool _displayComposer() const;
    bool _compactPhoneComposer() const { return _settings.phone && _displayComposer(); }
    bool _canTypeDirectly() const;
    bool composing() const { return typingValue.composing(); }
    // The typing field's input filter: the value the field keeps after an edit.
    TypingValue _forwardTyping(const TypingValue& oldValue, const TypingValue& newValue);
    // One committed text from the field: line breaks go out as Enter, tabs as Tab, other
    // control characters are dropped, the rest in pieces of at most 512 units.
    void commitText(const QString& text);
    void _sendDirect(std::optional<std::string> key, std::optional<QString> text);
    void _directEnter();
    void _resetComposition();
    void _toggleComposer();
    void _requestTextKeyboard();
    // The typing field tells whether it has the focus.
    void setTypingFocused(bool focused) { _typingFocused = focused; }
    // Backspace in the field (the sentinel deleted).
    void typingBackspace();

    bool _showText = false;
    TypingValue typingValue = TypingValue::sentinel();
    QString echo;
    int compositionGeneration = 0;

    // ---- clipboard ----
    struct ClipboardActions {
        bool copy = false;
        bool paste = false;
        bool pasteShortcut = false;
        bool received = false;
    };
    ClipboardActions _clipboardActions() const;
    bool _clipboardBusy() const;
    enum class ClipboardAction { copyToDevice, pasteToHost, applyReceived, pasteOnHost };
    void _clipboard(ClipboardAction action);
    // A copy or paste hot key in the typing field; true when the key was taken.
    bool clipboardHotKey(SessionClipboardKey key, bool press);
    bool clipboardRunning = false;
    std::optional<ClipboardActions> clipboardSnapshot;

    // The application left the active state.
    void lifecycleChanged(Qt::ApplicationState state);

Q_SIGNALS:
    // The view redraws in place.
    void refreshed();
    // The view closes the "More keys", "More keyboard actions" and "Navigation keys" menus.
    void menusClosed();
    // The typing field gives up its focus, or takes it.
    void typingFocusReleased();
    void typingFocusWanted();
    // The typing field is set back to `typingValue`.
    void typingValueReset();
    // The system text keyboard is asked for (after the next frame).
    void textKeyboardRequested();

private:
    void refresh() { Q_EMIT refreshed(); }
    void watchSession();
    void _watchInput();
    void bindNotifiers();
    void startRepeatTick();
    void updateEcho(const std::optional<std::string>& key, const std::optional<QString>& text);
    QCoro::Task<void> runClipboard(ClipboardAction action);
    QCoro::Task<void> guardedStep(std::optional<std::string> key, std::optional<QString> text);

    SessionKeyboardSettings _settings;
    QPointer<SessionModel> _sessionAlive;
    std::vector<std::string> _armed;
    std::vector<std::string> _locked;
    std::unique_ptr<ClockTimer> _repeatTimer;
    std::string _repeatKey;
    struct InputTarget {
        std::optional<int> display;
        std::optional<std::string> platform;
        bool operator==(const InputTarget&) const = default;
    };
    InputTarget _inputTarget;
    bool _shown = true;
    bool _typingFocused = false;
    QMetaObject::Connection _sessionLink, _invalidationLink, _resetLink;
    async::Guard _guard;
};

// The last `clusters` grapheme clusters of a text.
QString lastGraphemes(const QString& text, int clusters);
// The text without its last grapheme cluster.
QString dropLastGrapheme(const QString& text);
// Pieces of at most `maxUnits` UTF-16 units, cut at grapheme boundaries (a cluster longer than
// that is cut at code-point boundaries).
std::vector<QString> graphemePieces(const QString& text, int maxUnits);

}  // namespace zorv
