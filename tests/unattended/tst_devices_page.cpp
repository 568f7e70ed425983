// The Devices page in the real window against the real development server: the merged list,
// each row's pill, details and actions as the window shows them, the filter bar's threshold,
// search with its empty state, the restart request's notice, other computers' presence following
// the status round, and the page keeping its place while a switch is stored.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <QWebSocket>

#include "app/app_lifecycle.h"
#include "app/clock.h"
#include "app/widgets.h"
#include "tests/unattended/devices_window.h"

using zorv::DevicesPage;
using zorv::Workspace;
using zorv::WorkspaceView;
using zorv::ZorvApp;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

using namespace zorv::test::devices;

class TestDevicesPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qputenv("TZ", "UTC");
        _server =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/fixture.json"));
    }
    void init() { _server->reset(); }

    void rowsPillsAndActions() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        if (!waitFor([&] { return win.rows().count("Render Box"); })) {
            QFile out(QDir::current().filePath(QStringLiteral("devices-dump.json")));
            if (out.open(QIODevice::WriteOnly))
                out.write(QByteArray::fromStdString(zorv::ui::dump(win.root.get()).dump(1)));
            QFAIL("no row of the granted host");
        }
        auto rows = win.rows();

        // Workspace devices in the server's order, then the granted host; the host without a
        // grant of the user is not listed.
        std::vector<std::string> ids;
        for (const Json& row : win.page()->allDevices())
            ids.push_back(row["id"].get<std::string>());
        QCOMPARE(ids.front(), std::string("dev-old"));
        QCOMPARE(ids.back(), std::string("dev-remote"));
        QVERIFY(std::find(ids.begin(), ids.end(), "dev-nogrant") == ids.end());
        QVERIFY(!rows.count("Secret Box"));

        const Json& old = rows["Old PC"];
        QVERIFY(has(old, "Windows · Archived"));
        QVERIFY(has(old, "Restore this device from its options to use it again."));
        QVERIFY(has(old, "Offline"));
        QVERIFY(has(old, "Restore device", true));
        for (const char* hidden : {"Wake", "Connect", "Preview", "Restart"})
            QVERIFY2(!has(old, hidden), hidden);

        const Json& desk = rows["Front Desk"];
        QVERIFY(has(desk, "Waiting for Windows"));
        QVERIFY(has(desk, "This PC is online. Sign in on the PC to start a Zorv session."));
        QVERIFY(has(desk, "Connect", false));
        QVERIFY(has(desk, "Restart", false));
        QVERIFY(!has(desk, "Preview"));
        QVERIFY(has(desk, "Device details", true));  // startup access can be removed

        const Json& lab = rows["Lab PC"];
        QVERIFY(has(lab, "Offline"));
        QVERIFY(has(lab, "Wake", true));
        QVERIFY(has(lab, "Last seen 14 Nov 2023"));
        QVERIFY(!has(lab, "Connect"));

        const Json& phone = rows["Dana Phone"];
        QVERIFY(has(phone, "Online"));
        QVERIFY(has(phone, "Ask to share", true));

        const Json& remote = rows["Render Box"];
        QVERIFY(has(remote, "Online"));
        QVERIFY(has(remote, "Preview", true));
        QVERIFY(has(remote, "Connect", true));
        QVERIFY(has(remote, "Restart", true));
        for (const char* hidden : {"Favorite", "Rename device", "Archive device", "Device details"})
            QVERIFY2(!has(remote, hidden), hidden);

        // This computer: no reaching actions, and the wake switches below the list.
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral("This device")));
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral("Allow this computer to be woken")));

        // Four rows or more: the filter bar.
        QVERIFY(win.page()->filtersShown());
        for (const char* chip : {"All", "Online", "Favorites"})
            QVERIFY(zorv::ui::find(win.root.get(), QString::fromUtf8(chip)));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Favorites")));
        QVERIFY(waitFor([&] {
            const auto r = win.rows();
            return r.size() == 1 && r.count("Lab PC");
        }));
        QVERIFY(zorv::ui::type(win.root.get(), QStringLiteral("Search"), QStringLiteral("zzz")));
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Nothing matches")); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Clear")));
        QVERIFY(waitFor([&] { return win.rows().count("Render Box") == 1; }));
        QCOMPARE(win.page()->filter(), std::string("all"));
        QVERIFY(win.page()->searchField()->text().isEmpty());

        win.root->grab().save(QDir::current().filePath(QStringLiteral("devices-en.png")));
        zorv::test::awaitTask(win.workspace().settings({.arabic = true}));
        QVERIFY(waitFor([&] { return win.rows().count("Render Box") && zorv::ui::shows(win.root.get(), QStringLiteral("أجهزتك")); }));
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral("بانتظار Windows")));
        win.root->grab().save(QDir::current().filePath(QStringLiteral("devices-ar.png")));
        zorv::test::awaitTask(win.workspace().settings({.arabic = false}));
    }

    // A restart request that the host schedules shows its notice.
    void restartShowsCountdownNotice() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Render Box"); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Restart")));
        // The confirmation.
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Restart this device?")); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Restart")));
        const std::string id = pendingRequest(*_server, "reboot");
        QVERIFY(!id.empty());
        QVERIFY(win.page()->busy());
        _server->call("POST", QStringLiteral("/_test/unattended/status"),
                      Json{{"request", id}, {"status", "scheduled"}});
        QVERIFY(waitFor([&] { return win.notices.contains(QStringLiteral("The restart countdown has started.")); }, 10000));
        QVERIFY(waitFor([&] { return !win.page()->busy(); }));
    }

    // An "expired" preview shows its text in the panel, which stays until it is closed, and
    // closing withdraws the request.
    void previewFailureStaysInPanel() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Render Box"); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Preview")));
        QVERIFY(waitFor([&] {
            return zorv::ui::shows(win.root.get(),
                                   QStringLiteral("Waiting for the desktop to share its screen…"));
        }));
        QVERIFY(!zorv::ui::find(win.root.get(), QStringLiteral("Preview"))->isEnabled());
        const std::string id = pendingRequest(*_server, "preview");
        QVERIFY(!id.empty());
        _server->call("POST", QStringLiteral("/_test/unattended/status"),
                      Json{{"request", id}, {"status", "expired"}});
        QVERIFY(waitFor([&] {
            return zorv::ui::shows(win.root.get(),
                                   QStringLiteral("The preview expired or the host could not share."));
        }, 10000));
        QVERIFY(waitFor([&] {
            return _server->requestsTo("/api/unattended/requests/" + id, "DELETE").size() == 1;
        }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Close preview")));
        QVERIFY(waitFor([&] { return !win.page()->previewDevice(); }));
    }

    // Waking "Lab PC" through this window's own device, renamed "Office PC" and offering to
    // relay: the notice names the relay; then, in virtual time, the row either turns online or
    // the watch gives up after two minutes.
    void wakeThroughRelay_data() {
        QTest::addColumn<bool>("comesOnline");
        QTest::newRow("comes online") << true;
        QTest::newRow("never does") << false;
    }
    void wakeThroughRelay() {
        QFETCH(bool, comesOnline);
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        const std::string own = *win.workspace().deviceId;
        zorv::test::awaitTask(win.workspace().updateDevice(own, Json{{"name", "Office PC"}}));
        zorv::test::awaitTask(win.workspace().setWakeRelayEnabled(true));
        // The new presence sign-in offering to relay has reached the server.
        QVERIFY(waitFor([&] {
            const Json presence = _server->call("GET", QStringLiteral("/_test/presence"));
            for (const Json& c : presence["connections"])
                if (c["device"] == own && c["relay"] == true)
                    return true;
            return false;
        }, 10000));
        QVERIFY(waitFor([&] { return win.rows().count("Lab PC"); }));

        zorv::ManualClock clock;
        zorv::ClockOverride virtualTime(clock);
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Wake")));
        QVERIFY2(waitFor([&] {
                     return win.notices.contains(QStringLiteral(
                         "Wake requested through Office PC. Waiting for the computer to come online."));
                 }, 10000),
                 qPrintable(win.notices.join(u'|')));
        QVERIFY(win.rows()["Lab PC"].dump().find("Waking") != std::string::npos);

        QWebSocket lab;
        if (comesOnline) {
            // The woken computer signs in on presence, as its own app would.
            QString url = QString::fromStdString(_server->base());
            url.replace(QStringLiteral("http"), QStringLiteral("ws"));
            lab.open(QUrl(url + QStringLiteral("/ws")));
            QVERIFY(waitFor([&] { return lab.state() == QAbstractSocket::ConnectedState; }, 10000));
            lab.sendTextMessage(QString::fromStdString(
                Json{{"type", "auth"}, {"token", _server->token("acc-owner")}, {"deviceId", "dev-lab"}}
                    .dump()));
        }
        const QString gaveUp = QStringLiteral(
            "Zorv didn’t see Lab PC come online. Check its power, network connection and "
            "Wake-on-LAN settings.");
        // One 10 s tick at a time, each letting its refresh reach the server and back.
        bool online = false, failed = false;
        for (int tick = 0; tick < 14 && !online && !failed; ++tick) {
            clock.advance(10'000);
            waitFor([&] {
                online = win.notices.contains(QStringLiteral("Lab PC is online."));
                failed = zorv::ui::shows(win.root.get(), gaveUp);
                return online || failed;
            }, 1500);
        }
        QCOMPARE(online, comesOnline);
        QCOMPARE(failed, !comesOnline);
    }

    // With a row configured to start with Windows and the app in front, the page asks for the
    // devices' status every 10 s of (virtual) time; hidden, it asks for nothing.
    void statusPollInVirtualTime() {
        zorv::ManualClock clock;
        zorv::ClockOverride virtualTime(clock);
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);
        struct Restore {
            ~Restore() { zorv::AppLifecycle::instance().setOverride(std::nullopt); }
        } restore;
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Front Desk"); }));
        auto polls = [&] { return _server->requestsTo("/api/devices", "GET").size(); };
        // Each poll ends with the access model reloaded.
        auto pollsAfter = [&](std::int64_t ms) {
            const std::size_t before = polls();
            clock.advance(ms);
            waitFor([&] { return polls() > before; }, 3000);
            QTest::qWait(200);
            return polls() - before;
        };
        QCOMPARE(pollsAfter(9'000), 0u);
        QCOMPARE(pollsAfter(1'000), 1u);
        QCOMPARE(pollsAfter(10'000), 1u);
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::hidden);
        QCOMPARE(pollsAfter(30'000), 0u);
    }

    // Another computer's app comes back while the page is open and nothing starts with Windows:
    // its row reads Online after the next status round, without Refresh.
    void otherComputerComesBack() {
        zorv::ManualClock clock;
        zorv::ClockOverride virtualTime(clock);
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);
        struct Restore {
            ~Restore() { zorv::AppLifecycle::instance().setOverride(std::nullopt); }
        } restore;
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        int status = 0;
        _server->call("DELETE", QStringLiteral("/api/devices/dev-desk/startup-presence"), Json(),
                      &status, _server->token("acc-owner"));
        QCOMPARE(status, 200);
        zorv::test::awaitTask(win.workspace().refresh());
        for (const Json& row : win.workspace().devices)
            QVERIFY(!row.value("startup_configured", false));
        QVERIFY(waitFor([&] { return has(win.rows()["Lab PC"], "Offline"); }));

        QWebSocket lab;
        QString url = QString::fromStdString(_server->base());
        url.replace(QStringLiteral("http"), QStringLiteral("ws"));
        lab.open(QUrl(url + QStringLiteral("/ws")));
        QVERIFY(waitFor([&] { return lab.state() == QAbstractSocket::ConnectedState; }, 10000));
        lab.sendTextMessage(QString::fromStdString(
            Json{{"type", "auth"}, {"token", _server->token("acc-owner")}, {"deviceId", "dev-lab"}}
                .dump()));
        QVERIFY(waitFor([&] {
            const Json presence = _server->call("GET", QStringLiteral("/_test/presence"));
            for (const Json& c : presence["connections"])
                if (c["device"] == "dev-lab")
                    return true;
            return false;
        }, 10000));
        clock.advance(10'000);
        QVERIFY2(waitFor([&] { return has(win.rows()["Lab PC"], "Online"); }, 5000),
                 win.rows()["Lab PC"].dump().c_str());
    }

    // Ticking a wake switch switches both off while it is stored: the page stays where it was,
    // and the switch stays under the pointer for the next click.
    void tickKeepsThePlace() {
        Window win(*_server, "acc-owner", {1280, 720});
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Lab PC"); }));
        QCheckBox* relay = nullptr;
        for (QCheckBox* box : win.page()->findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("Send wake requests for other computers"))
                relay = box;
        QVERIFY(relay);
        auto* body = win.page()->findChild<QScrollArea*>();
        QVERIFY(body);
        QScrollBar* bar = body->verticalScrollBar();
        // Laid out: the content is as tall as it asks to be.
        auto wanted = [&] {
            QWidget* c = body->widget();
            const int h = c->hasHeightForWidth() ? c->heightForWidth(c->width())
                                                 : c->sizeHint().height();
            return std::max(h, body->viewport()->height());
        };
        // Nothing on the page still loading, no wrapped text several lines taller than its own
        // width needs (the first pass after the page opens wraps some for another width), and the
        // content as tall as it asks to be.
        auto settled = [&] {
            for (auto* loading : win.page()->findChildren<LoadingState*>())
                if (loading->isVisible())
                    return false;
            for (QLabel* label : win.page()->findChildren<QLabel*>())
                if (label->isVisible() && label->wordWrap() &&
                    label->height() > label->heightForWidth(label->width()) + 80)
                    return false;
            return body->widget()->height() == wanted();
        };
        QVERIFY2(waitFor(settled), qPrintable(QStringLiteral("%1 tall, %2 wanted")
                                                  .arg(body->widget()->height())
                                                  .arg(wanted())));
        // Scrolled down to the switches, short of the end, as a person would with the wheel.
        const int top = relay->mapTo(body->widget(), QPoint(0, 0)).y();
        bar->setValue(std::min(top - body->viewport()->height() / 2, bar->maximum() - 20));
        auto inView = [&] {
            const QRect place(relay->mapTo(body->viewport(), QPoint(0, 0)), relay->size());
            return body->viewport()->rect().contains(place);
        };
        QVERIFY(waitFor([&] { return bar->value() > 0 && inView() && settled(); }));
        const int place = bar->value();
        const QPoint inside(10, relay->height() / 2);
        const QPoint aim = relay->mapTo(win.root.get(), inside);
        for (int click = 0; click < 2; ++click) {
            const bool on = !relay->isChecked();
            QTest::mouseClick(relay, Qt::LeftButton, {}, inside);
            // Stored, and the switches are back on.
            QVERIFY(waitFor([&] {
                return win.workspace().wakeRelay == std::optional<bool>(on) && relay->isEnabled() &&
                       relay->isChecked() == on && settled();
            }, 10000));
            QCOMPARE(bar->value(), place);
            QCOMPARE(win.root->childAt(aim), static_cast<QWidget*>(relay));
        }
    }

    // The host already serves a session: the server refuses the connect as busy. When that
    // session is the user's own open viewer session on the device, the page reloads the
    // workspace and says nothing; when it is someone else's, the busy text stands.
    void busyHost_data() {
        QTest::addColumn<QString>("controller");
        QTest::addColumn<bool>("quiet");
        QTest::newRow("the user's own session") << QStringLiteral("acc-owner") << true;
        QTest::newRow("another member's session") << QStringLiteral("acc-tech") << false;
    }
    void busyHost() {
        QFETCH(QString, controller);
        QFETCH(bool, quiet);
        // The shared fixture plus a running session on Render Box, listed as a recent
        // connection of the user.
        QFile base(zorv::test::testFixture("unattended/fixture.json"));
        QVERIFY(base.open(QIODevice::ReadOnly));
        Json fixture = Json::parse(base.readAll().toStdString());
        fixture["sessions"] = Json::array({Json{{"id", "ses-busy"}, {"org", "ws-demo"},
                                                {"controller", controller.toStdString()},
                                                {"status", "connected"}, {"device", "dev-remote"},
                                                {"created", 1700000000000}}});
        fixture["connections"] = Json::array(
            {Json{{"id", "ses-busy"}, {"org", "ws-demo"}, {"account", "acc-owner"},
                  {"deviceId", "dev-remote"}, {"name", "Render Box"}, {"mode", "anytime"}}});
        QTemporaryDir dir;
        QFile file(dir.filePath("fixture.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(fixture.dump()));
        file.close();
        DevServerProcess server(file.fileName());

        Window win(server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Render Box"); }));
        QPushButton* connect = rowAction(win.root.get(), "Connect", "Render Box");
        QVERIFY(connect && connect->isEnabled());
        connect->click();
        QVERIFY(waitFor([&] { return !win.page()->busy(); }, 15000));
        const Json posts = server.requestsTo("/api/unattended/dev-remote/requests", "POST");
        QCOMPARE(posts.size(), 1u);
        // Refused as busy (no request was made), and the workspace reloaded after it.
        QVERIFY(server.call("GET", QStringLiteral("/_test/unattended"))["requests"].empty());
        bool reloaded = false, after = false;
        for (const Json& r : server.requests()) {
            if (r["path"] == "/api/unattended/dev-remote/requests")
                after = true;
            else if (after && r["path"] == "/api/sessions" && r["method"] == "GET")
                reloaded = true;
        }
        QVERIFY(reloaded);
        const QString busy = QStringLiteral("This device already has an active session.");
        if (quiet) {
            QTest::qWait(300);
            QVERIFY(!zorv::ui::shows(win.root.get(), busy));
            QVERIFY2(win.notices.isEmpty(), qPrintable(win.notices.join(u'|')));
        } else {
            QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), busy); }));
        }
        QVERIFY(!win.shell()->openSession());
    }

    // The app going to the background closes an open preview and withdraws its request.
    void hiddenClosesPreview_data() {
        QTest::addColumn<bool>("minimise");
        QTest::newRow("window hidden") << false;
        QTest::newRow("window minimised") << true;
    }
    void hiddenClosesPreview() {
        QFETCH(bool, minimise);
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Render Box"); }));
        QVERIFY(waitFor([&] { return zorv::AppLifecycle::instance().resumed(); }));
        QPushButton* preview = rowAction(win.root.get(), "Preview", "Render Box");
        QVERIFY(preview && preview->isEnabled());
        preview->click();
        QVERIFY(waitFor([&] {
            return zorv::ui::shows(win.root.get(),
                                   QStringLiteral("Waiting for the desktop to share its screen…"));
        }));
        const std::string id = pendingRequest(*_server, "preview");
        QVERIFY(!id.empty());
        QVERIFY(win.page()->previewDevice());
        if (minimise)
            win.root->showMinimized();
        else
            win.root->hide();
        QVERIFY(waitFor([&] { return !zorv::AppLifecycle::instance().resumed(); }));
        QVERIFY(waitFor([&] { return !win.page()->previewDevice(); }, 10000));
        QVERIFY(waitFor([&] {
            return _server->requestsTo("/api/unattended/requests/" + id, "DELETE").size() == 1;
        }, 10000));
        win.root->showNormal();
    }

    // The managing actions on rows of the user's own devices, through the window: each sends
    // its one change and the row follows the reloaded list.
    void manageOwnDevice_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("device");
        QTest::newRow("favourite") << QStringLiteral("Favorite") << QStringLiteral("Lab PC");
        QTest::newRow("rename") << QStringLiteral("Rename device") << QStringLiteral("Lab PC");
        QTest::newRow("archive") << QStringLiteral("Archive device") << QStringLiteral("Lab PC");
        QTest::newRow("unlink") << QStringLiteral("Unlink device") << QStringLiteral("Lab PC");
        QTest::newRow("remove startup access")
            << QStringLiteral("Remove startup access") << QStringLiteral("Front Desk");
    }
    void manageOwnDevice() {
        QFETCH(QString, action);
        QFETCH(QString, device);
        // A server of its own: these change the fixture's rows for good.
        DevServerProcess server(zorv::test::testFixture("unattended/fixture.json"));
        Window win(server, "acc-owner");
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count(device); }));
        QWidget* root = win.root.get();
        const bool menu = action == "Unlink device" || action == "Remove startup access";
        if (menu) {
            auto* more = rowAction<QToolButton>(root, "Device details", device);
            QVERIFY(more && more->isEnabled() && more->menu());
            QAction* entry = nullptr;
            for (QAction* a : more->menu()->actions())
                if (a->text() == action)
                    entry = a;
            QVERIFY(entry);
            entry->trigger();
        } else {
            auto* button = rowAction<QToolButton>(root, action, device);
            QVERIFY(button && button->isEnabled());
            button->click();
        }
        if (action == "Rename device") {
            QVERIFY(waitFor([&] { return zorv::ui::shows(root, QStringLiteral("Device name")); }));
            QVERIFY(zorv::ui::type(root, QStringLiteral("Device name"), QStringLiteral("Lab PC 2")));
            QVERIFY(zorv::ui::click(root, QStringLiteral("Save changes")));
        } else if (action != "Favorite") {
            // These ask first, with the action's own words on the confirming button.
            QVERIFY2(waitFor([&] { return zorv::ui::click(root, action); }),
                     zorv::ui::dump(root).dump().c_str());
        }
        auto sent = [&](const std::string& path, const char* method) {
            return server.requestsTo(path, method);
        };
        const std::string lab = "/api/devices/dev-lab";
        if (action == "Favorite") {
            QVERIFY(waitFor([&] { return sent(lab, "PATCH").size() == 1; }));
            QVERIFY(sent(lab, "PATCH")[0]["json"] == Json({{"favorite", false}}));
            QVERIFY(waitFor([&] {
                auto* b = rowAction<QToolButton>(root, "Favorite", "Lab PC");
                return b && !b->isChecked();
            }));
        } else if (action == "Rename device") {
            QVERIFY(waitFor([&] { return sent(lab, "PATCH").size() == 1; }));
            QVERIFY(sent(lab, "PATCH")[0]["json"]["name"] == "Lab PC 2");
            QVERIFY(waitFor([&] { return win.rows().count("Lab PC 2") == 1; }));
        } else if (action == "Archive device") {
            QVERIFY(waitFor([&] { return sent(lab, "PATCH").size() == 1; }));
            QVERIFY(sent(lab, "PATCH")[0]["json"]["group"] == "Archived");
            QVERIFY(waitFor([&] { return has(win.rows()["Lab PC"], "Archived"); }));
        } else if (action == "Unlink device") {
            QVERIFY(waitFor([&] { return sent(lab, "DELETE").size() == 1; }));
            QVERIFY(waitFor([&] { return !win.rows().count("Lab PC"); }));
        } else {
            QVERIFY(waitFor([&] {
                return sent("/api/devices/dev-desk/startup-presence", "DELETE").size() == 1;
            }));
            QVERIFY(waitFor([&] { return !has(win.rows()["Front Desk"], "Waiting for Windows"); }));
        }
    }

private:
    std::unique_ptr<DevServerProcess> _server;
};

QTEST_MAIN(TestDevicesPage)
#include "tst_devices_page.moc"
