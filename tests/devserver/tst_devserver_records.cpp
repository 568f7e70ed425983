// What the workspace pages read and set, against the real zorv-dev-server: brokered sessions
// leave rows (listed, noted, found again), administrative writes leave audit events (and the CSV
// export carries their fields), what an owner sets about members, roles, tokens and policies
// takes effect, and devices say whether they can be woken and when they were last seen.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/dev_server_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::DevServerProcess;

namespace {

// A signalling or presence socket that keeps what it hears.
class Socket {
public:
    Socket(const DevServerProcess& server, const Json& first) {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            _heard.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QSignalSpy connected(&_socket, &QWebSocket::connected);
        _socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
        _open = connected.wait(10000);
        _socket.sendTextMessage(QString::fromStdString(first.dump()));
    }
    bool open() const { return _open; }
    bool heard(const std::string& type) {
        return QTest::qWaitFor(
            [&] {
                for (const Json& m : _heard)
                    if (m.value("type", "") == type)
                        return true;
                return false;
            },
            10000);
    }
    void send(const Json& message) { _socket.sendTextMessage(QString::fromStdString(message.dump())); }
    void close() { _socket.close(); }

private:
    QWebSocket _socket;
    std::vector<Json> _heard;
    bool _open = false;
};

Json ticketAuth(const std::string& ticket) {
    return Json{{"type", "auth"}, {"ticket", ticket}, {"resumable", false}};
}

}  // namespace

class TestDevServerRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void brokeredSessionsLeaveRows_data();
    void brokeredSessionsLeaveRows();
    void rowIsConnectedOnlyWhileBothSidesAreThere();
    void connectedTimeIsWhatSessionsUsed();
    void noteForAnUnknownSessionIsRefused();
    void administrativeWritesAreAudited();
    void customRolesReachPermissions();
    void signInOptionsAndFeatures();
    void stoppedMemberIsSignedOut();
    void accessTokenReadsItsScopeOnly();
    void twoStepRuleRemindsThenRequires();
    void anytimeAccessFollowsTheTwoStepRule_data();
    void anytimeAccessFollowsTheTwoStepRule();
    void devicesCanBeWokenAndWereLastSeen();
    void whoMayJoinFollowsThePolicy_data();
    void whoMayJoinFollowsThePolicy();

private:
    Json call(const QByteArray& method, const std::string& path, const Json& body, int* status,
              const std::string& bearer) {
        return _server->call(method, QString::fromStdString(path), body, status, bearer);
    }
    // The session rows `bearer` sees with this query.
    Json sessions(const std::string& bearer, const std::string& query = {}) {
        const Json answer = call("GET", "/api/sessions" + query, nullptr, nullptr, bearer);
        return answer.value("sessions", Json::array());
    }
    // The row of that id, or null.
    static Json rowOf(const Json& rows, const std::string& id) {
        for (const Json& row : rows)
            if (row.value("id", "") == id)
                return row;
        return nullptr;
    }
    static std::string statusOf(const Json& row) {
        return row.is_object() ? row.value("status", "") : std::string();
    }
    std::unique_ptr<DevServerProcess> _server;
};

void TestDevServerRecords::init() {
    _server = std::make_unique<DevServerProcess>();
    _server->reset();
}

void TestDevServerRecords::brokeredSessionsLeaveRows_data() {
    QTest::addColumn<bool>("support");
    QTest::newRow("support code") << true;
    QTest::newRow("session code") << false;
}

// The technician helps: by a support code the customer claims, or by joining the owner's
// session code while signed in. Either way the row is there from the start, follows the session
// to its end, keeps its note, and the history finds it.
void TestDevServerRecords::brokeredSessionsLeaveRows() {
    QFETCH(bool, support);
    const std::string tech = _server->token("acc-tech");
    const std::string owner = _server->token("acc-owner");
    std::string id, hostTicket, viewerTicket;
    int status = 0;
    if (support) {
        const Json made = call("POST", "/api/support/sessions", Json{{"deviceId", "tech-pc"}}, &status, tech);
        QCOMPARE(status, 200);
        id = made["session"].value("id", "");
        viewerTicket = made.value("ticket", "");
        QCOMPARE(statusOf(rowOf(sessions(tech), id)), std::string("created"));
        const Json claimed = call("POST", "/api/support/claim",
                                  Json{{"code", made["session"]["code"]}, {"name", "Rana Customer"}}, &status, {});
        QCOMPARE(status, 200);
        hostTicket = claimed.value("ticket", "");
    } else {
        const Json made = call("POST", "/api/sessions", Json{{"deviceId", "owner-pc"}}, &status, owner);
        QCOMPARE(status, 200);
        id = made["session"].value("id", "");
        hostTicket = made.value("ticket", "");
        QCOMPARE(statusOf(rowOf(sessions(owner), id)), std::string("waiting"));
        const Json joined = call("POST", "/api/sessions/join",
                                 Json{{"code", made["session"]["code"]}, {"passcode", made["passcode"]},
                                      {"name", "Sami Technician"}},
                                 &status, tech);
        QCOMPARE(status, 200);
        viewerTicket = joined.value("ticket", "");
    }
    const Json row = rowOf(sessions(owner), id);
    QVERIFY(row.is_object());
    QCOMPARE(row.value("status", ""), std::string("pending"));
    QCOMPARE(row.value("org", ""), std::string("ws-demo"));
    QVERIFY2(row.value("controller", Json()) == Json("acc-tech"), row.dump().c_str());
    QCOMPARE(row.value("peer_name", ""), std::string(support ? "Rana Customer" : "Sami Technician"));
    QVERIFY(row.value("created", qint64(0)) > 1'600'000'000'000LL);
    QVERIFY(!row.value("code", "").empty());

    Socket host(*_server, ticketAuth(hostTicket));
    Socket viewer(*_server, ticketAuth(viewerTicket));
    QVERIFY(host.open() && viewer.open());
    QVERIFY(host.heard("ready") && viewer.heard("ready"));
    if (support)
        host.send(Json{{"type", "consent"}, {"allow", true}});
    else
        call("POST", "/api/sessions/" + id + "/decision", Json{{"approve", true}}, &status, owner);
    QVERIFY(viewer.heard("approved"));
    QVERIFY(QTest::qWaitFor([&] { return statusOf(rowOf(sessions(owner), id)) == "connected"; }, 10000));

    // "Helped by me" and the history's search find it.
    QVERIFY(rowOf(sessions(tech, "?assisted=me&limit=100"), id).is_object());
    const std::string name = support ? "rana" : "sami";
    QVERIFY(rowOf(sessions(tech, "?search=" + name + "&limit=30"), id).is_object());
    QVERIFY(rowOf(sessions(owner, "?assisted=me&limit=100"), id).is_null());

    viewer.send(Json{{"type", "end"}});
    QVERIFY(host.heard("ended"));
    QCOMPARE(statusOf(rowOf(sessions(owner), id)), std::string("ended"));
    call("PATCH", "/api/sessions/" + id + "/note", Json{{"note", "Fixed the printer"}}, &status, tech);
    QCOMPARE(status, 200);
    QCOMPARE(rowOf(sessions(owner), id).value("note", ""), std::string("Fixed the printer"));
    QVERIFY(rowOf(sessions(tech, "?search=printer&limit=30"), id).is_object());
}

// A side that dropped (and may still come back) leaves the session approved, not connected: a
// computer whose viewer went away is not busy with it.
void TestDevServerRecords::rowIsConnectedOnlyWhileBothSidesAreThere() {
    const std::string owner = _server->token("acc-owner");
    int status = 0;
    const Json made = call("POST", "/api/sessions", Json{{"deviceId", "owner-pc"}}, &status, owner);
    const std::string id = made["session"].value("id", "");
    const Json joined = call("POST", "/api/sessions/join",
                             Json{{"code", made["session"]["code"]}, {"passcode", made["passcode"]}, {"name", "Guest"}},
                             &status, {});
    QCOMPARE(status, 200);
    Socket host(*_server, Json{{"type", "auth"}, {"ticket", made["ticket"]}, {"resumable", true}});
    auto viewer = std::make_unique<Socket>(
        *_server, Json{{"type", "auth"}, {"ticket", joined["ticket"]}, {"resumable", true}});
    QVERIFY(host.heard("request"));
    call("POST", "/api/sessions/" + id + "/decision", Json{{"approve", true}}, &status, owner);
    QVERIFY(QTest::qWaitFor([&] { return statusOf(rowOf(sessions(owner), id)) == "connected"; }, 10000));
    viewer->close();
    QVERIFY(host.heard("peer"));
    QVERIFY(QTest::qWaitFor([&] { return statusOf(rowOf(sessions(owner), id)) == "approved"; }, 10000));
}

// The plan's connected time is the time the caller's sessions had both sides there: nothing
// before any session, the running one counted up to now, nothing more once it ended, and
// nothing for a member who took no part.
void TestDevServerRecords::connectedTimeIsWhatSessionsUsed() {
    const std::string owner = _server->token("acc-owner");
    const std::string tech = _server->token("acc-tech");
    const std::string viewerAccount = _server->token("acc-viewer");
    auto used = [&](const std::string& bearer) {
        int status = 0;
        const Json plan = call("GET", "/api/billing/plan", nullptr, &status, bearer);
        const Json usage = plan.value("usage", Json::object());
        return status == 200 && usage.value("windowHours", 0) == 24 ? usage.value("usedSeconds", qint64(-1))
                                                                    : qint64(-1);
    };
    QCOMPARE(used(owner), qint64(0));
    QCOMPARE(used(tech), qint64(0));

    int status = 0;
    const Json made = call("POST", "/api/sessions", Json{{"deviceId", "owner-pc"}}, &status, owner);
    const std::string id = made["session"].value("id", "");
    const Json joined = call("POST", "/api/sessions/join",
                             Json{{"code", made["session"]["code"]}, {"passcode", made["passcode"]},
                                  {"name", "Sami Technician"}},
                             &status, tech);
    QCOMPARE(status, 200);
    Socket host(*_server, ticketAuth(made.value("ticket", "")));
    Socket viewer(*_server, ticketAuth(joined.value("ticket", "")));
    QVERIFY(host.heard("ready") && viewer.heard("ready"));
    QElapsedTimer span;
    span.start();
    call("POST", "/api/sessions/" + id + "/decision", Json{{"approve", true}}, &status, owner);
    QVERIFY(QTest::qWaitFor([&] { return statusOf(rowOf(sessions(owner), id)) == "connected"; }, 10000));
    // Still connected: it counts up for both people in it.
    QVERIFY(QTest::qWaitFor([&] { return used(owner) >= 1; }, 10000));
    QVERIFY(used(tech) >= 1);
    QCOMPARE(used(viewerAccount), qint64(0));

    viewer.send(Json{{"type", "end"}});
    QVERIFY(host.heard("ended"));
    const qint64 atEnd = used(owner);
    QVERIFY2(atEnd >= 1 && atEnd <= span.elapsed() / 1000 + 1, QByteArray::number(atEnd).constData());
    // Time passing after the end adds nothing.
    QTest::qWait(1500);
    QCOMPARE(used(owner), atEnd);
    QCOMPARE(used(viewerAccount), qint64(0));
}

void TestDevServerRecords::noteForAnUnknownSessionIsRefused() {
    int status = 0;
    const Json answer = call("PATCH", "/api/sessions/no-such-session/note", Json{{"note", "x"}}, &status,
                             _server->token("acc-tech"));
    QCOMPARE(status, 404);
    QCOMPARE(answer.value("code", ""), std::string("not_found"));
}

// An invitation and a policy change are in the activity record, newest first, by their actor,
// and the CSV export's row holds the event's own fields.
void TestDevServerRecords::administrativeWritesAreAudited() {
    const std::string owner = _server->token("acc-owner");
    int status = 0;
    call("POST", "/api/team/invite", Json{{"email", "new@zorv.test"}, {"role", "technician"}}, &status, owner);
    QCOMPARE(status, 200);
    call("PUT", "/api/enterprise/policy",
         Json{{"mfaRequired", "off"}, {"mfaGraceDays", 7}, {"mfaForUnattended", false}}, &status, owner);
    QCOMPARE(status, 200);
    // A refused write records nothing.
    call("POST", "/api/team/invite", Json{{"email", "x@zorv.test"}, {"role", "admin"}}, &status,
         _server->token("acc-tech"));
    QCOMPARE(status, 403);
    const Json events = call("GET", "/api/audit?limit=10", nullptr, &status, owner).value("events", Json::array());
    QCOMPARE(status, 200);
    QCOMPARE(events.size(), size_t(2));
    QCOMPARE(events[0].value("event", ""), std::string("workspace.policy_updated"));
    QCOMPARE(events[1].value("event", ""), std::string("team.invited"));
    QCOMPARE(events[1].value("actor", ""), std::string("acc-owner"));
    QVERIFY(events[1].value("created", qint64(0)) > 1'600'000'000'000LL);

    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(_server->base() + "/api/audit/export?format=csv")));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + owner));
    QNetworkReply* reply = network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    const QList<QByteArray> lines = reply->readAll().split('\n');
    reply->deleteLater();
    QCOMPARE(lines.value(0).trimmed(), QByteArray("id,event,actor,created,target"));
    const QByteArray invited = lines.value(2).trimmed();
    const QList<QByteArray> cells = invited.split(',');
    QCOMPARE(cells.size(), 5);
    QCOMPARE(cells[0], "\"" + QByteArray::fromStdString(events[1].value("id", "")) + "\"");
    QCOMPARE(cells[1], QByteArray("\"team.invited\""));
    QCOMPARE(cells[2], QByteArray("\"acc-owner\""));
    QCOMPARE(cells[3], "\"" + QByteArray::number(events[1].value("created", qint64(0))) + "\"");
}

// A custom role given to a member adds its permissions: they show in "/api/me" and open what they
// name, the roles list for an identity reader included.
void TestDevServerRecords::customRolesReachPermissions() {
    const std::string owner = _server->token("acc-owner");
    const std::string tech = _server->token("acc-tech");
    int status = 0;
    call("GET", "/api/audit", nullptr, &status, tech);
    QCOMPARE(status, 403);
    call("GET", "/api/enterprise/roles", nullptr, &status, tech);
    QCOMPARE(status, 403);
    const Json made = call("POST", "/api/enterprise/roles",
                           Json{{"name", "Auditors"}, {"permissions", {"audit.read", "identity.read"}}}, &status, owner);
    QCOMPARE(status, 200);
    const std::string role = made["role"].value("id", "");
    call("PUT", "/api/enterprise/members/acc-tech/roles/" + role, Json::object(), &status, owner);
    QCOMPARE(status, 200);
    const Json me = call("GET", "/api/me", nullptr, &status, tech);
    const Json& permissions = me["permissions"];
    QVERIFY2(std::find(permissions.begin(), permissions.end(), Json("audit.read")) != permissions.end(), me.dump().c_str());
    call("GET", "/api/audit", nullptr, &status, tech);
    QCOMPARE(status, 200);
    const Json roles = call("GET", "/api/enterprise/roles", nullptr, &status, tech);
    QCOMPARE(status, 200);
    QCOMPARE(roles["roles"].size(), size_t(1));
}

void TestDevServerRecords::signInOptionsAndFeatures() {
    const Json options = call("GET", "/api/auth/options", nullptr, nullptr, {});
    QCOMPARE(options.value("authenticator", false), true);
    // The default fixture's workspace carries an agent, and AI Connect is on there.
    const Json config = call("GET", "/api/config", nullptr, nullptr, _server->token("acc-tech"));
    QCOMPARE(config["features"].value("aiConnect", false), true);
}

// "Stop" signs the member out at once and keeps them out (the viewer belongs to this workspace
// only; a member of another one still signs in there).
void TestDevServerRecords::stoppedMemberIsSignedOut() {
    const std::string owner = _server->token("acc-owner");
    const std::string viewer = _server->token("acc-viewer");
    int status = 0;
    call("PATCH", "/api/enterprise/members/acc-viewer", Json{{"active", false}, {"role", "viewer"}}, &status, owner);
    QCOMPARE(status, 200);
    call("GET", "/api/me", nullptr, &status, viewer);
    QCOMPARE(status, 401);
    call("POST", "/api/support/sessions", Json{{"deviceId", "x"}}, &status, viewer);
    QCOMPARE(status, 401);
    const Json login{{"email", "viewer@zorv.test"}, {"password", "viewer-password"}, {"locale", "en"}};
    const Json refused = call("POST", "/api/auth/login", login, &status, {});
    QCOMPARE(status, 403);
    QCOMPARE(refused.value("code", ""), std::string("account_inactive"));
    // Stopped in one workspace, a member of another still signs in, into that one.
    call("PATCH", "/api/enterprise/members/acc-tech", Json{{"active", false}, {"role", "technician"}}, &status, owner);
    QCOMPARE(status, 200);
    const Json tech = call("POST", "/api/auth/login",
                           Json{{"email", "tech@zorv.test"}, {"password", "tech-password"}, {"locale", "en"}}, &status, {});
    QCOMPARE(status, 200);
    QCOMPARE(call("GET", "/api/me", nullptr, &status, tech.value("token", ""))["workspace"].value("id", ""),
             std::string("ws-lab"));
    // Switched on again, the viewer signs in.
    call("PATCH", "/api/enterprise/members/acc-viewer", Json{{"active", true}, {"role", "viewer"}}, &status, owner);
    call("POST", "/api/auth/login", login, &status, {});
    QCOMPARE(status, 200);
}

// A personal access token reads the routes of its scopes as its account, nothing else, and its
// "Last used" moves.
void TestDevServerRecords::accessTokenReadsItsScopeOnly() {
    const std::string tech = _server->token("acc-tech");
    int status = 0;
    const std::string token = call("POST", "/api/tokens",
                                   Json{{"name", "Inventory"}, {"scopes", {"devices:read"}}, {"days", 30}}, &status, tech)
                                  .value("token", "");
    QCOMPARE(status, 200);
    QVERIFY(call("GET", "/api/tokens", nullptr, &status, tech)["tokens"][0].value("lastUsed", Json()).is_null());
    call("GET", "/api/devices", nullptr, &status, token);
    QCOMPARE(status, 200);
    const Json used = call("GET", "/api/tokens", nullptr, &status, tech)["tokens"][0]["lastUsed"];
    QVERIFY2(used.is_number_integer() && used.get<qint64>() > 1'600'000'000'000LL, used.dump().c_str());
    call("GET", "/api/sessions", nullptr, &status, token);
    QCOMPARE(status, 403);
    call("POST", "/api/support/sessions", Json{{"deviceId", "x"}}, &status, token);
    QCOMPARE(status, 403);
    call("GET", "/api/devices", nullptr, &status, token + "x");
    QCOMPARE(status, 401);
}

// Requiring two-step sign-in with a grace period reminds members (the status names its end);
// without grace, a sign-in of a member without it asks for the enrolment first.
void TestDevServerRecords::twoStepRuleRemindsThenRequires() {
    const std::string owner = _server->token("acc-owner");
    int status = 0;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    call("PUT", "/api/enterprise/policy", Json{{"mfaRequired", "all"}, {"mfaGraceDays", 7}, {"mfaForUnattended", true}},
         &status, owner);
    QCOMPARE(status, 200);
    const Json mfa = call("GET", "/api/auth/mfa", nullptr, &status, _server->token("acc-tech"));
    QCOMPARE(mfa.value("required", false), true);
    const qint64 ends = mfa.value("graceEndsAt", qint64(0));
    QVERIFY2(ends >= before + 7 * 86'400'000LL - 60'000 && ends <= before + 7 * 86'400'000LL + 60'000, mfa.dump().c_str());
    const Json during = call("POST", "/api/auth/login",
                             Json{{"email", "tech@zorv.test"}, {"password", "tech-password"}, {"locale", "en"}}, &status, {});
    QVERIFY(during.contains("token"));

    call("PUT", "/api/enterprise/policy", Json{{"mfaRequired", "all"}, {"mfaGraceDays", 0}, {"mfaForUnattended", true}},
         &status, owner);
    QCOMPARE(status, 200);
    const Json after = call("POST", "/api/auth/login",
                            Json{{"email", "tech@zorv.test"}, {"password", "tech-password"}, {"locale", "en"}}, &status, {});
    QCOMPARE(status, 200);
    QCOMPARE(after.value("enrollmentRequired", false), true);
    QVERIFY(!after.contains("token"));
}

void TestDevServerRecords::anytimeAccessFollowsTheTwoStepRule_data() {
    QTest::addColumn<bool>("rule");
    QTest::newRow("required for anytime access") << true;
    QTest::newRow("not required") << false;
}

// With the rule on and nobody enrolled, neither turning anytime access on nor connecting goes.
void TestDevServerRecords::anytimeAccessFollowsTheTwoStepRule() {
    QFETCH(bool, rule);
    _server = std::make_unique<DevServerProcess>(zorv::test::testFixture(QStringLiteral("unattended/fixture.json")));
    const std::string owner = _server->token("acc-owner");
    int status = 0;
    call("PUT", "/api/enterprise/policy", Json{{"mfaRequired", "off"}, {"mfaGraceDays", 7}, {"mfaForUnattended", rule}},
         &status, owner);
    QCOMPARE(status, 200);
    const Json turnedOn = call("PUT", "/api/unattended/dev-studio", Json{{"enabled", true}}, &status, owner);
    QCOMPARE(turnedOn.value("code", "") == "mfa_required_for_unattended", rule);
    const Json asked = call("POST", "/api/unattended/dev-studio/requests", Json{{"kind", "connect"}}, &status, owner);
    if (rule) {
        QCOMPARE(status, 403);
        QCOMPARE(asked.value("code", ""), std::string("mfa_required_for_unattended"));
    } else {
        QCOMPARE(status, 200);
        QVERIFY(asked.contains("requestId"));
        // Accepted by the host, the session is in the history under the computer's name.
        const Json granted = call("POST", "/_test/unattended/accept",
                                  Json{{"request", asked["requestId"]}, {"control", true}}, &status, {});
        QCOMPARE(status, 200);
        const Json row = rowOf(sessions(owner), granted.value("sessionId", ""));
        QVERIFY2(row.is_object(), granted.dump().c_str());
        QCOMPARE(row.value("peer_name", ""), std::string("Studio PC"));
        QVERIFY(row.value("controller", Json()) == Json("acc-owner"));
        QCOMPARE(row.value("status", ""), std::string("approved"));
        // Granting access is in the activity record, with the computer it is for.
        call("PUT", "/api/unattended/dev-studio/grants/acc-tech", Json{{"days", 30}}, &status, owner);
        QCOMPARE(status, 200);
        const Json events = call("GET", "/api/audit?limit=1", nullptr, &status, owner)["events"];
        QCOMPARE(events.at(0).value("event", ""), std::string("host.grant_updated"));
        QCOMPARE(events.at(0).value("target", ""), std::string("dev-studio"));
    }
}

// A device that reported its wake address offers Wake once offline, and its row says when it
// was last there.
void TestDevServerRecords::devicesCanBeWokenAndWereLastSeen() {
    const std::string tech = _server->token("acc-tech");
    int status = 0;
    const Json enrolled = call("POST", "/api/devices",
                               Json{{"name", "Desk"}, {"platform", "linux"}, {"enrollment", std::string(24, 'a')}},
                               &status, tech);
    QCOMPARE(status, 200);
    const std::string device = enrolled["device"].value("id", "");
    auto row = [&] {
        for (const Json& d : call("GET", "/api/devices", nullptr, nullptr, tech).value("devices", Json::array()))
            if (d.value("id", "") == device)
                return d;
        return Json();
    };
    QCOMPARE(row().value("can_wake", true), false);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    {
        Socket presence(*_server, Json{{"type", "auth"}, {"token", tech}, {"deviceId", device},
                                       {"shareRequests", false}, {"wake", {{"mac", "52:54:00:12:34:56"}, {"relay", false}}}});
        QVERIFY(presence.open());
        QVERIFY(QTest::qWaitFor([&] { return row().value("online", false); }, 10000));
        presence.close();
        QVERIFY(QTest::qWaitFor([&] { return !row().value("online", true); }, 10000));
    }
    const Json offline = row();
    QCOMPARE(offline.value("can_wake", false), true);
    QVERIFY2(offline.value("last_seen", qint64(0)) >= before, offline.dump().c_str());
}

void TestDevServerRecords::whoMayJoinFollowsThePolicy_data() {
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("joiner");
    QTest::addColumn<int>("status");
    QTest::newRow("members only, a guest") << "workspace_members" << "" << 403;
    QTest::newRow("members only, a member signed in") << "workspace_members" << "acc-tech" << 200;
    QTest::newRow("anyone, a guest") << "anyone" << "" << 200;
}

// "Only members of this team, signed in": a guest with the right code and passcode is refused.
void TestDevServerRecords::whoMayJoinFollowsThePolicy() {
    QFETCH(QString, policy);
    QFETCH(QString, joiner);
    QFETCH(int, status);
    const std::string owner = _server->token("acc-owner");
    int answered = 0;
    call("PUT", "/api/enterprise/policy",
         Json{{"mfaRequired", "off"}, {"mfaGraceDays", 7}, {"mfaForUnattended", false},
              {"attendedJoin", policy.toStdString()}},
         &answered, owner);
    QCOMPARE(answered, 200);
    const Json made = call("POST", "/api/sessions", Json{{"deviceId", "owner-pc"}}, &answered, owner);
    const Json joined = call("POST", "/api/sessions/join",
                             Json{{"code", made["session"]["code"]}, {"passcode", made["passcode"]}, {"name", "Someone"}},
                             &answered, joiner.isEmpty() ? std::string() : _server->token(joiner.toStdString()));
    QCOMPARE(answered, status);
    if (status == 403)
        QCOMPARE(joined.value("code", ""), std::string("workspace_members_only"));
}

QTEST_GUILESS_MAIN(TestDevServerRecords)
#include "tst_devserver_records.moc"
