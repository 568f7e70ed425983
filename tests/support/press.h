// Pressing a control of a real window until its answer shows, as a person presses again a
// press that did not take: one that came while the control was still sliding in, not yet
// enabled, or moved away before the click landed.
#pragma once

#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace zorv::test {

// Presses and waits up to `ms` for `done`, looking every `pollMs`. `press` presses the control
// where it stands now and says whether the test may go on (false gives up at once); while
// `done` does not hold, `lost` says whether the last press went astray and is to be made again.
inline bool pressUntil(const std::function<bool()>& press, const std::function<bool()>& done,
                       const std::function<bool()>& lost, int ms, int pollMs) {
    QElapsedTimer timer;
    timer.start();
    for (bool first = true; timer.elapsed() < ms; first = false) {
        if (done())
            return true;
        if ((first || lost()) && !press())
            return false;
        QTest::qWait(pollMs);
    }
    return done();
}

}  // namespace zorv::test
