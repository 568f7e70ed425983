// Anytime access as the viewer asks for it, against the real development server: the access
// model's grants and its stale loads, the three requests with their statuses, texts and
// withdrawals, their deadlines on the manual clock, the back-off of a connect, and request ids
// from the server that try to retarget the call.
#include <QElapsedTimer>
#include <QTest>
#include <QRegularExpression>

#include <functional>
#include <optional>
#include <set>

#include "app/api_exception.h"
#include "app/clock.h"
#include "app/labels.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "app/unattended.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using zorv::DeviceAccess;
using zorv::Workspace;
using zorv::test::DevServerProcess;
using zorv::test::TaskProbe;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;
using Json = nlohmann::ordered_json;

namespace {

// The newest request the server holds for the device and kind.
std::optional<Json> serverRequest(DevServerProcess& server, const std::string& device,
                                  const std::string& kind) {
    const Json all = server.call("GET", QStringLiteral("/_test/unattended"));
    // The loop does not stop at a match, so the last one in the server's list is kept. That is the
    // newest as long as the list is in order of arrival.
    std::optional<Json> found;
    for (const Json& r : all["requests"])
        if (r["device"] == device && r["kind"] == kind)
            found = r;
    return found;
}

// Polls for up to 10 s for a request whose id is not in known, and returns an empty string if none
// comes. Only the newest match is looked at, so an older request cannot be returned by mistake.
std::string waitForRequest(DevServerProcess& server, const std::string& device,
                           const std::string& kind, const std::set<std::string>& known = {}) {
    std::string id;
    waitFor([&] {
        const auto r = serverRequest(server, device, kind);
        if (r && !known.count((*r)["id"].get<std::string>()))
            id = (*r)["id"].get<std::string>();
        return !id.empty();
    }, 10000);
    return id;
}

// Take this before starting the task under test. Otherwise the new request could already be in the
// set, and waitForRequest would pass over it until it times out.
std::set<std::string> knownRequests(DevServerProcess& server) {
    std::set<std::string> ids;
    const Json all = server.call("GET", QStringLiteral("/_test/unattended"));
    for (const Json& r : all["requests"])
        ids.insert(r["id"].get<std::string>());
    return ids;
}

// Gives an empty text for a task that ended without an error, which is what the "scheduled" row
// compares with.
template <typename T>
std::string failureText(TaskProbe<T>& probe) {
    return probe.errorText();
}

}  // namespace

// One server process and one signed-in workspace serve all slots. The server is reset before each
// of them but the workspace is not, so a slot that changes the workspace has to change it back.
class TestUnattendedRequests : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/fixture.json"));
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        // The token goes into the vault before the workspace is made and initialized, so that
        // initialize() finds it and signs the owner in.
        _rig->vault[_rig->tokenKey()] = _server->token("acc-owner");
        Workspace& w = _rig->make();
        zorv::test::awaitTask(w.initialize(), 20000);
        QVERIFY(w.user);
    }
    // Qt Test calls this before each slot and also before each data row.
    void init() { _server->reset(); }

    // Only an integer "expires" in the future makes a grant the user's; hosts without a grant
    // are listed but not granted.
    void grantsAndHosts() {
        Workspace& w = *_rig->workspace;
        DeviceAccess access(w, true);
        // A model that has not been asked to load yet already reads as loading, so it can be told
        // apart from one that loaded and found no hosts.
        QVERIFY(access.loading);
        QVERIFY(!access.loaded);
        zorv::test::awaitTask(access.load(true));  // before the first load: nothing
        QVERIFY(access.hosts.empty());
        zorv::test::awaitTask(access.load());
        QVERIFY(access.loaded);
        QVERIFY(!access.loading);
        QCOMPARE(access.hosts.size(), 4u);
        QVERIFY(access.myGrant("dev-remote"));
        QVERIFY(!access.myGrant("dev-nogrant"));  // past, text and missing "expires"
        // Listed although myGrant finds nothing for it: the host list and the user's grants are
        // separate questions.
        QVERIFY(access.host("dev-nogrant"));
        QVERIFY(!access.host("dev-none"));
        // Members are required only if the workspace has a device id; without one the check
        // passes.
        QVERIFY(!access.members.empty() || !w.deviceId);
    }

    // A foreground load whose answer comes after a workspace switch changes no row, but the
    // model stops reading "loading".
    void staleLoadAfterSwitch() {
        Workspace& w = *_rig->workspace;
        DeviceAccess access(w, false);
        // Holding the answer back for 800 ms lets the workspace switch begin while the load is
        // still in flight.
        _server->delay("GET", "/api/unattended", 800);
        // Started in a probe and not awaited, since awaiting it would finish the load before the
        // switch.
        TaskProbe<void> load(access.load());
        zorv::test::awaitTask(w.switchWorkspace("ws-lab"), 20000);
        QVERIFY(waitFor([&] { return load.done(); }, 10000));
        _server->delay("GET", "/api/unattended", 0);
        QVERIFY(access.hosts.empty());
        QVERIFY(!access.loaded);
        QVERIFY(!access.loading);
        // Back to the first workspace, because the following slots use the same one.
        zorv::test::awaitTask(w.switchWorkspace("ws-demo"), 20000);
    }

    void restartStatuses_data() {
        // An empty failure text in a row means that the restart ends without an error.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("failure");
        QTest::newRow("scheduled") << "scheduled" << "";
        QTest::newRow("refused")
            << "refused"
            << "Windows did not schedule this restart. Check the host before trying again.";
    }
    void restartStatuses() {
        QFETCH(QString, status);
        QFETCH(QString, failure);
        Workspace& w = *_rig->workspace;
        const auto known = knownRequests(*_server);
        TaskProbe<void> restart(zorv::requestUnattendedRestart(w.api, "dev-remote"));
        const std::string id = waitForRequest(*_server, "dev-remote", "reboot", known);
        QVERIFY(!id.empty());
        // Still accepted, it keeps waiting.
        _server->call("POST", QStringLiteral("/_test/unattended/status"),
                      Json{{"request", id}, {"status", "accepted"}});
        // Longer than the 1 s between two looks at the request, so "accepted" is read at least
        // once before the status changes.
        QTest::qWait(1500);
        QVERIFY(!restart.done());
        _server->call("POST", QStringLiteral("/_test/unattended/status"),
                      Json{{"request", id}, {"status", status.toStdString()}});
        QVERIFY(waitFor([&] { return restart.done(); }, 10000));
        QCOMPARE(QString::fromStdString(failureText(restart)), failure);
        // A restart never withdraws its request.
        QCOMPARE(_server->requestsTo("/api/unattended/requests/" + id, "DELETE").size(), 0u);
    }

    void previewFailuresWithdraw_data() {
        // Both rows end in the same text and one withdrawal: a host that accepts without sharing a
        // picture counts as much as a failure as an expired request.
        QTest::addColumn<bool>("acceptWithoutPreview");
        QTest::newRow("expired") << false;
        QTest::newRow("accepted without preview") << true;
    }
    void previewFailuresWithdraw() {
        QFETCH(bool, acceptWithoutPreview);
        Workspace& w = *_rig->workspace;
        const auto known = knownRequests(*_server);
        TaskProbe<std::optional<zorv::DevicePreview>> preview(zorv::requestDevicePreview(
            w.api, "dev-remote", {}, w.api.workspaceHeader));
        const std::string id = waitForRequest(*_server, "dev-remote", "preview", known);
        QVERIFY(!id.empty());
        if (acceptWithoutPreview)
            _server->call("POST", QStringLiteral("/_test/unattended/accept"),
                          Json{{"request", id}, {"preview", false}});
        else
            _server->call("POST", QStringLiteral("/_test/unattended/status"),
                          Json{{"request", id}, {"status", "expired"}});
        QVERIFY(waitFor([&] { return preview.done(); }, 10000));
        QCOMPARE(preview.errorText(), std::string("The preview expired or the host could not share."));
        // Checked without waiting, so the withdrawal has to reach the server before the task
        // reports its failure. For a connect the tests below wait for it.
        QCOMPARE(_server->requestsTo("/api/unattended/requests/" + id, "DELETE").size(), 1u);
    }

    void connectStatuses_data() {
        // The statuses are set on the server one after the other. "gone" is read in two ways: as
        // an expired request when it comes first, and as a lost connection once "joining" was
        // seen.
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("code");
        // A status of "connected" while this connect has not joined means that the host is taken,
        // so it ends in the busy error.
        QTest::newRow("busy") << QStringList{"connected"}
                              << "This device already has an active session."
                              << "unattended_host_busy";
        QTest::newRow("refused") << QStringList{"refused"}
                                 << "The host service on this computer refused the session." << "";
        QTest::newRow("unknown") << QStringList{"gone"}
                                 << "The unattended request expired or was revoked." << "";
        QTest::newRow("unknown after joining")
            << QStringList{"joining", "gone"}
            << "The connection could not be restored. Try connecting again." << "";
    }
    void connectStatuses() {
        QFETCH(QStringList, statuses);
        QFETCH(QString, failure);
        QFETCH(QString, code);
        Workspace& w = *_rig->workspace;
        const auto known = knownRequests(*_server);
        // Counts how often the connect calls its recovering callback.
        int recovering = 0;
        TaskProbe<zorv::RemoteSession*> connect(
            zorv::connectUnattended(w.api, "dev-remote", {}, [&] { ++recovering; }));
        const std::string id = waitForRequest(*_server, "dev-remote", "connect", known);
        QVERIFY(!id.empty());
        for (const QString& status : statuses) {
            _server->call("POST", QStringLiteral("/_test/unattended/status"),
                          Json{{"request", id}, {"status", status.toStdString()}});
            // Longer than the 1 s between looks, so each status is read before the next one
            // replaces it. If "joining" were missed, "gone" would give the text for an expired
            // request.
            QTest::qWait(1300);
        }
        QVERIFY2(waitFor([&] { return connect.done(); }, 10000),
                 _server->call("GET", QStringLiteral("/_test/unattended")).dump().c_str());
        QCOMPARE(QString::fromStdString(connect.errorText()), failure);
        if (!code.isEmpty()) {
            QVERIFY(connect.failedWith<zorv::ApiException>());
            try {
                // errorText() yields only the message; rethrowing gives access to the HTTP status
                // and the code.
                std::rethrow_exception(connect.error());
            } catch (const zorv::ApiException& e) {
                QCOMPARE(e.status, 409);
                QCOMPARE(QString::fromStdString(e.code.value_or("")), code);
            }
        }
        // Only the row that passes through "joining" calls the callback, and it does so once.
        QCOMPARE(recovering, statuses.contains("joining") ? 1 : 0);
        // Every way out but a session withdraws the request.
        QVERIFY(waitFor([&] {
            return _server->requestsTo("/api/unattended/requests/" + id, "DELETE").size() == 1;
        }));
    }

    // A request nobody takes runs out at its deadline on the manual clock, with the text of its
    // kind; a connect and a preview withdraw it, a restart leaves it to the server.
    void deadlines_data() {
        // Each kind has its own text, and the last column tells how many withdrawals the server
        // should have received.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("deletes");
        QTest::newRow("connect")
            << "connect" << "The host did not answer. Check that Zorv is open on the approved desktop." << 1;
        QTest::newRow("preview") << "preview" << "The host did not answer the preview request." << 1;
        QTest::newRow("restart")
            << "reboot" << "The host did not confirm the restart. Check its status before trying again."
            << 0;
    }
    void deadlines() {
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        QFETCH(int, deletes);
        Workspace& w = *_rig->workspace;
        const auto known = knownRequests(*_server);
        zorv::ManualClock clock;
        // Installed before the task starts, so that its sleeps and its deadline are on the manual
        // clock from the beginning. Declared after the clock, so it is removed before the clock is
        // destroyed.
        zorv::ClockOverride installed(clock);
        // The three tasks have different result types, so these two functions give the loop below
        // one way to ask any of them. The optionals keep the one probe that was started alive
        // until the end.
        std::function<bool()> done;
        std::function<std::string()> error;
        std::optional<TaskProbe<zorv::RemoteSession*>> connect;
        std::optional<TaskProbe<std::optional<zorv::DevicePreview>>> preview;
        std::optional<TaskProbe<void>> restart;
        if (kind == u"connect") {
            connect.emplace(zorv::connectUnattended(w.api, "dev-remote", {}, {}));
            done = [&] { return connect->done(); };
            error = [&] { return connect->errorText(); };
        } else if (kind == u"preview") {
            preview.emplace(zorv::requestDevicePreview(w.api, "dev-remote", {}, w.api.workspaceHeader));
            done = [&] { return preview->done(); };
            error = [&] { return preview->errorText(); };
        } else {
            restart.emplace(zorv::requestUnattendedRestart(w.api, "dev-remote"));
            done = [&] { return restart->done(); };
            error = [&] { return restart->errorText(); };
        }
        const std::string id = waitForRequest(*_server, "dev-remote", kind.toStdString(), known);
        QVERIFY(!id.empty());
        // Time moves one wait at a time, only while the request waits between two looks (its
        // 1 s sleep is the next timer, no look is in flight), so no look ever times out.
        QElapsedTimer guard;
        // Runs on real time, apart from the manual clock, and stops the loop after 60 s if the
        // task never finishes.
        guard.start();
        std::int64_t waited = 0;
        while (!done() && guard.elapsed() < 60000) {
            const auto due = clock.pendingDelays();
            if (!due.empty() && due.front() == 1000) {
                clock.advanceToNext();
                // Counts the simulated time: a connect needs at least 150 of these steps, a
                // preview or restart at least 65.
                waited += 1000;
            } else {
                // A look is in flight or the task is busy, so the event loop gets a moment of real
                // time while the manual clock stands still.
                QTest::qWait(2);
            }
        }
        QVERIFY(done());
        QCOMPARE(QString::fromStdString(error()), failure);
        // Not a look short of the deadline: 150 s for a connect, 65 s for the others.
        QVERIFY2(waited >= (kind == u"connect" ? 150000 : 65000), std::to_string(waited).c_str());
        // Gives a late withdrawal time to show up, which matters most for the restart, where none
        // is expected.
        QTest::qWait(300);
        QCOMPARE(int(_server->requestsTo("/api/unattended/requests/" + id, "DELETE").size()), deletes);
    }

    // A cancelled connect ends with none and withdraws its request.
    void cancelledConnectWithdraws() {
        Workspace& w = *_rig->workspace;
        const auto known = knownRequests(*_server);
        bool cancel = false;
        // The flag is captured by reference and is still false here, so the request is really
        // filed before cancel is set and there is something to withdraw.
        TaskProbe<zorv::RemoteSession*> connect(
            zorv::connectUnattended(w.api, "dev-remote", [&] { return cancel; }));
        const std::string id = waitForRequest(*_server, "dev-remote", "connect", known);
        QVERIFY(!id.empty());
        cancel = true;
        QVERIFY(waitFor([&] { return connect.done(); }, 10000));
        // Cancelling is not an error: the task succeeds and yields a null session.
        QVERIFY(!connect.failed());
        QVERIFY(connect.value() == nullptr);
        QVERIFY(waitFor([&] {
            return _server->requestsTo("/api/unattended/requests/" + id, "DELETE").size() == 1;
        }));
        // The withdrawn request stays in the server's list, marked "revoked".
        const auto row = serverRequest(*_server, "dev-remote", "connect");
        QVERIFY((*row)["status"] == "revoked");
    }

    // Transient failures in a row wait 1, 2, 4, 8 and 8 s; every POST carries the same
    // version-4 attempt id; a request id holding "/", ".." and "?" stays one path segment.
    void backOffAndHostileRequestId() {
        Workspace& w = *_rig->workspace;
        _server->script("POST", "/api/unattended/dev-remote/requests",
                        Json::array({{{"status", 503}},
                                     {{"status", 200}, {"body", {{"requestId", "r/../x?y"}}}}}));
        // The id "r/../x?y" with its slashes and question mark encoded. Sent as it is, the dots
        // would shorten the path to ".../requests/x" with "y" as the query.
        const std::string encoded = "/api/unattended/requests/r%2F..%2Fx%3Fy";
        _server->script("GET", encoded,
                        Json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 502}},
                                     {{"status", 504}},
                                     {{"status", 200}, {"body", {{"status", "refused"}}}}}));
        int recovering = 0;
        TaskProbe<zorv::RemoteSession*> connect(
            zorv::connectUnattended(w.api, "dev-remote", {}, [&] { ++recovering; }));
        // The back-off runs on the real clock here: 1 + 2 + 4 + 8 + 8 makes 23 s before the last
        // answer, well inside the 60 s.
        QVERIFY(waitFor([&] { return connect.done(); }, 60000));
        QCOMPARE(connect.errorText(),
                 std::string("The host service on this computer refused the session."));
        // Five answers in a row are transient failures or lie between them, but the callback runs
        // only once.
        QCOMPARE(recovering, 1);

        const Json posts = _server->requestsTo("/api/unattended/dev-remote/requests", "POST");
        QCOMPARE(posts.size(), 2u);
        const std::string attempt = posts[0]["json"]["attemptId"].get<std::string>();
        QVERIFY(QRegularExpression(QStringLiteral(
                    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(QString::fromStdString(attempt))
                    .hasMatch());
        // The repeated POST has to carry the first one's id, so that both count as the same
        // attempt.
        QCOMPARE(posts[1]["json"]["attemptId"].get<std::string>(), attempt);
        QVERIFY(posts[0]["json"]["kind"] == "connect");

        const Json gets = _server->requestsTo(encoded, "GET");
        QCOMPARE(gets.size(), 5u);
        // The attempts: the first POST, then each GET.
        std::vector<std::int64_t> at{posts[0]["atMs"].get<std::int64_t>()};
        for (const Json& g : gets)
            at.push_back(g["atMs"].get<std::int64_t>());
        // The second POST is not among the attempts, because the first GET follows it at once. Its
        // success does not restart the back-off: the wait after the first failed GET is 2 s and
        // not 1 s.
        const std::int64_t waits[] = {1000, 2000, 4000, 8000, 8000};
        for (int k = 0; k < 5; ++k) {
            const std::int64_t gap = at[k + 1] - at[k];
            // 50 ms of slack below and 4 s above for a slow machine: the third wait, 4000 ms, may
            // measure from 3950 to 7999 ms.
            QVERIFY2(gap >= waits[k] - 50 && gap < waits[k] + 4000,
                     qPrintable(QStringLiteral("wait %1: %2 ms").arg(k).arg(gap)));
        }
        // Nothing else was asked of a retargeted path, and the withdrawal names the same id.
        QVERIFY(waitFor([&] { return _server->requestsTo(encoded, "DELETE").size() == 1; }));
        // The encoded path holds "%2Fx" and passes. A path in which the id was taken apart would
        // contain "/x".
        for (const Json& r : _server->requests())
            QVERIFY(r["path"].get<std::string>().find("/x") == std::string::npos);
    }

private:
    std::unique_ptr<DevServerProcess> _server;
    // Declared after the server, so it is destroyed first, while the server it talks to is still
    // there.
    std::unique_ptr<WorkspaceRig> _rig;
};

QTEST_GUILESS_MAIN(TestUnattendedRequests)
#include "tst_unattended_requests.moc"
