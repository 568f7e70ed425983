// Journeys of a person who signs in or up inside one running zorv_remote and goes on to the home
// page's connect forms in the same run, against one zorv-dev-server: a signed-out program on the
// first display, pressed and typed with XTest, a screenshot per step.
#include <QImage>
#include <QRegularExpression>
#include <QTest>

#include "tests/journey/journey.h"

using namespace zorv::test::journey;

namespace {

const Words kSupportCode{"Support code", "رمز الدعم"};
const Words kSignIn{"Sign in", "تسجيل الدخول"};
const Words kWelcomeBack{"Welcome back", "مرحبًا بعودتك"};
const Words kEmail{"Email", "البريد الإلكتروني"};
const Words kPassword{"Password", "كلمة المرور"};
const Words kNewHere{"New here? Create an account", "جديد هنا؟ أنشئ حسابًا"};
const Words kCreateAccount{"Create account", "إنشاء حساب"};
const Words kYourName{"Your name", "اسمك"};
const Words kMailedCode{"Code from the email", "الرمز من البريد الإلكتروني"};
const Words kVerifyEmail{"Verify email", "تأكيد البريد الإلكتروني"};
const Words kAlmostReady{"You’re almost ready", ""};
const Words kStart{"Start", "ابدأ"};
const Words kStartSupport{"Start a support session", "بدء جلسة دعم"};
const Words kOneOnline{"1 of 1 online", "1 من 1 متصلة"};
const Words kContinue{"Continue", "متابعة"};
const Words kWantsToSee{"Sami Technician wants to see your screen", "يريد Sami Technician رؤية شاشتك"};
const Words kOtherWays{"Other ways to connect", "طرق أخرى للاتصال"};
const Words kSessionCode{"Session code", "رمز الجلسة"};
const Words kPasscode{"Passcode", "رمز المرور"};
const Words kRequestConnection{"Request connection", "طلب الاتصال"};
const Words kJoinRefused{"Enter a 9-digit session code, a 6-digit passcode, and your name.",
                         "أدخل رمز جلسة من 9 أرقام ورمز مرور من 6 أرقام واسمك."};
const Words kShowPassword{"Show password", "إظهار كلمة المرور"};
const Words kBadPassword{"The email or password is incorrect.", ""};

// A signed-out program on the journey's first display.
std::unique_ptr<Person> signedOut(Journey& journey, const char* label) {
    auto p = std::make_unique<Person>(label, journey.server().base(), journey.first(),
                                      std::nullopt, false, journey.output());
    p->program().started();
    return p;
}

// Turns the wheel over the page, as a person scrolls, until the control reading `words` shows
// whole inside the page's view.
bool scrollTo(Person& p, const Words& words) {
    return p.waitFor(
        [&] {
            const auto target = p.shown(words);
            const auto frame = p.window();
            // The sidebar's foot marks the bottom of the page's view.
            const auto foot = p.find([](const QString& t) { return t == "Brenik"; });
            if (!frame || !foot)
                return false;
            if (target && target->value("y", 0) + target->value("h", 0) <=
                              foot->value("y", 0) + foot->value("h", 0))
                return true;
            p.display().xdo({"mousemove", QString::number(frame->center().x() + 100),
                             QString::number(frame->center().y()), "click", "5"});
            return false;
        },
        30000, words.en);
}

// The e-mail code the server holds for the sign-up under way.
std::optional<std::string> mailedCode(zorv::test::DevServerProcess& server) {
    const Json codes = server.call("GET", "/_test/auth/codes");
    if (codes.is_array())
        for (const Json& c : codes)
            if (c.value("purpose", "") == "email" && c.contains("code"))
                return c["code"].get<std::string>();
    return std::nullopt;
}

// The columns that hold the text's ink inside `control`'s box on a screenshot: the pixels that
// differ from the box's own background (read at its corner).
std::optional<std::pair<int, int>> inkColumns(const QImage& shot, const Json& control) {
    const QRect box(control.value("x", 0), control.value("y", 0), control.value("w", 0),
                    control.value("h", 0));
    if (box.isEmpty() || !shot.rect().contains(box))
        return std::nullopt;
    const QRgb background = shot.pixel(box.topLeft());
    auto differs = [&](QRgb c) {
        return std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
                   std::abs(qBlue(c) - qBlue(background)) > 90;
    };
    int first = -1, last = -1;
    for (int x = box.left(); x <= box.right(); ++x)
        for (int y = box.top(); y <= box.bottom(); ++y)
            if (differs(shot.pixel(x, y))) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    if (first < 0)
        return std::nullopt;
    return std::make_pair(first - box.left(), box.right() - last);
}

// The Latin text `text` in an Arabic window sits at its box's right, the side its avatar is on:
// less room to the right of its ink than to the left.
bool alignedRight(Journey& journey, Person& p, const QString& text, const QString& step) {
    const auto control = p.find([&](const QString& t) { return t == text; });
    if (!control)
        return false;
    const QString file = journey.output() + "/" + step + ".png";
    if (!p.display().shoot(file))
        return false;
    const auto ink = inkColumns(QImage(file), *control);
    if (!ink) {
        qWarning("no ink of \"%s\" in %s", qPrintable(text), control->dump().c_str());
        return false;
    }
    if (ink->second > ink->first) {
        qWarning("\"%s\" sits left: %d px of room on its left, %d on its right", qPrintable(text),
                 ink->first, ink->second);
        return false;
    }
    return true;
}

// In a row of an Arabic window, the chevron at the row's left end points left: its leftmost
// ink is its tip (a short run), not the two ends of a right-pointing one (the chevron's height).
bool chevronPointsLeft(const QString& file, const Json& row) {
    const QImage shot(file);
    const QRect strip(row.value("x", 0) + 4, row.value("y", 0) + 4, 56, row.value("h", 0) - 8);
    if (strip.isEmpty() || !shot.rect().contains(strip))
        return false;
    const QRgb background = shot.pixel(strip.topLeft());
    auto ink = [&](int x, int y) {
        const QRgb c = shot.pixel(x, y);
        return std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
                   std::abs(qBlue(c) - qBlue(background)) > 90;
    };
    int top = strip.bottom(), bottom = strip.top(), left = -1;
    for (int x = strip.left(); x <= strip.right(); ++x)
        for (int y = strip.top(); y <= strip.bottom(); ++y)
            if (ink(x, y)) {
                if (left < 0)
                    left = x;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (left < 0 || bottom - top < 6)
        return false;
    int runTop = strip.bottom(), runBottom = strip.top();
    for (int x = left; x <= left + 1; ++x)
        for (int y = strip.top(); y <= strip.bottom(); ++y)
            if (ink(x, y)) {
                runTop = std::min(runTop, y);
                runBottom = std::max(runBottom, y);
            }
    return runBottom - runTop < (bottom - top) / 2;
}

}  // namespace

class TestSignInJourneys : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signInThenGetHelp();
    void signUpThenJoin();
    void wrongPassword();
    void arabicPages();
    void themeToggle();
};

// Signed out at start, signed in through the dialog; this computer counts as online at once;
// then Get help claims a technician's fresh code and the consent shows.
void TestSignInJourneys::signInThenGetHelp() {
    Journey journey("sign-in-then-get-help");
    auto app = signedOut(journey, "customer");
    QVERIFY(app->waitShown(kSupportCode, 90000));
    journey.step("signed-out");

    QVERIFY(app->click(kSignIn));
    QVERIFY(app->waitShown(kWelcomeBack));
    QVERIFY(app->typeInto(kEmail, "owner@zorv.test"));
    QVERIFY(app->typeInto(kPassword, "owner-password"));
    journey.step("sign-in-filled");
    QVERIFY(app->click(kSignIn));
    QVERIFY(app->waitShown(kStartSupport, 60000));
    QVERIFY(app->dialog().isEmpty());
    // Enrolled at sign-in and connected, this computer reads online without a reload.
    QVERIFY(app->waitShown(kOneOnline));
    journey.step("signed-in");
    // Its row on Devices reads online too, and names the system it runs on (it is enrolled
    // as the Windows program would be).
    QVERIFY(app->click(Words{"Devices", "الأجهزة"}));
    QVERIFY(app->waitShown(Words{"Online", "متصل"}));
    QVERIFY(app->waitMatch([](const QString& t) { return t.startsWith("This device · Linux"); }));
    journey.step("this-device");
    QVERIFY(app->click(Words{"Home", "الرئيسية"}));
    QVERIFY(app->waitShown(kSupportCode));

    auto& server = journey.server();
    int status = 0;
    const Json support = server.call("POST", "/api/support/sessions", Json{{"deviceId", "dev-tech"}},
                                     &status, server.token("acc-tech"));
    QCOMPARE(status, 200);
    const QString code = QString::fromStdString(support["session"]["code"].get<std::string>());
    server.clearRequests();
    QVERIFY(app->typeInto(kSupportCode, code));
    QVERIFY(app->click(kContinue));
    QVERIFY(app->waitFor([&] { return !server.requestsTo("/api/support/claim", "POST").empty(); },
                         30000, "the claim"));
    QCOMPARE(server.requestsTo("/api/support/claim", "POST")[0]["json"]["code"].get<std::string>(),
             code.toStdString());
    QVERIFY(app->waitShown(kWantsToSee));
    journey.step("consent");
}

// Signed out at start, a new account made with the mailed code and its one onboarding step,
// then the join form asks a host's session by its code and passcode.
void TestSignInJourneys::signUpThenJoin() {
    Journey journey("sign-up-then-join");
    auto app = signedOut(journey, "joiner");
    QVERIFY(app->waitShown(kSupportCode, 90000));

    QVERIFY(app->click(kSignIn));
    QVERIFY(app->click(kNewHere));
    QVERIFY(app->waitShown(kCreateAccount));
    // The longer form scrolls as the focus moves down it: Tab goes from field to field.
    QVERIFY(app->typeInto(kYourName, "Noor Joiner"));
    QVERIFY(app->display().key("Tab"));
    QVERIFY(app->display().type("noor@zorv.test"));
    QVERIFY(app->display().key("Tab"));
    QVERIFY(app->display().type("noor-password-long"));
    journey.step("sign-up-filled");
    QVERIFY(app->click(kCreateAccount));
    auto& server = journey.server();
    std::optional<std::string> mailed;
    QVERIFY(app->waitFor([&] { return (mailed = mailedCode(server)).has_value(); }, 30000,
                         "the mailed code"));
    QVERIFY(app->waitShown(kMailedCode));
    QVERIFY(app->typeInto(kMailedCode, QString::fromStdString(*mailed)));
    QVERIFY(app->click(kVerifyEmail));
    QVERIFY(app->waitShown(kAlmostReady, 60000));
    journey.step("onboarding");
    QVERIFY(app->click(kStart));
    QVERIFY(app->waitShown(kStartSupport, 60000));

    // Someone's computer hosts a session and sends its code and passcode.
    int status = 0;
    const Json host = server.call("POST", "/api/sessions", Json{{"deviceId", "dev-host"}}, &status,
                                  server.token("acc-tech"));
    QCOMPARE(status, 200);
    const QString code = QString::fromStdString(host["session"]["code"].get<std::string>());
    const QString passcode = QString::fromStdString(host["passcode"].get<std::string>());

    QVERIFY(scrollTo(*app, kOtherWays));
    QVERIFY(app->click(kOtherWays));
    QVERIFY(scrollTo(*app, kRequestConnection));
    server.clearRequests();
    QVERIFY(app->typeInto(kSessionCode, code));
    QVERIFY(app->typeInto(kPasscode, passcode));
    journey.step("join-filled");
    QVERIFY(app->click(kRequestConnection));
    QVERIFY(app->waitFor([&] { return !server.requestsTo("/api/sessions/join", "POST").empty(); },
                         30000, "the join"));
    const Json join = server.requestsTo("/api/sessions/join", "POST")[0]["json"];
    QCOMPARE(join["code"].get<std::string>(), code.toStdString());
    QCOMPARE(join["passcode"].get<std::string>(), passcode.toStdString());
    QCOMPARE(join["name"].get<std::string>(), std::string("Noor Joiner"));
    QVERIFY(!app->shown(kJoinRefused));
    journey.step("joining");
}

// A wrong password's message shows among the dialog's visible controls, inside the window, and
// so does the way to create an account.
void TestSignInJourneys::wrongPassword() {
    Journey journey("wrong-password");
    auto app = signedOut(journey, "signer");
    QVERIFY(app->waitShown(kSupportCode, 90000));
    QVERIFY(app->click(kSignIn));
    QVERIFY(app->waitShown(kWelcomeBack));
    QVERIFY(app->shown(kNewHere));
    QVERIFY(app->typeInto(kEmail, "owner@zorv.test"));
    QVERIFY(app->typeInto(kPassword, "not-the-password"));
    // The show-password eye lies inside the password field, not over its border.
    const auto eye = app->shown(kShowPassword);
    std::optional<Json> box;
    for (const Json& c : app->controls())
        if (c.value("role", "") == "field" && c.value("text", "") == "Password")
            box = c;
    QVERIFY(eye && box);
    QVERIFY2(eye->value("x", 0) + eye->value("w", 0) <= box->value("x", 0) + box->value("w", 0) &&
                 eye->value("y", 0) >= box->value("y", 0) &&
                 eye->value("y", 0) + eye->value("h", 0) <= box->value("y", 0) + box->value("h", 0),
             (eye->dump() + " " + box->dump()).c_str());
    QVERIFY(app->click(kSignIn));
    QVERIFY(app->waitShown(kBadPassword));
    journey.step("wrong-password");
    const auto message = app->shown(kBadPassword);
    const auto frame = app->window();
    QVERIFY(message && frame);
    QVERIFY2(message->value("y", 0) + message->value("h", 0) <= frame->bottom(),
             message->dump().c_str());
    QVERIFY(app->shown(kNewHere));
}

// In Arabic, the Latin names and e-mail addresses of Team and Settings sit on the right beside
// their avatars; All tools opens over the page. A screenshot of each is kept.
void TestSignInJourneys::arabicPages() {
    Journey journey("arabic-pages");
    auto& server = journey.server();
    Person app("owner", server.base(), journey.first(), server.token("acc-owner"), true,
               journey.output());
    app.program().started();
    const Words team{"Team", "الفريق"};
    const Words settings{"Settings", "الإعدادات"};
    const Words allTools{"All tools", "كل الأدوات"};
    QVERIFY(app.waitShown(kStartSupport, 90000));

    QVERIFY(app.click(team));
    QVERIFY(app.waitMatch([](const QString& t) { return t == "tech@zorv.test"; }));
    QVERIFY(app.waitFor([&] { return alignedRight(journey, app, "tech@zorv.test", "team"); }, 30000,
                        "the member's address on the right"));

    // A team settings card opens from a press on its text, not only from its chevron.
    const Words security{"Two-step sign-in, and who may join sessions.",
                         "تسجيل الدخول بخطوتين، ومن يمكنه الانضمام إلى الجلسات."};
    QVERIFY(scrollTo(app, security));
    QVERIFY(app.click(security));
    QVERIFY(app.waitFor(
        [&] {
            for (const Json& c : app.controls())
                if (plain(c.value("text", "")) == "الأمان" && c.value("role", "") == "button")
                    return c.value("checked", false);
            return false;
        },
        30000, "the Security card open"));
    journey.step("team-security-open");

    QVERIFY(app.click(settings));
    QVERIFY(app.waitMatch([](const QString& t) { return t == "owner@zorv.test"; }));
    QVERIFY(app.waitFor([&] { return alignedRight(journey, app, "owner@zorv.test", "settings"); },
                        30000, "the account's address on the right"));
    const auto plan = app.find([](const QString& t) { return t == "الخطة والاستخدام"; });
    QVERIFY(plan);
    QVERIFY2(chevronPointsLeft(journey.output() + "/settings.png", *plan), plan->dump().c_str());

    QVERIFY(app.click(Words{"Home", "الرئيسية"}));
    QVERIFY(app.click(allTools));
    QVERIFY(app.waitFor([&] { return !app.dialog().isEmpty(); }, 30000, "the tools dialog"));
    journey.step("all-tools");
    // The search field's icon lies inside the field, not over its border.
    std::optional<Json> field;
    std::vector<Json> icons;
    for (const Json& c : app.controls()) {
        if (c.value("role", "") == "field" && plain(c.value("text", "")) == "ابحث عن أداة")
            field = c;
        if (c.value("role", "") == "button" && c.value("text", "").empty())
            icons.push_back(c);
    }
    QVERIFY(field);
    const QRect box(field->value("x", 0), field->value("y", 0), field->value("w", 0),
                    field->value("h", 0));
    int inside = 0;
    for (const Json& icon : icons) {
        const QRect r(icon.value("x", 0), icon.value("y", 0), icon.value("w", 0), icon.value("h", 0));
        if (!box.contains(r.center()))
            continue;
        ++inside;
        QVERIFY2(box.contains(r), (icon.dump() + " " + field->dump()).c_str());
    }
    QVERIFY(inside > 0);
}

// The theme switched from the top bar: the bar keeps its theme button and the account's name.
void TestSignInJourneys::themeToggle() {
    Journey journey("theme-toggle");
    auto& server = journey.server();
    Person app("owner", server.base(), journey.first(), server.token("acc-owner"), false,
               journey.output());
    app.program().started();
    QVERIFY(app.waitShown(kStartSupport, 90000));
    const Words theme{"Switch theme", "تبديل المظهر"};
    const Words account{"Your account", "حسابك"};
    const auto button = app.shown(theme);
    const auto name = app.shown(account);
    QVERIFY(button && name);
    const QString file = journey.output() + "/shot.png";
    QVERIFY(app.display().shoot(file));
    const QPoint corner(button->value("x", 0) + 2, button->value("y", 0) + 2);
    const QRgb lightBar = QImage(file).pixel(corner);
    QVERIFY(app.click(theme));
    // Once the dark bar is drawn, its theme button shows an icon and the account button is as
    // wide as before, its name beside the avatar.
    QVERIFY(app.waitFor(
        [&] {
            const auto nowButton = app.shown(theme);
            const auto nowName = app.shown(account);
            if (!nowButton || !nowName || !app.display().shoot(file))
                return false;
            const QImage shot(file);
            const QRgb bar = shot.pixel(corner);
            const bool dark = qGray(bar) + 60 < qGray(lightBar);
            return dark && inkColumns(shot, *nowButton).has_value() &&
                   nowName->value("w", 0) >= name->value("w", 0) - 2;
        },
        30000, "the dark top bar with its theme icon and the account's name"));
    journey.step("dark");
}

QTEST_MAIN(TestSignInJourneys)
#include "tst_journeys_sign_in.moc"
