// The pure parts of the workspace pages: the code filters, the history query and its
// encoding, the right-to-left estimate, the tenant rule, the SAML body and group mappings.
#include <QRegularExpression>
#include <QTest>

#include <ctime>

#include "app/company_sign_in_view.h"
#include "app/enterprise_view.h"
#include "app/history_query.h"
#include "app/pages/home_forms.h"
#include "app/support_desk.h"
#include "app/widgets.h"

using Json = nlohmann::ordered_json;

// Each test slot runs once for every row that the matching _data slot adds, so covering a new case
// usually means adding a row. QFETCH finds a column by name and needs the same type that addColumn
// declared. The expected values are written out as literals and compared with what the helpers
// return. The slots share nothing but the time zone set before the first of them runs.
class TestPagesHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The range test needs a zone with a daylight-saving change.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library read the changed TZ; setting the variable alone need not reach a
        // zone it has already loaded.
        tzset();
    }

    // A device's mark by its platform, as its row and tile show it.
    void platformIcons_data() {
        QTest::addColumn<QString>("platform");
        // The enum travels as int, so the column, the rows and the QFETCH all have to use int.
        QTest::addColumn<int>("icon");
        QTest::newRow("android") << "android" << int(ZorvIcon::phone);
        QTest::newRow("ios") << "ios" << int(ZorvIcon::phone);
        QTest::newRow("web") << "web" << int(ZorvIcon::globe);
        QTest::newRow("macos") << "macos" << int(ZorvIcon::laptop);
        QTest::newRow("windows") << "windows" << int(ZorvIcon::desktop);
        QTest::newRow("linux") << "linux" << int(ZorvIcon::desktop);
        // An empty platform gets the same mark as a desktop computer.
        QTest::newRow("none") << "" << int(ZorvIcon::desktop);
    }
    void platformIcons() {
        QFETCH(QString, platform);
        QFETCH(int, icon);
        QCOMPARE(int(platformIcon(platform.toStdString())), icon);
    }

    // One typed text goes through both filters. The code keeps typed spaces, and its eleven
    // characters hold three groups of three digits with two spaces between; the passcode keeps
    // digits alone, six at most.
    void codeFilters_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("passcode");
        QTest::newRow("arabic-indic groups") << QStringLiteral("١٢٣ ٤٥٦ ٧٨٩") << "123 456 789" << "123456";
        QTest::newRow("extended arabic-indic") << QStringLiteral("۰۱۲۳۴۵۶") << "0123456" << "012345";
        QTest::newRow("hyphens pasted") << "123-456-789" << "123456789" << "123456";
        // The code filter drops a and b but keeps the space before c, so its result ends in a
        // space: "123 ".
        QTest::newRow("letters never stay") << "12a3b c" << "123 " << "123";
        QTest::newRow("eleven characters at most") << "123 456 789 0" << "123 456 789" << "123456";
        QTest::newRow("mapping runs before the filter") << QStringLiteral("٩x٨") << "98" << "98";
    }
    void codeFilters() {
        QFETCH(QString, typed);
        QFETCH(QString, code);
        QFETCH(QString, passcode);
        // The cut comes after the filter, so dropped characters take up no room. "123-456-789"
        // filters to nine digits and then to the passcode "123456"; cut to six first it would be
        // "123-45" and leave just "12345".
        QCOMPARE(zorv::home_input::filterCode(typed).left(11), code);
        QCOMPARE(zorv::home_input::filterPasscode(typed).left(6), passcode);
    }

    // The whole path is compared, so parameter order counts: the limit comes first and the cursor
    // after search or status. An empty search and the status "all" add no parameter.
    void historyQuery_data() {
        QTest::addColumn<bool>("audit");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<QString>("path");
        QTest::newRow("first audit page") << true << "" << "all" << "" << "/api/audit?limit=30";
        QTest::newRow("audit never sends status") << true << "" << "active" << "" << "/api/audit?limit=30";
        // In a form-encoded query a plus sign means a space, so a typed plus has to become %2B
        // while the space becomes +.
        QTest::newRow("plus and space") << false << "a+b c" << "all" << ""
                                        << "/api/sessions?limit=30&search=a%2Bb+c";
        QTest::newRow("status and cursor") << false << "" << "closed" << "c1"
                                           << "/api/sessions?limit=30&status=closed&cursor=c1";
        // Left unescaped, & and = would split the search into further parameters. The é turns into
        // its two UTF-8 bytes, C3 and A9, and the cursor gets the same encoding as the search.
        QTest::newRow("reserved and utf-8") << false << QStringLiteral("x&y=z?/é") << "all" << "a b"
                                            << "/api/sessions?limit=30&search=x%26y%3Dz%3F%2F%C3%A9&cursor=a+b";
    }
    void historyQuery() {
        QFETCH(bool, audit);
        QFETCH(QString, search);
        QFETCH(QString, status);
        QFETCH(QString, cursor);
        QFETCH(QString, path);
        zorv::history::Query q;
        q.audit = audit;
        q.search = search;
        q.status = status;
        // An empty column leaves the cursor at its default, so those rows test a query whose
        // cursor was never set.
        if (!cursor.isEmpty())
            q.cursor = cursor;
        QCOMPARE(QString::fromStdString(zorv::history::path(q)), path);
    }

    // A day is 23 hours long across the spring change: "until" is the next local midnight.
    void historyRangeIsLocalDays_data() {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("until");
        QTest::addColumn<qint64>("span");
        // Both dates are inclusive, so equal dates span one whole day. At 3,600,000 ms an hour, 23
        // hours give 82,800,000, the 25 hours of the autumn day give 90,000,000 and two plain days
        // give 172,800,000.
        QTest::newRow("spring change") << QDate(2024, 3, 31) << QDate(2024, 3, 31) << qint64(82800000);
        QTest::newRow("autumn change") << QDate(2024, 10, 27) << QDate(2024, 10, 27) << qint64(90000000);
        QTest::newRow("ordinary two days") << QDate(2024, 5, 1) << QDate(2024, 5, 2) << qint64(172800000);
    }
    void historyRangeIsLocalDays() {
        QFETCH(QDate, from);
        QFETCH(QDate, until);
        QFETCH(qint64, span);
        zorv::history::Query q;
        q.from = from;
        q.until = until;
        const QString path = QString::fromStdString(zorv::history::path(q));
        // The $ requires the two bounds to be the last parameters, with nothing between or after
        // them.
        const QRegularExpression re(QStringLiteral("from=(\\d+)&until=(\\d+)$"));
        const auto m = re.match(path);
        QVERIFY2(m.hasMatch(), qPrintable(path));
        QCOMPARE(m.captured(2).toLongLong() - m.captured(1).toLongLong(), span);
        // The span alone would also match if both bounds were shifted equally; this ties the start
        // to local midnight.
        QCOMPARE(m.captured(1).toLongLong(), from.startOfDay().toMSecsSinceEpoch());
    }

    // The larger share of letters decides, not the first letter. Text without letters, such as
    // digits or an empty string, counts as left to right.
    void rightToLeft_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("rtl");
        QTest::newRow("arabic") << QStringLiteral("الاتصال ينقطع") << true;
        QTest::newRow("english") << "The printer is offline" << false;
        // Seven Latin letters stand against 22 Arabic ones, so the text is right to left although
        // it starts with Latin.
        QTest::newRow("latin first, mostly arabic") << QStringLiteral("Windows الاتصال ينقطع كل عشر دقائق") << true;
        QTest::newRow("arabic first, mostly english") << QStringLiteral("ملاحظة: the printer on floor two is offline") << false;
        QTest::newRow("digits only") << "12345" << false;
        QTest::newRow("empty") << "" << false;
    }
    void rightToLeft() {
        QFETCH(QString, text);
        QFETCH(bool, rtl);
        QCOMPARE(zorv::mostlyRightToLeft(text), rtl);
    }

    // The accepted form is hex digits in groups of 8-4-4-4-12, in either case, with outer spaces
    // ignored. Braces are refused, although they are a common way to write a GUID.
    void tenants_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("guid") << "0f8fad5b-d9cb-469f-a165-70867728950e" << true;
        QTest::newRow("upper case, spaces around") << "  0F8FAD5B-D9CB-469F-A165-70867728950E " << true;
        QTest::newRow("braces") << "{0f8fad5b-d9cb-469f-a165-70867728950e}" << false;
        QTest::newRow("short group") << "0f8fad5b-d9cb-469f-a16-70867728950e" << false;
        QTest::newRow("empty") << "" << false;
    }
    void tenants() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(zorv::validTenant(text), valid);
    }

    // The dump is compared as text, which works because ordered_json keeps keys in insertion
    // order; the default json type would sort them. Fields are trimmed, and a second certificate
    // of spaces alone adds no array entry.
    void samlBodyKeepsOrderAndOneCertificate() {
        const Json one = zorv::samlBody(" id ", " https://idp/sso ", " CERT ", "   ", true, false);
        QCOMPARE(QString::fromStdString(one.dump()),
                 QStringLiteral("{\"idpEntityId\":\"id\",\"ssoUrl\":\"https://idp/sso\",\"certificates\":[\"CERT\"],\"enabled\":true,\"enforced\":false}"));
        // A second certificate with content follows the first and is trimmed too.
        const Json two = zorv::samlBody("id", "u", "A", " B ", false, false);
        QCOMPARE(two["certificates"].size(), std::size_t(2));
        QCOMPARE(two["certificates"][1].get<std::string>(), std::string("B"));
    }

    // A custom role id takes precedence over the built-in role named beside it, and the prefix
    // tells the two kinds apart.
    void mappings_data() {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("mapping");
        QTest::newRow("custom wins") << R"({"role":"viewer","custom_role_id":"r1"})" << "custom:r1";
        QTest::newRow("built-in") << R"({"role":"admin"})" << "role:admin";
        // A null id and an empty role both count as no mapping. Reading the null straight into a
        // string would make the JSON library throw.
        QTest::newRow("none") << R"({"role":"","custom_role_id":null})" << "";
        QTest::newRow("missing") << R"({})" << "";
    }
    void mappings() {
        QFETCH(QString, group);
        QFETCH(QString, mapping);
        QCOMPARE(QString::fromStdString(zorv::mappingOf(Json::parse(group.toStdString()))), mapping);
    }
};

// Runs on QCoreApplication, so no display is needed and no slot here may create a widget. The moc
// include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPagesHelpers)
#include "tst_pages_helpers.moc"
