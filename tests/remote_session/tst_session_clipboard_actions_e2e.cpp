// Clipboard actions end to end: a host probe with the program's Linux side on one private Xvfb
// (openbox, the accessibility bus, zorv-input-target's fields) and a viewer probe with its own
// Linux side on a second Xvfb, so the two clipboards are really apart and xclip reads each.
// Shared text and images with their manual apply, copy of the selection, paste into the
// focused field, copy through the field's own context menu, a copy cancelled by a click,
// nothing taken from a password field, and files copied on the host offered to the viewer,
// over real WebRTC.
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <map>

#include "input_target.h"

namespace {

QString hostDisplay() {
    return qEnvironmentVariable("DISPLAY");
}

QString viewerDisplay() {
    return qEnvironmentVariable("ZORV_DISPLAY_2");
}

QByteArray clipboard(const QString& display, const QString& type = QStringLiteral("UTF8_STRING")) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-display"), display,
                                          QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), type, QStringLiteral("-o")});
    if (!xclip.waitForFinished(10'000))
        return {};
    return xclip.readAllStandardOutput();
}

bool clipboardEvent(const Json& e, const char* action) {
    return text(e, "event") == "clipboard" && text(e, "action") == action;
}

}  // namespace

class TestSessionClipboardActionsE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

    StandinState hostState;
    StandinState viewerState;

    bool connectPair(Probe& host, Probe& viewer) {
        PairOptions options;
        options.host = {QStringLiteral("--share"), QStringLiteral("display"),
                        QStringLiteral("--native"), QStringLiteral("x11"),
                        QStringLiteral("--native-log")};
        options.hostEnvironment = hostState.environment(hostDisplay());
        options.joiner = {QStringLiteral("--native"), QStringLiteral("x11")};
        options.joinerEnvironment = viewerState.environment(viewerDisplay());
        return connectHostAndJoiner(host, viewer, *server, options) && controlOn(host, viewer);
    }

    // Waits until `probe`'s state says `key` is true.
    bool stateTrue(Probe& probe, const char* key) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kLong) {
            auto state = probe.state();
            if (state && zorv::json::boolean(*state, key) == true)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    // Connected with clipboard sharing on at both ends, each end knowing the other's: a
    // permission arriving late changes the action epoch and cancels whatever action runs then.
    bool connectSyncing(Probe& host, Probe& viewer) {
        if (!connectPair(host, viewer))
            return false;
        host.send(QStringLiteral("clipboard on"));
        viewer.send(QStringLiteral("clipboard on"));
        return stateTrue(viewer, "clipboardSyncing") && stateTrue(host, "clipboardSyncing");
    }

    bool click(Probe& viewer, Target& target, std::pair<double, double> at, const char* field,
               int button = 0) {
        const int from = target.count();
        pointer(viewer, "move", at.first, at.second);
        pointer(viewer, "down", at.first, at.second, button);
        pointer(viewer, "up", at.first, at.second, button);
        if (!field)
            return true;
        return target
            .wait([field](const Json& e) { return isEvent(e, "click", "field", field); }, 10'000,
                  from)
            .has_value();
    }

    std::optional<Json> action(Probe& probe, const QString& command, const char* name) {
        const int from = probe.count();
        probe.send(command);
        return probe.waitFor([name](const Json& e) { return clipboardEvent(e, name); }, 30'000,
                             from);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(!viewerDisplay().isEmpty(), "needs the second display of run-isolated --xvfb2");
        hostState = StandinState(dir.filePath(QStringLiteral("host.json")));
        viewerState = StandinState(dir.filePath(QStringLiteral("viewer.json")));
        QVERIFY(hostState.write());
        QVERIFY(viewerState.write());
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    void sharesCopyPasteAndMenuCopy() {
        Target target;
        QVERIFY(target.start({QStringLiteral("--select"), QStringLiteral("hello zorv"),
                              QStringLiteral("--menu")}));
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectSyncing(host, viewer));

        // A shared text: staged on the host until its user applies it.
        QVERIFY(setClipboard(viewerDisplay(), "hello"));
        QVERIFY(stateTrue(viewer, "canSendClipboardItem"));
        auto shared = action(viewer, QStringLiteral("share"), "share");
        QVERIFY(shared);
        QCOMPARE(text(*shared, "outcome"), std::string("shared"));
        QCOMPARE(text(*shared, "message"),
                 std::string("Sent. The other person can copy it to their device."));
        auto applied = action(host, QStringLiteral("apply"), "apply");
        QVERIFY(applied);
        QCOMPARE(text(*applied, "outcome"), std::string("copied"));
        QCOMPARE(clipboard(hostDisplay()), QByteArray("hello"));

        // A shared image from the host, over its own item channel, byte for byte.
        QImage noise(300, 220, QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, QRandomGenerator::global()->generate());
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(noise.save(&buffer, "PNG"));
        QVERIFY(png.size() > 65536 * 2);
        QVERIFY(setClipboard(hostDisplay(), png, QStringLiteral("image/png")));
        QVERIFY(stateTrue(host, "canSendClipboardItem"));
        int from = viewer.count();
        shared = action(host, QStringLiteral("share"), "share");
        QVERIFY(shared);
        QCOMPARE(text(*shared, "outcome"), std::string("shared"));
        auto channel = viewer.waitEvent("channel", 10'000, from);
        QVERIFY(channel);
        QVERIFY2(text(*channel, "label").rfind("zorv-clipboard-share-host-", 0) == 0,
                 channel->dump().c_str());
        applied = action(viewer, QStringLiteral("apply"), "apply");
        QVERIFY(applied);
        QCOMPARE(text(*applied, "outcome"), std::string("copied"));
        QCOMPARE(QCryptographicHash::hash(clipboard(viewerDisplay(), QStringLiteral("image/png")),
                                          QCryptographicHash::Sha256),
                 QCryptographicHash::hash(png, QCryptographicHash::Sha256));

        // Copy: the text field's own selection reaches the viewer's clipboard.
        QVERIFY(stateTrue(viewer, "canCopyToDevice"));
        QVERIFY(click(viewer, target, target.centre("text"), "text"));
        viewer.send(QStringLiteral("chord ControlLeft,KeyA"));
        QTest::qWait(300);
        auto copied = action(viewer, QStringLiteral("copy"), "copy");
        QVERIFY(copied);
        QCOMPARE(text(*copied, "outcome"), std::string("copied"));
        QCOMPARE(clipboard(viewerDisplay()), QByteArray("hello zorv"));

        // Paste: the viewer's text replaces the field's selection. The click comes past the
        // double-click interval: quick enough after the last one, the field takes it as a
        // double click.
        QVERIFY(setClipboard(viewerDisplay(), "pasted text"));
        // Copied right after the copy action ended, it still reaches the host by the sync.
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("pasted text"), 15'000);
        QTest::qWait(800);
        QVERIFY(click(viewer, target, target.centre("text"), "text"));
        viewer.send(QStringLiteral("chord ControlLeft,KeyA"));
        QTest::qWait(300);
        auto pasted = action(viewer, QStringLiteral("paste"), "paste");
        QVERIFY(pasted);
        QCOMPARE(text(*pasted, "outcome"), std::string("pasted"));
        QTRY_COMPARE_WITH_TIMEOUT(text(target.texts().value_or(Json::object()), "text"),
                                  std::string("pasted text"), 10'000);

        // Menu copy: a right click, then the menu's own Copy, and the viewer's clipboard holds
        // the selection without a copy being asked for.
        // Copied right after the paste action, "before" reaches the host by the sync too. The
        // menu copy starts once it has, so the sync's write cannot land between the menu's Copy
        // and the host noticing it.
        QVERIFY(setClipboard(viewerDisplay(), "before"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("before"), 15'000);
        viewer.send(QStringLiteral("chord ControlLeft,KeyA"));
        QTest::qWait(300);
        const int menuFrom = target.count();
        from = viewer.count();
        QVERIFY(click(viewer, target, target.centre("text"), nullptr, 1));
        auto menu = target.wait([](const Json& e) { return text(e, "event") == "menu"; }, 10'000,
                                menuFrom);
        QVERIFY(menu);
        std::optional<std::pair<double, double>> copyItem;
        for (const Json& item : (*menu)["items"])
            if (text(item, "text") == "Copy")
                copyItem = std::make_pair(
                    (item["x"].get<double>() + item["width"].get<double>() / 2) / kWidth,
                    (item["y"].get<double>() + item["height"].get<double>() / 2) / kHeight);
        QVERIFY2(copyItem, menu->dump().c_str());
        QVERIFY(click(viewer, target, *copyItem, nullptr));
        auto menuCopied = viewer.waitFor(
            [](const Json& e) { return clipboardEvent(e, "menuCopy"); }, 30'000, from);
        QVERIFY(menuCopied);
        QCOMPARE(text(*menuCopied, "outcome"), std::string("copied"));
        QCOMPARE(clipboard(viewerDisplay()), QByteArray("pasted text"));

        // A click while a copy runs cancels it on both sides.
        QVERIFY(click(viewer, target, target.centre("text"), "text"));
        QTest::qWait(300);
        from = viewer.count();
        int hostFrom = host.count();
        viewer.send(QStringLiteral("copy"));
        pointer(viewer, "down", target.centre("text").first, target.centre("text").second);
        pointer(viewer, "up", target.centre("text").first, target.centre("text").second);
        auto cancelled = viewer.waitFor([](const Json& e) { return clipboardEvent(e, "copy"); },
                                        30'000, from);
        QVERIFY(cancelled);
        QCOMPARE(text(*cancelled, "outcome"), std::string("cancelled"));
        auto hostCancelled = host.waitFor([](const Json& e) { return clipboardEvent(e, "copy"); },
                                          30'000, hostFrom);
        QVERIFY(hostCancelled);
        QCOMPARE(text(*hostCancelled, "outcome"), std::string("cancelled"));

        // Nothing is taken from the password field.
        QVERIFY(setClipboard(viewerDisplay(), "before"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("before"), 15'000);
        QVERIFY(click(viewer, target, target.centre("password"), "password"));
        QProcess typing;
        typing.start(QStringLiteral("xdotool"),
                     {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                      QStringLiteral("s3cret")});
        QVERIFY(typing.waitForFinished(10'000));
        viewer.send(QStringLiteral("chord ControlLeft,KeyA"));
        QTest::qWait(300);
        copied = action(viewer, QStringLiteral("copy"), "copy");
        QVERIFY(copied);
        QVERIFY2(text(*copied, "outcome") != "copied", copied->dump().c_str());
        QCOMPARE(text(*copied, "outcome"), std::string("unavailable"));
        QCOMPARE(clipboard(viewerDisplay()), QByteArray("before"));
        // Nor does the viewer's clipboard go into it.
        QTest::qWait(800);
        QVERIFY(click(viewer, target, target.centre("password"), "password"));
        QTest::qWait(300);
        auto refused = action(viewer, QStringLiteral("paste"), "paste");
        QVERIFY(refused);
        QCOMPARE(text(*refused, "outcome"), std::string("targetChanged"));
        QCOMPARE(text(target.texts().value_or(Json::object()), "password"), std::string("s3cret"));

        // A shared item not applied within 25 s is gone.
        QVERIFY(setClipboard(viewerDisplay(), "late"));
        QVERIFY(stateTrue(viewer, "canSendClipboardItem"));
        shared = action(viewer, QStringLiteral("share"), "share");
        QVERIFY(shared);
        QCOMPARE(text(*shared, "outcome"), std::string("shared"));
        QTest::qWait(26'000);
        applied = action(host, QStringLiteral("apply"), "apply");
        QVERIFY(applied);
        QCOMPARE(text(*applied, "outcome"), std::string("unavailable"));

        // The automatic sync, on at both ends: text copied on the host reaches the viewer's
        // clipboard, and the viewer's clipboard tools have a last received time to show.
        QVERIFY(setClipboard(hostDisplay(), "synced text"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(viewerDisplay()), QByteArray("synced text"), 15'000);
        QVERIFY(stateTrue(viewer, "clipboardLastReceived"));

        // No clipboard content in any line the probes printed.
        for (Probe* probe : {&host, &viewer})
            for (const Json& e : probe->events()) {
                const std::string line = e.dump();
                QVERIFY2(line.find("hello zorv") == std::string::npos &&
                             line.find("pasted text") == std::string::npos &&
                             line.find("s3cret") == std::string::npos &&
                             line.find("synced text") == std::string::npos,
                         line.c_str());
            }
    }

    // The password field of a program that is not a Qt program (GTK 3, through ATK), and an
    // empty one of a Qt program, which nothing on the accessibility bus tells from an empty
    // text field: nothing is copied from either, and a paste lands in neither.
    void passwordFieldsRefuseCopyAndPaste_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("typed");
        QTest::newRow("GTK field holding a password")
            << QStringLiteral(ZORV_GTK_PASSWORD_TARGET) << QStringLiteral("secret");
        QTest::newRow("empty Qt field") << QString() << QString();
    }

    void passwordFieldsRefuseCopyAndPaste() {
        QFETCH(QString, program);
        QFETCH(QString, typed);
        Target target;
        QVERIFY(target.start({}, program));
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectSyncing(host, viewer));
        QVERIFY(stateTrue(viewer, "canCopyToDevice"));
        QVERIFY(click(viewer, target, target.centre("password"), "password"));
        if (!typed.isEmpty()) {
            QProcess typing;
            typing.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                     QStringLiteral("30"), typed});
            QVERIFY(typing.waitForFinished(10'000));
            QTRY_COMPARE_WITH_TIMEOUT(
                QString::fromStdString(
                    text(target.texts().value_or(Json::object()), "password")),
                typed, 10'000);
            // Clicked again once it holds the text, so the host reads the filled field.
            QTest::qWait(800);
            QVERIFY(click(viewer, target, target.centre("password"), "password"));
        }
        QVERIFY(setClipboard(viewerDisplay(), "before"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("before"), 15'000);
        viewer.send(QStringLiteral("chord ControlLeft,KeyA"));
        QTest::qWait(300);
        auto copied = action(viewer, QStringLiteral("copy"), "copy");
        QVERIFY(copied);
        QCOMPARE(text(*copied, "outcome"), std::string("unavailable"));
        QCOMPARE(clipboard(viewerDisplay()), QByteArray("before"));

        QVERIFY(setClipboard(viewerDisplay(), "x"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(hostDisplay()), QByteArray("x"), 15'000);
        QTest::qWait(800);
        QVERIFY(click(viewer, target, target.centre("password"), "password"));
        QTest::qWait(300);
        auto pasted = action(viewer, QStringLiteral("paste"), "paste");
        QVERIFY(pasted);
        QCOMPARE(text(*pasted, "outcome"), std::string("targetChanged"));
        QTest::qWait(500);
        QCOMPARE(QString::fromStdString(text(target.texts().value_or(Json::object()), "password")),
                 typed);
        if (!typed.isEmpty())
            for (Probe* probe : {&host, &viewer})
                for (const Json& e : probe->events())
                    QVERIFY2(e.dump().find(typed.toStdString()) == std::string::npos,
                             e.dump().c_str());
    }

    // Files copied on the host, as a file manager copies them (a URI list, here from xclip),
    // are read from its real clipboard and offered; the viewer accepts each and saves the same
    // bytes. A folder on the list is left out.
    void copiedFilesReachTheViewer() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectSyncing(host, viewer));
        QVERIFY(stateTrue(host, "supportsFileClipboard"));

        QTemporaryDir files;
        QVERIFY(files.isValid());
        std::map<std::string, QByteArray> hashes;
        QByteArray list;
        const std::pair<const char*, int> made[] = {{"quarterly report.pdf", 300'000},
                                                    {"notes.txt", 11}};
        for (const auto& [name, size] : made) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char& c : bytes)
                c = char(QRandomGenerator::global()->generate());
            QFile file(files.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            file.close();
            hashes[name] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
            list += QUrl::fromLocalFile(file.fileName()).toEncoded() + "\r\n";
        }
        const QString folder = files.filePath(QStringLiteral("a folder"));
        QVERIFY(QDir().mkdir(folder));
        list += QUrl::fromLocalFile(folder).toEncoded() + "\r\n";
        QVERIFY(setClipboard(hostDisplay(), list, QStringLiteral("text/uri-list")));
        QVERIFY(stateTrue(host, "canSendCopiedFiles"));

        const int viewerFrom = viewer.count();
        const int from = host.count();
        host.send(QStringLiteral("offer-copied"));
        auto offered = host.waitEvent("copied-files", 30'000, from);
        QVERIFY(offered);
        QCOMPARE(text(*offered, "message"),
                 std::string("File offers sent. The other person can accept them in Files."));
        QCOMPARE((*offered)["lines"].size(), size_t(2));
        const Json& first = (*offered)["lines"][0];
        QVERIFY2(first.is_string() &&
                     first.get<std::string>().rfind("quarterly report.pdf · ", 0) == 0,
                 offered->dump().c_str());

        for (const auto& [name, size] : made) {
            const std::string wanted = name;
            auto incoming = viewer.waitFor(
                [&wanted](const Json& e) {
                    return text(e, "event") == "transfer" && text(e, "name") == wanted &&
                           zorv::json::boolean(e, "incoming") == true;
                },
                kLong, viewerFrom);
            QVERIFY2(incoming, name);
            QCOMPARE(zorv::json::number(*incoming, "size").value_or(-1), double(size));
            const std::string id = text(*incoming, "id");
            const QString saved = files.filePath(QStringLiteral("saved-") + QString::fromLatin1(name));
            const int acceptFrom = viewer.count();
            viewer.send(QStringLiteral("accept %1 %2").arg(QString::fromStdString(id), saved));
            auto done = viewer.waitFor(
                [&id](const Json& e) {
                    return text(e, "event") == "transfer" && text(e, "id") == id &&
                           text(e, "state") == "saved";
                },
                kLong, acceptFrom);
            QVERIFY2(done, name);
            QFile file(saved);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex(),
                     hashes[name]);
        }
        // Nothing more was offered: the folder stayed behind.
        for (int i = viewerFrom; i < viewer.count(); ++i) {
            const Json& e = viewer.events()[size_t(i)];
            QVERIFY2(text(e, "event") != "transfer" || text(e, "name") != "a folder",
                     e.dump().c_str());
        }
    }
};

QTEST_MAIN(TestSessionClipboardActionsE2e)
#include "tst_session_clipboard_actions_e2e.moc"
