// The program's end of the host channel "com.brenik.zorv/host" in window mode: answers every
// method call of the app and holds the state of remote control on this computer.
//
// Portable (std-only): the window and the desktop are reached through `WindowHost`, the
// credential store and restart through the vault objects, so the same dispatcher serves the
// Linux window host and the Windows backend.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/codec.h"
#include "common/messenger.h"
#include "runner/core/vault.h"

namespace zorv::runner {

// What the bridge asks of the main window and of the desktop it sits on. Called on the main
// thread only, from inside a method call; none of them may call back into the bridge.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // `title` is non-empty UTF-8.
    virtual void setTitle(const std::string& title) = 0;
    // Entering keeps the window's frame and geometry and covers its whole monitor without a
    // frame; leaving puts back what was kept. Only called for a real change of state.
    virtual void setFullscreen(bool enabled) = 0;
    // Shows, raises and activates the main window.
    virtual void showWindow() = 0;
    // True when the window that has the input focus belongs to this process.
    virtual bool foregroundIsOwn() = 0;
    // Asks the desktop to lock the session; true when the request was accepted.
    virtual bool lockScreen() = 0;
};

class HostBridge {
public:
    using Answer = std::function<void(codec::Reply reply)>;

    static constexpr char kInvalidPacketCode[] = "INVALID_PACKET";
    static constexpr char kExpectedInputObject[] = "Expected an input object.";
    static constexpr char kInvalidReplyCode[] = "INVALID_REPLY";
    static constexpr char kPermissionsReason[] =
        "Control is limited to the current user desktop. UAC and the lock screen are not "
        "accessible.";

    // `window`, `vault` and `restart` must outlive the bridge.
    HostBridge(WindowHost& window, CredentialVault& vault, SystemRestart& restart);
    ~HostBridge();
    HostBridge(const HostBridge&) = delete;
    HostBridge& operator=(const HostBridge&) = delete;

    // Installs the bridge as `messenger`'s handler of the host channel; the messenger must
    // outlive the bridge, which removes its handler when destroyed.
    void attach(BinaryMessenger& messenger);

    // Answers one call exactly once through `answer`, possibly later for rows that start work.
    void handle(const std::string& method, const codec::Value& arguments, Answer answer);
    // The same at the byte level: a method call in, a reply envelope out.
    void handleMessage(const MessageBytes& message, const zorv::ReplyCallback& reply);

    // The tray's stop item and the panic hot key: control goes off and held input is released
    // before the app hears of it through "shell.stop" / "shell.panic".
    void onTrayStop();
    void onPanic();

    // Control off, held keys and buttons released.
    void releaseAll();

    bool control() const { return _control; }
    bool fullscreen() const { return _fullscreen; }

private:
    struct Rect {
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };

    bool answerFirstGroup(const std::string& method, const codec::Value& arguments, Answer& answer);
    void answerSecondGroup(const std::string& method, const codec::Value& arguments,
                           Answer& answer);
    void sendToApp(const char* method);
    bool holdsInput() const { return !_heldKeys.empty() || !_heldButtons.empty(); }

    WindowHost& _window;
    CredentialVault& _vault;
    SystemRestart& _restart;
    BinaryMessenger* _messenger = nullptr;

    std::set<std::uint16_t> _heldKeys;  // virtual-key codes held down by injected input
    std::set<int> _heldButtons;         // pointer buttons held down by injected input
    bool _control = false;
    std::string _approvedSourceId;  // empty: no display approved
    std::string _approvedIdentity;
    Rect _approvedRect;
    bool _fullscreen = false;
};

}  // namespace zorv::runner
