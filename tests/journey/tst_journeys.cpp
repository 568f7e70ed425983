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
const Words kAskingControl{"Sami Technician is asking to control your device",
                           "يطلب Sami Technician التحكم في جهازك"};
const Words kAllowControl{"Allow control", "السماح بالتحكم"};
const Words kWaitingApproval{"Waiting for approval…", "في انتظار الموافقة…"};
const Words kMessage{"Message", "رسالة"};
const Words kChat{"Chat", "الدردشة"};
const Words kFiles{"Files", "الملفات"};
const Words kSendFile{"Send a file · up to ", "إرسال ملف · حتى "};
const Words kWantsToSendFile{"Sami Technician wants to send you a file",
                             "يريد Sami Technician إرسال ملف إليك"};
const Words kAccept{"Accept", "قبول"};
const Words kSavedTo{"Saved to ", "تم الحفظ في "};
const Words kPaste{"Paste", "لصق"};
const Words kChatFiles{"Chat & files", "الدردشة والملفات"};
const Words kStopSharing{"Stop sharing", "إيقاف المشاركة"};
const Words kEndTheSession{"End the session?", "إنهاء الجلسة؟"};
const Words kKeepOpen{"Keep session open", "إبقاء الجلسة مفتوحة"};
const Words kDecline{"Decline (", "رفض ("};
const Words kDeclined{"The request was declined", "تم رفض الطلب"};
const Words kStartCall{"Start a voice call", "بدء مكالمة صوتية"};
const Words kAnswer{"Answer", "رد"};
const Words kLetSwitch{"Let them switch screens", "السماح بالتبديل بين الشاشات"};
const Words kClipboard{"Clipboard", "الحافظة"};
const Words kAnotherDisplay{"Connect another supported display", "اربط شاشة أخرى مدعومة"};
// The clipboard dialog's sharing switch, named for whether the peer syncs on its own.
const Words kShareClipboard{"Sync copied text automatically", "مزامنة النص المنسوخ تلقائيًا"};
const Words kSessionNote{"Session note", "ملاحظة الجلسة"};
const Words kSaveNote{"Save note", "حفظ الملاحظة"};
const Words kNoteSaved{"Saved to this session.", "تم الحفظ في هذه الجلسة."};
const Words kSessionsTab{"Sessions", "الجلسات"};
const Words kNoteText{"Reset the router", "Reset the router"};
const Words kMoreTools{"More session tools", "المزيد من أدوات الجلسة"};
const Words kCustomize{"Customize quick tools", "تخصيص الأدوات السريعة"};
const Words kSave{"Save", "حفظ"};
const Words kCancel{"Cancel", "إلغاء"};
const Words kTouchMode{"Touch input mode", "وضع الإدخال باللمس"};
const Words kNotSaved{"Your shortcuts could not be saved on this device.",
                      "تعذّر حفظ اختصاراتك على هذا الجهاز."};
const Words kKeyboard{"Keyboard", "لوحة المفاتيح"};
const Words kCtrl{"Ctrl", "Ctrl"};
const Words kKeyB{"B", "B"};
const Words kMoreKeys{"More keys", "مفاتيح إضافية"};
const Words kPinLast{"Pin last shortcut", "تثبيت آخر اختصار"};
const Words kUnpin{"Remove pinned shortcut", "إزالة الاختصار المثبت"};
const Words kNoMicrophone{"Zorv could not use your microphone.", "تعذر على Zorv استخدام الميكروفون."};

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
        // The file the technician sends: bytes of every value, so a change of any shows.
        QByteArray report;
        for (quint32 i = 0; i < 300000; ++i)
            report.append(char((i * 7919u) % 256u));
        tech = journey.technician(arabic, {{}, {{"report.txt", report}}});
        customer = journey.customer(arabic);
        if (!tech->waitShown(kStartSupport, 90000) || !customer->waitShown(kSupportCode, 90000))
            return false;
        journey.step("home");
        return begin();
    }

    // From both homes to the customer's consent card.
    bool begin() {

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

    // The technician opens "Customize quick tools" from the toolbar's quick menu.
    bool customize() {
        if (!tech->showToolbar(kMoreTools) || !tech->click(kMoreTools) || !tech->click(kCustomize))
            return false;
        return tech->waitFor([&] { return tech->dialog() == QString::fromStdString(kCustomize.en); },
                             30000, "the customize dialog");
    }
    // Clicks the check box reading `words` on its label's start, as a person does: the row
    // is wider than the box and its label.
    bool tick(Person& who, const Words& words) {
        // Where it stays: the rows are laid out again after each change.
        std::optional<Json> box, before;
        if (!who.waitFor(
                [&] {
                    before = box;
                    box = who.shown(words);
                    return box && before && box->value("enabled", false) &&
                           box->value("x", 0) == before->value("x", 0) &&
                           box->value("y", 0) == before->value("y", 0);
                },
                30000, "the box in place"))
            return false;
        (*box)["w"] = std::min(box->value("w", 0), 48);
        if (who.arabic())
            (*box)["x"] = box->value("x", 0) + who.shown(words)->value("w", 0) - 48;
        return who.clickAt(*box);
    }
    // Whether the check box reading `words` is ticked, scrolled into sight with the wheel over
    // the list as a person does; nullopt when it never shows.
    std::optional<bool> ticked(Person& who, const Words& words) {
        std::optional<Json> any;
        for (const Json& c : who.controls())
            if (c.value("role", "") == "check")
                any = c;
        if (!who.shown(words) && any) {
            const QPoint over(any->value("x", 0) + 24, any->value("y", 0) + any->value("h", 0) / 2);
            for (const char* wheel : {"4", "5"}) {
                for (int i = 0; i < 20 && !who.shown(words); ++i) {
                    if (!who.display().move(over) || !who.display().xdo({"click", wheel}))
                        break;
                }
            }
        }
        const auto box = who.shown(words);
        if (!box || !box->contains("checked"))
            return std::nullopt;
        return box->value("checked", false);
    }

    // Escape closes the technician's open key menus one by one; none reaches the stage.
    bool closeKeyMenus() {
        const auto pinsOpen = [&] { return tech->shown(kUnpin) || tech->shown(kPinLast); };
        const auto menuOpen = [&] { return tech->shown(kCtrl).has_value(); };
        for (int i = 0; i < 3; ++i) {
            const bool pins = pinsOpen();
            if (!pins && !menuOpen())
                return true;
            if (!tech->display().key("Escape") ||
                !tech->waitFor([&] { return pins ? !pinsOpen() : !menuOpen(); }, 10000,
                               "a key menu closed"))
                return false;
        }
        return !pinsOpen() && !menuOpen();
    }

    // The technician asks for control and the customer allows it on the request's card.
    bool control() {
        if (!tech->click(kRequestControl) || !customer->waitShown(kAskingControl))
            return false;
        journey.step("control-asked");
        if (!customer->clickAfter(customer->equals(kAskingControl), kAllowControl))
            return false;
        if (!tech->waitFor(
                [&] { return !tech->shown(kRequestControl) && !tech->shown(kWaitingApproval); },
                30000, "control granted"))
            return false;
        journey.step("control-allowed");
        return true;
    }

    // The technician clicks where the customer's text field shows on the stage and types.
    bool typeIntoField(InputTarget& notes, const QString& text) {
        const QRect field = notes.field("text");
        std::optional<QPoint> at;
        if (!tech->waitFor([&] { return (at = tech->onPicture(field.center(), kCustomerScreen)).has_value(); },
                           30000, "the picture"))
            return false;
        if (!tech->display().click(*at) || !tech->display().type(text))
            return false;
        if (!notes.waitText("text", text))
            return false;
        journey.step("typed-remotely");
        return true;
    }

    // The technician's click, through the stage, at the middle of a control of the customer's
    // window as the customer's screen shows it.
    bool remoteClick(const Json& control) {
        const QPoint centre(control.value("x", 0) + control.value("w", 0) / 2,
                            control.value("y", 0) + control.value("h", 0) / 2);
        const auto at = tech->onPicture(centre, kCustomerScreen);
        return at && tech->display().click(*at);
    }

    // The technician's input has been handled by the customer's app up to here, and `took`
    // never held: a click into the customer's message field and a typed marker, read back in
    // that field. A prompt that took the input shows so at once and ends the wait.
    bool refused(const QString& marker, const std::function<bool()>& took, const char* what) {
        const auto field = customer->find(customer->equals(kMessage));
        if (!field || !remoteClick(*field) || !tech->display().type(marker))
            return false;
        const bool settled = customer->waitFor(
            [&] {
                if (took())
                    return true;
                const auto f = customer->find(customer->equals(kMessage));
                return f && QString::fromStdString(f->value("value", "")).endsWith(marker);
            },
            30000, "the technician's marker in the message field");
        if (took()) {
            qWarning("the technician's remote input %s", what);
            return false;
        }
        return settled;
    }

    // `who` ends the session, answering its question when it asks one; both see the end and
    // close it, and are back home.
    bool endFrom(Person& who, Person& other, const char* what) {
        if (!end(who, other))
            return false;
        journey.step(what);
        if (!tech->click(kClose) || !customer->click(kClose) || !tech->waitShown(kHome) ||
            !customer->waitShown(kHome))
            return false;
        journey.step("home-again");
        return true;
    }

    // `who` ends the session, answering its question when it asks one; both see the end.
    bool end(Person& who, Person& other) {
        if (&who == tech.get() && !tech->shown(kEndSession))
            tech->showToolbar(kEndSession);
        if (!who.click(kEndSession))
            return false;
        const bool ended = who.waitFor(
            [&] {
                if (who.shown(kClose))
                    return true;
                // The question over the screen, when one is asked: its own end button.
                if (!who.dialog().isEmpty()) {
                    for (const Words& end : {kEndSession, kStopSharing})
                        if (auto b = who.find(who.equals(end), true)) {
                            who.clickAt(*b);
                            break;
                        }
                }
                return false;
            },
            30000, "the end");
        return ended && other.waitShown(kClose);
    }

    // A text copied on the technician's own desktop goes into the field the caret is in, by
    // the toolbar's Paste.
    bool pasteIntoField(InputTarget& notes, const QString& copied) {
        const QString before = notes.lastText("text");
        CopiedText clipboard(tech->display(), copied);
        if (!tech->showToolbar(kPaste) || !tech->click(kPaste))
            return false;
        const bool pasted = notes.waitText("text", before + copied);
        if (!pasted)
            qWarning("after Paste the technician reads: %s", Json(tech->controls()).dump().c_str());
        journey.step("pasted");
        return pasted;
    }

    // A message each way, each read on the other side.
    bool chat(const QString& fromTech, const QString& fromCustomer) {
        if (!tech->shown(kMessage) &&
            (!tech->showToolbar(kChatFiles) || !tech->click(kChatFiles) || !tech->waitShown(kMessage)))
            return false;
        if (!tech->typeInto(kMessage, fromTech) || !tech->display().key("Return"))
            return false;
        const auto reads = [](const QString& text) {
            return [text](const QString& t) { return t == text; };
        };
        if (!customer->waitMatch(reads(fromTech)))
            return false;
        if (!customer->typeInto(kMessage, fromCustomer) || !customer->display().key("Return"))
            return false;
        if (!tech->waitMatch(reads(fromCustomer)))
            return false;
        journey.step("chatted");
        return true;
    }

    // The technician sends a file from their home folder; the customer accepts and saves it
    // where the save dialog proposes; the saved bytes are the sent ones.
    bool sendFile(const QString& name) {
        return offerFile(name) && acceptFile(name);
    }

    // The technician offers a file from their home folder; the customer sees the offer.
    bool offerFile(const QString& name) {
        if (!tech->shown(kFiles) &&
            (!tech->showToolbar(kChatFiles) || !tech->click(kChatFiles)))
            return false;
        if (!tech->click(kFiles) || !tech->clickWhere(tech->starts(kSendFile)))
            return false;
        if (!tech->answerDialogWindow(name))
            return false;
        if (!customer->waitShown(kWantsToSendFile, 60000))
            return false;
        journey.step("file-offered");
        return true;
    }

    // The customer accepts the offer and saves it where the save dialog proposes; the saved
    // bytes are the sent ones.
    bool acceptFile(const QString& name) {
        const QString sent = tech->home() + "/" + name;
        if (!customer->clickAfter(customer->equals(kWantsToSendFile), kAccept) ||
            !customer->answerDialogWindow())
            return false;
        // The transfer's card, with where it was saved, is on the Files tab.
        if (!customer->click(kFiles))
            return false;
        std::optional<QString> saved;
        if (!customer->waitFor(
                [&] {
                    if (auto c = customer->find(customer->starts(kSavedTo)))
                        saved = plain(c->value("text", "")).mid(QString(kSavedTo.in(customer->arabic()).c_str()).size());
                    return saved.has_value();
                },
                60000, "the saved file"))
            return false;
        journey.step("file-saved");
        const QString want = sha256Of(sent), got = sha256Of(*saved);
        if (want.isEmpty() || want != got) {
            qWarning("sent %s (%s), saved %s (%s)", qPrintable(sent), qPrintable(want),
                     qPrintable(*saved), qPrintable(got));
            return false;
        }
        return true;
    }
};

// Everything a support session by code holds, ended by the technician, then a second one
// ended by the customer; in English or, with `arabic`, with both apps in Arabic.
void supportSession(const QString& name, bool arabic) {
    Journey journey(name);
    InputTarget notes(journey.second());
    QVERIFY(notes.ready());
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(arabic));
    QVERIFY(s.connect());
    QVERIFY(s.control());
    QVERIFY(s.typeIntoField(notes, "typed by the technician"));
    // A paste that did not land leaves the rest of the journey to run (and be looked at); it
    // fails the journey at its end.
    const bool pasted = s.pasteIntoField(notes, " and pasted");
    QVERIFY(s.chat(QString::fromUtf8(arabic ? "مرحبًا، أرى شاشتك." : "Hello, I can see your screen."),
                   QString::fromUtf8(arabic ? "شكرًا، تفضل." : "Thank you, go ahead.")));
    QVERIFY(s.sendFile("report.txt"));
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended-by-technician"));

    // Once more, ended by the customer this time.
    QVERIFY(s.begin());
    QVERIFY(s.connect());
    QVERIFY(s.endFrom(*s.customer, *s.tech, "ended-by-customer"));
    QVERIFY2(pasted, "the toolbar's Paste did not put the copied text into the focused field");
}

}  // namespace

class TestJourneys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        QVERIFY2(!qEnvironmentVariable("ZORV_DISPLAY_2").isEmpty(), "no second display (--xvfb2)");
    }
    void supportCode() { supportSession("support-code", false); }
    void supportCodeArabic() { supportSession("support-code-arabic", true); }
    void closeDuringSession();
    void consentMinimised();
    void callWithoutMicrophone();
    void remoteInputOnHostPrompts();
    void supportCodeNotedInHistory();
    void quickMenuKeptAcrossRestart();
    void pinnedShortcutInNextSession();
};

// The customer closes their window by the title bar during a session: it asks, in sight,
// whether to end; kept open the session goes on; ended, both see the end.
void TestJourneys::closeDuringSession() {
    Journey journey("close-during-session");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    const auto asked = [&] {
        return s.customer->dialog() == QString::fromStdString(kEndTheSession.en) &&
               !s.customer->minimised();
    };
    QVERIFY(s.customer->closeByTitleBar());
    QVERIFY(s.customer->waitFor(asked, 30000, "the question, in a shown window"));
    journey.step("close-asks");
    QVERIFY(s.customer->click(kKeepOpen));
    QVERIFY(s.customer->waitFor([&] { return s.customer->dialog().isEmpty(); }, 30000,
                                "the question gone"));
    QVERIFY(!s.customer->minimised());
    QVERIFY(s.customer->shown(kEndSession));
    QVERIFY(s.tech->picture());
    journey.step("kept-open");

    QVERIFY(s.customer->closeByTitleBar());
    QVERIFY(s.customer->waitFor(asked, 30000, "the question, in a shown window"));
    QVERIFY(s.customer->click(kEndSession));
    QVERIFY(s.tech->waitShown(kClose));
    QVERIFY(s.customer->waitShown(kClose));
    QVERIFY(!s.customer->minimised());
    journey.step("ended-by-close");
}

// The customer's consent card minimised and restored keeps counting down, and left
// unanswered it declines on its own.
void TestJourneys::consentMinimised() {
    Journey journey("consent-minimised");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    const auto secondsLeft = [&]() -> int {
        const auto c = s.customer->find(s.customer->starts(kDecline));
        if (!c)
            return -1;
        return plain(c->value("text", "")).section(u'(', 1).section(u')', 0, 0).toInt();
    };
    QVERIFY(s.customer->waitFor([&] { return secondsLeft() > 0; }, 30000, "the countdown"));
    QVERIFY(s.customer->minimiseByWindowManager());
    QVERIFY(s.customer->waitFor([&] { return s.customer->minimised(); }, 30000, "minimised"));
    journey.step("consent-minimised");
    QVERIFY(s.customer->restore());
    QVERIFY(s.customer->waitFor([&] { return !s.customer->minimised(); }, 30000, "restored"));
    QVERIFY(s.customer->waitFor([&] { return secondsLeft() > 0; }, 30000, "the countdown"));
    const int restored = secondsLeft();
    journey.step("consent-restored");
    // The count goes on after the restore, and runs out into a decline seen on both sides.
    QVERIFY(s.customer->waitFor([&] { const int n = secondsLeft(); return n >= 0 && n < restored - 2; },
                                20000, "the countdown going on"));
    QVERIFY(s.tech->waitShown(kDeclined, 90000));
    QVERIFY(s.customer->waitGone(kWantsToSee));
    journey.step("declined-unanswered");
}

// On a machine without a microphone, a call started from either side says so to the one who
// started it and does not ring the other; both apps go on answering, and the session ends.
void TestJourneys::callWithoutMicrophone() {
    Journey journey("call-without-microphone");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    for (Person* starter : {s.tech.get(), s.customer.get()}) {
        Person* other = starter == s.tech.get() ? s.customer.get() : s.tech.get();
        if (starter == s.tech.get())
            QVERIFY(s.tech->showToolbar(kStartCall));
        QVERIFY(starter->click(kStartCall));
        QVERIFY(starter->waitMatch(starter->starts(kNoMicrophone), 60000));
        QVERIFY(!other->shown(kAnswer));
        journey.step(starter == s.tech.get() ? "call-from-technician" : "call-from-customer");
    }
    QVERIFY(s.chat("Can you hear me?", "No sound here, let us write."));
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended-by-technician"));
}

// With control granted, the technician clicks and presses keys, through the session, on the
// customer's own prompts that grant something: the display switch, a call, a file's Accept,
// clipboard sharing. None is granted; the customer's own click still accepts the file.
void TestJourneys::remoteInputOnHostPrompts() {
    Journey journey("remote-input-on-host-prompts");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.control());
    Person& c = *s.customer;
    const auto checked = [&](const Words& w) {
        const auto b = c.shown(w);
        return b && b->value("checked", false);
    };

    // The display switch: a click and a Space on it.
    const auto switching = [&] {
        return checked(kLetSwitch) || c.find(c.starts(kAnotherDisplay)).has_value();
    };
    auto sw = c.shown(kLetSwitch);
    QVERIFY(sw && !switching());
    QVERIFY(s.remoteClick(*sw));
    QVERIFY(s.tech->display().key("space"));
    QVERIFY(s.refused("1", switching, "switched display switching on"));
    journey.step("display-switch-refused");

    // The call: a click on the customer's "Start a voice call" rings nobody.
    const auto calling = [&] {
        return s.tech->shown(kAnswer).has_value() || c.find(c.starts(kNoMicrophone)).has_value() ||
               !c.find(c.equals(kStartCall), true);
    };
    auto call = c.shown(kStartCall);
    QVERIFY(call && !calling());
    QVERIFY(s.remoteClick(*call));
    QVERIFY(s.tech->display().key("space"));
    QVERIFY(s.refused("2", calling, "started the customer's call"));
    journey.step("call-refused");

    // A file's Accept: a click, then Space and Return.
    QVERIFY(s.offerFile("report.txt"));
    std::optional<Json> accept;
    QVERIFY(c.waitFor([&] {
        bool after = false;
        for (const Json& j : c.controls()) {
            const QString t = plain(j.value("text", ""));
            after = after || t == QString::fromStdString(kWantsToSendFile.en);
            if (after && t == QString::fromStdString(kAccept.en))
                accept = j;
        }
        return accept.has_value();
    }, 30000, "the offer's Accept"));
    const auto accepted = [&] { return !c.shown(kWantsToSendFile) || !c.shown(kAccept); };
    QVERIFY(s.remoteClick(*accept));
    QVERIFY(s.tech->display().key("space"));
    QVERIFY(s.tech->display().key("Return"));
    QVERIFY(s.refused("3", accepted, "accepted the file"));
    journey.step("file-accept-refused");
    // The customer's own click does.
    QVERIFY(s.acceptFile("report.txt"));

    // Clipboard sharing: the customer opens its Clipboard dialog; the technician clicks its
    // switch, which takes the keyboard focus, and presses Space on it. Escape, which refuses,
    // stays open to both: the technician's then closes the dialog.
    QVERIFY(c.click(kClipboard));
    QVERIFY(c.waitShown(kShareClipboard));
    QVERIFY(!checked(kShareClipboard));
    QVERIFY(s.remoteClick(*c.shown(kShareClipboard)));
    QVERIFY(c.waitFor([&] {
        const auto b = c.shown(kShareClipboard);
        return b && b->value("focused", false);
    }, 30000, "the switch in focus"));
    QVERIFY(s.tech->display().key("space"));
    QVERIFY(s.tech->display().key("Escape"));
    QVERIFY(c.waitFor([&] { return c.dialog().isEmpty(); }, 30000,
                      "the dialog closed by the technician's Escape"));
    QVERIFY(c.click(kClipboard));
    QVERIFY(c.waitShown(kShareClipboard));
    QVERIFY2(!checked(kShareClipboard), "the technician's input switched clipboard sharing on");
    journey.step("clipboard-refused");
    // The dialog's Close stays open to both as well.
    std::optional<Json> close;
    for (const Json& j : c.controls())
        if (plain(j.value("text", "")) == QString::fromStdString(kClose.en))
            close = j;  // the dialog's own button at its foot
    QVERIFY(close && s.remoteClick(*close));
    QVERIFY(c.waitFor([&] { return c.dialog().isEmpty(); }, 30000, "the dialog closed"));
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended-by-technician"));
}

// The technician notes what was fixed on the end summary; the Sessions page then lists the
// session with that note, as the server keeps it.
void TestJourneys::supportCodeNotedInHistory() {
    Journey journey("support-code-noted");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.end(*s.tech, *s.customer));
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

// The technician customises the quick menu and saves it, quits the app and starts it again:
// in the next session the quick menu holds the saved tools.
void TestJourneys::quickMenuKeptAcrossRestart() {
    Journey journey("quick-menu-kept");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.customize());
    journey.step("customize");
    // "Touch input mode" is one of the six tools by default; "Clipboard" is not.
    QCOMPARE(s.ticked(*s.tech, kTouchMode), std::optional<bool>(true));
    QCOMPARE(s.ticked(*s.tech, kClipboard), std::optional<bool>(false));
    QVERIFY(s.tick(*s.tech, kTouchMode));
    QVERIFY(s.tech->waitFor([&] { return s.ticked(*s.tech, kTouchMode) == false; }, 30000,
                            "Touch input mode taken off"));
    QVERIFY(s.tick(*s.tech, kClipboard));
    QVERIFY(s.tech->waitFor([&] { return s.ticked(*s.tech, kClipboard) == true; }, 30000,
                            "Clipboard chosen"));
    journey.step("customized");
    QVERIFY(s.tech->click(kSave));
    QVERIFY(s.tech->waitFor([&] { return s.tech->dialog().isEmpty(); }, 30000, "saved"));
    QVERIFY(!s.tech->shown(kNotSaved));
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended"));

    QVERIFY(s.tech->restart());
    QVERIFY(s.tech->waitShown(kStartSupport, 90000));
    journey.step("started-again");
    QVERIFY(s.begin());
    QVERIFY(s.connect());
    QVERIFY(s.customize());
    QCOMPARE(s.ticked(*s.tech, kTouchMode), std::optional<bool>(false));
    QCOMPARE(s.ticked(*s.tech, kClipboard), std::optional<bool>(true));
    journey.step("layout-kept");
    QVERIFY(s.tech->click(kCancel));
    QVERIFY(s.tech->waitFor([&] { return s.tech->dialog().isEmpty(); }, 30000, "cancelled"));
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended-again"));
}

// A key combination the technician sends and pins in one session is pinned in the next.
void TestJourneys::pinnedShortcutInNextSession() {
    Journey journey("pinned-shortcut");
    Session s{journey, nullptr, nullptr, {}};
    QVERIFY(s.start(false));
    QVERIFY(s.connect());
    QVERIFY(s.control());
    // Ctrl armed in the key menu, then B among "More keys": Ctrl+B goes to the customer.
    QVERIFY(s.tech->showToolbar(kKeyboard));
    QVERIFY(s.tech->click(kKeyboard));
    QVERIFY(s.tech->click(kCtrl));
    QVERIFY(s.tech->click(kMoreKeys));
    QVERIFY(s.tech->click(kKeyB));
    if (!s.tech->find(s.tech->equals(kPinLast), true))
        QVERIFY(s.tech->click(kMoreKeys));
    QVERIFY(s.tech->click(kPinLast));
    QVERIFY(s.tech->waitShown(kUnpin));
    // The pinned combination's own button comes just before its remove button.
    const auto pinnedName = [&] {
        QString name;
        const auto all = s.tech->controls();
        for (std::size_t i = 1; i < all.size(); ++i)
            if (plain(all[i].value("text", "")) == QString::fromStdString(kUnpin.en))
                name = plain(all[i - 1].value("text", ""));
        return name;
    };
    const QString pinned = pinnedName();
    QVERIFY2(pinned.contains("Ctrl") && pinned.contains("B"), qPrintable(pinned));
    journey.step("pinned");
    QVERIFY(s.closeKeyMenus());
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended"));

    QVERIFY(s.begin());
    QVERIFY(s.connect());
    QVERIFY(s.control());
    QVERIFY(s.tech->showToolbar(kKeyboard));
    QVERIFY(s.tech->click(kKeyboard));
    QVERIFY(s.tech->click(kMoreKeys));
    QVERIFY(s.tech->waitFor([&] { return pinnedName() == pinned; }, 30000, "the pinned combination"));
    journey.step("still-pinned");
    QVERIFY(s.closeKeyMenus());
    QVERIFY(s.endFrom(*s.tech, *s.customer, "ended-again"));
}

QTEST_MAIN(TestJourneys)
#include "tst_journeys.moc"
