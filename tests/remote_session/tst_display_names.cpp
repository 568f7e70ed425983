// The viewer's names for the host's displays: they come from the peer, so each is checked and
// kept as plain text, and anything unusable shows as its position.
#include <QtTest>

#include "app/remote_session.h"

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;
// Lets QTest carry the list in a data column and QFETCH it back.
Q_DECLARE_METATYPE(Names)

class TestDisplayNames : public QObject {
    Q_OBJECT
private slots:
    void names_data() {
        QTest::addColumn<QString>("names");
        QTest::addColumn<int>("count");
        QTest::addColumn<Names>("expected");
        QTest::newRow("kept, trimmed") << R"(["  Left ", "Right"])" << 2 << Names{"Left", "Right"};
        QTest::newRow("trimmed of blanks beyond ASCII")
            << QString(R"(["\u00a0Left\u3000", "\u2003\u00a0"])") << 2 << Names{"Left", "2"};
        // 61 is one past the longest name kept, so the third display shows as "3".
        QTest::newRow("blank and 61 characters")
            << QString(R"(["A", "   ", "%1"])").arg(QString(61, u'x')) << 3 << Names{"A", "2", "3"};
        QTest::newRow("60 characters kept")
            << QString(R"(["%1"])").arg(QString(60, u'y')) << 1 << Names{std::string(60, 'y')};
        // These letters take two bytes each in UTF-8, 120 in all, so a limit counted in bytes
        // would fail this row.
        QTest::newRow("60 Arabic letters kept, not bytes")
            << QString(R"(["%1"])").arg(QString(60, QChar(0x0634))) << 1
            << Names{QString(60, QChar(0x0634)).toStdString()};
        QTest::newRow("not text") << R"([1, null, {"a": 1}])" << 3 << Names{"1", "2", "3"};
        // Two names for three displays: the whole list is discarded, even the names that would
        // fit.
        QTest::newRow("list of another length") << R"(["A", "B"])" << 3 << Names{"1", "2", "3"};
        QTest::newRow("no list") << "null" << 2 << Names{"1", "2"};
        QTest::newRow("markup stays text")
            << R"(["<b>Evil</b>", "x"])" << 2 << Names{"<b>Evil</b>", "x"};
        QTest::newRow("none") << "[]" << 0 << Names{};
    }
    void names() {
        QFETCH(QString, names);
        QFETCH(int, count);
        QFETCH(Names, expected);
        const Json parsed = Json::parse(names.toStdString());
        // JSON null stands for a peer that sent no list and is passed as a null pointer.
        QCOMPARE(zorv::RemoteSession::displayNames(parsed.is_null() ? nullptr : &parsed, count),
                 expected);
    }
};

QTEST_GUILESS_MAIN(TestDisplayNames)
#include "tst_display_names.moc"
