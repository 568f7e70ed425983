// Signing in and up inside one running zorv_remote, then using the home page's connect forms in
// the same run, against the development server: every press and typed character is xdotool's
// on the program's display, at the controls its test hook reports.
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <optional>

#include "tests/shell/program_window.h"
#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using zorv::test::shell::Program;
using Json = nlohmann::ordered_json;

namespace {

// Text of a control with the direction isolates that wrap names taken out.
QString plain(const Json& control) {
    return QString::fromStdString(control.value("text", ""))
        .remove(QChar(0x2068))
        .remove(QChar(0x2069));
}

bool shownPlain(Program& p, const QString& text) {
    return p.control([&](const Json& c) { return plain(c) == text; }).has_value();
}

QString outputFolder() {
    const QString out = qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/shell";
    QDir().mkpath(out);
    return out;
}

void screenshot(const QString& display, const QString& name) {
    // The program's display may not be this test's own: import grabs the named one.
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    import.setProcessEnvironment(env);
    import.start("import", {"-window", "root", outputFolder() + "/" + name + ".png"});
    import.waitForFinished(20000);
}

// The open e-mail challenge's code the server mailed to `account`'s address.
std::optional<std::string> mailedCode(DevServerProcess& server) {
    const Json codes = server.call("GET", "/_test/auth/codes");
    if (codes.is_array())
        for (const Json& c : codes)
            if (c.value("purpose", "") == "email" && c.contains("code"))
                return c["code"].get<std::string>();
    return std::nullopt;
}

// Turns the wheel over the page (below the top bar's theme button), as a person scrolls, until
// `text` shows whole, above the sidebar's foot at the window's bottom.
bool scrollTo(Program& p, const std::string& text) {
    return p.waitFor([&] {
        const auto target = p.named(text);
        const auto foot = p.named("Brenik");
        if (target && foot &&
            target->value("y", 0) + target->value("h", 0) <= foot->value("y", 0) + foot->value("h", 0))
            return true;
        if (auto at = p.named("Switch theme")) {
            const int x = at->value("x", 0) - 300;
            const int y = at->value("y", 0) + 300;
            p.xdo({"mousemove", QString::number(x), QString::number(y), "click", "5"});
        }
        return false;
    });
}

}  // namespace

class TestShellSignInProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signInThenGetHelpByCode();
    void signUpThenJoinBySessionCode();
    void wrongPasswordShowsInTheDialog();
};

// Signed out at start, signed in through the dialog, then the Get help form claims a fresh code.
void TestShellSignInProgram::signInThenGetHelpByCode() {
    DevServerProcess server;
    const QString display = qEnvironmentVariable("DISPLAY");
    Program app("customer", server.base(), display, std::nullopt);
    QVERIFY(app.started());
    QVERIFY(app.waitShown("Support code", 60000));

    QVERIFY(app.click("Sign in"));
    QVERIFY(app.waitShown("Welcome back"));
    QVERIFY(app.type("Email", "owner@zorv.test"));
    QVERIFY(app.type("Password", "owner-password"));
    QVERIFY(app.click("Sign in"));
    QVERIFY(app.waitShown("Start a support session", 60000));
    QVERIFY(!app.dialog().is_string());
    // This computer, enrolled at sign-in and connected, counts as online without a reload.
    QVERIFY(app.waitShown("1 of 1 online"));

    // A technician starts a support session; its code goes into Get help.
    int status = 0;
    const Json support = server.call("POST", "/api/support/sessions", Json{{"deviceId", "dev-tech"}},
                                     &status, server.token("acc-tech"));
    QCOMPARE(status, 200);
    const QString code = QString::fromStdString(support["session"]["code"].get<std::string>());
    server.clearRequests();
    QVERIFY(app.type("Support code", code));
    QVERIFY(app.click("Continue"));
    QVERIFY(app.waitFor([&] { return !server.requestsTo("/api/support/claim", "POST").empty(); }));
    QCOMPARE(server.requestsTo("/api/support/claim", "POST")[0]["json"]["code"].get<std::string>(),
             code.toStdString());
    QVERIFY(app.waitFor([&] { return shownPlain(app, "Sami Technician wants to see your screen"); }));
    screenshot(display, "signed-in-get-help-consent");
}

// Signed out at start, a new account made with the mailed code, then the join form asks a
// host's session with its code and passcode.
void TestShellSignInProgram::signUpThenJoinBySessionCode() {
    DevServerProcess server;
    const QString display = qEnvironmentVariable("DISPLAY");
    Program app("joiner", server.base(), display, std::nullopt);
    QVERIFY(app.started());
    QVERIFY(app.waitShown("Support code", 60000));

    QVERIFY(app.click("Sign in"));
    QVERIFY(app.click("New here? Create an account"));
    QVERIFY(app.waitShown("Create account"));
    // The longer form scrolls as the focus moves down it: Tab goes from field to field, as a
    // person's would.
    QVERIFY(app.type("Your name", "Noor Joiner"));
    QVERIFY(app.xdo({"key", "Tab"}));
    QVERIFY(app.xdo({"type", "--delay", "40", "noor@zorv.test"}));
    QVERIFY(app.xdo({"key", "Tab"}));
    QVERIFY(app.xdo({"type", "--delay", "40", "noor-password-long"}));
    QVERIFY(app.click("Create account"));
    std::optional<std::string> mailed;
    QVERIFY(app.waitFor([&] { return (mailed = mailedCode(server)).has_value(); }));
    QVERIFY(app.waitShown("Code from the email"));
    QVERIFY(app.type("Code from the email", QString::fromStdString(*mailed)));
    QVERIFY(app.click("Verify email"));

    // A new account's one onboarding step, then Home.
    QVERIFY(app.waitShown("You’re almost ready", 60000));
    QVERIFY(app.click("Start"));
    QVERIFY(app.waitShown("Start a support session", 60000));

    // Someone's computer hosts a session and sends its code and passcode.
    int status = 0;
    const Json host = server.call("POST", "/api/sessions", Json{{"deviceId", "dev-host"}}, &status,
                                  server.token("acc-tech"));
    QCOMPARE(status, 200);
    const QString code = QString::fromStdString(host["session"]["code"].get<std::string>());
    const QString passcode = QString::fromStdString(host["passcode"].get<std::string>());

    QVERIFY(scrollTo(app, "Other ways to connect"));
    QVERIFY(app.click("Other ways to connect"));
    QVERIFY(scrollTo(app, "Request connection"));
    QVERIFY(app.waitShown("Session code"));
    server.clearRequests();
    QVERIFY(app.type("Session code", code));
    QVERIFY(app.type("Passcode", passcode));
    QVERIFY(app.click("Request connection"));
    QVERIFY(app.waitFor([&] { return !server.requestsTo("/api/sessions/join", "POST").empty(); }));
    const Json join = server.requestsTo("/api/sessions/join", "POST")[0]["json"];
    QCOMPARE(join["code"].get<std::string>(), code.toStdString());
    QCOMPARE(join["passcode"].get<std::string>(), passcode.toStdString());
    QCOMPARE(join["name"].get<std::string>(), std::string("Noor Joiner"));
    QVERIFY(!app.named("Enter a 9-digit session code, a 6-digit passcode, and your name."));
    screenshot(display, "signed-up-join-by-code");
}

// On a 1280 x 720 screen, a wrong password's message is among the dialog's visible controls, as
// is the way to create an account.
void TestShellSignInProgram::wrongPasswordShowsInTheDialog() {
    const QString small = qEnvironmentVariable("ZORV_DISPLAY_2");
    QVERIFY2(!small.isEmpty(), "no second display (run-isolated --xvfb2)");
    DevServerProcess server;
    Program app("signer", server.base(), small, std::nullopt);
    QVERIFY(app.started());
    QVERIFY(app.waitShown("Support code", 60000));
    QVERIFY(app.click("Sign in"));
    QVERIFY(app.waitShown("Welcome back"));
    QVERIFY(app.named("New here? Create an account"));
    QVERIFY(app.type("Email", "owner@zorv.test"));
    QVERIFY(app.type("Password", "not-the-password"));
    QVERIFY(app.click("Sign in"));
    QVERIFY(app.waitShown("The email or password is incorrect."));
    screenshot(small, "sign-in-wrong-password-1280x720");
    // The message lies inside the screen, not below its bottom edge.
    const auto message = app.named("The email or password is incorrect.");
    QVERIFY(message);
    QVERIFY2(message->value("y", 0) + message->value("h", 0) <= 720, message->dump().c_str());
}

QTEST_MAIN(TestShellSignInProgram)
#include "tst_shell_sign_in_program.moc"
