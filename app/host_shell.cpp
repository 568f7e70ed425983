#include "app/host_shell.h"

#include "app/remote_session.h"

#include <QPointer>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"

namespace zorv {

namespace {

// The title as the Brand shows the product's name.
constexpr TextPair kTitle{"Zorv Remote", "زورف ريموت"};

QCoro::Task<void> sendTitle(QPointer<HostShell> shell, HostChannel* channel, std::string title) {
    codec::Value arguments = codec::Value::object();
    arguments["title"] = std::move(title);
    // An error or a program without the method leaves the title as it is.
    const codec::Reply reply = co_await channel->call("shell.title", std::move(arguments));
    if (shell && reply.isError())
        qWarning("the window title was not taken: %s", reply.message.c_str());
}

}  // namespace

HostShell& HostShell::instance() {
    static HostShell* shell = new HostShell();  // lives as long as the process
    return *shell;
}

QString HostShell::title(bool arabic) {
    return kTitle.pick(arabic);
}

void HostShell::setChannel(HostChannel* channel) {
    if (channel == _channel)
        return;
    _channel = channel;
    _bound = false;
}

void HostShell::setLanguage(bool arabic) {
    if (arabic == _arabic && _bound)
        return;
    _arabic = arabic;
    if (!_channel)
        return;
    bind();
    async::spawn(sendTitle(this, _channel, title(arabic).toStdString()), "HostShell.setLanguage");
    // The tray's texts follow the title once the tray has a state to send.
}

void HostShell::bind() {
    if (_bound)
        return;
    _bound = true;
    QPointer<HostShell> self = this;
    _channel->setMethodHandler("shell.stop", [self](codec::Value) -> QCoro::Task<codec::Reply> {
        if (self)
            Q_EMIT self->stopRequested();
        co_return codec::Reply::success(nullptr);
    });
    _channel->setMethodHandler("shell.panic", [self](codec::Value) -> QCoro::Task<codec::Reply> {
        if (self)
            Q_EMIT self->panicRequested();
        co_return codec::Reply::success(nullptr);
    });
}

void HostShell::attach(RemoteSession* session) {
    if (_attached == session)
        return;
    _attached = session;
}

}  // namespace zorv

namespace zorv {

RemoteSession* HostShell::attached() const {
    return _attached;
}

}  // namespace zorv
