// The VPN access model over the real HTTP stack against the development server, with the
// project's stand-in client program: discovery, the lease attempt with its checks, limits and
// cleanup, the step-up, and requests that outlive their scope.
#include <QTest>

#include <QDateTime>
#include <QSignalSpy>

#include <memory>
#include <optional>
#include <string>

#include "app/api.h"
#include "app/clock.h"
#include "app/vpn_access.h"
#include "common/base64url.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"

using zorv::VpnAccess;
using zorv::VpnIssue;
using zorv::VpnPhase;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::TaskProbe;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

namespace {

// Doubles as the enrolment value sent when the device is registered and as the
// x-zorv-device-enrollment header that later tests expect on lease requests and checks.
constexpr char kSecret[] = "enrolment-secret-of-this-device-0123456789";

// The path hangs on ZORV_BUILD_DIR; with the variable unset it becomes /bin/zorv-fake-vpn-client,
// so the tests need the build directory in their environment.
std::string fakeClient() {
    return qEnvironmentVariable("ZORV_BUILD_DIR").toStdString() + "/bin/zorv-fake-vpn-client";
}

// An answer that never comes while a test runs; cleanup() lets it end, so its frame does not
// outlive the test.
zorv::async::Completer<bool> g_neverAnswered;
// Waits on its own copy of the completer, so cleanup() can complete the global one and then put a
// new one in its place while this frame is still finishing.
QCoro::Task<bool> never() {
    const zorv::async::Completer<bool> answered = g_neverAnswered;
    co_await answered.future();
    co_return true;
}

const char* phaseText(VpnPhase p) {
    return zorv::vpnPhaseName(p);
}

}  // namespace

// Each test gets its own development server from init(), then calls setUp() to build the API
// object and the model on top of it; cleanup() takes them down in reverse. Most tests start an
// attempt in the background, wait for a phase, and then compare what the model says with the
// requests the server recorded, so both sides of each rule are checked.
class TestVpnAccess : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<zorv::Api> _api;
    std::unique_ptr<VpnAccess> _vpn;
    std::string _deviceId;
    std::string _gatewayId;
    // Read by the model's callback each time it asks, so a test can clear it after setUp() to act
    // as a device that has lost its secret.
    std::optional<std::string> _secret;

    // Only the admin flag varies, so two calls with the same flag describe the same scope, and a
    // call with the other flag is a change the model acts on. Needs _api, hence setUp() first.
    zorv::VpnScope scope(bool admin = true) const {
        return {"acc-owner", admin, std::nullopt, _api->baseAddress, "ws-demo"};
    }

    void vpnConfig(const Json& body) {
        int status = 0;
        _server->call("POST", "/_test/vpn/config", body, &status);
        QCOMPARE(status, 200);
    }

    // Signs in the owner, enrols this device and opens the model; with `gateway`, registers
    // one and approves the device for it.
    void setUp(bool gateway = true) {
        // The token has to be in place before the first request, as the device is enrolled in the
        // owner's name.
        _api = std::make_unique<zorv::Api>(_server->base());
        _api->token = _server->token("acc-owner");
        const Json device = awaitTask(_api->request(
            "POST", "/api/devices",
            Json{{"name", "This PC"}, {"platform", "windows"}, {"enrollment", kSecret}}));
        _deviceId = device["device"]["id"].get<std::string>();
        _secret = kSecret;
        _vpn = std::make_unique<VpnAccess>(
            *_api,
            [this](zorv::VpnScope) -> QCoro::Task<std::optional<std::string>> {
                // Hands out a copy and leaves _secret set, because the secret is wanted again for
                // the lease checks after the grant.
                std::optional<std::string> copy = _secret;
                co_return copy;
            },
            zorv::vpnPlatformForProgram(fakeClient()));
        // Starts the first discovery and returns before it is answered, so the next line waits
        // until the feature is reported on and nothing is loading.
        _vpn->synchronize(scope(), _deviceId);
        QVERIFY(waitFor([&] { return _vpn->enabled() && !_vpn->loading(); }));
        if (!gateway)
            return;
        // The public key is 42 letters plus "E=", 44 characters in all, which is the base64 length
        // of a 32-byte key. Its 43 digits carry 258 bits, and the two spare bits at the end of "E"
        // (000100) are zero.
        const Json reg = awaitTask(_vpn->manage(
            _vpn->revision(), "POST", "/api/vpn/gateways",
            Json{{"name", "Office"},
                 {"endpoint", "gw.example:51820"},
                 {"publicKey", std::string(42, 'B') + "E="},
                 {"tunnelCidr", "10.20.0.0/24"},
                 {"routes", {"192.168.40.0/24"}}}));
        _gatewayId = reg["id"].get<std::string>();
        awaitTask(_vpn->manage(_vpn->revision(), "PUT",
                               "/api/vpn/gateways/" + _gatewayId + "/devices/" + _deviceId));
        // The approval was just made on the server; this reads the gateways again so that
        // approvedFor() and canStart() below reflect it.
        awaitTask(_vpn->refresh());
        QCOMPARE(_vpn->gateways().size(), std::size_t(1));
        QVERIFY(_vpn->approvedFor(*_vpn->gateways()[0]));
        QVERIFY(_vpn->canStart());
    }

    // Runs the attempt in the background rather than awaiting it, so the test can watch the phases
    // and interfere. Needs a gateway in the model: at(0) throws on an empty list, as after
    // setUp(false).
    void startConnect(VpnAccess::ConfirmAuthenticator confirm = {}) {
        zorv::async::spawn(_vpn->connect(_vpn->gateways().at(0), std::move(confirm)), "test");
    }

    void waitPhase(VpnPhase phase, int ms = 10000) {
        QVERIFY2(waitFor([&] { return _vpn->phase() == phase; }, ms),
                 phaseText(_vpn->phase()));
    }

    // Waits for the attempt to be over, not for the idle phase: an attempt may also finish as
    // failed or ended, and callers check which one afterwards.
    void waitIdleAfterStop() {
        QVERIFY(waitFor([&] { return !_vpn->attemptRunning(); }, 30000));
    }

    // Returns the whole record of the latest lease POST, with its headers and JSON body, not an
    // id; null when none was sent.
    Json leaseIdOfLastGrant() {
        const Json posts = _server->requestsTo("/api/vpn/leases", "POST");
        return posts.empty() ? Json() : posts.back();
    }

    // Takes the last lease on the server's list. A lease stays listed after it is given back,
    // which lets tests look up its DELETE once the attempt is over. Empty when nothing was
    // granted.
    std::string currentLeaseId() {
        const Json config = _server->call("GET", "/_test/vpn/config");
        return config["leases"].empty() ? "" : config["leases"].back()["id"].get<std::string>();
    }

private Q_SLOTS:
    void init() {
        // limits(), programFaults() and the unconfirmed shutdown test set this in the test process
        // itself, so a leftover value would change how the client program behaves in the next
        // test.
        qunsetenv("ZORV_FAKE_VPN");
        _server = std::make_unique<DevServerProcess>();
    }
    void cleanup() {
        // Comes first so that a step-up still waiting in never() can finish; the fresh completer
        // on the next line then serves the next test.
        g_neverAnswered.complete(true);
        g_neverAnswered = {};
        // The model is absent if the test stopped before setUp() created it. An exception from the
        // disconnect is swallowed so that the resets below still run.
        if (_vpn) {
            try {
                awaitTask(_vpn->disconnect(), 30000);
            } catch (...) {
            }
        }
        // Reverse order of creation: the model was built on *_api, and the API object talks to the
        // server.
        _vpn.reset();
        _api.reset();
        _server.reset();
    }

    void sameScopeDoesNothing() {
        setUp(false);
        QSignalSpy changed(_vpn.get(), &VpnAccess::changed);
        const auto discoveries = _server->requestsTo("/api/vpn/gateways", "GET").size();
        const auto revision = _vpn->revision();
        _vpn->synchronize(scope(), _deviceId);
        // Leaves time for a stray signal or discovery to show up before the three checks that
        // nothing happened.
        QTest::qWait(100);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(_server->requestsTo("/api/vpn/gateways", "GET").size(), discoveries);
        QCOMPARE(_vpn->revision(), revision);
    }

    void discoveryOutcomes() {
        setUp();
        QVERIFY(_vpn->eligibleDevices());
        QCOMPARE(_vpn->eligibleDevices()->at(0).id, _deviceId);
        // A failure keeps what was known.
        _server->script("GET", "/api/vpn/gateways", Json::array({{{"status", 500}}}));
        // Uses up the scripted 500. The known gateway stays listed and the page can still be
        // opened, but no attempt may start on data that could not be confirmed.
        awaitTask(_vpn->refresh());
        QVERIFY(_vpn->failed());
        QCOMPARE(_vpn->gateways().size(), std::size_t(1));
        QVERIFY(_vpn->canOpen());
        QVERIFY(!_vpn->canStart());
        // A malformed reply is a failure too.
        _server->script("GET", "/api/vpn/gateways",
                        Json::array({{{"status", 200}, {"body", {{"gateways", {{{"id", 1}}}}}}}}));
        // The scripted reply has status 200 but a number as the gateway id, where ids are strings.
        // The refresh after it gets the server's ordinary answer and clears the failure.
        awaitTask(_vpn->refresh());
        QVERIFY(_vpn->failed());
        awaitTask(_vpn->refresh());
        QVERIFY(!_vpn->failed());
        // The feature turned off: the gateways go and a member could no longer open it.
        vpnConfig({{"workspace", "ws-demo"}, {"flags", {{"vpn", false}}}});
        awaitTask(_vpn->refresh());
        QCOMPARE(_vpn->discoveryIssue(), zorv::VpnDiscoveryIssue::serverUnavailable);
        QVERIFY(_vpn->gateways().empty());
        // Dropping the admin flag makes this a different scope, so the model discovers again
        // instead of ignoring the call.
        _vpn->synchronize(scope(false), _deviceId);
        QVERIFY(waitFor([&] { return !_vpn->loading() && _vpn->discoveryIssue(); }));
        QVERIFY(!_vpn->canOpen());
        // A server that does not report eligibility.
        vpnConfig({{"workspace", "ws-demo"}, {"flags", {{"vpn", true}, {"vpnEligibility", false}}}});
        _vpn->synchronize(scope(true), _deviceId);
        QVERIFY(waitFor([&] { return !_vpn->loading() && _vpn->enabled(); }));
        // Eligibility that is not reported is kept as unknown, an empty optional rather than an
        // empty list, and approvedFor() answers false for it.
        QVERIFY(!_vpn->eligibleDevices());
        QVERIFY(!_vpn->gateways().at(0)->approvedDeviceIds);
        QVERIFY(!_vpn->approvedFor(*_vpn->gateways().at(0)));
    }

    // Two discoveries overlap and the newer one is made to fail. If the older one, which arrives
    // last, were counted, it would clear the failure that the final check expects.
    void lateDiscoveryChangesNothing() {
        setUp();
        _server->delay("GET", "/api/vpn/gateways", 600);
        TaskProbe<void> slow(_vpn->refresh());
        // Gives the first request time to reach the server under its 600 ms delay before the delay
        // is lifted for the second.
        QTest::qWait(100);
        _server->delay("GET", "/api/vpn/gateways", 0);
        _server->script("GET", "/api/vpn/gateways", Json::array({{{"status", 500}}}));
        // A newer discovery answers first, then the old one arrives and must not count.
        _server->delay("GET", "/api/vpn/gateways", 0);
        TaskProbe<void> fresh(_vpn->refresh());
        QVERIFY(waitFor([&] { return fresh.done() && slow.done(); }));
        QVERIFY(_vpn->failed());
        QVERIFY(!_vpn->loading());
    }

    void leaseRoundTrip() {
        setUp();
        QSignalSpy changed(_vpn.get(), &VpnAccess::changed);
        startConnect();
        // Checked without waiting: connect() has to enter this phase before it first suspends.
        QCOMPARE(_vpn->phase(), VpnPhase::preparing);
        waitPhase(VpnPhase::connected);
        QVERIFY(_vpn->expiresAt());
        QCOMPARE(_vpn->gatewayId(), _gatewayId);
        QVERIFY(!_vpn->canStart());
        const Json post = leaseIdOfLastGrant();
        QCOMPARE(post["headers"].value("x-zorv-device-enrollment", ""), kSecret);
        // 44 characters is the base64 form of a 32-byte public key.
        QVERIFY(post["json"]["publicKey"].get<std::string>().size() == 44);
        awaitTask(_vpn->disconnect(), 30000);
        QCOMPARE(_vpn->phase(), VpnPhase::idle);
        QVERIFY(!_vpn->issue());
        const Json deletes = _server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "DELETE");
        QCOMPARE(deletes.size(), std::size_t(1));
        // The enrolment secret goes with the grant and the checks, but not with giving the lease
        // back.
        QVERIFY(!deletes[0]["headers"].contains("x-zorv-device-enrollment"));
        QVERIFY(_vpn->canStart());
        QVERIFY(changed.count() >= 4);
    }

    // The first two rows lie on either side of 15 minutes: 890,000 ms is accepted and 905,000 ms
    // is refused. The last row is a lease that ended one second before it was granted.
    void leaseLength_data() {
        QTest::addColumn<qint64>("leaseMs");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("14 min 50 s") << qint64(890'000) << true;
        QTest::newRow("15 min 5 s") << qint64(905'000) << false;
        QTest::newRow("already over") << qint64(-1000) << false;
    }
    void leaseLength() {
        QFETCH(qint64, leaseMs);
        QFETCH(bool, accepted);
        setUp();
        vpnConfig({{"leaseMs", leaseMs}});
        startConnect();
        // The accepted row leaves its connection up, and cleanup() disconnects it.
        if (accepted) {
            waitPhase(VpnPhase::connected);
            return;
        }
        waitPhase(VpnPhase::failed);
        QCOMPARE(_vpn->issue(), VpnIssue::connection);
        // The lease granted anyway is given back.
        QCOMPARE(_server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "DELETE").size(),
                 std::size_t(1));
    }

    // A check can end the lease in two ways: an answer saying it is inactive, or a refusal with
    // 410 or 403. Only the refusals also make the model read the gateways again.
    void checkEndsRevokedLease_data() {
        QTest::addColumn<Json>("control");
        QTest::addColumn<bool>("rediscovers");
        QTest::newRow("inactive") << Json{{"active", false}} << false;
        QTest::newRow("410") << Json{{"status", 410}} << true;
        QTest::newRow("403") << Json{{"status", 403}} << true;
    }
    void checkEndsRevokedLease() {
        QFETCH(Json, control);
        QFETCH(bool, rediscovers);
        // Wall time as the server keeps it: the lease expiry is compared with it once.
        zorv::ManualClock clock(1'000'000, QDateTime::currentMSecsSinceEpoch());
        // Set before setUp(), so the model works on this clock from the start and a check falls
        // due only when the test advances it.
        zorv::ClockOverride use(clock);
        setUp();
        startConnect();
        waitPhase(VpnPhase::connected);
        // A check answered by a passing failure changes nothing.
        _server->script("GET", "/api/vpn/leases/" + currentLeaseId(),
                        Json::array({{{"status", 503}}}));
        clock.advance(VpnAccess::kCheckEveryMs);
        QVERIFY(waitFor([&] {
            return _server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "GET").size() == 1;
        }));
        // The server records a request before the model has handled its answer, so this leaves
        // time for the 503 to take effect, if it had any.
        QTest::qWait(100);
        QCOMPARE(_vpn->phase(), VpnPhase::connected);
        Json body = control;
        body["id"] = currentLeaseId();
        _server->call("POST", "/_test/vpn/lease", body);
        // Counted before the clock moves, because a new discovery may already have been sent by
        // the time the phase is seen to change.
        const auto discoveries = _server->requestsTo("/api/vpn/gateways", "GET").size();
        clock.advance(VpnAccess::kCheckEveryMs);
        waitPhase(VpnPhase::ended, 30000);
        QCOMPARE(_vpn->issue(), VpnIssue::revoked);
        const Json checks = _server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "GET");
        // One check answered with 503 and one that ended the lease.
        QCOMPARE(checks.size(), std::size_t(2));
        QCOMPARE(checks[1]["headers"].value("x-zorv-device-enrollment", ""), kSecret);
        QVERIFY(waitFor([&] {
            return (_server->requestsTo("/api/vpn/gateways", "GET").size() > discoveries) ==
                   rediscovers;
        }));
    }

    // Each row names a way for the client program to hang, the limit that should catch it, and the
    // phase in which the attempt sits until then.
    void limits_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint64>("limitMs");
        QTest::addColumn<int>("phase");  // while waiting for the limit
        QTest::newRow("no ready: 75 s from the grant")
            << "stall-configuring" << qint64(VpnAccess::kConnectLimitMs) << int(VpnPhase::preparing);
        QTest::newRow("ready only: 40 s from the first ready")
            << "stall-ready" << qint64(VpnAccess::kWaitingLimitMs) << int(VpnPhase::waiting);
    }
    void limits() {
        QFETCH(QString, mode);
        QFETCH(qint64, limitMs);
        QFETCH(int, phase);
        // Wall time as the server keeps it: the lease expiry is compared with it once.
        zorv::ManualClock clock(1'000'000, QDateTime::currentMSecsSinceEpoch());
        zorv::ClockOverride use(clock);
        // Has to be set before the client program starts, since a process takes its environment
        // from its parent at that moment.
        qputenv("ZORV_FAKE_VPN", mode.toUtf8());
        setUp();
        startConnect();
        // Wait until the program reported what it will report.
        QVERIFY(waitFor([&] { return int(_vpn->phase()) == phase && _vpn->expiresAt(); }));
        // Real time for a late report from the program to arrive; the manual clock stands still,
        // so this does not use up the limit.
        QTest::qWait(300);
        QCOMPARE(int(_vpn->phase()), phase);
        // Checks run meanwhile; one step at a time keeps them from piling up.
        for (qint64 t = 0; t + VpnAccess::kCheckEveryMs < limitMs; t += VpnAccess::kCheckEveryMs) {
            clock.advance(VpnAccess::kCheckEveryMs);
            QTest::qWait(30);
        }
        // What the loop left over: the remainder, or a full step when the step divides the limit.
        // With a step of 5, a limit of 12 has been advanced by 10 and leaves 2, while a limit of
        // 10 has been advanced by 5 and leaves 5.
        const qint64 rest = limitMs % VpnAccess::kCheckEveryMs == 0
                                ? VpnAccess::kCheckEveryMs
                                : limitMs % VpnAccess::kCheckEveryMs;
        // Brings the total to one millisecond short of the limit, where the phase must still hold;
        // the single millisecond after it must end the attempt.
        clock.advance(rest - 1);
        QTest::qWait(100);
        QCOMPARE(int(_vpn->phase()), phase);
        clock.advance(1);
        waitPhase(VpnPhase::failed, 30000);
        QCOMPARE(_vpn->issue(), VpnIssue::connection);
    }

    // A program that exits on its own after reporting ready leaves its shutdown unconfirmed, which
    // counts as a cleanup issue; a bad key is an ordinary connection failure.
    void programFaults_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("issue");
        QTest::addColumn<int>("phase");
        QTest::newRow("exit after ready") << "exit-after-ready" << int(VpnIssue::cleanup)
                                          << int(VpnPhase::failed);
        QTest::newRow("bad key") << "bad-key" << int(VpnIssue::connection) << int(VpnPhase::failed);
    }
    void programFaults() {
        QFETCH(QString, mode);
        QFETCH(int, issue);
        QFETCH(int, phase);
        qputenv("ZORV_FAKE_VPN", mode.toUtf8());
        setUp();
        startConnect();
        // The issue is settled only once the attempt is over, and it is dereferenced below, so it
        // must be present by then.
        waitIdleAfterStop();
        QCOMPARE(int(_vpn->phase()), phase);
        QCOMPARE(int(*_vpn->issue()), issue);
        // Only an unconfirmed shutdown keeps a new attempt from starting.
        QCOMPARE(_vpn->canStart(), issue != int(VpnIssue::cleanup));
    }

    // The program connects but does not confirm that it stopped. The cleanup issue then refuses
    // further attempts until the scope changes.
    void unconfirmedShutdownBlocksUntilScopeChange() {
        qputenv("ZORV_FAKE_VPN", "no-stopped");
        setUp();
        startConnect();
        waitPhase(VpnPhase::connected);
        awaitTask(_vpn->disconnect(), 30000);
        QCOMPARE(_vpn->issue(), VpnIssue::cleanup);
        QCOMPARE(_vpn->phase(), VpnPhase::failed);
        QVERIFY(!_vpn->canStart());
        startConnect();  // refused
        QTest::qWait(100);
        QCOMPARE(_vpn->phase(), VpnPhase::failed);
        // Signing out in between is what lifts the block: passing the same scope again would be
        // ignored as no change.
        _vpn->synchronize(std::nullopt, _deviceId);
        _vpn->synchronize(scope(), _deviceId);
        QVERIFY(waitFor([&] { return _vpn->enabled(); }));
        QVERIFY(!_vpn->issue());
        QVERIFY(_vpn->canStart());
    }

    void noEnrolmentSecret() {
        setUp();
        // Cleared only after setUp(), which enrols the device with kSecret. The attempt finds no
        // secret and stops before asking for a lease.
        _secret.reset();
        startConnect();
        waitIdleAfterStop();
        QCOMPARE(_vpn->issue(), VpnIssue::enrollment);
        QVERIFY(_server->requestsTo("/api/vpn/leases", "POST").empty());
    }

    void unapprovedDeviceIsAccess() {
        setUp();
        // The server no longer approves it, but the model still believes it.
        int status = 0;
        // Withdraws the approval without a refresh() afterwards, so the attempt still starts and
        // runs into the server's refusal.
        Json revoke = awaitTask(_vpn->manage(
            _vpn->revision(), "DELETE", "/api/vpn/gateways/" + _gatewayId + "/devices/" + _deviceId));
        Q_UNUSED(revoke);
        Q_UNUSED(status);
        startConnect();
        waitIdleAfterStop();
        QCOMPARE(_vpn->issue(), VpnIssue::access);
    }

    void stepUp() {
        setUp();
        vpnConfig({{"workspace", "ws-demo"},
                   {"flags", {{"vpnStepUp", true}}},
                   {"authenticatorCode", "482913"}});
        int asked = 0;
        // Plays the user entering the right code: verify() raises the session on the server, and
        // returning true tells the attempt to ask for the lease again.
        startConnect([this, &asked]() -> QCoro::Task<bool> {
            ++asked;
            co_await _vpn->verify(_vpn->revision(), "482913");
            co_return true;
        });
        waitPhase(VpnPhase::connected);
        QCOMPARE(asked, 1);
        // The first request was turned down for want of the step-up, and the second followed the
        // verification.
        QCOMPARE(_server->requestsTo("/api/vpn/leases", "POST").size(), std::size_t(2));
        awaitTask(_vpn->disconnect(), 30000);
        // A wrong code fails the verify; five of them lock it.
        int status = 0;
        for (int i = 0; i < 5; ++i) {
            try {
                awaitTask(_vpn->verify(_vpn->revision(), "000000"));
            } catch (const zorv::ApiException& e) {
                // Overwritten by each failure, so after the loop it holds the status of the last
                // one, where the lock must show.
                status = e.status;
            }
        }
        QCOMPARE(status, 429);
    }

    // Disconnecting must not wait for the user's answer: it finishes within 5 s although never()
    // is still pending, and no second lease request follows.
    void stopEndsPendingStepUp() {
        setUp();
        vpnConfig({{"workspace", "ws-demo"}, {"flags", {{"vpnStepUp", true}}}});
        bool asked = false;
        startConnect([&asked]() -> QCoro::Task<bool> {
            asked = true;
            return never();
        });
        QVERIFY(waitFor([&] { return asked; }));
        awaitTask(_vpn->disconnect(), 5000);
        QCOMPARE(_vpn->phase(), VpnPhase::idle);
        QVERIFY(!_vpn->issue());
        QCOMPARE(_server->requestsTo("/api/vpn/leases", "POST").size(), std::size_t(1));
    }

    // Declining is the user's choice, so the attempt returns to idle instead of failing with an
    // issue.
    void declinedStepUpIsNoIssue() {
        setUp();
        vpnConfig({{"workspace", "ws-demo"}, {"flags", {{"vpnStepUp", true}}}});
        startConnect([]() -> QCoro::Task<bool> { co_return false; });
        waitIdleAfterStop();
        QCOMPARE(_vpn->phase(), VpnPhase::idle);
        QVERIFY(!_vpn->issue());
    }

    void disconnectWhileLeaseInFlight() {
        setUp();
        _server->delay("POST", "/api/vpn/leases", 500);
        startConnect();
        // Waits until the server has the request, so the disconnect falls within the 500 ms before
        // its answer. Stopping earlier could mean that no lease is asked for at all.
        QVERIFY(waitFor([&] { return !_server->requestsTo("/api/vpn/leases", "POST").empty(); }));
        awaitTask(_vpn->disconnect(), 30000);
        QCOMPARE(_vpn->phase(), VpnPhase::idle);
        // The lease the server granted meanwhile is given back.
        QCOMPARE(_server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "DELETE").size(),
                 std::size_t(1));
    }

    // Signing out gives the lease back only while the API object still holds the token the attempt
    // began with; with the token gone, no DELETE may be sent.
    void signOutDeletesOnlyWithTheAttemptsToken_data() {
        QTest::addColumn<bool>("sameToken");
        QTest::newRow("token kept") << true;
        QTest::newRow("token gone") << false;
    }
    void signOutDeletesOnlyWithTheAttemptsToken() {
        QFETCH(bool, sameToken);
        setUp();
        startConnect();
        waitPhase(VpnPhase::connected);
        // Kept from before the sign-out, to be used further down as an outdated revision.
        const auto revision = _vpn->revision();
        if (!sameToken)
            _api->token.reset();
        _vpn->synchronize(std::nullopt, _deviceId);
        QCOMPARE(_vpn->phase(), VpnPhase::idle);
        // The phase is idle at once, but the shutdown goes on behind it; the DELETE can be counted
        // only after it has finished.
        awaitTask(_vpn->disconnect(), 30000);
        QCOMPARE(_server->requestsTo("/api/vpn/leases/" + currentLeaseId(), "DELETE").size(),
                 std::size_t(sameToken ? 1 : 0));
        // A request prepared before the change never reaches the server.
        _api->token = _server->token("acc-owner");
        _vpn->synchronize(scope(), _deviceId);
        QVERIFY(waitFor([&] { return _vpn->enabled(); }));
        const auto before = _server->requests().size();
        try {
            // The scope is the same as at first, yet the old revision is refused. The 403 is
            // raised by the model itself, as the unchanged request count below shows.
            awaitTask(_vpn->manage(revision, "DELETE", "/api/vpn/gateways/" + _gatewayId));
            QFAIL("sent");
        } catch (const zorv::ApiException& e) {
            QCOMPARE(e.status, 403);
            QCOMPARE(QString::fromStdString(e.message), VpnAccess::kNoLongerAvailable);
        }
        QCOMPARE(_server->requests().size(), before);
    }

    // Unlike a sign-out, which goes to idle, a change of device under a running connection ends it
    // as revoked, so there is an issue to show.
    void anotherDeviceRevokes() {
        setUp();
        startConnect();
        waitPhase(VpnPhase::connected);
        _vpn->synchronize(scope(), std::string("device-other"));
        waitIdleAfterStop();
        QCOMPARE(_vpn->phase(), VpnPhase::ended);
        QCOMPARE(_vpn->issue(), VpnIssue::revoked);
    }

    // The age limit is exclusive: at exactly kRefreshAgeMs nothing is sent, and one millisecond
    // later a single discovery goes out.
    void refreshWhenDue() {
        // Wall time as the server keeps it: the lease expiry is compared with it once.
        zorv::ManualClock clock(1'000'000, QDateTime::currentMSecsSinceEpoch());
        zorv::ClockOverride use(clock);
        setUp(false);
        const auto count = [&] { return _server->requestsTo("/api/vpn/gateways", "GET").size(); };
        // Sets the moment from which the age is measured, with the clock standing still until the
        // test advances it.
        awaitTask(_vpn->refresh());
        const auto before = count();
        clock.advance(VpnAccess::kRefreshAgeMs);
        _vpn->refreshIfDue();
        QTest::qWait(200);
        QCOMPARE(count(), before);
        clock.advance(1);
        _vpn->refreshIfDue();
        QVERIFY(waitFor([&] { return count() == before + 1; }));
    }

    // The revision passed is the current one, so it is the missing admin right that makes manage()
    // throw, and it does so before anything reaches the server.
    void membersCannotManage() {
        setUp(false);
        _vpn->synchronize(scope(false), _deviceId);
        QVERIFY(waitFor([&] { return _vpn->enabled(); }));
        QVERIFY(!_vpn->eligibleDevices());
        const auto before = _server->requests().size();
        QVERIFY_THROWS_EXCEPTION(zorv::ApiException,
                                 awaitTask(_vpn->manage(_vpn->revision(), "POST",
                                                        "/api/vpn/gateways", Json::object())));
        QCOMPARE(_server->requests().size(), before);
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop that the network, the
// timers and the child processes need, without a display.
QTEST_GUILESS_MAIN(TestVpnAccess)
#include "tst_vpn_access.moc"
