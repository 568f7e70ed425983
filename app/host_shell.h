// The program's window shell as the app sees it: the window title in the app's language, and
// the tray's stop and panic commands coming back from the program. One object per process.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace zorv {

class HostChannel;
class RemoteSession;

class HostShell : public QObject {
    Q_OBJECT

public:
    // The one shell of the process, made on first use.
    static HostShell& instance();

    // The channel the shell talks over; set by the app's entry (and by tests) before the
    // first setLanguage. Changing it unbinds the shell, so the next setLanguage binds again.
    void setChannel(HostChannel* channel);

    // Records the language, binds the answers to the program's shell calls once, and sends
    // the window title of that language with "shell.title". Does nothing when the language is
    // unchanged and the shell is already bound. Never fails towards the caller.
    void setLanguage(bool arabic);

    bool arabic() const { return _arabic; }
    // The shell's own right-to-left flag: follows the language.
    bool rightToLeft() const { return _arabic; }
    bool bound() const { return _bound; }

    // The window title of a language.
    static QString title(bool arabic);

    // Follows a session (or none) for the tray; resets the notice flags when it changes.
    // Mirroring to the tray comes with the tray's session rows.
    void attach(RemoteSession* session);
    RemoteSession* attached() const;
    // Keeps the tray resident while anytime access is on.
    void setUnattendedEnabled(bool enabled) { _unattendedEnabled = enabled; }
    bool unattendedEnabled() const { return _unattendedEnabled; }

Q_SIGNALS:
    // The tray's "Stop sharing" ("shell.stop") and the panic hotkey ("shell.panic"); the
    // program has already let go of every held key and button when these arrive.
    void stopRequested();
    void panicRequested();

private:
    HostShell() = default;
    void bind();

    HostChannel* _channel = nullptr;
    QPointer<RemoteSession> _attached;
    bool _unattendedEnabled = false;
    bool _arabic = false;
    bool _bound = false;
};

}  // namespace zorv
