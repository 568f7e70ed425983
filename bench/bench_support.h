// What the benches share: percentiles of a run and a host and a viewer probe joined through the
// development server.
#pragma once

#include <algorithm>
#include <vector>

#include "tests/support/session_harness.h"

namespace bench {

struct Figures {
    double p50 = 0, p90 = 0;
    std::size_t count = 0;
};

inline Figures figures(std::vector<double> ms) {
    Figures f;
    f.count = ms.size();
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.p50 = ms[ms.size() / 2];
    f.p90 = ms[ms.size() * 9 / 10];
    return f;
}

// Starts a host probe sharing its display (with `hostExtra` arguments) and a viewer that joins
// it by code; true once the host has confirmed the viewer.
inline bool joinPair(Server& server, Probe& host, Probe& viewer, const QStringList& hostExtra) {
    host.start(QStringList{QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                           QStringLiteral("host"), QStringLiteral("--token"),
                           QString::fromStdString(server.token("acc-owner")),
                           QStringLiteral("--share"), QStringLiteral("display"),
                           QStringLiteral("--loopback")} +
               hostExtra);
    auto code = host.waitEvent("code", kLong);
    if (!code)
        return false;
    viewer.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                  QStringLiteral("joiner"), QStringLiteral("--code"), spaced(text(*code, "code")),
                  QStringLiteral("--passcode"), QString::fromStdString(text(*code, "passcode")),
                  QStringLiteral("--loopback")});
    return host.waitEvent("confirmed", kLong).has_value();
}

}  // namespace bench
