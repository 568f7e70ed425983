#include <QScrollArea>
#include <QTest>
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTcpServer>
#include <QUrlQuery>
#include <QPushButton>

#include <memory>

#include "app/auth_view.h"
#include "app/authenticator_view.h"
#include "app/clock.h"
#include "app/state.h"
#include "app/step_up_dialog.h"
#include "app/qr_connect.h"
#include "app/server_check_view.h"
#include "app/shell_dialogs.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "common/totp.h"
#include "tests/auth_dialog/open_auth_dialog.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using zorv::AuthDialog;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

QString totpNow(const std::string& base32 = kSecret) {
    const auto key = zorv::totp::base32Decode(base32).value_or("");
    return QString::fromStdString(zorv::totp::code(key, QDateTime::currentSecsSinceEpoch()));
}

// Key presses carrying any text, as a keyboard layout for Arabic sends them.
void typeText(QWidget* field, const QString& text) {
    field->setFocus();
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, field, c == u' ' ? Qt::Key_Space : Qt::Key_unknown,
                            QString(c), Qt::NoModifier);
}

}  // namespace

class TestAuthDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("auth_dialog/fixture.json"));
    }
    void init() {
        _server->reset();
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"reset", true}});
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        _rig->make();
        awaitTask(ws().initialize());
        _window = std::make_unique<QWidget>();
        _window->resize(1280, 720);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }
    void cleanup() {
        _window.reset();
        _rig.reset();
    }

    void authenticatorCodeSignsIn() {
        AuthDialog* dialog = open();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Welcome back"));
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Email"), QStringLiteral(" owner@zorv.test ")));
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Password"), QStringLiteral("owner-password")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Sign in")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::authenticator; }));
        QCOMPARE(dialog->title(), QStringLiteral("Confirm it’s you"));
        // Five digits fail the check on submit, before any server call.
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Code"), QStringLiteral("12345")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Confirm")));
        QVERIFY(waitFor([&] { return zorv::ui::shows(_window.get(), QStringLiteral("Enter a valid code.")); }));
        QVERIFY(_server->requestsTo("/api/auth/mfa/verify").empty());
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Code"), totpNow()));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Confirm")));
        QVERIFY(waitFor([&] { return _closed; }));
        QVERIFY(ws().user);
        QVERIFY(_rig->vault.count(_rig->tokenKey()));
    }

    void recoveryCodeWorksOnce() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            _closed = false;
            ws().pendingAuth.reset();
            AuthDialog* dialog = open();
            QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Email"), QStringLiteral("owner@zorv.test")));
            QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Password"), QStringLiteral("owner-password")));
            QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Sign in")));
            QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::authenticator; }));
            QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Code"),
                                   QStringLiteral("0123456789ABCDEF01234567")));
            QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Confirm")));
            if (attempt == 0) {
                QVERIFY(waitFor([&] { return _closed; }));
                QVERIFY(ws().user);
                awaitTask(ws().signOut());
            } else {
                QVERIFY(waitFor([&] { return !dialog->error().isEmpty(); }));
                QCOMPARE(dialog->error(), QStringLiteral(
                    "The authenticator or recovery code is invalid, expired or already used."));
                QVERIFY(!ws().user);
                QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Cancel")));
                QVERIFY(waitFor([&] { return _closed; }));
            }
        }
    }

    void signInCodeCountdownAndArabicDigits() {
        _server->call("POST", QStringLiteral("/_test/auth/config"),
                      Json{{"signinCode", true}, {"resendAfter", 30}});
        zorv::ManualClock clock;
        zorv::ClockOverride virtualTime(clock);
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Email"), QStringLiteral("tech@zorv.test")));
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Password"), QStringLiteral("tech-password")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Sign in")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::verify && !dialog->busy(); }));
        QCOMPARE(dialog->title(), QStringLiteral("Confirm it is you"));
        QVERIFY(zorv::ui::shows(_window.get(), QStringLiteral("We saw repeated attempts to sign in")));
        QCOMPARE(dialog->resendButton()->text(), QStringLiteral("Send again in 30s"));
        QVERIFY(!dialog->resendButton()->isEnabled());
        clock.advance(1000);
        QCOMPARE(dialog->resendButton()->text(), QStringLiteral("Send again in 29s"));
        clock.advance(29000);
        QCOMPARE(dialog->resendButton()->text(), QStringLiteral("Send the code again"));
        QVERIFY(dialog->resendButton()->isEnabled());

        // Typed as Arabic-Indic digits with a space: seven characters, six digits kept.
        typeText(dialog->codeField(), QString::fromUtf8("١٢٣ ٤٥٦x"));
        QCOMPARE(dialog->codeField()->text(), QStringLiteral("123456"));
        // Pasted whole, the seven characters still give six digits.
        dialog->codeField()->clear();
        dialog->codeField()->insert(QString::fromUtf8("١٢٣ ٤٥٦"));
        Q_EMIT dialog->codeField()->textEdited(dialog->codeField()->text());
        QCOMPARE(dialog->codeField()->text(), QStringLiteral("123456"));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Finish signing in")));
        QVERIFY(waitFor([&] { return !_server->requestsTo("/api/auth/email/verify").empty() && !dialog->busy(); }));
        QVERIFY(_server->requestsTo("/api/auth/email/verify").at(0)["json"]["code"] == Json("123456"));
    }

    void forgotThenReset() {
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Email"), QStringLiteral("reset@zorv.test")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Forgot password?")));
        QCOMPARE(dialog->step(), AuthDialog::Step::forgot);
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Send code")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::reset && !dialog->busy(); }));
        std::string code;
        for (const Json& row : _server->call("GET", QStringLiteral("/_test/auth/codes")))
            if (row.value("purpose", "") == "reset" && row.value("account", "") == "acc-reset")
                code = row.value("code", "");
        QVERIFY(!code.empty());
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Code from the email"), QString::fromStdString(code)));
        // Scrolled to first, as a person does: on a loaded machine the dialog may still have the
        // height of its first step, with the field below the fold.
        QVERIFY(waitFor([&] {
            for (QLineEdit* e : _window->findChildren<QLineEdit*>())
                if (e->isVisible() && (e->accessibleName() == QStringLiteral("New password") || e->placeholderText() == QStringLiteral("New password")))
                    for (QWidget* p = e->parentWidget(); p; p = p->parentWidget())
                        if (auto* area = qobject_cast<QScrollArea*>(p)) {
                            area->ensureWidgetVisible(e);
                            break;
                        }
            return zorv::ui::type(_window.get(), QStringLiteral("New password"), QStringLiteral("short"));
        }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Save password")));
        QVERIFY(waitFor([&] { return zorv::ui::shows(_window.get(), QStringLiteral("Use at least 12 characters.")); }));
        QVERIFY(_server->requestsTo("/api/auth/password/reset").empty());
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("New password"), QStringLiteral("a-new-long-password")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Save password")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::login && !dialog->busy(); }));
        QCOMPARE(dialog->title(), QStringLiteral("Welcome back"));
        QCOMPARE(dialog->message(), QStringLiteral("Password changed. Sign in with your new password."));
        QCOMPARE(dialog->emailField()->text(), QStringLiteral("reset@zorv.test"));
        QVERIFY(dialog->passwordField()->text().isEmpty());
    }

    void stepUpByEmailInArabicDigits() {
        signInTech();
        // Two calls refused together share one dialog, and each repeats once.
        Json answer = Json::object();
        answer["status"] = 403;
        answer["body"] = Json{{"error", "Confirm it is you."}, {"code", "step_up_required"}};
        const Json refusal = Json::array({answer});
        _server->script("GET", "/api/devices", refusal);
        _server->script("GET", "/api/sessions", refusal);
        ws().api.stepUp = [this]() { return zorv::confirmItIsYou(_window.get(), ws()); };
        bool first = false, second = false;
        auto a = [&]() -> QCoro::Task<void> { co_await ws().api.request("GET", "/api/devices"); first = true; };
        auto b = [&]() -> QCoro::Task<void> { co_await ws().api.request("GET", "/api/sessions"); second = true; };
        zorv::async::spawn(a(), "a");
        zorv::async::spawn(b(), "b");
        QVERIFY(waitFor([&] {
            return _window->findChild<zorv::StepUpDialog*>() && _window->findChild<zorv::StepUpDialog*>()->challenge();
        }));
        QCOMPARE(_window->findChildren<zorv::StepUpDialog*>().size(), 1);
        auto* dialog = _window->findChild<zorv::StepUpDialog*>();
        // A wrong code shows the server's own words in English, and their twin in Arabic.
        QTest::keyClicks(dialog->codeField(), QStringLiteral("000000"));
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QVERIFY(waitFor([&] { return !dialog->busy() && !dialog->error().isEmpty(); }));
        QCOMPARE(dialog->error(), QStringLiteral("This code is invalid or expired. Request a new code."));
        ws().arabic = true;
        dialog->codeField()->clear();
        QTest::keyClicks(dialog->codeField(), QStringLiteral("000001"));
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QVERIFY(waitFor([&] { return !dialog->busy() && dialog->error() != QStringLiteral(
                                  "This code is invalid or expired. Request a new code."); }));
        QCOMPARE(dialog->error(),
                 QString::fromUtf8("هذا الرمز غير صالح أو انتهت صلاحيته. اطلب رمزًا جديدًا."));
        QCOMPARE(_server->requestsTo("/api/auth/step-up/verify").size(), std::size_t(2));
        std::string code;
        for (const Json& row : _server->call("GET", QStringLiteral("/_test/auth/step-up")))
            code = row.value("code", "");
        QString arabic;
        for (const char c : code)
            arabic += QChar(0x0660 + (c - '0'));
        dialog->codeField()->clear();
        typeText(dialog->codeField(), arabic.left(3) + u' ' + arabic.mid(3));
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        QVERIFY(waitFor([&] { return first && second; }));
        QCOMPARE(_server->requestsTo("/api/auth/step-up/start").size(), std::size_t(1));
        QVERIFY(_server->requestsTo("/api/auth/step-up/verify").back()["json"]["code"] == Json(code));
        QCOMPARE(_server->requestsTo("/api/devices").size(), std::size_t(2));
        QCOMPARE(_server->requestsTo("/api/sessions").size(), std::size_t(2));
    }

    void authenticatorTurnsOnFromItsQrKey() {
        signInAs("setup@zorv.test", "setup-password");
        auto* view = new zorv::AuthenticatorView(ws());
        DialogRoute* route = DialogRoute::open(_window.get(), view, false);
        std::optional<zorv::AuthenticatorResult> result;
        QObject::connect(view, &zorv::AuthenticatorView::finished, route,
                         [&result, route](zorv::AuthenticatorResult r) {
                             result = r;
                             route->close();
                         });
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::off; }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Set it up")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::setup; }));
        const QString uri = view->scanData();
        QVERIFY(uri.startsWith(QStringLiteral("otpauth://totp/Zorv%20Remote:setup%40zorv.test?secret=")));
        const QString key = QUrlQuery(QUrl(uri)).queryItemValue(QStringLiteral("secret"));
        // The QR image reads back as the address itself.
        const QString png = QDir::temp().filePath(QStringLiteral("zorv-setup-%1.png").arg(QCoreApplication::applicationPid()));
        QVERIFY(view->qrCode()->render(2.0).save(png));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
        QVERIFY(zbar.waitForFinished(15000));
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), uri);
        QFile::remove(png);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(view->qrCode());
        QVERIFY(spoken);
        QCOMPARE(spoken->role(), QAccessible::Graphic);
        QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("Setup code to scan"));
        QVERIFY(spoken->imageInterface());
        QCOMPARE(spoken->imageInterface()->imageDescription(), QStringLiteral("Setup code to scan"));
        QCOMPARE(view->codeField()->accessibleName(), QStringLiteral("The 6-digit code"));
        QTest::keyClicks(view->codeField(), totpNow(key.toStdString()));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Turn on")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::codes; }));
        QCOMPARE(view->recoveryCodes()->size(), std::size_t(8));
        QVERIFY(!view->closeButton()->isVisible());
        QTest::keyClick(view, Qt::Key_Escape);
        QVERIFY(!route->isClosed());
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("I saved them")));
        QVERIFY(waitFor([&] { return result.has_value(); }));
        // No token in the enrol answer: a plain yes, and the opener signs out locally.
        QVERIFY(result == zorv::AuthenticatorResult::done);
    }


    // The workspace's rule holds the sign-in back: the setup opens over the sign-in dialog,
    // works with the enrolment token, and finishing it signs the person in.
    void requiredEnrolmentSignsIn() {
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Email"), QStringLiteral("strict@zorv.test")));
        QVERIFY(zorv::ui::type(_window.get(), QStringLiteral("Password"), QStringLiteral("strict-password")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Sign in")));
        zorv::AuthenticatorView* view = nullptr;
        QVERIFY(waitFor([&] {
            view = _window->findChild<zorv::AuthenticatorView*>();
            return view && view->content() == zorv::AuthenticatorView::Content::off;
        }));
        QCOMPARE(dialog->step(), AuthDialog::Step::login);
        QVERIFY(zorv::ui::shows(_window.get(), QStringLiteral("Your team requires two-step sign-in.")));
        // The enrolment token reaches nothing but the two-step routes.
        int status = 0;
        _server->call("GET", QStringLiteral("/api/me"), nullptr, &status, *ws().api.token);
        QCOMPARE(status, 401);
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Set it up")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::setup; }));
        QVERIFY(view->scanData().startsWith(QStringLiteral("otpauth://totp/Zorv%20Remote:Zorv?secret=")));
        const QString key = QUrlQuery(QUrl(view->scanData())).queryItemValue(QStringLiteral("secret"));
        QTest::keyClicks(view->codeField(), totpNow(key.toStdString()));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Turn on")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::codes; }));
        QVERIFY(!ws().user);  // not before "I saved them"
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("I saved them")));
        QVERIFY(waitFor([&] { return _closed; }));
        QVERIFY(ws().user);
        QVERIFY(!ws().pendingAuth);
    }

    void serverCheck_data() {
        QTest::addColumn<QString>("health");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("configAsked");
        QTest::newRow("reached") << QString() << QStringLiteral("Zorv server reached in ") << true;
        QTest::newRow("other service")
            << QStringLiteral(R"({"status":"ok","service":"other"})")
            << QStringLiteral("The address responded with an unexpected service. Check the Zorv server address.")
            << false;
    }
    void serverCheck() {
        QFETCH(QString, health);
        QFETCH(QString, expected);
        QFETCH(bool, configAsked);
        if (!health.isEmpty())
            _server->script("GET", "/health",
                            Json::array({Json{{"status", 200}, {"body", Json::parse(health.toStdString())}}}));
        auto* dialog = new zorv::ServerCheckDialog(ws());
        auto* panel = new ToolPanel(QStringLiteral("Check server connection"), dialog,
                                    {dialog->closeButton(), dialog->runButton()}, 468, 420);
        ToolPanel::open(_window.get(), panel);
        QVERIFY(zorv::ui::shows(_window.get(), QString::fromStdString(_server->base())));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Run check")));
        QVERIFY(waitFor([&] { return !dialog->checking(); }));
        QVERIFY(zorv::ui::shows(_window.get(), expected));
        QCOMPARE(dialog->elapsedMs().has_value(), configAsked);
        QCOMPARE(!_server->requestsTo("/api/config").empty(), configAsked);
        if (configAsked)
            QVERIFY(zorv::ui::shows(_window.get(), QStringLiteral(" ms.")));
    }

    void serverCheckWithoutAnAnswer() {
        QTcpServer unused;
        QVERIFY(unused.listen(QHostAddress::LocalHost, 0));
        const quint16 dead = unused.serverPort();
        unused.close();
        ws().api.baseAddress = "http://127.0.0.1:" + std::to_string(dead);
        auto* dialog = new zorv::ServerCheckDialog(ws());
        QTest::mouseClick(dialog->runButton(), Qt::LeftButton);
        QVERIFY(waitFor([&] { return !dialog->checking(); }, 20000));
        QCOMPARE(dialog->error(), QStringLiteral(
            "Cannot reach your Zorv server. Check the address and connection, then try again."));
        QVERIFY(!dialog->elapsedMs());
        delete dialog;
    }

    // From the banner: the enrol answer had no token, so the sign-out is local only.
    void bannerSetupSignsOutLocally() {
        signInAs("banner@zorv.test", "banner-password");
        bool yes = false;
        setupFromBanner(&yes);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(yes);
        // What the banner does with yes.
        awaitTask(ws().signOut(true));
        QVERIFY(!ws().user);
        QVERIFY(_server->requestsTo("/api/auth/logout").empty());
    }

    // An enrol answer with a new token: "I saved them" signs in with it, and the banner's
    // sign-out then revokes it at the server instead of leaving it valid.
    void bannerSetupWithNewTokenRevokesIt() {
        signInTech();
        const std::string fresh = _server->token("acc-tech");
        Json enrolled{{"recoveryCodes", Json::array({"0123456789abcdef01234567"})},
                      {"token", fresh},
                      {"user", {{"id", "acc-tech"}, {"email", "tech@zorv.test"}, {"name", "Sami"}}}};
        _server->script("POST", "/api/auth/mfa/enroll",
                        Json::array({Json{{"status", 200}, {"body", enrolled}}}));
        bool yes = true;
        setupFromBanner(&yes);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(!yes);
        QVERIFY(!ws().user);
        QCOMPARE(_server->requestsTo("/api/auth/logout").size(), std::size_t(1));
        int status = 0;
        _server->call("GET", QStringLiteral("/api/me"), nullptr, &status, fresh);
        QCOMPARE(status, 401);
    }

private:
    zorv::Workspace& ws() { return *_rig->workspace; }
    AuthDialog* open() { return zorv::test::openAuthDialog(ws(), _window.get(), _closed); }
    void signInTech() { signInAs("tech@zorv.test", "tech-password"); }
    // The banner's setup from "Set it up" to "I saved them", with the TOTP of the shown key.
    void setupFromBanner(bool* yes) {
        bool done = false;
        auto run = [&]() -> QCoro::Task<void> {
            *yes = co_await zorv::showAuthenticatorSetup(_window.get(), ws());
            done = true;
        };
        zorv::async::spawn(run(), "setup");
        zorv::AuthenticatorView* view = nullptr;
        QVERIFY(waitFor([&] {
            view = _window->findChild<zorv::AuthenticatorView*>();
            return view && view->content() == zorv::AuthenticatorView::Content::off;
        }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Set it up")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::setup; }));
        const QString key = QUrlQuery(QUrl(view->scanData())).queryItemValue(QStringLiteral("secret"));
        QTest::keyClicks(view->codeField(), totpNow(key.toStdString()));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Turn on")));
        QVERIFY(waitFor([&] { return view->content() == zorv::AuthenticatorView::Content::codes; }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("I saved them")));
        QVERIFY(waitFor([&] { return done; }, 15000));
    }
    void signInAs(const std::string& email, const std::string& password) {
        awaitTask(ws().signIn(email, password));
        QVERIFY(ws().user);
        _server->clearRequests();
    }

    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<WorkspaceRig> _rig;
    std::unique_ptr<QWidget> _window;
    bool _closed = false;
};

QTEST_MAIN(TestAuthDialog)
#include "tst_auth_dialog.moc"
