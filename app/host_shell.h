// The program's window shell as the app sees it: the tray's icon, status line, menu labels and
// balloon notices, derived from the followed host session, anytime access and the language; the
// window title; and the tray's stop and panic commands coming back from the program. One object
// per process. It holds no timers: every update is derived again on each change.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>

#include "common/codec.h"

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

    // Nothing when the language is unchanged and the handler is installed. Otherwise records
    // it (also as NativeHost's own language), installs the handler, sends "shell.title" and the
    // next "shell.update" whatever the last one was.
    void setLanguage(bool arabic);

    bool arabic() const { return _rtl; }
    bool rightToLeft() const { return _rtl; }
    bool bound() const { return _bound; }

    // The window title of a language.
    static QString title(bool arabic);

    // Follows a session (or none) for the tray; resets the notice flags when it changes.
    void attach(RemoteSession* session);
    RemoteSession* attached() const;
    // Keeps the tray visible and resident while anytime access is on.
    void setUnattendedEnabled(bool enabled);
    bool unattendedEnabled() const { return _unattendedEnabled; }

    // Whether the program still holds the panic hot key, as it last answered an active update.
    bool hotkeyActive() const { return _hotkeyActive; }
    // What the host's session card says of the panic hot key; none while it is not held.
    std::optional<QString> panicNote(bool arabic) const;
    // Who is on the other side of a host session, for the tray's texts: an AI agent with the
    // person it acts for, else the peer's name, else the requester's; none when nobody is named.
    static std::optional<QString> helperLabel(const RemoteSession& session, bool arabic);
    // The agent's part of it: "AI agent «agent» for «person»", each name isolated, an empty one
    // read as "The other person". The host's cards use it as well.
    static QString agentLabel(const std::string& agent, const std::string& onBehalfOf,
                              bool arabic);

    // The answers to the program's "shell.stop" and "shell.panic": null once the work is done.
    QCoro::Task<codec::Reply> handleNativeCall(std::string method, codec::Value arguments);

    // The map "shell.update" would carry now, in its key order.
    codec::Value updateMap() const;

    // Forgets the followed session, the language and every flag (tests run many in a process).
    void resetForTests();

Q_SIGNALS:
    // The panic note's value may have changed (the program's answer about the hot key).
    void changed();
    // The user closed the window while a session was open; the program kept the window shown.
    void closeAsked();

private:
    HostShell() = default;
    void _bind();
    void _sync();
    void _tell(RemoteSession& session, const QString& label);
    void _notify(const QString& title, const QString& body);
    bool _hosted() const;
    bool _sharing() const;
    QString _label() const;
    QCoro::Task<void> _panic(QPointer<RemoteSession> session);

    HostChannel* _channel = nullptr;
    QPointer<RemoteSession> _session;
    QMetaObject::Connection _changes;
    bool _rtl = false;
    bool _bound = false;
    std::string _lastUpdate;
    bool _unattendedEnabled = false;
    std::optional<std::string> _lastAsker;
    bool _toldConnected = false;
    bool _toldControlRequest = false;
    bool _toldControl = false;
    bool _hotkeyActive = true;
    // A press of the panic hot key is turning control off.
    bool _panicking = false;
};

}  // namespace zorv
