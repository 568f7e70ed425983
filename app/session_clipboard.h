// Keeps the plain-text clipboards of the two computers of a session in step, within what each
// side's user allows: the "clipboard.permission" handshake, automatic sync by sampling every
// 850 ms, one-off sends and requests, the permission rules the clipboard actions use, and the
// user texts of clipboard action outcomes.
//
// Every text this side writes into its own clipboard (automatic, manual or the host's legacy
// "clipboard" write) goes through the same bookkeeping, so the sampler never sends it back.
#pragma once

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

class AppLocalizations;

// The system's plain-text clipboard. Both calls may fail with an exception of the platform.
class ClipboardText {
public:
    virtual ~ClipboardText() = default;
    // The text, or nothing when the clipboard holds none.
    virtual QCoro::Task<std::optional<std::string>> readText() = 0;
    virtual QCoro::Task<void> writeText(std::string text) = 0;
};

// The UI toolkit's clipboard of this desktop.
class SystemClipboardText : public ClipboardText {
public:
    QCoro::Task<std::optional<std::string>> readText() override;
    QCoro::Task<void> writeText(std::string text) override;
};

// A state error of a one-off clipboard operation; its text is the user message.
class ClipboardStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SessionClipboardKey { copy, paste };

class SessionClipboard {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::int64_t kSampleMs = 850;
    static constexpr std::size_t kMaxUnits = 16000;
    static constexpr std::size_t kMaxJsonUnits = 39000;  // the encoding must stay below

    struct Options {
        // False on a privileged host or a session that allows the clipboard unattended.
        bool autoSync = true;
        // True on a host (not privileged) whose session allows the clipboard unattended.
        bool requestOnly = false;
        // Sends one data-channel message; the session applies its own gates.
        std::function<void(const Json&)> send;
        // After every change that the session screen or the interactions may care about.
        std::function<void()> changed;
    };

    SessionClipboard(ClipboardText& clipboard, Options options);
    ~SessionClipboard();
    SessionClipboard(const SessionClipboard&) = delete;
    SessionClipboard& operator=(const SessionClipboard&) = delete;

    const bool autoSync;

    bool enabled = false;
    bool peerAllows = false;
    bool peerAutoSync = false;
    bool peerKnown = false;
    bool peerRequestOnly = false;
    bool peerManualItems = false;
    bool connected = false;
    std::int64_t generation = 0;
    std::int64_t revision = 0;
    std::optional<std::int64_t> peerRevision;
    std::set<std::string> peerItemFormats;
    std::string direction = "both";
    std::string peerDirection = "both";
    std::optional<std::int64_t> lastSentAt;      // wall time, ms
    std::optional<std::int64_t> lastReceivedAt;  // wall time, ms
    std::optional<std::string> pendingText;

    void allow(bool value);
    void setDirection(const std::string& value);
    void connection(bool ready);
    void announce();
    void advertiseClipboardItems(const std::vector<std::string>& formats);
    void peerPermission(const Json& message);

    bool maySend() const;
    bool mayReceive() const;
    bool maySendItem() const;
    bool mayReceiveItem() const;
    bool syncing() const;

    // Pauses (true) or resumes (false) automatic sync around a clipboard action. Resuming
    // records what the clipboard holds then as the baseline, so the action's own text is not
    // sent and anything copied after it is.
    void quickExchange(bool active);
    // Sends the current clipboard text once; ClipboardStateError when it holds no valid text.
    QCoro::Task<void> sendCurrent(bool legacy = false);
    void requestCurrent();
    // A "clipboard.transfer" text from the peer.
    QCoro::Task<void> receive(std::string text);
    // Writes `pendingText` into the clipboard; a failed write reaches the caller.
    QCoro::Task<void> apply();
    // The host's handling of a viewer's legacy "clipboard" write, for a session that allows the
    // clipboard and runs no clipboard action: written directly (no pending text, no change
    // notice) but through the same bookkeeping, so it is neither echoed back nor allowed to
    // overwrite a newer local text while another write runs. True when written.
    QCoro::Task<bool> receiveLegacy(std::string text);
    void close();

    bool paused() const { return _paused; }
    std::optional<std::set<std::string>> itemFormats() const { return _itemFormats; }

    // 1 to 16000 UTF-16 units whose JSON encoding is shorter than 39000 UTF-16 units.
    static bool validText(const std::string& value);

private:
    void reset();
    void startTimer();
    QCoro::Task<void> sample();
    QCoro::Task<void> write(std::string text, bool pending);
    void sent();
    void notifyChanged();

    ClipboardText& _clipboard;
    const bool _requestOnly;
    Options _options;
    std::optional<std::set<std::string>> _itemFormats;
    bool _paused = false;
    bool _peerKnowsDirection = false;
    std::optional<std::string> _announcedDirection;
    std::unique_ptr<ClockTimer> _timer;
    bool _sampling = false;
    bool _applying = false;
    bool _baseline = false;
    std::int64_t _localWrites = 0;
    std::optional<std::string> _lastSeen;
    async::Guard _guard;
};

// The user text for a clipboard action outcome ("copied", "pasted", ... ; any other code gives
// "Clipboard action unavailable.").
QString clipboardActionMessage(const AppLocalizations& texts, const std::string& code);

}  // namespace zorv
