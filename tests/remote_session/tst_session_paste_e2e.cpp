// Paste from the viewer's toolbar on a host whose desktop has no accessibility bus, so the host
// cannot look at which field has the focus: a host probe with the program's Linux side and
// zorv-input-target on one private Xvfb, a viewer probe on a second, over real WebRTC. The
// text lands in the field the technician clicked into.
#include <QTemporaryDir>

#include "input_target.h"

namespace {

QString hostDisplay() {
    return qEnvironmentVariable("DISPLAY");
}

QString viewerDisplay() {
    return qEnvironmentVariable("ZORV_DISPLAY_2");
}

QByteArray clipboard(const QString& display) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-display"), display,
                                          QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-o")});
    if (!xclip.waitForFinished(10'000))
        return {};
    return xclip.readAllStandardOutput();
}

}  // namespace

class TestSessionPasteE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;
    StandinState hostState;
    StandinState viewerState;

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(!viewerDisplay().isEmpty(), "needs the second display of run-isolated --xvfb2");
        hostState = StandinState(dir.filePath(QStringLiteral("host.json")));
        viewerState = StandinState(dir.filePath(QStringLiteral("viewer.json")));
        QVERIFY(hostState.write());
        QVERIFY(viewerState.write());
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }
    void cleanupTestCase() { server.reset(); }

    void pasteWithoutAnAccessibilityBusLandsInTheField() {
        Target target;
        // Filled: the focus probe tells a field that shows its text from an empty password
        // field, where an empty one could be either and the paste is refused.
        QVERIFY(target.start({QStringLiteral("--fill"), QStringLiteral("#")}));
        Probe host("host");
        Probe viewer("viewer");
        PairOptions options;
        options.host = {QStringLiteral("--share"), QStringLiteral("display"),
                        QStringLiteral("--native"), QStringLiteral("x11")};
        options.hostEnvironment = hostState.environment(hostDisplay());
        options.joiner = {QStringLiteral("--native"), QStringLiteral("x11")};
        options.joinerEnvironment = viewerState.environment(viewerDisplay());
        QVERIFY(connectHostAndJoiner(host, viewer, *server, options));
        QVERIFY(controlOn(host, viewer));
        host.send(QStringLiteral("clipboard on"));
        viewer.send(QStringLiteral("clipboard on"));

        // The technician clicks into the customer's field, copies a text and pastes it.
        const auto at = target.centre("text");
        pointer(viewer, "move", at.first, at.second);
        pointer(viewer, "down", at.first, at.second);
        pointer(viewer, "up", at.first, at.second);
        QVERIFY(target.wait([](const Json& e) { return isEvent(e, "click", "field", "text"); },
                            10'000));
        QVERIFY(setClipboard(viewerDisplay(), "pasted text"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("pasted text"), 15'000);
        const int from = viewer.count();
        viewer.send(QStringLiteral("paste"));
        const auto pasted = viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "clipboard" && text(e, "action") == "paste";
            },
            30'000, from);
        QVERIFY(pasted);
        QCOMPARE(text(*pasted, "outcome"), std::string("pasted"));
        QTRY_COMPARE_WITH_TIMEOUT(text(target.texts().value_or(Json::object()), "text"),
                                  std::string("#pasted text"), 10'000);
        QCOMPARE(clipboard(hostDisplay()), QByteArray("pasted text"));
    }
};

QTEST_MAIN(TestSessionPasteE2e)
#include "tst_session_paste_e2e.moc"
