/*
 * Queues work on the application object's event loop and runs pending events on demand.
 */
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zorv::test {

MessengerPair::Post eventLoopPost() {
    return [](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    };
}

void drainEvents(int rounds) {
    // Handlers may post further events, so one pass may not be enough.
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

}  // namespace zorv::test
