// The journeys a person takes through two real zorv_remote windows: a technician on the first
// display, a customer on the second with a text window of their own, against one
// zorv-dev-server, in a namespace that holds only loopback.
#include <QRegularExpression>
#include <QTest>

#include "tests/journey/journey.h"

using namespace zorv::test::journey;

namespace {

const QSize kCustomerScreen(1920, 1080);

// Texts the journeys read, in both languages.
const Words kStartSupport{"Start a support session", "بدء جلسة دعم"};
const Words kSupportCode{"Support code", "رمز الدعم"};
const Words kContinue{"Continue", "متابعة"};
const Words kWantsToSee{"Sami Technician wants to see your screen", "يريد Sami Technician رؤية شاشتك"};
const Words kAllow{"Allow", "السماح"};
const Words kShareScreen{"Share my screen", "مشاركة شاشتي"};
const Words kItMatches{"It matches", "الرمز مطابق"};
const Words kCodeMatched{"Security code matched", "تم التحقق من تطابق رمز الأمان"};
const Words kRequestControl{"Request control", "طلب التحكم"};
const Words kHome{"How can we help?", "كيف يمكننا مساعدتك؟"};
const Words kClose{"Close", "إغلاق"};
const Words kEndSession{"End session", "إنهاء الجلسة"};
const Words kSessionNote{"Session note", "ملاحظة الجلسة"};
const Words kSaveNote{"Save note", "حفظ الملاحظة"};
const Words kNoteSaved{"Saved to this session.", "تم الحفظ في هذه الجلسة."};
const Words kSessionsTab{"Sessions", "الجلسات"};
const Words kNoteText{"Reset the router", "Reset the router"};

const QRegularExpression kNineDigits("(?<![0-9])[0-9]{3} ?[0-9]{3} ?[0-9]{3}(?![0-9])");
const QRegularExpression kSixDigits("(?<![0-9])(?<![0-9] )[0-9]{3} ?[0-9]{3}(?! ?[0-9])");

// Two people in a session by support code, as far as the first picture of the customer's
// screen on the technician's stage. Each step's screenshot is kept.
struct Session {
    Journey& journey;
    std::unique_ptr<Person> tech;
    std::unique_ptr<Person> customer;
    QString code;

    bool start(bool arabic) {
        tech = journey.technician(arabic);
        customer = journey.customer(arabic);
        if (!tech->waitShown(kStartSupport, 90000) || !customer->waitShown(kSupportCode, 90000))
            return false;
        journey.step("home");

        // The technician starts and reads the nine digits off the screen.
        if (!tech->click(kStartSupport))
            return false;
        std::optional<QString> shown;
        if (!tech->waitFor([&] { return (shown = tech->text(kNineDigits)).has_value(); }, 30000,
                           "a support code"))
            return false;
        code = QString(*shown).remove(u' ');
        journey.step("support-code");

        // The customer types it as it is read out, in groups, and continues.
        if (!customer->typeInto(kSupportCode,
                                code.left(3) + " " + code.mid(3, 3) + " " + code.mid(6)) ||
            !customer->click(kContinue))
            return false;
        if (!customer->waitShown(kWantsToSee, 60000))
            return false;
        journey.step("consent");
        return true;
    }

    // The customer allows and shares; both compare the one security code; the customer
    // confirms; the first picture arrives on the technician's stage.
    bool connect() {
        if (!customer->click(kAllow) || !customer->click(kShareScreen))
            return false;
        std::optional<QString> hostCode, viewerCode;
        if (!customer->waitFor([&] { return (hostCode = customer->text(kSixDigits)).has_value(); },
                               60000, "the security code"))
            return false;
        if (!tech->waitFor([&] { return (viewerCode = tech->text(kSixDigits)).has_value(); }, 60000,
                           "the security code"))
            return false;
        journey.step("codes-compared");
        if (QString(*hostCode).remove(u' ') != QString(*viewerCode).remove(u' ')) {
            qWarning("the codes differ: %s and %s", qPrintable(*hostCode), qPrintable(*viewerCode));
            return false;
        }
        if (!customer->clickUntil(kItMatches,
                                  [&] { return customer->shown(kCodeMatched).has_value(); }))
            return false;
        if (!tech->waitFor([&] { return tech->picture().has_value(); }, 60000, "the picture"))
            return false;
        journey.step("first-picture");
        return true;
    }
};

}  // namespace

class TestJourneys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void supportCode();
    void supportCodeNotedInHistory();
};

// Help given and got by support code, ended by the technician.
void TestJourneys::supportCode() {
    QVERIFY2(!qEnvironmentVariable("ZORV_DISPLAY_2").isEmpty(), "no second display (--xvfb2)");
    Journey journey("support-code");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.tech->waitShown(kRequestControl));

    QVERIFY(s.tech->click(kEndSession));
    journey.step("ended-by-technician");
    QVERIFY(s.tech->click(kClose));
    QVERIFY(s.customer->click(kClose));
    QVERIFY(s.tech->waitShown(kHome));
    QVERIFY(s.customer->waitShown(kHome));
    journey.step("home-again");
}

// The technician notes what was fixed on the end summary; the Sessions page then lists the
// session with that note, as the server keeps it.
void TestJourneys::supportCodeNotedInHistory() {
    QVERIFY2(!qEnvironmentVariable("ZORV_DISPLAY_2").isEmpty(), "no second display (--xvfb2)");
    Journey journey("support-code-noted");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.tech->click(kEndSession));
    QVERIFY(s.tech->typeInto(kSessionNote, QString::fromUtf8(kNoteText.en)));
    QVERIFY(s.tech->click(kSaveNote));
    QVERIFY(s.tech->waitShown(kNoteSaved));
    journey.step("note-saved");
    QVERIFY(s.tech->click(kClose));
    QVERIFY(s.tech->waitShown(kHome));
    QVERIFY(s.tech->click(kSessionsTab));
    QVERIFY(s.tech->waitShown(kNoteText));
    journey.step("sessions-page");
}

QTEST_MAIN(TestJourneys)
#include "tst_journeys.moc"
