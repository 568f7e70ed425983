// Waiting in a test function for something the event loop brings about.
#pragma once

#include <QTest>

namespace zorv::test {

// Runs the event loop in short steps until `check()` holds or `ms` have passed; the last
// `check()`.
template <typename Check>
bool waitFor(Check check, int ms = 8000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (check())
            return true;
        QTest::qWait(10);
    }
    return check();
}

}  // namespace zorv::test
