// The driver of the outside VPN client program. The application never touches WireGuard or
// network adapters: it starts the program with one command word (no shell), talks JSON over
// its standard streams and watches it.
//
//   generate-key  prints {"privateKey","publicKey"} and exits 0
//   connect       reads one lease line on standard input, reports {"state": ...} lines, and
//                 takes the tunnel down when its standard input closes: "stopped", then exit
//
// On Windows the program is "zorv-vpn-client.exe" under the Program Files folder. On Linux,
// where no tunnel is made, the program named by ZORV_VPN_CLIENT stands in, else
// "zorv-vpn-client" beside the running program.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/async.h"

class QProcess;

namespace zorv {

// A one-shot signal that many may await; firing it again does nothing. Waiters resume inside
// fire(), one at a time; a waiter whose frame died meanwhile has left the list.
class OneShotEvent {
public:
    void fire();
    bool fired() const { return _done.completed(); }
    QCoro::Task<void> wait() const;

private:
    async::Completer<bool> _done;
};

// What the program reports, in this order.
enum class VpnHelperState { configuring, ready, connected, stopped, error };

const char* vpnHelperStateName(VpnHelperState state);
std::optional<VpnHelperState> vpnHelperStateNamed(std::string_view name);

// Both 43 base64 characters and one "=": 32 bytes each.
struct VpnKeys {
    std::string privateKey;
    std::string publicKey;
};

// A failure whose text the caller may show or keep; it never holds a key or a token.
struct VpnFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr char kVpnInvalidKeyResponse[] = "Invalid VPN key response.";
inline constexpr char kVpnKeyGenerationFailed[] = "VPN key generation failed.";
inline constexpr char kVpnInvalidHelperOutput[] = "Invalid VPN helper output.";
inline constexpr char kVpnShutdownUnconfirmed[] = "VPN helper did not confirm shutdown.";

// The key form: 43 characters of the standard base64 alphabet, then "=".
bool vpnKeyForm(std::string_view text);

// Splits a byte stream into lines at LF, CR LF or CR, also when a CR and its LF come in two
// reads, and checks each line as strict UTF-8 (a character split across reads is whole once
// its line is).
class VpnLineSplitter {
public:
    struct Line {
        std::string text;
        bool validUtf8 = true;
    };
    // The lines that `bytes` completed.
    std::vector<Line> feed(std::string_view bytes);
    // What is left once the stream ended (one line, or none when nothing was pending).
    std::vector<Line> finish();

private:
    Line take();
    std::string _pending;
    bool _afterCr = false;
};

// A running tunnel program. Its states are a single-subscription stream: events that arrive
// before `listen` wait for it.
class VpnProcess : public QObject {
    Q_OBJECT

public:
    struct Listener {
        std::function<void(VpnHelperState)> state;
        std::function<void(std::string error)> error;  // one per bad line; the stream goes on
        std::function<void()> done;                    // the program's output ended
    };

    // Throws std::logic_error when a listener is already set (single subscription).
    void listen(Listener listener);
    // Stops delivering events; safe to repeat.
    void cancel();
    bool ended() const { return _ended; }

    // Memoised: every call waits for the first one's outcome. Closes standard input and waits
    // (at most 23 s) for the program to exit; fails with kVpnShutdownUnconfirmed when it was
    // killed, or when it reported ready or connected and never stopped.
    virtual QCoro::Task<void> stop() = 0;

protected:
    void deliverState(VpnHelperState state);
    void deliverError(std::string error);
    void deliverEnd();

private:
    struct Event {
        enum Kind { state, error, end } kind;
        VpnHelperState value = VpnHelperState::error;
        std::string text;
    };
    void deliver(Event event);
    std::optional<Listener> _listener;
    bool _cancelled = false;
    bool _ended = false;
    std::deque<Event> _queue;
};

class VpnPlatform {
public:
    virtual ~VpnPlatform() = default;
    // Whether the program exists on this computer; never fails.
    virtual bool installed() const = 0;
    virtual QCoro::Task<VpnKeys> generateKeys() = 0;
    // Starts "connect" and writes the lease line; the standard input stays open.
    virtual QCoro::Task<std::shared_ptr<VpnProcess>> connect(nlohmann::ordered_json lease) = 0;
};

// Where the client program is: the Program Files lookup on Windows, the stand-in on Linux.
// None, with `error` set, when the lookup failed.
std::optional<QString> locateVpnClientProgram(std::string* error);

// The program-backed driver (Windows: Program Files; Linux: the stand-in).
std::shared_ptr<VpnPlatform> systemVpnPlatform();

// The same driver for a program at a known path (tests).
std::shared_ptr<VpnPlatform> vpnPlatformForProgram(std::string program);

// Bounds the driver keeps.
inline constexpr std::int64_t kVpnKeyTimeoutMs = 8'000;
inline constexpr std::int64_t kVpnStopTimeoutMs = 23'000;

}  // namespace zorv
