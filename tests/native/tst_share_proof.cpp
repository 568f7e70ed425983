// The sharing state's names and the frame count read from statistics reports.
#include <QtTest>

#include "app/share_proof.h"

using zorv::ShareProofState;
using Value = nlohmann::ordered_json;

// addColumn and QFETCH keep and check test data by metatype, so the JSON type is registered here.
Q_DECLARE_METATYPE(Value)

class TestShareProof : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void namesMatchExactly() {
        const ShareProofState all[] = {ShareProofState::waiting, ShareProofState::sharing,
                                       ShareProofState::stopped, ShareProofState::suspended};
        // Each state goes to its name and back. The list is written by hand, so a new state is
        // covered only once it is added above.
        for (const ShareProofState state : all)
            QCOMPARE(zorv::shareProofStateFromName(zorv::shareProofStateName(state)), state);
        QCOMPARE(zorv::shareProofStateName(ShareProofState::suspended), "suspended");
        // Wrong case, a trailing space, an empty name and an unknown word must all give no state.
        for (const char* other : {"Sharing", "sharing ", "", "paused"})
            QVERIFY2(!zorv::shareProofStateFromName(other), other);
    }

    void framesIn_data() {
        QTest::addColumn<Value>("reports");
        QTest::addColumn<qint64>("frames");  // -1: none
        const Value in100 = {{"type", "inbound-rtp"}, {"framesDecoded", 100}};
        const Value in250 = {{"type", "inbound-rtp"}, {"framesDecoded", 250}};
        const Value out = {{"type", "outbound-rtp"}, {"framesDecoded", 999}};
        // 100 + 250 = 350; counting the outbound report too would give 1349.
        QTest::newRow("two inbound, outbound ignored")
            << Value::array({in100, out, in250}) << qint64(350);
        // Pairs that start with a string become a JSON object, so the reports are its values here.
        QTest::newRow("a map of reports by id") << Value{{"a", in100}, {"b", in250}} << qint64(350);
        QTest::newRow("no inbound report") << Value::array({out}) << qint64(-1);
        // A number held as text and a missing field both count as nothing, not as zero.
        QTest::newRow("inbound without a number")
            << Value::array(
                   {{{"type", "inbound-rtp"}, {"framesDecoded", "5"}}, {{"type", "inbound-rtp"}}})
            << qint64(-1);
        QTest::newRow("zero is a count")
            << Value::array({{{"type", "inbound-rtp"}, {"framesDecoded", 0}}}) << qint64(0);
        // The fraction is dropped, not rounded: 12.9 gives 12.
        QTest::newRow("truncated")
            << Value::array({{{"type", "inbound-rtp"}, {"framesDecoded", 12.9}}}) << qint64(12);
        QTest::newRow("type compared exactly")
            << Value::array({{{"type", "Inbound-rtp"}, {"framesDecoded", 4}}}) << qint64(-1);
        // 1e300 fits no integer; that report is left out and the other's 100 stands.
        QTest::newRow("absurd count skipped")
            << Value::array({in100, {{"type", "inbound-rtp"}, {"framesDecoded", 1e300}}})
            << qint64(100);
        QTest::newRow("not a list") << Value("x") << qint64(-1);
    }

    void framesIn() {
        QFETCH(Value, reports);
        QFETCH(qint64, frames);
        const auto total = zorv::framesIn(reports, "inbound-rtp", "framesDecoded");
        // An absent total becomes -1, so one column can tell "none" from a count of zero.
        QCOMPARE(total ? qint64(*total) : qint64(-1), frames);
    }
};

// No application object is made, since the functions under test need neither widgets nor an event
// loop.
QTEST_APPLESS_MAIN(TestShareProof)
#include "tst_share_proof.moc"
