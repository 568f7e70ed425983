// What the server's signalling socket and the peer's session data channel may send a session:
// frames of any shape, one after another, into a host or a viewer session with or without
// control. A frame it cannot use is dropped or ends the session with its error; nothing
// crashes, and the session is disposed cleanly afterwards.
//
// Input: a first byte of options (bit 0 host, bit 1 control on, bit 2 frames come from the
// signalling socket instead of the data channel), then frames separated by 0x00 bytes.
#include <cstddef>
#include <cstdint>

#include <QApplication>

#include "app/api.h"
#include "app/remote_session.h"

namespace zorv {

struct SessionFuzzAccess {
    static void signalling(RemoteSession& session, const QString& text) {
        session._socketMessage(session.socketGeneration, text);
    }
    static void control(RemoteSession& session, bool on) { session.control = on; }
};

}  // namespace zorv

using namespace zorv;

namespace {
Api* api = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Nothing listens there: any request the session makes fails at once.
    api = new Api(std::string("http://127.0.0.1:9"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t options = data[0];
    auto* session = new RemoteSession(*api, options & 1);
    SessionFuzzAccess::control(*session, options & 2);
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (const QByteArray& frame : rest.split('\0')) {
        const QString text = QString::fromUtf8(frame);
        if (options & 4)
            SessionFuzzAccess::signalling(*session, text);
        else
            session->receiveMessage(text);
        QCoreApplication::processEvents();
    }
    session->dispose();
    QCoreApplication::processEvents();
    delete session;
    QCoreApplication::processEvents();
    return 0;
}
