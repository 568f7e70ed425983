// What the benches share: percentiles of a run and a host and a viewer probe joined through the
// development server.
#pragma once

#include <QCoreApplication>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/session_harness.h"

namespace bench {

// The programs a bench starts (the server, the probes, the app) are the build's, in bin/ beside
// the bench's own bench/ folder; ZORV_BUILD_DIR names another build.
inline void findProgramsBesideThisBench() {
    if (qEnvironmentVariableIsEmpty("ZORV_BUILD_DIR"))
        qputenv("ZORV_BUILD_DIR", (QCoreApplication::applicationDirPath() + "/..").toUtf8());
}

// Why the figure being measured is missing, printed in its place: a missing figure always says
// why.
struct Missing {
    std::string why;
    // Keeps the first reason: later failures follow from it.
    void note(std::string reason) {
        if (why.empty())
            why = std::move(reason);
    }
    std::string line() const {
        return "NOT MEASURED (" + (why.empty() ? std::string("no reason recorded") : why) + ")";
    }
};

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

// Starts a host probe sharing its display (with `hostExtra` arguments) and a viewer (with
// `viewerExtra`) that joins it by code; true once the host has confirmed the viewer.
inline bool joinPair(Server& server, Probe& host, Probe& viewer, const QStringList& hostExtra,
                     const QStringList& viewerExtra = {}) {
    host.start(QStringList{QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                           QStringLiteral("host"), QStringLiteral("--token"),
                           QString::fromStdString(server.token("acc-owner")),
                           QStringLiteral("--share"), QStringLiteral("display"),
                           QStringLiteral("--loopback")} +
               hostExtra);
    auto code = host.waitEvent("code", kLong);
    if (!code)
        return false;
    viewer.start(QStringList{QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                             QStringLiteral("joiner"), QStringLiteral("--code"),
                             spaced(text(*code, "code")), QStringLiteral("--passcode"),
                             QString::fromStdString(text(*code, "passcode")),
                             QStringLiteral("--loopback")} +
                 viewerExtra);
    return host.waitEvent("confirmed", kLong).has_value();
}

}  // namespace bench
