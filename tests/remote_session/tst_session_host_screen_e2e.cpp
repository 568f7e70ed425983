// The host's side of the real session screen end to end, pressed as a person would: probes
// with --screen on two private displays (the host's on the first, the viewer's on the second),
// real WebRTC through the development server in a namespace that holds only loopback. The host
// leaves its consent, approval, sharing and code comparison to the screen; clicks go through
// xdotool, copies are read back with xclip and the QR code with import and zbarimg.
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "probe_window.h"

namespace {

QString hostDisplay() {
    return qEnvironmentVariable("DISPLAY");
}

QString viewerDisplay() {
    return qEnvironmentVariable("ZORV_DISPLAY_2");
}

QProcessEnvironment on(const QString& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    return env;
}

QStringList common(const Server& server) {
    return {QStringLiteral("--server"), server.address, QStringLiteral("--loopback")};
}

bool enabled(const std::optional<Json>& w) {
    return w && zorv::json::boolean(*w, "enabled") == true;
}

// The first shown text holding `part`, read from the window.
std::string textHolding(ProbeWindow& window, const std::string& part) {
    const auto w = window.widget(part, true);
    return w ? text(*w, "text") : std::string();
}

}  // namespace

class TestSessionHostScreenE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

    // A host with its invitation on screen, leaving approval and the comparison to it.
    std::optional<Json> startHost(Probe& host, const QStringList& extra = {}) {
        host.start(common(*server) +
                       QStringList{QStringLiteral("--role"), QStringLiteral("host"),
                                   QStringLiteral("--token"),
                                   QString::fromStdString(server->token("acc-owner")),
                                   QStringLiteral("--approve"), QStringLiteral("ask"),
                                   QStringLiteral("--confirm"), QStringLiteral("ask"),
                                   QStringLiteral("--share"), QStringLiteral("none"),
                                   QStringLiteral("--screen"), QStringLiteral("--size"),
                                   QStringLiteral("1100x1000")} +
                       extra,
                   on(hostDisplay()));
        return host.waitEvent("code", kLong);
    }

    // A technician (tech@zorv.test) with its share form on the second display; its code.
    std::optional<Json> startTechnician(Probe& technician) {
        technician.start(common(*server) +
                             QStringList{QStringLiteral("--role"), QStringLiteral("technician"),
                                         QStringLiteral("--token"),
                                         QString::fromStdString(server->token("acc-tech")),
                                         QStringLiteral("--screen"), QStringLiteral("--size"),
                                         QStringLiteral("1100x1000")},
                         on(viewerDisplay()));
        return technician.waitEvent("code", kLong);
    }

    // "Test Customer" claiming `code` on the first display, answering and comparing on the
    // screen.
    void startCustomer(Probe& customer, const Json& code, const QStringList& extra = {}) {
        customer.start(common(*server) +
                           QStringList{QStringLiteral("--role"), QStringLiteral("customer"),
                                       QStringLiteral("--code"), spaced(text(code, "code")),
                                       QStringLiteral("--name"), QStringLiteral("Test Customer"),
                                       QStringLiteral("--consent"), QStringLiteral("ask"),
                                       QStringLiteral("--confirm"), QStringLiteral("ask"),
                                       QStringLiteral("--screen"), QStringLiteral("--size"),
                                       QStringLiteral("1100x1000")} +
                           extra,
                       on(hostDisplay()));
    }

    QStringList joinerArgs(const Json& code, const std::optional<std::string>& token) {
        QStringList args = common(*server) +
                           QStringList{QStringLiteral("--role"), QStringLiteral("joiner"),
                                       QStringLiteral("--code"), spaced(text(code, "code")),
                                       QStringLiteral("--passcode"),
                                       QString::fromStdString(text(code, "passcode")),
                                       QStringLiteral("--name"), QStringLiteral("Probe")};
        if (token)
            args << QStringLiteral("--token") << QString::fromStdString(*token);
        return args;
    }

    // The host approves from its screen, shares from the screen choice and matches the code.
    void approveShareAndMatch(ProbeWindow& host) {
        QVERIFY(host.waitWidget("Approve", enabled, kLong));
        QVERIFY(host.click("Approve"));
        QVERIFY(host.waitShown("Choose what to share"));
        QVERIFY(host.click("Share my screen"));
        QVERIFY(host.waitWidget("It matches", enabled, kLong));
        QVERIFY(host.click("It matches"));
        QVERIFY(host.waitShown("Security code matched"));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(!viewerDisplay().isEmpty(), "no second display (run-isolated --xvfb2)");
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    // The invitation's copies, then the join request as each kind of joiner makes it.
    void hostApprovesFromTheScreen_data() {
        QTest::addColumn<bool>("member");
        QTest::addColumn<QString>("signal");  // empty: none set
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("notice");  // a text the request shows besides
        QTest::newRow("unsigned guest")
            << false << QString() << "Unverified guest"
            << "Anyone can type a name. Approve only if you recognize this person.";
        QTest::newRow("workspace member")
            << true << QString() << "Verified account" << "Zorv Demo · zorv.test";
        QTest::newRow("reported member")
            << true << R"({"level":"high","reasons":["reported"]})" << "Verified account"
            << "Someone has reported this account recently.";
    }

    void hostApprovesFromTheScreen() {
        QFETCH(bool, member);
        QFETCH(QString, signal);
        QFETCH(QString, identity);
        QFETCH(QString, notice);
        if (!signal.isEmpty())
            server->call("POST", QStringLiteral("/_test/abuse/signal"),
                         Json{{"signal", Json::parse(signal.toStdString())}});
        Probe hostProbe("host");
        const auto code = startHost(hostProbe);
        QVERIFY(code);
        ProbeWindow host(hostProbe, hostDisplay());
        QVERIFY(host.waitShown("Copy invitation"));

        // The invitation goes out as exactly three lines, the link with the code alone.
        QVERIFY(host.click("Copy invitation"));
        const QString invitation = QStringLiteral("Zorv session: %1\nPasscode: %2\nServer: %3")
                                       .arg(QString::fromStdString(text(*code, "code")),
                                            QString::fromStdString(text(*code, "passcode")),
                                            server->address);
        QTRY_COMPARE_WITH_TIMEOUT(host.clipboard().value_or(QString()), invitation, 10'000);
        QVERIFY(host.click("Copy join link"));
        const QString link = server->address + QStringLiteral("/?join=") +
                             QString::fromStdString(text(*code, "code"));
        QTRY_COMPARE_WITH_TIMEOUT(host.clipboard().value_or(QString()), link, 10'000);
        QVERIFY(host.waitShown("Link copied. Share the passcode separately.", true, 10'000));

        Probe joiner("joiner");
        joiner.start(joinerArgs(*code, member ? std::optional(server->token("acc-tech"))
                                              : std::nullopt));
        QVERIFY(host.waitShown("Probe would like to connect."));
        QVERIFY(host.widget(identity.toStdString()));
        QVERIFY2(host.widget(notice.toStdString(), true), qPrintable(notice));
        if (member) {
            // A verified requester may be approved at once.
            QVERIFY(enabled(host.widget("Approve")));
        } else {
            // An unverified one gives three seconds to think, counted on the button.
            const auto counting = host.widget("Approve (3)");
            QVERIFY(counting || host.widget("Approve (2)"));
            QVERIFY(!enabled(counting ? counting : host.widget("Approve (2)")));
            QVERIFY(host.waitWidget("Approve", enabled, 10'000));
        }
        approveShareAndMatch(host);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(joiner.waitStatus("Connected", kLong));
        QVERIFY(hostProbe.waitStatus("Connected", kLong));
    }

    // A customer answers a technician on the screen, with the approval held back by the server
    // past the end of the count: allowing stops the count for good.
    void customerConsentsFromTheScreen() {
        Probe technicianProbe("technician");
        const auto code = startTechnician(technicianProbe);
        QVERIFY(code);
        const QString support = QString::fromStdString(text(*code, "code"));
        ProbeWindow technician(technicianProbe, viewerDisplay());
        QVERIFY(technician.waitShown("Copy code"));

        // The QR code on the display carries the support link.
        const QString shot = dir.filePath(QStringLiteral("technician-root.png"));
        QVERIFY(x11(QStringLiteral("import"),
                    {QStringLiteral("-window"), QStringLiteral("root"), shot}, viewerDisplay(),
                    20'000));
        const auto qr = x11(QStringLiteral("zbarimg"), {QStringLiteral("-q"), shot},
                            viewerDisplay(), 20'000);
        QVERIFY(qr);
        QCOMPARE(qr->trimmed(),
                 QStringLiteral("QR-Code:") + server->address + QStringLiteral("/?help=") + support);
        QVERIFY(technician.click("Copy code"));
        QTRY_COMPARE_WITH_TIMEOUT(technician.clipboard().value_or(QString()), support, 10'000);
        QVERIFY(technician.waitShown("Code copied.", true, 10'000));

        server->call("POST", QStringLiteral("/_test/signalling/config"),
                     Json{{"approvalDelayMs", 5000}});
        Probe customerProbe("customer");
        startCustomer(customerProbe, *code, {QStringLiteral("--share"), QStringLiteral("none")});
        ProbeWindow customer(customerProbe, hostDisplay());
        QVERIFY(technician.waitShown("Test Customer entered the code. Waiting for them to agree."));
        QVERIFY(customer.waitShown("Sami Technician wants to see your screen"));
        QVERIFY(customer.widget("Verified account"));
        QVERIFY(customer.widget("Zorv Demo · zorv.test"));
        const auto first = customer.widget("Decline (", true);
        QVERIFY(first);
        QVERIFY2(zorv::json::boolean(*first, "focused") == true, "Decline is not focused");
        QRegularExpression count(QStringLiteral("^Decline \\((\\d+)\\)$"));
        const auto seconds = [&]() -> int {
            const auto m = count.match(QString::fromStdString(textHolding(customer, "Decline (")));
            return m.hasMatch() ? m.captured(1).toInt() : -1;
        };
        const int start = seconds();
        QVERIFY2(start >= 55 && start <= 60, qPrintable(QString::number(start)));
        QVERIFY(customer.waitShown("Decline (" + std::to_string(start - 2) + ")", true, 10'000));

        // Allow with three seconds left; the approval comes five seconds later.
        QVERIFY(customer.waitShown("Decline (3)", true, 75'000));
        QVERIFY(customer.click("Allow"));
        QVERIFY(customer.waitShown("Choose what to share", true, kLong));
        QVERIFY(!customerProbe.sawStatus("Denied"));
        QVERIFY(!technicianProbe.sawStatus("Denied"));
        QVERIFY(customer.click("Share my screen"));
        QVERIFY(customer.waitWidget("It matches", enabled, kLong));
        // Nothing of the screen has left before the codes are compared, and the signed-in
        // technician is chipped as the verified account the consent named.
        QVERIFY(!customer.widget("can see your screen", true));
        QVERIFY(customer.widget("Verified account"));
        QVERIFY(!customer.widget("Unverified guest"));
        // One code on both screens, the one both engines derived.
        const auto customerCode = customer.widget("securityCodeBig");
        QVERIFY(customerCode);
        QVERIFY(technician.waitShown("Read this code to Test Customer"));
        // The customer is at a computer, not a phone.
        QVERIFY(technician.waitShown(
            "They click It matches on their computer, then their screen appears here."));
        const auto technicianCode = technician.widget("securityCodeBig");
        QVERIFY(technicianCode);
        const auto derived = technicianProbe.waitEvent("security-code", kLong);
        QVERIFY(derived);
        QVERIFY(!text(*derived, "code").empty());
        QCOMPARE(text(*customerCode, "description"), text(*derived, "code"));
        QCOMPARE(text(*technicianCode, "description"), text(*derived, "code"));
        QVERIFY(customer.click("It matches"));
        QVERIFY(customer.waitShown("Security code matched"));
        QVERIFY(customer.waitShown("Sami Technician can see your screen"));
        // The technician's stage: the shared picture drawn.
        QVERIFY(technician.waitShown("stage-frame", true, kLong));
        QVERIFY(!customerProbe.sawStatus("Denied"));
    }

    // How a session ends on each side's summary.
    void endSummaries_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("hostHeading");
        QTest::addColumn<QString>("viewerHeading");
        QTest::addColumn<int>("duration");  // 1: "Duration: 00:…" on both, 0: on neither, -1: either
        QTest::newRow("codes differ") << "different" << "The session was stopped"
                                      << "Session closed" << -1;
        QTest::newRow("host ends") << "end" << "Session closed" << "Session closed" << 1;
        QTest::newRow("consent declined") << "decline" << "The request was declined"
                                          << "The request was declined" << 0;
    }

    void endSummaries() {
        QFETCH(QString, how);
        QFETCH(QString, hostHeading);
        QFETCH(QString, viewerHeading);
        QFETCH(int, duration);
        Probe technicianProbe("technician");
        const auto code = startTechnician(technicianProbe);
        QVERIFY(code);
        ProbeWindow technician(technicianProbe, viewerDisplay());
        Probe customerProbe("customer");
        startCustomer(customerProbe, *code);
        ProbeWindow customer(customerProbe, hostDisplay());
        QVERIFY(customer.waitShown("Sami Technician wants to see your screen"));
        if (how == u"decline") {
            const auto decline = customer.widget("Decline (", true);
            QVERIFY(decline);
            QVERIFY(customer.click(text(*decline, "text")) ||
                    customer.click(textHolding(customer, "Decline (")));
        } else {
            QVERIFY(customer.click("Allow"));
            QVERIFY(customer.waitWidget("It matches", enabled, kLong));
            if (how == u"different") {
                QVERIFY(customer.click("It's different"));
            } else {
                QVERIFY(customer.click("It matches"));
                QVERIFY(customer.waitShown("Security code matched"));
                QVERIFY(technician.waitShown("stage-frame", true, kLong));
                QVERIFY(customer.click("End session"));
            }
        }
        QVERIFY2(customer.waitShown(hostHeading.toStdString()), qPrintable(hostHeading));
        QVERIFY2(technician.waitShown(viewerHeading.toStdString()), qPrintable(viewerHeading));
        for (ProbeWindow* side : {&customer, &technician}) {
            const auto shown = side->widget("Duration: 00:", true);
            if (duration >= 0)
                QVERIFY2(shown.has_value() == (duration == 1), qPrintable(side->display()));
        }
    }
};

QTEST_MAIN(TestSessionHostScreenE2e)
#include "tst_session_host_screen_e2e.moc"
