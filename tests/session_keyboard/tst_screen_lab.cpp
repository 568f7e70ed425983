// zorv-screen-lab as a person or a script drives it: a separate process on a real display, JSON
// commands in, one line per session call out.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What one run of the lab printed, with each JSON line parsed. exitCode stays -1 if the process
// did not start or crashed, so a check for 0 also covers those cases.
struct Run {
    int exitCode = -1;
    QList<QJsonObject> lines;
    QString errors;

    // Keeps the order of printing, so index 0 is the first call made. Tests that compare the size
    // before indexing also catch a call made twice.
    QList<QJsonObject> ops(const QString& op) const {
        QList<QJsonObject> out;
        for (const auto& l : lines) {
            if (l.value("op").toString() == op) {
                out << l;
            }
        }
        return out;
    }
    // Returns the first dump, so a script for lab() should ask for one dump, at the moment whose
    // state it wants to check.
    QJsonObject dump() const {
        for (const auto& l : lines) {
            if (l.value("event").toString() == "dump") {
                return l;
            }
        }
        return {};
    }
    // Looks the widget up by name in the dump. If the name or the dump is missing, the result is
    // an empty object, whose fields read as false, 0 or empty text.
    QJsonObject widget(const QString& name) const {
        for (const auto& w : dump().value("widgets").toArray()) {
            if (w.toObject().value("name").toString() == name) {
                return w.toObject();
            }
        }
        return {};
    }
};

// Plays a whole script: start the process, wait until it is ready, write the commands, then quit
// and gather the output. The commands go out in one go without waiting for answers, so a script
// that needs the event loop to turn between steps must contain its own "advance" commands.
Run lab(const QStringList& args, const QStringList& commands) {
    QProcess p;
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), args);
    Run run;
    if (!p.waitForStarted(10000)) {
        return run;
    }
    // Wait for the window before sending anything.
    QByteArray out;
    // The 20 seconds apply to each wait for more output, not to the whole start. What is read here
    // stays in out, because the ready line may arrive together with others and the end of a chunk
    // may split a line.
    while (!out.contains("\"ready\"") && p.waitForReadyRead(20000)) {
        out += p.readAllStandardOutput();
    }
    for (const QString& c : commands) {
        p.write(c.toUtf8() + "\n");
    }
    // The quit comes after the script's commands, and closing the channel tells the process that
    // no more input follows.
    p.write("{\"cmd\":\"quit\"}\n");
    p.closeWriteChannel();
    p.waitForFinished(30000);
    // Appended to what was read before, and split into lines only now, so a line that arrived in
    // two pieces is parsed whole.
    out += p.readAllStandardOutput();
    run.errors = QString::fromUtf8(p.readAllStandardError());
    // exitCode() has a meaning only after a normal exit; a crash is turned into -1.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    for (const QByteArray& line : out.split('\n')) {
        const auto doc = QJsonDocument::fromJson(line);
        // Lines that are not JSON objects are passed over, including the empty piece after the
        // last newline.
        if (doc.isObject()) {
            run.lines << doc.object();
        }
    }
    return run;
}

// Joins the chord in the order it was sent: ["ControlLeft","Escape"] becomes "ControlLeft+Escape".
// A different order of keys therefore fails a comparison.
QString keys(const QJsonObject& call) {
    QStringList k;
    for (const auto& v : call.value("keys").toArray()) {
        k << v.toString();
    }
    return k.join('+');
}

}  // namespace

// Each test starts a lab process of its own, so armed modifiers, layouts and scenarios do not
// carry over from one to the next.
class TestScreenLab : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyMenuSendsArmedModifier();
    void keyMenuWidth_data();
    void keyMenuWidth();
    void unknownGetterExits2();
    void unknownScenarioKeyExits2_data();
    void unknownScenarioKeyExits2();
    void customizeTicksByClick();
    void keyMenuGrowsToItsFeedback();
    void layoutPrintsTheLoadedLayout();
    void composerTypes();
    void viewportComponent();
    void clipboardToolsComponent();
    void screenshots_data();
    void screenshots();
};

void TestScreenLab::keyMenuSendsArmedModifier() {
    // Ctrl is found by its visible text, Escape by its widget name. Clicking Ctrl sends nothing by
    // itself, it arms the modifier; Escape then goes out with it as a single chord and releases
    // it, which the dump shows as unchecked.
    const Run run = lab({"key-menu"}, {R"({"cmd":"click","text":"Ctrl"})",
                                       R"({"cmd":"click","name":"key-Escape"})",
                                       R"({"cmd":"dump"})"});
    QCOMPARE(run.exitCode, 0);
    const auto chords = run.ops("sendKeyChord");
    QCOMPARE(chords.size(), 1);
    QCOMPARE(keys(chords[0]), QStringLiteral("ControlLeft+Escape"));
    QCOMPARE(run.widget("modifier-ControlLeft").value("checked").toBool(), false);
    QCOMPARE(run.widget("key-Tab").value("text").toString(), QStringLiteral("Tab"));
}

// In the wide window the menu stops at 480. In the narrow one it follows the window and stays 24
// short of it: 300 - 24 = 276.
void TestScreenLab::keyMenuWidth_data() {
    QTest::addColumn<QString>("size");
    QTest::addColumn<int>("width");
    QTest::newRow("1000 wide") << "1000x700" << 480;
    QTest::newRow("300 wide") << "300x700" << 276;
}

void TestScreenLab::keyMenuWidth() {
    QFETCH(QString, size);
    QFETCH(int, width);
    const Run run = lab({"--size", size, "key-menu"}, {R"({"cmd":"dump"})"});
    QCOMPARE(run.exitCode, 0);
    const QJsonArray rect = run.widget("key-menu").value("rect").toArray();
    QCOMPARE(rect.size(), 4);
    // A rect is x, y, width, height, so index 2 is the width.
    QCOMPARE(rect[2].toInt(), width);
}

void TestScreenLab::unknownGetterExits2() {
    QTemporaryDir dir;
    QFile f(dir.filePath("scenario.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"session":{"peerPlatform":"linux","noSuchGetter":true}})");
    // Closing flushes the file, which the other process is about to read.
    f.close();
    QProcess p;
    // Started directly instead of through lab(): the process is expected to refuse the scenario
    // and exit by itself, so there is no ready line to wait for and no commands to send.
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), {"--scenario", f.fileName(), "key-menu"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("noSuchGetter"));
}

// A misspelt top-level key is refused with its name, never ignored.
void TestScreenLab::unknownScenarioKeyExits2_data() {
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QByteArray>("named");
    QTest::newRow("misspelt session") << QByteArray(R"({"sesion":{"peerPlatform":"linux"}})")
                                      << QByteArray("sesion");
    // Two accepted keys surround the problem here, so the message has to pick out the one that is
    // not known.
    QTest::newRow("beside known keys")
        << QByteArray(R"({"session":{},"trackpad":true,"zoom":2})") << QByteArray("zoom");
}

void TestScreenLab::unknownScenarioKeyExits2() {
    QFETCH(QByteArray, scenario);
    QFETCH(QByteArray, named);
    QTemporaryDir dir;
    QFile f(dir.filePath("scenario.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(scenario);
    f.close();
    QProcess p;
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), {"--scenario", f.fileName(), "key-menu"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 2);
    const QByteArray errors = p.readAllStandardError();
    // The name is looked for with its quotes, so a longer word that happens to contain it does not
    // count. On failure the process's own output is shown.
    QVERIFY2(errors.contains("\"" + named + "\""), errors.constData());
}

// The customisation dialog's check boxes stretch across their rows; a click lands on the box.
void TestScreenLab::customizeTicksByClick() {
    // Each tick rebuilds the rows once the click is over, and the new rows show a turn later:
    // the loop turns twice between steps, as it would between a person's clicks.
    const QString turn = R"({"cmd":"advance","ms":0})";
    // The dump is taken before Save, while the dialog still shows its boxes. The last turn gives
    // the click on Save time to act before the quit.
    const Run run = lab({"customize"}, {R"({"cmd":"click","name":"shortcut-copy"})", turn, turn,
                                        R"({"cmd":"click","name":"shortcut-pan"})", turn, turn,
                                        R"({"cmd":"dump"})",
                                        R"({"cmd":"click","text":"Save"})", turn});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.widget("shortcut-copy").value("checked").toBool(), false);
    QCOMPARE(run.widget("shortcut-pan").value("checked").toBool(), true);
    const auto applied = run.ops("applyLayout");
    QCOMPARE(applied.size(), 1);
    QStringList shortcuts;
    for (const auto& v : applied[0].value("layout").toObject().value("shortcuts").toArray()) {
        shortcuts << v.toString();
    }
    // Clicking inverts each box: "copy" started ticked and leaves the layout, "pan" started
    // unticked and joins at the end. The other shortcuts keep their order.
    QCOMPARE(shortcuts, (QStringList{"keyboard", "paste", "displays", "fit", "touchMode", "pan"}));
}

// "Copy to this device" writes its result under the keys: the key menu grows to show all of it.
void TestScreenLab::keyMenuGrowsToItsFeedback() {
    QTemporaryDir dir;
    QFile f(dir.filePath("scenario.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // canStartCopy makes the copy action available, so the click reaches copyToDevice and produces
    // a result to show.
    f.write(R"({"session":{"peerPlatform":"windows","canStartCopy":true}})");
    f.close();
    const QString turn = R"({"cmd":"advance","ms":0})";
    const Run run = lab({"--scenario", f.fileName(), "--size", "1000x700", "key-menu"},
                        {R"({"cmd":"click","name":"clipboard-copy"})", turn, turn,
                         R"({"cmd":"dump"})"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.ops("copyToDevice").size(), 1);
    const QJsonObject feedback = run.widget("keyboard-feedback");
    // Checked first, since an empty line would take no room and the geometry below would then
    // prove nothing.
    QVERIFY(!feedback.value("text").toString().isEmpty());
    const QJsonArray line = feedback.value("rect").toArray();
    const QJsonArray menu = run.widget("key-menu").value("rect").toArray();
    QCOMPARE(line.size(), 4);
    QCOMPARE(menu.size(), 4);
    // The line's bottom (in the menu's own coordinates) is inside the menu.
    QVERIFY2(line[1].toInt() + line[3].toInt() <= menu[3].toInt(),
             qPrintable(QStringLiteral("line ends at %1, menu is %2 high")
                            .arg(line[1].toInt() + line[3].toInt())
                            .arg(menu[3].toInt())));
}

void TestScreenLab::layoutPrintsTheLoadedLayout() {
    QTemporaryDir dir;
    QFile f(dir.filePath("preferences.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The preference is a string that itself contains JSON, hence the escaped quotes. The repeated
    // "pan" is dropped at its second place, so pan, pan, zoom loads as pan, zoom.
    f.write(R"({"session.quickMenu":"{\"edge\":\"left\",\"shortcuts\":[\"pan\",\"pan\",\"zoom\"]}"})");
    f.close();
    QProcess p;
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), {"--preferences", f.fileName(), "layout"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    // The output is compared as bytes, so the order of the keys and the absence of spaces count
    // too; trimming removes the line end.
    QCOMPARE(p.readAllStandardOutput().trimmed(),
             QByteArray(R"({"edge":"left","shortcuts":["pan","zoom"]})"));
}

void TestScreenLab::composerTypes() {
    // The preedit "a" is unfinished input and sends nothing. The commit replaces it, so "ab" goes
    // out as one text instead of "a" followed by more.
    const Run run = lab({"--manual-clock", "composer"},
                        {R"({"cmd":"preedit","text":"a"})", R"({"cmd":"commit","text":"ab"})",
                         R"({"cmd":"key","key":"Return"})", R"({"cmd":"key","key":"Tab"})",
                         R"({"cmd":"dump"})"});
    QCOMPARE(run.exitCode, 0);
    const auto texts = run.ops("sendText");
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0].value("text").toString(), QStringLiteral("ab"));
    const auto chords = run.ops("sendKeyChord");
    QCOMPARE(chords.size(), 2);
    // The Return key is sent under the name "Enter". Tab is sent as a chord as well, and
    // additionally triggers afterTab once.
    QCOMPARE(keys(chords[0]), QStringLiteral("Enter"));
    QCOMPARE(keys(chords[1]), QStringLiteral("Tab"));
    QCOMPARE(run.ops("afterTab").size(), 1);
    QCOMPARE(run.widget("remote-direct-input").value("label").toString(),
             QStringLiteral("Type on the remote device"));
}

void TestScreenLab::viewportComponent() {
    QProcess p;
    p.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), {"viewport"});
    QVERIFY(p.waitForStarted(10000));
    // One request on standard input, ended by closing the channel. The lab() helper does not fit,
    // because this component has no window and answers with a single object.
    p.write(R"({"center":[0.5,0.5],"fill":true,"insets":[0,0,0,0],"size":[800,600],)"
            R"("aspect":1.7777777777777777,"zoom":1,"points":[[400,300],[-200,0]],)"
            R"("zoomAt":{"focal":[400,300],"factor":2}})");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    const QJsonObject out = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    const QJsonArray frame = out.value("frame").toArray();
    QCOMPARE(frame.size(), 4);
    // Filling 800x600 at 16:9 takes the full height, so the width is 600 * 16 / 9 = 1066.667. The
    // excess is split evenly: (800 - 1066.667) / 2 = -133.333 is the left edge.
    QVERIFY(qAbs(frame[0].toDouble() + 133.333) < 0.01);
    QVERIFY(qAbs(frame[2].toDouble() - 1066.667) < 0.01);
    const QJsonArray sources = out.value("source").toArray();
    // A point maps to (x - left) / width. For x = 400 that is 533.333 / 1066.667 = 0.5. For x =
    // -200 it would be -0.0625, which is outside the picture and is clamped to 0.
    QCOMPARE(sources[0].toArray()[0].toDouble(), 0.5);
    QCOMPARE(sources[1].toArray()[0].toDouble(), 0.0);
    // The zoom is centred on (400,300), the middle of the view, so the centre must stay where it
    // was.
    QCOMPARE(out.value("centerAfterZoom").toArray()[1].toDouble(), 0.5);
}

void TestScreenLab::clipboardToolsComponent() {
    QTemporaryDir dir;
    QFile scenario(dir.filePath(QStringLiteral("clipboard.json")));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    // The session is connected and sharing is enabled, but nothing is said about the other side's
    // permission. That is what selects the legacy send and the waiting status below.
    scenario.write(R"({"session":{"clipboardSync":{"connected":true,"enabled":true},)"
                   R"("canStartCopy":true,"clipboardResult":"copied"}})");
    scenario.close();
    const Run run = lab({"--scenario", scenario.fileName(), "clipboard-tools"},
                        {R"({"cmd":"click","name":"sendClipboardText"})",
                         R"({"cmd":"click","text":"To here"})",
                         R"({"cmd":"click","name":"copyToDevice"})", R"({"cmd":"dump"})"});
    QCOMPARE(run.exitCode, 0);
    // A viewer whose host has not announced its permission yet sends once, the old way.
    QCOMPARE(run.ops("sendCurrentClipboard").size(), 1);
    QCOMPARE(run.ops("sendCurrentClipboard")[0].value("legacy").toBool(), true);
    // "To here" is named from this device's side, so it sets the direction to "receive".
    QCOMPARE(run.ops("setClipboardDirection")[0].value("direction").toString(), "receive");
    QCOMPARE(run.ops("copyToDevice").size(), 1);
    QCOMPARE(run.widget("clipboardSyncStatus").value("text").toString(),
             "Waiting for the other side to allow sharing");
}

void TestScreenLab::screenshots_data() {
    QTest::addColumn<QString>("component");
    QTest::addColumn<bool>("arabic");
    // Nine components in two languages give 18 rows, each with a process and a picture of its own.
    for (const char* c : {"key-menu", "sheet", "composer", "hold-strip", "send-keys", "quick-menu",
                          "customize", "stage", "clipboard-tools"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 en").arg(c))) << QString(c) << false;
        QTest::newRow(qPrintable(QStringLiteral("%1 ar").arg(c))) << QString(c) << true;
    }
}

void TestScreenLab::screenshots() {
    QFETCH(QString, component);
    QFETCH(bool, arabic);
    // A folder of this run's own unless asked for one: copies of this test running at once
    // must not read each other's half-written pictures.
    static QTemporaryDir own;
    const QString dirPath = qEnvironmentVariable("ZORV_SCREENSHOT_DIR", own.path());
    const QString file = QStringLiteral("%1/lab-%2-%3.png")
                             .arg(dirPath, component, arabic ? QStringLiteral("ar") : "en");
    QStringList args{"--size", "800x600"};
    if (arabic) {
        args << "--arabic";
    }
    args << component;
    // lab() returns after the process has handled the quit that follows this command, so the
    // picture can be read at once.
    const Run run = lab(args, {QStringLiteral(R"({"cmd":"screenshot","file":"%1"})").arg(file)});
    QCOMPARE(run.exitCode, 0);
    const QImage image(file);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(800, 600));
    // Every seventh pixel in both directions gives 115 * 86 = 9890 samples of the 800x600 picture.
    // A blank or nearly uniform window yields a few colours at most, while drawn text and controls
    // bring more than eight.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            colours.insert(image.pixel(x, y));
        }
    }
    QVERIFY2(colours.size() > 8, "the screenshot shows nothing");
}

QTEST_MAIN(TestScreenLab)
#include "tst_screen_lab.moc"
