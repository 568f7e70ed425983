// The "Workspace VPN" dialog in a real window over a real workspace against the development
// server, with the stand-in client program: registration with the one-time token, approval,
// connecting and disconnecting, the authenticator step-up and the end of the scope. Saves
// screenshots (English and Arabic) to ZORV_SCREENSHOT_DIR when it is set.
#include <QTest>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>

#include "app/design.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/vpn_access.h"
#include "app/vpn_view.h"
#include "app/widgets.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using zorv::VpnPhase;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

namespace {

// The well-formed public key that the forms are filled with; the text "not a key" is its rejected
// counterpart in the validation test.
constexpr char kGatewayKey[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBE=";

// Finds the first descendant of root whose whole text equals the given text. Visibility is judged
// relative to root, so a widget inside a hidden section doesn't count. The result is null when
// nothing matches, which lets a test assert that a button is gone with a plain negation.
template <typename W>
W* visibleWith(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>())
        if (w->isVisibleTo(root) && w->text() == text)
            return w;
    return nullptr;
}

// Callers that use the result at once must know the button is showing, usually by waiting on this
// same lookup first.
QPushButton* button(QWidget* root, const QString& text) {
    return visibleWith<QPushButton>(root, text);
}

// Compares whole label texts, not fragments, so a message with a changing part, such as an expiry
// time, needs its own search.
bool shows(QWidget* root, const QString& text) {
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && l->text() == text)
            return true;
    return false;
}

// Describes what is on screen for failure messages: label texts first, then button texts in square
// brackets, as in "Connected | [Disconnect VPN]".
QString visibleTexts(QWidget* root) {
    QStringList all;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            all << l->text();
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->isVisibleTo(root))
            all << "[" + b->text() + "]";
    return all.join(" | ");
}

}  // namespace

// Qt Test runs init(), one test slot and cleanup() in turn, so each slot gets its own server. A
// slot calls signIn() to build the workspace and window, then open() for the dialog, and from
// there drives the widgets and compares what they show with the requests the server recorded. Most
// steps finish asynchronously, hence the waitFor() calls; a check without one requires the effect
// to be there when the click returns.
class TestVpnDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<zorv::test::WorkspaceRig> _rig;
    std::unique_ptr<QWidget> _window;
    // Borrowed from the rig, so it is valid only while _rig lives; cleanup() clears it together
    // with the rig.
    zorv::Workspace* _workspace = nullptr;

    // Changes the server's behaviour while a test is running, for example to demand an
    // authenticator code from then on.
    void vpnConfig(const Json& body) { _server->call("POST", "/_test/vpn/config", body); }

    // Builds the signed-in state every test starts from. It returns void because QVERIFY expands
    // to a bare return on failure, which a function with a result could not contain.
    void signIn(const std::string& account, bool arabic = false) {
        _rig = std::make_unique<zorv::test::WorkspaceRig>(_server->base());
        // The session token goes into the vault before the workspace is made, so initialize() can
        // find it there and load the user.
        _rig->vault[_rig->tokenKey()] = _server->token(account);
        _workspace = &_rig->make();
        awaitTask(_workspace->initialize(), 20000);
        QVERIFY(_workspace->user);
        if (arabic)
            awaitTask(_workspace->settings({.arabic = true}));
        // Discovery may end in either state, and both end the wait; the dialog is not opened while
        // the answer is still pending.
        QVERIFY(waitFor([&] { return _workspace->vpn().enabled() || _workspace->vpn().discoveryIssue(); }));
        _window = std::make_unique<QWidget>();
        _window->setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        _window->resize(900, 760);
        _window->show();
        // The window must really be on screen: topContent() asks for true visibility, and one test
        // sends a mouse click by position.
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    // Null when no route was opened.
    QWidget* open() {
        DialogRoute* route = zorv::openVpnDialog(_window.get(), *_workspace);
        return route ? route->content() : nullptr;
    }

    QWidget* topContent() {
        // The last route opened over the window.
        QWidget* top = nullptr;
        // Children are listed in the order they were added, so the last match is the newest route.
        // Closed routes can still be in the tree and are skipped. With the gateway form open over
        // the VPN dialog, for example, the form's content is returned.
        for (auto* r : _window->findChildren<DialogRoute*>())
            if (!r->isClosed() && r->isVisible())
                top = r->content();
        return top;
    }

    void shot(const QString& name) {
        const QString dir = qEnvironmentVariable("ZORV_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        // Lets pending layout and paint events run before the window is grabbed.
        QTest::qWait(50);
        _window->grab().save(dir + "/" + name + ".png");
    }

    // The fields are addressed by their order in the form: name, endpoint, key, tunnel. The count
    // check guards the indexes below, so adding a line edit to the form means updating this
    // helper. Routes go into the only multi-line field, one network per line.
    void fill(QWidget* form, const QString& name, const QString& endpoint, const QString& key,
              const QString& tunnel, const QString& routes) {
        auto edits = form->findChildren<QLineEdit*>();
        QCOMPARE(edits.size(), 4);
        edits[0]->setText(name);
        edits[1]->setText(endpoint);
        edits[2]->setText(key);
        edits[3]->setText(tunnel);
        form->findChild<QPlainTextEdit*>()->setPlainText(routes);
    }

    // Registers a gateway through the form and approves this computer for it.
    void registerAndApprove(QWidget* dialog) {
        // The caller must already have waited for this button, since the lookup is used without a
        // null check.
        button(dialog, "Add gateway")->click();
        QWidget* form = nullptr;
        // The lambda assigns form on every poll, so the wait ends as soon as the form exists and
        // leaves the pointer set for the lines below.
        QVERIFY(waitFor([&] { return (form = _window->findChild<QWidget*>("vpnGatewayForm")); }));
        fill(form, "Office", "gw.example:51820", kGatewayKey, "10.20.0.0/24", "192.168.40.0/24");
        button(form, "Save")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Gateway registered"); }));
        button(dialog, "Done with token")->click();
        // The device list is the last combo box in the dialog.
        auto* candidates = dialog->findChildren<QComboBox*>().last();
        QVERIFY(waitFor([&] { return candidates->isVisibleTo(dialog) && candidates->count() > 0; }));
        candidates->setCurrentIndex(0);
        // setCurrentIndex() does not emit activated(), which Qt reserves for a choice made by the
        // user, so the signal is emitted by hand.
        Q_EMIT candidates->activated(0);
        button(dialog, "Approve device")->click();
        QVERIFY2(waitFor([&] { return shows(dialog, "Device access approved."); }),
                 qPrintable(visibleTexts(dialog)));
        // Approval and the enabled Connect button are separate updates; waiting for both lets
        // callers click Connect straight away.
        QVERIFY(waitFor([&] { return button(dialog, "Connect VPN")->isEnabled(); }));
    }

private Q_SLOTS:
    void initTestCase() {
        ZorvDesign::registerFonts(qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/data/fonts");
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
        qputenv("ZORV_VPN_CLIENT", (qEnvironmentVariable("ZORV_BUILD_DIR") +
                                    "/bin/zorv-fake-vpn-client")
                                       .toUtf8());
    }
    void init() {
        // Clears the mode that unconfirmedShutdown() sets, because the environment outlives a
        // single test.
        qunsetenv("ZORV_FAKE_VPN");
        // A new process per test means no gateways, approvals or recorded requests carry over.
        _server = std::make_unique<DevServerProcess>();
    }
    void cleanup() {
        // Null when a test ended before signIn() had made a workspace. The disconnect comes first,
        // while the workspace and server it needs are still alive, and its exceptions are
        // swallowed so that the teardown below still runs.
        if (_workspace)
            try {
                awaitTask(_workspace->vpn().disconnect(), 30000);
            } catch (...) {
            }
        // The order matters: the window holds dialogs that use the workspace, the rig holds the
        // workspace, and the workspace talks to the server, so they go in that order.
        _window.reset();
        _rig.reset();
        _workspace = nullptr;
        _server.reset();
    }

    void registrationConnectAndDisconnect() {
        signIn("acc-owner");
        QCOMPARE(zorv::vpnSettingsSubtitle(_workspace->vpn(), false),
                 "Manage gateways and approved devices");
        QWidget* dialog = open();
        QVERIFY(dialog);
        QVERIFY2(waitFor([&] { return button(dialog, "Add gateway"); }), qPrintable(visibleTexts(dialog)));
        shot("vpn-empty-en");

        // Broken fields show their texts; nothing is sent.
        button(dialog, "Add gateway")->click();
        QWidget* form = nullptr;
        QVERIFY(waitFor([&] { return (form = _window->findChild<QWidget*>("vpnGatewayForm")); }));
        // Each field breaks its own rule: empty name, port 0, malformed key, a /16 where a /24 is
        // required, and no routes.
        fill(form, "", "gw.example:0", "not a key", "10.20.0.0/16", "");
        button(form, "Save")->click();
        for (const char* text :
             {"Enter a value.", "Enter a host name or IP address and a UDP port.",
              "Enter a WireGuard public key.",
              "Enter a private IPv4 /24 network, such as 10.20.0.0/24.",
              "Enter up to 32 private IPv4 networks in CIDR notation, one per line."})
            QVERIFY2(shows(form, text), text);
        fill(form, "Office", "GW.Example.com:51820", kGatewayKey, "10.20.0.0/24", "10.20.0.0/16");
        button(form, "Save")->click();
        QVERIFY(shows(form, "Choose tunnel and destination networks that do not overlap with "
                            "each other or another gateway in this workspace."));
        shot("vpn-form-en");
        // Covers both rejected saves: validation has to stop them before any request leaves.
        QVERIFY(_server->requestsTo("/api/vpn/gateways", "POST").empty());
        // The blank line and the spaces around the second network must disappear, so three typed
        // lines become two routes in the request.
        fill(form, "Office", "GW.Example.com:51820", kGatewayKey, "10.20.0.0/24",
             "192.168.40.0/24\n\n 192.168.41.0/24 ");
        button(form, "Save")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Gateway registered"); }));
        const Json posts = _server->requestsTo("/api/vpn/gateways", "POST");
        QCOMPARE(posts.size(), std::size_t(1));
        QVERIFY(posts[0]["json"]["endpoint"] == "GW.Example.com:51820");  // as typed
        QVERIFY(posts[0]["json"]["routes"] == Json::array({"192.168.40.0/24", "192.168.41.0/24"}));

        // The token only after "Show token"; "Add gateway" only after "Done with token".
        auto* token = dialog->findChild<QLabel*>("vpnRegistrationToken");
        QVERIFY(!token->isVisibleTo(dialog));
        QVERIFY(token->text().isEmpty());
        QVERIFY(!button(dialog, "Add gateway"));
        button(dialog, "Show token")->click();
        QVERIFY(token->isVisibleTo(dialog));
        // The length is checked, not the content, since the token differs from one registration to
        // the next.
        QCOMPARE(token->text().size(), 43);
        shot("vpn-registered-en");
        button(dialog, "Hide token")->click();
        // Hiding must empty the label as well, so the token does not stay behind in a hidden
        // widget.
        QVERIFY(token->text().isEmpty());
        button(dialog, "Done with token")->click();
        QVERIFY(button(dialog, "Add gateway"));
        QVERIFY(!dialog->findChild<QLabel*>("vpnRegistrationToken")->isVisibleTo(dialog) ||
                token->text().isEmpty());

        // Approve this computer, connect, disconnect.
        auto* candidates = dialog->findChildren<QComboBox*>().last();
        // Only this workspace has enrolled a device on the fresh server, so exactly one candidate
        // is expected.
        QVERIFY(waitFor([&] { return candidates->count() == 1; }));
        // A listed candidate is not a chosen one: approval stays disabled until the user picks a
        // device.
        QVERIFY(!button(dialog, "Approve device")->isEnabled());
        candidates->setCurrentIndex(0);
        Q_EMIT candidates->activated(0);
        QVERIFY(button(dialog, "Approve device")->isEnabled());
        button(dialog, "Approve device")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Device access approved."); }));
        QVERIFY(waitFor([&] { return button(dialog, "Connect VPN")->isEnabled(); }));
        // Drops the registration and approval traffic, so the checks below see only requests from
        // connecting and disconnecting.
        _server->clearRequests();
        button(dialog, "Connect VPN")->click();
        // No wait here: the click itself must switch the status, before the event loop runs again.
        QVERIFY(shows(dialog, "Preparing"));
        QVERIFY2(waitFor([&] { return shows(dialog, "Connected"); }), qPrintable(visibleTexts(dialog)));
        bool expires = false;
        // Matched by prefix because the time that follows varies.
        for (QLabel* l : dialog->findChildren<QLabel*>())
            expires = expires || (l->isVisibleTo(dialog) && l->text().startsWith("Expires at "));
        QVERIFY(expires);
        // While connected the button is absent, not merely disabled.
        QVERIFY(!button(dialog, "Connect VPN"));
        // The first combo box is locked during a connection, so the selection cannot change under
        // a running tunnel.
        QVERIFY(!dialog->findChildren<QComboBox*>().first()->isEnabled());
        shot("vpn-connected-en");
        const Json lease = _server->requestsTo("/api/vpn/leases", "POST");
        QCOMPARE(lease.size(), std::size_t(1));
        QVERIFY(lease[0]["headers"].contains("x-zorv-device-enrollment"));
        button(dialog, "Disconnect VPN")->click();
        // Both conditions are polled together because the status and the button may not change in
        // the same step. The longer limit leaves time for the client program to shut down.
        QVERIFY(waitFor([&] { return shows(dialog, "Disconnected") && button(dialog, "Connect VPN"); },
                        30000));
        bool deleted = false;
        // The lease path ends in an identifier the test does not know, so it is matched by prefix.
        // Creating a lease must carry the enrollment header and deleting one must not.
        for (const Json& r : _server->requests())
            if (r["method"] == "DELETE" && r["path"].get<std::string>().starts_with("/api/vpn/leases/")) {
                deleted = true;
                QVERIFY(!r["headers"].contains("x-zorv-device-enrollment"));
            }
        QVERIFY(deleted);
    }

    void unconfirmedShutdown() {
        // Set before connecting, so that the client program started by the Connect click inherits
        // it.
        qputenv("ZORV_FAKE_VPN", "no-stopped");
        signIn("acc-owner");
        QWidget* dialog = open();
        QVERIFY(waitFor([&] { return button(dialog, "Add gateway"); }));
        registerAndApprove(dialog);
        button(dialog, "Connect VPN")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Connected"); }));
        button(dialog, "Disconnect VPN")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Tunnel status unknown"); }, 30000));
        // The system named is the one this computer runs.
        QVERIFY2(shows(dialog, "Linux did not confirm that the tunnel closed. Check Linux "
                               "network settings before reconnecting."),
                 qPrintable(visibleTexts(dialog)));
        // The button is visible but disabled: after an unconfirmed close, the dialog must not
        // offer a second connection.
        QVERIFY(!button(dialog, "Connect VPN")->isEnabled());
    }

    // Two copies of the app on one computer enrol two devices of the same name; the dialog tells
    // this one apart, names this computer's system, and keeps the status in view after Connect.
    void twoCopiesOnOneComputer() {
        signIn("acc-owner");
        // A second rig with its own vault, signed in to the same account on the same server,
        // stands for the second copy of the app.
        zorv::test::WorkspaceRig other(_server->base());
        other.vault[other.tokenKey()] = _server->token("acc-owner");
        zorv::Workspace& second = other.make();
        awaitTask(second.initialize(), 20000);
        QVERIFY(second.deviceId && _workspace->deviceId);
        // The shared name below proves something only if these really are two enrolments.
        QVERIFY(*second.deviceId != *_workspace->deviceId);
        const std::string name = _workspace->defaultDeviceName().toStdString();

        QWidget* dialog = open();
        QVERIFY(waitFor([&] { return button(dialog, "Add gateway"); }));
        button(dialog, "Add gateway")->click();
        QWidget* form = nullptr;
        QVERIFY(waitFor([&] { return (form = _window->findChild<QWidget*>("vpnGatewayForm")); }));
        fill(form, "Office", "gw.example:51820", kGatewayKey, "10.20.0.0/24", "192.168.40.0/24");
        button(form, "Save")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Gateway registered"); }));
        button(dialog, "Done with token")->click();
        auto* candidates = dialog->findChildren<QComboBox*>().last();
        QVERIFY(waitFor([&] { return candidates->isVisibleTo(dialog) && candidates->count() == 2; }));
        const QString mine = QString::fromStdString(name) + " · This device";
        QStringList items;
        for (int i = 0; i < candidates->count(); ++i)
            items << candidates->itemText(i);
        // Exactly one entry carries the suffix and exactly one is the bare name. Two bare names,
        // or two marked ones, would leave the user unable to tell the devices apart.
        QVERIFY2(items.count(mine) == 1 && items.count(QString::fromStdString(name)) == 1,
                 qPrintable(items.join(" | ")));
        // This computer is not approved yet, and the notice names its system.
        QVERIFY2(shows(dialog, "An administrator must approve this Linux device for the selected "
                               "gateway."),
                 qPrintable(visibleTexts(dialog)));
        // The position is looked up because the order of the two entries is not something the test
        // relies on.
        const int own = int(items.indexOf(mine));
        candidates->setCurrentIndex(own);
        Q_EMIT candidates->activated(own);
        button(dialog, "Approve device")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Device access approved."); }));
        QVERIFY(waitFor([&] { return shows(dialog, mine); }));
        QVERIFY(waitFor([&] { return button(dialog, "Connect VPN")->isEnabled(); }));

        // A person scrolls down to Connect; the status it changes is at the top.
        // The panel's scrolling body, the one around the dialog's content.
        QScrollArea* scroll = nullptr;
        // Climbs from the status widget through its parents until one is a scroll area, so the
        // test does not depend on how deeply the content is nested.
        for (QWidget* w = dialog->findChild<QWidget*>("vpnStatus"); w && !scroll; w = w->parentWidget())
            scroll = qobject_cast<QScrollArea*>(w);
        QVERIFY(scroll);
        QPushButton* connect = button(dialog, "Connect VPN");
        scroll->ensureWidgetVisible(connect);
        // Proves that the content is taller than the view. If everything fitted, the status would
        // be in view all along and the final check would mean nothing.
        QVERIFY(waitFor([&] { return scroll->verticalScrollBar()->value() > 0; }));
        auto* status = dialog->findChild<QWidget*>("vpnStatus");
        // Maps the status widget into viewport coordinates and requires all of it to be inside.
        // After scrolling down by 300 pixels, for example, a widget at the top of the content has
        // y = -300 and fails.
        auto inView = [&] {
            const QRect place(status->mapTo(scroll->viewport(), QPoint(0, 0)), status->size());
            return scroll->viewport()->rect().contains(place);
        };
        QVERIFY(!inView());
        // A positioned mouse event goes through normal press and release handling, closer to a
        // real user than click().
        QTest::mouseClick(connect, Qt::LeftButton, {}, connect->rect().center());
        QVERIFY2(waitFor([&] { return shows(dialog, "Connected"); }), qPrintable(visibleTexts(dialog)));
        QVERIFY(waitFor(inView));
        shot("vpn-connected-two-copies-en");
    }

    void stepUp() {
        signIn("acc-owner");
        QWidget* dialog = open();
        QVERIFY(waitFor([&] { return button(dialog, "Add gateway"); }));
        // Switched on after sign-in and before the first Save, so the registration is the first
        // change to meet the demand for a code.
        vpnConfig({{"workspace", "ws-demo"},
                   {"flags", {{"vpnStepUp", true}}},
                   {"authenticatorCode", "482913"}});
        button(dialog, "Add gateway")->click();
        QWidget* form = nullptr;
        QVERIFY(waitFor([&] { return (form = _window->findChild<QWidget*>("vpnGatewayForm")); }));
        fill(form, "Office", "gw.example:51820", kGatewayKey, "10.20.0.0/24", "192.168.40.0/24");
        button(form, "Save")->click();
        QWidget* auth = nullptr;
        QVERIFY(waitFor([&] { return (auth = _window->findChild<QWidget*>("vpnAuthenticatorDialog")); }));
        QCOMPARE(topContent(), auth);  // over the form
        auto* code = auth->findChild<QLineEdit*>();
        // Five of the six digits: an incomplete code must not be confirmable.
        QTest::keyClicks(code, "48291");
        QVERIFY(!button(auth, "Confirm")->isEnabled());
        // Cancel leaves the form open without a message.
        button(auth, "Cancel")->click();
        // Cancelling must bring the form back to the top and enable Save again, so the same input
        // can be sent once more.
        QVERIFY(waitFor([&] { return topContent() == form && button(form, "Save")->isEnabled(); }));
        QVERIFY(!shows(form, "Couldn’t save the VPN change. Refresh to check its status before retrying."));
        button(form, "Save")->click();
        // The cancelled dialog may still be in the widget tree, so a plain findChild() could
        // return the old one. The pointer is reset on each poll and only a visible dialog is
        // accepted.
        QVERIFY2(waitFor([&] {
            auth = nullptr;
            for (auto* w : _window->findChildren<QWidget*>("vpnAuthenticatorDialog"))
                if (w->isVisible())
                    auth = w;
            return auth != nullptr;
        }), qPrintable(visibleTexts(form) + " || " + QString::fromStdString(_server->requestsTo("/api/vpn/gateways", "POST").dump())));
        code = auth->findChild<QLineEdit*>();
        code->clear();
        // keyClicks() works with Latin-1 characters, which do not include these digits, so each
        // key event carries its text explicitly.
        for (const QChar c : QString::fromUtf8("٤٨٢٩١٣"))  // typed as Arabic-Indic digits
            QTest::sendKeyEvent(QTest::Click, code, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QVERIFY(button(auth, "Confirm")->isEnabled());
        shot("vpn-stepup-en");
        button(auth, "Confirm")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Gateway registered"); }));
        // One post from the cancelled Save, one from the second Save, and one repeated after the
        // code was confirmed.
        QCOMPARE(_server->requestsTo("/api/vpn/gateways", "POST").size(), std::size_t(3));
        // The digits ٤٨٢٩١٣ must reach the server as the ASCII text 482913. The cancelled dialog
        // sent no code, so this is the first step-up request.
        QVERIFY(_server->requestsTo("/api/vpn/step-up", "POST")[0]["json"]["code"] == "482913");

        // Five wrong codes: the server stops taking them.
        vpnConfig({{"resetStepUp", true}});
        button(dialog, "Done with token")->click();
        QVERIFY(waitFor([&] { return button(dialog, "Remove gateway"); }));
        button(dialog, "Remove gateway")->click();
        // The dialog and its confirmation both have a button with this text, so the test also
        // waits until the top content is no longer the dialog itself.
        QVERIFY(waitFor([&] { return button(topContent(), "Remove gateway") && topContent() != dialog; }));
        button(topContent(), "Remove gateway")->click();  // the confirmation
        QVERIFY(waitFor([&] {
            QWidget* top = topContent();
            return top && top->objectName() == "vpnAuthenticatorDialog";
        }));
        auth = topContent();
        code = auth->findChild<QLineEdit*>();
        // Waiting for the field to be enabled keeps the attempts one at a time, so that all five
        // are counted separately. The code 000000 differs from the configured 482913.
        for (int i = 0; i < 5; ++i) {
            code->clear();
            QTest::keyClicks(code, "000000");
            button(auth, "Confirm")->click();
            QVERIFY(waitFor([&] { return code->isEnabled(); }));
        }
        QVERIFY(shows(auth, "Too many authenticator attempts. Try again in 15 minutes."));
        button(auth, "Cancel")->click();
        // The route on top must contain the dialog body again, which shows that the code prompt is
        // no longer in front.
        QVERIFY(waitFor([&] { return topContent() && topContent()->findChild<QWidget*>("vpnDialogBody"); }));
        // Giving up on the code must not be reported as a successful removal.
        QVERIFY(!shows(dialog, "Gateway removed."));
    }

    void memberAndSignOut() {
        signIn("acc-owner");
        {
            QWidget* dialog = open();
            QVERIFY(waitFor([&] { return button(dialog, "Add gateway"); }));
            registerAndApprove(dialog);
        }
        // Sign-out while connected: the dialog shows only that access is unavailable.
        QWidget* dialog = topContent();
        button(dialog, "Connect VPN")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "Connected"); }));
        awaitTask(_workspace->signOut(), 30000);
        // Checked without waiting: by the time sign-out completes, the dialog must already have
        // dropped its controls.
        QVERIFY(shows(dialog, "VPN access is unavailable for this workspace."));
        QVERIFY(!button(dialog, "Disconnect VPN"));
        // Searches the whole window, because this button may sit outside the dialog's content.
        QVERIFY(!button(_window.get(), "Refresh"));
        // Sign-out can return while the connection attempt is still winding down, so the test
        // waits for its end before the teardown.
        QVERIFY(waitFor([&] { return !_workspace->vpn().attemptRunning(); }, 30000));
        shot("vpn-signed-out-en");
    }

    // Repeats registration in Arabic with a right-to-left window. The lookups use the translated
    // texts, so a missing translation makes a wait time out or a check fail.
    void arabic() {
        signIn("acc-owner", true);
        QWidget* dialog = open();
        QVERIFY(waitFor([&] { return button(dialog, "إضافة بوابة"); }));
        QCOMPARE(zorv::vpnSettingsSubtitle(_workspace->vpn(), true), "إدارة البوابات والأجهزة المعتمدة");
        button(dialog, "إضافة بوابة")->click();
        QWidget* form = nullptr;
        QVERIFY(waitFor([&] { return (form = _window->findChild<QWidget*>("vpnGatewayForm")); }));
        fill(form, "المكتب", "gw.example:51820", kGatewayKey, "10.20.0.0/24", "10.20.0.0/16");
        button(form, "حفظ")->click();
        QVERIFY(shows(form, "اختر شبكات نفق ووجهة لا تتداخل مع بعضها أو مع بوابة أخرى في مساحة العمل هذه."));
        shot("vpn-form-ar");
        fill(form, "المكتب", "gw.example:51820", kGatewayKey, "10.20.0.0/24", "192.168.40.0/24");
        button(form, "حفظ")->click();
        QVERIFY(waitFor([&] { return shows(dialog, "تم تسجيل البوابة"); }));
        shot("vpn-registered-ar");
    }
};

// Supplies main() with a QApplication, which the widgets need. The include after it brings in the
// moc output, required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestVpnDialog)
#include "tst_vpn_dialog.moc"
