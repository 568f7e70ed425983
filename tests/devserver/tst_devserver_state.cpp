// The server's state and router alone: what later routes lean on for sign-in and tokens.
#include "devserver/router.h"
#include "devserver/state.h"

#include <QTest>

#include <set>

using zorv::devserver::Json;
using zorv::devserver::Request;
using zorv::devserver::Response;
using zorv::devserver::Router;
using zorv::devserver::State;

namespace {

// Checks the account, workspace and token store and the router directly, with no server process.
// Each State test loads this fixture into a State of its own, so nothing carries over between
// tests; the failed-load test loads twice into one State to see what a rejected load leaves
// behind. The router test registers handlers that answer with a number of their own, which lets
// each table row name the route it expects to reach.
Json fixture() {
    return Json::parse(R"({
      "accounts": [
        {"id": "a1", "name": "عبير", "email": "Abeer@X.test", "password": "pässwörd"},
        {"id": "a2", "email": "b@x.test"}
      ],
      "workspaces": [
        {"id": "w1", "name": "One", "members": [{"account": "a1", "role": "owner"}]},
        {"id": "w2", "name": "Two"}
      ],
      "devices": [{"id": "d1", "workspace": "w1"}]
    })");
}

}  // namespace

class TestDevServerState : public QObject {
    Q_OBJECT

private slots:
    void passwordsLeaveTheRows();
    void lookups();
    void tokens();
    void failedLoadLeavesNothing();
    void routerMatches_data();
    void routerMatches();
};

void TestDevServerState::passwordsLeaveTheRows() {
    State state;
    QString error;
    QVERIFY2(state.load(fixture(), &error), qPrintable(error));
    const Json* account = state.account("a1");
    QVERIFY(account);
    QVERIFY(!account->contains("password"));
    // Searches the whole serialised row, so a password kept under another key would be found too.
    // dump() leaves UTF-8 unescaped by default, which lets the search match the accented text.
    QCOMPARE(QString::fromStdString(account->dump()).contains(QStringLiteral("pässwörd")), false);
    QVERIFY(state.checkPassword("a1", "pässwörd"));
    // Differs from the stored password in one letter, "a" for "ä", so a comparison that folds
    // accents would fail here.
    QVERIFY(!state.checkPassword("a1", "passwörd"));
    QVERIFY(!state.checkPassword("a1", ""));
    // No password in the fixture: no password sign-in at all, not an empty one.
    QVERIFY(!state.checkPassword("a2", ""));
    QVERIFY(!state.checkPassword("nobody", "pässwörd"));
    state.setPassword("a2", "new");
    QVERIFY(state.checkPassword("a2", "new"));
}

void TestDevServerState::lookups() {
    State state;
    QVERIFY(state.load(fixture(), nullptr));
    // Compares addresses: the mixed-case lookup must lead to the very row that the id gives, not
    // to a copy.
    QVERIFY(state.accountByEmail("abeer@x.TEST") == state.account("a1"));
    // One letter short of the stored address, so a prefix is not enough.
    QVERIFY(!state.accountByEmail("abeer@x.tes"));
    QVERIFY(state.membership("w1", "a1"));
    QCOMPARE(QString::fromStdString((*state.membership("w1", "a1"))["role"].get<std::string>()),
             QStringLiteral("owner"));
    QVERIFY(!state.membership("w1", "a2"));
    QVERIFY(!state.membership("w2", "a1"));  // a workspace without "members" has none
    QVERIFY(!state.membership("nope", "a1"));
    // Other fixture lists are kept as tables for the routes that need them.
    QCOMPARE(state.table("devices").size(), size_t(1));
    QVERIFY(state.findRow("devices", "workspace", "w1"));
    // Asking for a list the fixture never had gives an empty table, so callers need no check
    // first.
    QCOMPARE(state.table("unknown").size(), size_t(0));
    QVERIFY(state.newId("s") != state.newId("s"));
}

void TestDevServerState::tokens() {
    State state;
    QVERIFY(state.load(fixture(), nullptr));
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = state.issueToken("a1");
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, the last one
        // partly filled.
        QCOMPARE(token.size(), size_t(43));  // 32 bytes, base64url without padding
        QVERIFY(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_") == std::string::npos);
        // insert() reports false for a value already in the set, so a repeated token fails at
        // once.
        QVERIFY(seen.insert(token).second);
    }
    // The extra fields are stored in the token's row beside "account", which the lookups below
    // read back.
    const std::string token = state.issueToken("a1", Json{{"workspace", "w1"}});
    const Json* row = state.lookupToken(token);
    QVERIFY(row);
    QCOMPARE(QString::fromStdString((*row)["account"].get<std::string>()), QStringLiteral("a1"));
    QCOMPARE(QString::fromStdString((*row)["workspace"].get<std::string>()), QStringLiteral("w1"));
    QVERIFY(state.accountForToken(token) == state.account("a1"));
    // Without its first character the token must not be found, so the lookup needs the whole
    // string.
    QVERIFY(!state.lookupToken(token.substr(1)));
    QVERIFY(!state.lookupToken(""));
    state.revokeToken(token);
    QVERIFY(!state.lookupToken(token));
    QVERIFY(!state.accountForToken(token));
    // A token outliving its account gives no account.
    QVERIFY(!state.accountForToken(state.issueToken("gone")));
}

void TestDevServerState::failedLoadLeavesNothing() {
    State state;
    QVERIFY(state.load(fixture(), nullptr));
    // Issued before the failing load, to show that sign-ins from the earlier data do not survive
    // it.
    const std::string token = state.issueToken("a1");
    QString error;
    // Account a2 loads without a name or password, so what this row lacks by comparison is the
    // email. The error has to name the list and the index of the bad row.
    QVERIFY(!state.load(Json::parse(R"({"accounts": [{"id": "x"}]})"), &error));
    QVERIFY(error.contains(QStringLiteral("accounts[0]")));
    QVERIFY(!state.account("a1"));
    QVERIFY(!state.lookupToken(token));
    QVERIFY(!state.checkPassword("a1", "pässwörd"));
}

void TestDevServerState::routerMatches_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");  // 0: no route
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << QByteArray("GET") << "/api/devices" << 1 << "";
    QTest::newRow("parameter") << QByteArray("GET") << "/api/devices/d1" << 2 << "d1";
    // The path must be split before it is decoded: "a%2Fb%20c" is one segment and becomes "a/b c",
    // while decoding first would make two segments and miss the ":id" route.
    QTest::newRow("encoded parameter")
        << QByteArray("GET") << "/api/devices/a%2Fb%20c" << 2 << "a/b c";
    // The ":id" route is registered before this one, yet must not take the path, since a parameter
    // covers a single segment.
    QTest::newRow("more specific first")
        << QByteArray("GET") << "/api/devices/d1/name" << 3 << "d1";
    QTest::newRow("other method") << QByteArray("DELETE") << "/api/devices/d1" << 4 << "d1";
    QTest::newRow("method not routed") << QByteArray("PUT") << "/api/devices/d1" << 0 << "";
    QTest::newRow("empty parameter") << QByteArray("GET") << "/api/devices/" << 0 << "";
    QTest::newRow("longer path") << QByteArray("GET") << "/api/devices/d1/x/y" << 0 << "";
    QTest::newRow("trailing slash") << QByteArray("GET") << "/api/devices/d1/" << 0 << "";
}

void TestDevServerState::routerMatches() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, id);
    Router router;
    // Builds a handler that returns n as its status, so the number tells which route was chosen;
    // these are not HTTP codes.
    auto answer = [](int n) { return [n](Request&) { return Response{n, Json(), {}}; }; };
    router.add("GET", "/api/devices", answer(1));
    router.add("GET", "/api/devices/:id", answer(2));
    router.add("GET", "/api/devices/:id/name", answer(3));
    // Registered in lower case while the table asks with "DELETE", so add() has to accept either
    // case.
    router.add("delete", "/api/devices/:id", answer(4));
    Request request;
    request.method = method;
    request.path = path;
    // match() also stores the path parameters in the request, so param() must be read from this
    // same object afterwards.
    const auto* handler = router.match(request);
    if (status == 0) {
        QVERIFY(!handler);
        return;
    }
    QVERIFY(handler);
    QCOMPARE((*handler)(request).status, status);
    // In the "plain" row the route has no parameter, and an id that was not captured reads as an
    // empty string.
    QCOMPARE(QString::fromStdString(request.param("id")), id);
}

QTEST_GUILESS_MAIN(TestDevServerState)
#include "tst_devserver_state.moc"
