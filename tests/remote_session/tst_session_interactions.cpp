// The session-action rules that need no connection: which input arms a focus probe, which
// moves the typing target, what a focus answer's bounds must be, what typing may carry, and the
// modifier holds' stamps and refusals on a session object of each role.
#include <QTest>

#include "app/api.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"

using Json = nlohmann::ordered_json;
using zorv::SessionInteractions;
using zorv::SessionModifierHolds;

// Lets Json travel in a QVariant, which is how QTest stores the table columns below; it has to
// stand at global scope, ahead of the first addColumn<Json>.
Q_DECLARE_METATYPE(Json)

class TestSessionInteractions : public QObject {
    Q_OBJECT

private slots:
    // The two answers are independent: a left release is eligible yet moves nothing, a press moves
    // the target yet is not eligible, and a Tab release does both.
    void inputKinds_data() {
        QTest::addColumn<Json>("input");
        QTest::addColumn<bool>("eligible");
        QTest::addColumn<bool>("moves");
        auto add = [](const char* name, Json input, bool eligible, bool moves) {
            QTest::newRow(name) << input << eligible << moves;
        };
        add("left release", Json{{"action", "pointer"}, {"phase", "up"}}, true, false);
        // Same expectation as the row before, so a missing button has to count as button 0.
        add("left release, button 0", Json{{"action", "pointer"}, {"phase", "up"}, {"button", 0}},
            true, false);
        add("right release", Json{{"action", "pointer"}, {"phase", "up"}, {"button", 1}}, false,
            false);
        // The press carries button 1, so even a button whose release is not eligible moves the
        // typing target.
        add("press", Json{{"action", "pointer"}, {"phase", "down"}, {"button", 1}}, false, true);
        add("move", Json{{"action", "pointer"}, {"phase", "move"}}, false, false);
        add("Tab release", Json{{"action", "key"}, {"key", "Tab"}, {"down", false}}, true, true);
        add("Tab press", Json{{"action", "key"}, {"key", "Tab"}, {"down", true}}, false, true);
        // The inner braces become the array ["ShiftLeft","Tab"]: nlohmann builds an object only
        // when every element is itself a pair led by a string.
        add("Shift+Tab chord", Json{{"action", "chord"}, {"keys", {"ShiftLeft", "Tab"}}}, true, true);
        add("Ctrl+Tab chord", Json{{"action", "chord"}, {"keys", {"ControlLeft", "Tab"}}}, false,
            false);
        add("text", Json{{"action", "text"}, {"text", "a"}}, false, false);
    }
    void inputKinds() {
        QFETCH(Json, input);
        QFETCH(bool, eligible);
        QFETCH(bool, moves);
        QCOMPARE(SessionInteractions::_eligibleInput(input), eligible);
        QCOMPARE(SessionInteractions::_movesTypingTarget(input), moves);
    }

    void bounds_data() {
        QTest::addColumn<Json>("bounds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("inside") << Json{{"x", 0.1}, {"y", 0.2}, {"width", 0.3}, {"height", 0.4}} << true;
        // The far edges land exactly on 1, which is still inside, and whole numbers are accepted
        // as well as fractions.
        QTest::newRow("whole display") << Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}} << true;
        // Each value alone lies within 0 to 1; only the sum is out, 0.5 + 0.6 = 1.1.
        QTest::newRow("past the right edge")
            << Json{{"x", 0.5}, {"y", 0.2}, {"width", 0.6}, {"height", 0.1}} << false;
        QTest::newRow("zero width") << Json{{"x", 0.5}, {"y", 0.2}, {"width", 0}, {"height", 0.1}}
                                    << false;
        // The right edge is at -0.1 + 0.1 = 0, so the negative start alone has to refuse it.
        QTest::newRow("negative") << Json{{"x", -0.1}, {"y", 0.2}, {"width", 0.1}, {"height", 0.1}}
                                  << false;
        QTest::newRow("text number") << Json{{"x", "0.1"}, {"y", 0.2}, {"width", 0.1}, {"height", 0.1}}
                                     << false;
        QTest::newRow("missing height") << Json{{"x", 0.1}, {"y", 0.2}, {"width", 0.1}} << false;
        QTest::newRow("not a map") << Json::array({0.1, 0.2, 0.1, 0.1}) << false;
    }
    void bounds() {
        QFETCH(Json, bounds);
        QFETCH(bool, kept);
        // Only acceptance is compared; the rectangle handed back is not checked here.
        QCOMPARE(SessionInteractions::validBounds(&bounds).has_value(), kept);
    }

    void typingPairs_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        // A QString column cannot hold an absent value, so this marker stands for one and is
        // turned into nullopt before the call.
        const QString none = QStringLiteral("<none>");
        QTest::newRow("text") << QStringLiteral("Hello") << none << true;
        // With the next row this fixes the limit as inclusive: 512 passes, 513 does not.
        QTest::newRow("512 units") << QString(512, u'x') << none << true;
        QTest::newRow("513 units") << QString(513, u'x') << none << false;
        QTest::newRow("a tab") << QStringLiteral("a\tb") << none << false;
        QTest::newRow("Enter") << none << QStringLiteral("Enter") << true;
        QTest::newRow("Backspace") << none << QStringLiteral("Backspace") << true;
        QTest::newRow("Tab key") << none << QStringLiteral("Tab") << false;
        // Enter and "a" are each fine alone; exactly one of text and key must be given, so both
        // together and neither are refused.
        QTest::newRow("key with text") << QStringLiteral("a") << QStringLiteral("Enter") << false;
        QTest::newRow("nothing") << none << none << false;
    }
    void typingPairs() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(bool, valid);
        auto given = [](const QString& value) -> std::optional<std::string> {
            if (value == u"<none>")
                return std::nullopt;
            return value.toStdString();
        };
        QCOMPARE(SessionInteractions::_validTyping(given(text), given(key)), valid);
    }

    void knownFormats() {
        // The unknown "x" is dropped, the repeated "text/plain" appears once, and the order is not
        // the input's. Array comparison respects order, so a change of order fails here.
        QVERIFY(SessionInteractions::_formats(Json::array({"text/plain", "x", "image/png", "text/plain"})) ==
                Json::array({"image/png", "text/plain"}));
        QVERIFY(SessionInteractions::_formats(Json("text/plain")) == Json::array());
    }

    // A viewer without the host's epoch tags nothing and sends no hold; a host refuses stamped
    // input of a hold that is not in force, but lets its releases through.
    void holdsWithoutAHoldInForce() {
        // Declared before both sessions that are given it, so it is destroyed after them.
        zorv::Api api(std::string("http://127.0.0.1:9"));
        zorv::RemoteSession viewer(api, false);
        QVERIFY(!viewer.actions()._wireEpoch());
        const Json click{{"type", "input"}, {"action", "pointer"}, {"phase", "up"}};
        // Compares the whole message, so any stamp added without an epoch would fail.
        QVERIFY(viewer.actions().outgoingInput(click) == click);
        viewer.toggleHostModifier("ControlLeft");
        QVERIFY(!viewer.hasHostModifierHolds());

        zorv::RemoteSession host(api, true);
        SessionModifierHolds& holds = host.modifierHolds();
        const Json plain{{"action", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}};
        QVERIFY(holds.admitInput(plain).has_value());
        // Works on a copy, because the unstamped press is needed again for recordInput.
        Json stamped = plain;
        stamped["holdTicket"] = 1;
        stamped["holdEpoch"] = 1;
        // The same press passed a moment ago, so the stamps alone cause the refusal.
        QVERIFY(!holds.admitInput(stamped).has_value());
        // A press delivered before, released with a stale stamp: let through at the last place.
        holds.recordInput(plain, holds.nativeGeneration());
        Json release{{"action", "pointer"}, {"phase", "up"}, {"x", 0.9}, {"y", 0.9},
                     {"holdTicket", 1}, {"holdEpoch", 1}};
        const auto admitted = holds.admitInput(release);
        QVERIFY(admitted.has_value());
        // The release asked for 0.9 but comes back at 0.5, where the recorded press was, so a
        // stale release cannot move the pointer.
        QVERIFY((*admitted)["x"] == Json(0.5));
        // With no hold in force nothing is owned, so even ControlLeft stays in the list.
        QVERIFY(holds.withoutOwned(Json::array({"ControlLeft", "KeyA"})) ==
                Json::array({"ControlLeft", "KeyA"}));
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSessionInteractions)
#include "tst_session_interactions.moc"
