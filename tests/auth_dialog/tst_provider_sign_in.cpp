#include <QTest>

#include <QAccessible>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "app/auth_view.h"
#include "app/browser_sign_in.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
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

class TestProviderSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("auth_dialog/fixture.json"));
        // The desktop's browser: follows the server's provider page, signing in as the
        // technician, and its redirect back to the app. The app opens links through the desktop's
        // opener, xdg-open, found on PATH before any browser: the stand-in takes its place there,
        // so a real browser on the machine is never started.
        QVERIFY(_browserDir.isValid());
        const QString script = _browserDir.filePath(QStringLiteral("xdg-open"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexec curl -s -L --max-time 20 -o /dev/null \"$1?email=tech%40zorv.test\"\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (_browserDir.path() + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));
    }
    void init() {
        _server->reset();
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"reset", true}});
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        _shows = 0;
        _rig->program.respond("shell.show", [this](const zorv::codec::Value&) {
            ++_shows;
            return WorkspaceRig::Answer::value(nullptr);
        });
        _rig->make();
        awaitTask(ws().initialize());
        awaitTask(ws().loadAuthOptions());
        _window = std::make_unique<QWidget>();
        _window->resize(1280, 720);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _server->clearRequests();
    }
    void cleanup() {
        _window.reset();
        _rig.reset();
    }

    void googleReturnsThroughTheBrowser() {
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Continue with Google")));
        QVERIFY(waitFor([&] { return _closed; }, 30000));
        QVERIFY(ws().user);
        QCOMPARE(QString::fromStdString(ws().user->value("email", "")), QStringLiteral("tech@zorv.test"));
        QCOMPARE(_shows, 1);

        const Json log = _server->requests();
        int continued = -1, firstPoll = -1, started = -1;
        std::string proof;
        for (int i = 0; i < int(log.size()); ++i) {
            const std::string path = log[i].value("path", "");
            if (path == "/api/auth/oauth/start" && started < 0)
                started = i;
            if (path.rfind("/api/auth/oauth/continue/", 0) == 0 && continued < 0)
                continued = i;
            if (path == "/api/auth/oauth/poll" && firstPoll < 0) {
                firstPoll = i;
                proof = log[i]["json"].value("browserProof", "");
            }
        }
        QVERIFY(started >= 0 && continued > started);
        QVERIFY2(firstPoll > continued, "no poll before the browser came back");
        const Json back = log[started]["json"]["browserReturn"];
        QVERIFY(back.value("port", 0) > 0);
        QCOMPARE(QString::fromStdString(back.value("state", "")).size(), 43);
        QVERIFY(zorv::BrowserSignIn::validProof(QString::fromStdString(proof)));
        Q_UNUSED(dialog);
    }

    void applePairsByCode() {
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Continue with Apple")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::browser && !dialog->busy(); }));
        QCOMPARE(dialog->title(), QStringLiteral("Match the code"));
        QVERIFY(!dialog->browserReturn());
        QVERIFY(zorv::ui::shows(_window.get(), QStringLiteral("Pairing code")));
        const std::string code = dialog->attempt()->value("pairingCode", "");
        QVERIFY(!code.empty());
        QVERIFY(zorv::ui::shows(_window.get(), QString::fromStdString(code)));
        QVERIFY(zorv::ui::find(_window.get(), QStringLiteral("Open browser to sign in")));
        // Pairing polls from the start, without a proof.
        QVERIFY(waitFor([&] { return !_server->requestsTo("/api/auth/oauth/poll").empty(); }, 4000));
        QVERIFY(!_server->requestsTo("/api/auth/oauth/poll").at(0)["json"].contains("browserProof"));
        QCOMPARE(_shows, 0);
        // Escape asks first; "Keep waiting" leaves the attempt running.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(waitFor([&] { return zorv::ui::dialogTitle(zorv::ui::topmostDialog(_window.get())) ==
                                     QStringLiteral("Cancel signing in?"); }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Keep waiting")));
        QVERIFY(waitFor([&] { return zorv::ui::topmostDialog(_window.get()) == dialog; }));
        QVERIFY(dialog->attempt());
        QVERIFY(waitFor([&] { return !dialog->pollInFlight(); }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Cancel")));
        QVERIFY(waitFor([&] { return _closed; }));
        QCOMPARE(_server->requestsTo("/api/auth/oauth/cancel").size(), std::size_t(1));
        QCOMPARE(_shows, 0);
    }

    // "Waiting for your browser…" is read out once when it appears, as a live region would be.
    void waitingIsAnnounced() {
        static std::vector<std::pair<QAccessible::Event, QString>> events;
        events.clear();
        QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
            if (QAccessibleInterface* i = e->accessibleInterface())
                events.emplace_back(e->type(), i->text(QAccessible::Name));
        });
        auto restore = qScopeGuard([] { QAccessible::installUpdateHandler(nullptr); });
        QVERIFY2(QAccessible::isActive(), "the accessibility bridge is off");
        const QString waiting = QStringLiteral("Waiting for your browser…");
        auto alerts = [&] {
            return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                return e.first == QAccessible::Alert && e.second == waiting;
            });
        };
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Continue with Apple")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::browser && !dialog->busy(); }));
        QCOMPARE(alerts(), 0);
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Open browser to sign in")));
        QVERIFY(waitFor([&] { return zorv::ui::shows(_window.get(), waiting); }));
        QCOMPARE(alerts(), 1);
        // Later redraws (each poll) do not repeat it.
        const std::size_t polls = _server->requestsTo("/api/auth/oauth/poll").size();
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/auth/oauth/poll").size() > polls + 1; },
                        8000));
        QCOMPARE(alerts(), 1);
        QVERIFY(waitFor([&] { return !dialog->pollInFlight(); }));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Cancel")));
        QVERIFY(waitFor([&] { return _closed; }));
    }

    void attemptExpires() {
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"flowSeconds", 4}});
        AuthDialog* dialog = open();
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Continue with Apple")));
        QVERIFY(waitFor([&] { return dialog->attemptEnded(); }, 15000));
        QCOMPARE(dialog->error(), QStringLiteral("This code expired. Start again to get a new one."));
        QVERIFY(!zorv::ui::find(_window.get(), QStringLiteral("Open browser to sign in")));
        QVERIFY(zorv::ui::click(_window.get(), QStringLiteral("Start again")));
        QVERIFY(waitFor([&] { return dialog->step() == AuthDialog::Step::login && !dialog->busy(); }));
        QVERIFY(dialog->error().isEmpty());
    }

private:
    zorv::Workspace& ws() { return *_rig->workspace; }
    AuthDialog* open() { return zorv::test::openAuthDialog(ws(), _window.get(), _closed); }

    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<WorkspaceRig> _rig;
    std::unique_ptr<QWidget> _window;
    QTemporaryDir _browserDir;
    int _shows = 0;
    bool _closed = false;
};

QTEST_MAIN(TestProviderSignIn)
#include "tst_provider_sign_in.moc"
