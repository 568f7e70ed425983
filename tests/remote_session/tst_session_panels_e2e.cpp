// The session screen's panels and dialogs on the technician's real screen: a technician probe
// showing the session screen on the second private display, a customer probe on the first,
// each with the program's Linux side (so the two clipboards are real and apart), real WebRTC
// through the development server in a namespace that holds only loopback. Everything on the
// technician's screen is clicked and typed with xdotool; screenshots of each panel and dialog
// are kept in the build's test-output folder to be looked at.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include "screen_window.h"

#include <set>

namespace {

QString customerDisplay() {
    return qEnvironmentVariable("DISPLAY");
}

}  // namespace

class TestSessionPanelsE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

    QProcessEnvironment environment(const QString& display, const char* state) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("ZORV_STANDIN_STATE"), dir.filePath(QString::fromLatin1(state)));
        env.insert(QStringLiteral("ZORV_TEST_SAVE_DIR"), dir.filePath(QStringLiteral("saved")));
        env.insert(QStringLiteral("ZORV_TEST_OPEN_FILE"), dir.filePath(QStringLiteral("f.bin")));
        return env;
    }

    // A support session: the signed-in technician's screen on the second display, the customer
    // sharing its display on the first.
    bool connectSupport(Probe& technician, Probe& customer, bool arabic = false,
                        const QStringList& customerExtra = {}) {
        QStringList args{QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                         QStringLiteral("technician"), QStringLiteral("--token"),
                         QString::fromStdString(server->token("acc-tech")),
                         QStringLiteral("--native"), QStringLiteral("x11"),
                         QStringLiteral("--loopback"), QStringLiteral("--screen"),
                         QStringLiteral("--size"), QStringLiteral("1280x800")};
        if (arabic)
            args << QStringLiteral("--arabic");
        technician.start(args, environment(viewerDisplay(), "technician.json"));
        auto code = technician.waitEvent("code", kLong);
        if (!code)
            return false;
        customer.start(QStringList{QStringLiteral("--server"), server->address,
                                   QStringLiteral("--role"), QStringLiteral("customer"),
                                   QStringLiteral("--code"), spaced(text(*code, "code")),
                                   QStringLiteral("--name"), QStringLiteral("Test Customer"),
                                   QStringLiteral("--native"), QStringLiteral("x11"),
                                   QStringLiteral("--loopback")} +
                           customerExtra,
                       environment(customerDisplay(), "customer.json"));
        return technician.waitStatus("Connected", kLong).has_value() &&
               customer.waitStatus("Connected", kLong).has_value();
    }

    // Saves a probe's window as test-output/session-panels/NAME.png.
    void shot(ProbeWindow& screen, const char* name) {
        const QString file = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
        QVERIFY2(screen.screenshot(file), name);
        const QString out = qEnvironmentVariable("ZORV_BUILD_DIR") +
                            QStringLiteral("/test-output/session-panels");
        QDir().mkpath(out);
        const QString kept = out + u'/' + QString::fromLatin1(name) + QStringLiteral(".png");
        QFile::remove(kept);
        QFile::copy(file, kept);
    }

    static constexpr qint64 kFileBytes = 5 * 1024 * 1024;

    static QByteArray sha256(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return "unreadable " + path.toUtf8();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return hash.result().toHex();
    }

    static Json chatOf(Probe& probe) {
        const auto state = probe.state();
        return state && state->contains("chat") ? (*state)["chat"] : Json();
    }

    // A session tool from the toolbar, or from "All session tools" when it is not there.
    static bool openTool(Screen& screen, const std::string& tool) {
        if (screen.widget(tool))
            return screen.click(tool);
        if (!screen.widget("quick-menu-all") &&
            !(screen.click("toolbar-more") && screen.waitShown("quick-menu-all", true, 5'000)))
            return false;
        if (!screen.click("quick-menu-all") || !screen.waitShown(tool, true, 5'000))
            return false;
        QTest::qWait(400);  // the sheet slides in
        return screen.click(tool);
    }

    static bool waitPartial(Screen& screen, const std::string& part, int ms = 15'000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (screen.widget(part, true))
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    static bool writeFile(const QString& path, qint64 size) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QByteArray chunk(65536, Qt::Uninitialized);
        for (qint64 done = 0; done < size; done += chunk.size()) {
            for (char& c : chunk)
                c = char(QRandomGenerator::global()->generate());
            file.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done));
        }
        return true;
    }

    // Accepts the file offer card on the screen until the card says the file is saved at
    // `saved`.
    static bool acceptOffer(ProbeWindow& screen, const QString& saved) {
        return screen.clickUntil("acceptOffer", [&] {
            return screen.widget("Saved to " + saved.toStdString()).has_value();
        });
    }

    // Waits until the host's sharing screen has put away the code comparison its probe
    // confirmed, so its controls stay where a dump found them.
    static bool sharingSettled(ProbeWindow& host) {
        return host.waitShown("Security code matched") &&
               host.waitShown("securityCodeBig", false, 15'000);
    }

    // The chat list's row reading `message` in a dump, and the list's own entry (rows come
    // under the list's name too, with the role "row").
    static std::optional<Json> chatRow(const Json& dump, const std::string& message) {
        for (const Json& w : dump["widgets"])
            if (text(w, "name") == "chatList" && text(w, "role") == "row" &&
                text(w, "text") == message)
                return w;
        return std::nullopt;
    }

    // Where the bubble of `row` is painted in `image` (the window `list` lies in): the first
    // and last column, across the row's middle, that differ from the row's background at its
    // two ends. Rows and lists carry screen pixels, lists their place in the window besides.
    static std::optional<std::pair<int, int>> bubbleSpan(const QImage& image, const Json& row,
                                                         const Json& list) {
        const auto at = [](const Json& w, const char* key) {
            return int(zorv::json::number(w, key).value_or(0));
        };
        const Json& place = list["rect"];
        if (!place.is_array() || place.size() != 4)
            return std::nullopt;
        const int originX = at(list, "x") - place[0].get<int>();
        const int originY = at(list, "y") - place[1].get<int>();
        const int left = at(row, "x") - originX, width = at(row, "w");
        const int y = at(row, "y") - originY + at(row, "h") / 2;
        if (width < 40 || !QRect(left, y, width, 1).intersects(image.rect()) ||
            !image.rect().contains(left + width - 1, y))
            return std::nullopt;
        const QColor background = image.pixelColor(left + 1, y);
        if (image.pixelColor(left + width - 2, y) != background)
            return std::nullopt;
        std::optional<std::pair<int, int>> span;
        for (int x = left; x < left + width; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) <= 12)
                continue;
            if (!span)
                span = std::make_pair(x - left, x - left);
            span->second = x - left;
        }
        return span;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(!viewerDisplay().isEmpty(), "no second display (run-isolated --xvfb2)");
        for (const char* name : {"technician.json", "customer.json"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"desktopAvailable":true,"foregroundElevated":false})");
        }
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("saved"))));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("f.bin")), kFileBytes));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("g.bin")), kFileBytes));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("empty.bin")), 0));
        // Forty files, a sparse 11 GiB image and an empty subfolder.
        const QString shared = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(shared + QStringLiteral("/sub")));
        for (int i = 1; i <= 40; ++i)
            QVERIFY(writeFile(shared + QStringLiteral("/f%1.txt").arg(i, 2, 10, QChar(u'0')), 100 + i));
        QFile iso(shared + QStringLiteral("/zz.iso"));
        QVERIFY(iso.open(QIODevice::WriteOnly));
        QVERIFY(iso.resize(11LL * 1024 * 1024 * 1024));
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    // Chat both ways through the side panel, with the badge on the toolbar that comes back for
    // it; a file each way, accepted on the card and saved whole; an empty file.
    void chatAndFiles() {
        Probe technician("technician");
        Probe customer("customer");
        QVERIFY(connectSupport(technician, customer));
        Screen screen(technician);
        QVERIFY(screen.waitShown("stage-frame"));
        QVERIFY(screen.waitShown("toolbar-chatFiles"));
        QVERIFY(screen.click("toolbar-chatFiles"));
        QVERIFY(screen.waitShown("chatField"));
        QVERIFY(screen.widget("Messages stay in this session."));
        QVERIFY(screen.focus("chatField"));
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                     QStringLiteral("ping")}));
        QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(chatOf(customer) == (Json::array({Json{{"text", "ping"},
                                                                        {"mine", false}}})),
                                 15'000);
        // Spaces and Return send nothing.
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("   ")}));
        QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("Return")}));
        QTest::qWait(1'500);
        QCOMPARE(chatOf(customer).size(), size_t(1));
        shot(screen, "chat");

        // With the panel closed and the toolbar hidden, an answer brings the toolbar back with
        // the count on "Chat & files".
        QVERIFY(screen.click("sidePanelClose"));
        QVERIFY(screen.waitShown("chatField", false, 10'000));
        const auto stage = screen.box("stage-frame");
        QVERIFY(stage);
        QVERIFY(xdo({QStringLiteral("mousemove"), QStringLiteral("--sync"), stage->centreX(),
                     stage->centreY()}));
        QVERIFY(screen.waitShown("toolbar-more", false, 15'000));
        customer.send(QStringLiteral("chat pong"));
        QVERIFY(screen.waitShown("toolbar-chatFiles", true, 15'000));
        const auto button = screen.widget("toolbar-chatFiles");
        QVERIFY(button);
        QCOMPARE(zorv::json::number(*button, "badge").value_or(0), 1.0);
        shot(screen, "chat-badge");

        // A file from the technician: "Send a file" takes ZORV_TEST_OPEN_FILE.
        QVERIFY(screen.click("toolbar-chatFiles"));
        QVERIFY(screen.waitShown("tab-files"));
        QVERIFY(screen.widget("pong"));
        QVERIFY(screen.click("tab-files"));
        QVERIFY(screen.waitShown("No transfers in this session."));
        QVERIFY(screen.widget("Send a file · up to 10 GB"));
        int from = customer.count();
        QVERIFY(screen.click("sendFile"));
        auto offered = customer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "transfer" && text(e, "name") == "f.bin" &&
                       zorv::json::boolean(e, "incoming") == true;
            },
            kLong, from);
        QVERIFY(offered);
        QCOMPARE(zorv::json::number(*offered, "size").value_or(0), double(kFileBytes));
        const QString received = dir.filePath(QStringLiteral("customer-f.bin"));
        customer.send(QStringLiteral("accept %1 %2")
                          .arg(QString::fromStdString(text(*offered, "id")), received));
        QVERIFY(customer.waitFor(
            [&offered](const Json& e) {
                return text(e, "event") == "transfer" && text(e, "id") == text(*offered, "id") &&
                       text(e, "state") == "saved";
            },
            kLong, from));
        QCOMPARE(sha256(received), sha256(dir.filePath(QStringLiteral("f.bin"))));

        // A file and an empty file from the customer: the card asks, Accept saves each whole.
        for (const char* name : {"g.bin", "empty.bin"}) {
            const QString source = dir.filePath(QString::fromLatin1(name));
            customer.send(QStringLiteral("offer ") + source);
            QVERIFY2(screen.waitShown("fileOffer"), name);
            const auto title = screen.widget("fileOfferTitle");
            QVERIFY(title);
            QVERIFY2(text(*title, "text").find(" wants to send you a file") != std::string::npos,
                     title->dump().c_str());
            const auto file = screen.widget("fileOfferFile");
            QVERIFY(file);
            QCOMPARE(text(*file, "text"),
                     std::string(name) + (std::string(name) == "g.bin" ? " · 5 MB" : " · 0 B"));
            QVERIFY(screen.widget("Only accept files you are expecting."));
            if (std::string(name) == "g.bin")
                shot(screen, "file-offer");
            const QString saved = dir.filePath(QStringLiteral("saved/") + QString::fromLatin1(name));
            QVERIFY2(acceptOffer(screen, saved), name);
            QCOMPARE(sha256(saved), sha256(source));
            QVERIFY(!QFile::exists(saved + QStringLiteral(".zorvpart")));
        }
        shot(screen, "files");

        // A saved file goes on this device's clipboard as a copied file.
        QVERIFY(screen.click("Copy file to clipboard"));
        const QStringList urls{QUrl::fromLocalFile(dir.filePath("saved/g.bin")).toString(QUrl::FullyEncoded),
                               QUrl::fromLocalFile(dir.filePath("saved/empty.bin")).toString(QUrl::FullyEncoded)};
        QString copied;
        QTRY_VERIFY_WITH_TIMEOUT(
            urls.contains(copied = x11(QStringLiteral("xclip"),
                                       {"-o", "-selection", "clipboard", "-t", "text/uri-list"},
                                       viewerDisplay(), 3'000)
                                       .value_or(QString())
                                       .trimmed()),
            10'000);
    }

    // The customer's shared folder on the technician's screen: two pages of forty-two
    // entries, a file too large to send, an empty subfolder and its way back, a download that
    // opens the Files tab, and the end of the sharing.
    void sharedFolder() {
        Probe technician("technician");
        Probe customer("customer");
        QVERIFY(connectSupport(technician, customer));
        Screen screen(technician);
        QVERIFY(screen.waitShown("stage-frame"));
        const QString folder = dir.filePath(QStringLiteral("shared"));
        customer.send(QStringLiteral("publish ") + folder);
        QVERIFY(screen.waitShown("toolbar-more"));
        QVERIFY(screen.click("toolbar-pin"));
        QVERIFY(openTool(screen, "Browse remote files"));
        QVERIFY(screen.waitShown("Page 1"));
        QVERIFY(screen.waitEnabled("Next"));
        QVERIFY(screen.waitEnabled("Previous", false, 1'000));
        shot(screen, "folder-page-1");
        QVERIFY(screen.click("Next"));
        QVERIFY(screen.waitShown("Page 2"));
        QVERIFY(screen.waitEnabled("Previous"));
        QVERIFY(screen.waitShown("zz.iso"));
        QVERIFY(screen.widget("Too large to send", true));
        shot(screen, "folder-page-2");
        QVERIFY(screen.click("Previous"));
        QVERIFY(screen.waitShown("Page 1"));
        QVERIFY(screen.waitShown("sub"));
        QVERIFY(screen.click("sub"));
        QVERIFY(screen.waitShown("This folder is empty."));
        QVERIFY(screen.waitEnabled("parentFolder"));
        QVERIFY(screen.click("parentFolder"));
        QVERIFY(screen.waitShown("f01.txt"));
        QVERIFY(screen.click("f01.txt"));
        QVERIFY(screen.waitShown("tab-files"));
        QVERIFY(screen.waitShown("f01.txt"));
        // The download comes as the host's offer, accepted as any other.
        QVERIFY(screen.waitShown("fileOffer"));
        QVERIFY(screen.widget("f01.txt · 101 B"));
        const QString saved = dir.filePath(QStringLiteral("saved/f01.txt"));
        QVERIFY(acceptOffer(screen, saved));
        QCOMPARE(sha256(saved), sha256(folder + QStringLiteral("/f01.txt")));
        shot(screen, "folder-download");
        QVERIFY(openTool(screen, "Browse remote files"));
        QVERIFY(screen.waitShown("Page 1"));
        customer.send(QStringLiteral("publish none"));
        QVERIFY(screen.waitShown("Folder sharing has ended."));
        shot(screen, "folder-ended");
    }

    // The clipboard tools with the sync on at both ends: text copied on the customer's display
    // reaches the technician's clipboard and the dialog tells when; five files copied on the
    // technician's display with two offers free list two and offer them. Then a report, and
    // the note on the session's end.
    void clipboardReportAndNote() {
        Probe technician("technician");
        Probe customer("customer");
        QVERIFY(connectSupport(technician, customer));
        Screen screen(technician);
        QVERIFY(screen.waitShown("stage-frame"));
        QVERIFY(screen.waitShown("toolbar-more"));
        QVERIFY(screen.click("toolbar-pin"));
        customer.send(QStringLiteral("clipboard on"));
        QVERIFY(screen.click("toolbar-clipboard"));
        QVERIFY(screen.waitShown("Session clipboard"));
        QVERIFY(screen.waitShown("clipboardSyncSwitch"));
        QVERIFY(screen.click("clipboardSyncSwitch"));
        QVERIFY(screen.waitShown("Syncing new text"));
        // Only text copied once both ends know of each other's permission is sent.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto state = customer.state();
                return state && zorv::json::boolean(*state, "clipboardSyncing") == true;
            }(),
            kLong);
        QVERIFY(setClipboard(customerDisplay(), "from the customer"));
        QTRY_COMPARE_WITH_TIMEOUT(
            x11(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"}, viewerDisplay(), 3'000)
                .value_or(QString()),
            QStringLiteral("from the customer"), 15'000);
        QVERIFY(waitPartial(screen, "Last received at "));
        shot(screen, "clipboard-tools");

        // Two offers out already leave two free: of five copied files two are listed.
        QStringList copied;
        QByteArray list;
        for (int i = 1; i <= 5; ++i) {
            const QString path = dir.filePath(QStringLiteral("copied-%1.txt").arg(i));
            QVERIFY(writeFile(path, 1000 * i));
            list += QUrl::fromLocalFile(path).toEncoded() + "\r\n";
        }
        for (int i = 0; i < 2; ++i) {
            const int from = technician.count();
            technician.send(QStringLiteral("offer ") + dir.filePath(QStringLiteral("g.bin")));
            QVERIFY(technician.waitEvent("offered", 10'000, from));
        }
        QVERIFY(setClipboard(viewerDisplay(), list, QStringLiteral("text/uri-list")));
        QVERIFY(screen.waitEnabled("Send copied files"));
        const int customerFrom = customer.count();
        QVERIFY(screen.click("Send copied files"));
        QVERIFY(screen.waitShown("Send these copied files?"));
        shot(screen, "copied-files");
        // (A dump can list a dialog's widgets once per window root.)
        std::set<std::string> lines;
        if (const auto d = screen.dump())
            for (const Json& w : (*d)["widgets"])
                if (text(w, "name") == "copiedFile")
                    lines.insert(text(w, "text"));
        QCOMPARE(lines, (std::set<std::string>{"copied-1.txt · 1000 B", "copied-2.txt · 2 KB"}));
        QVERIFY(screen.click("sendCopiedFilesConfirm"));
        QVERIFY(screen.waitShown("File offers sent. The other person can accept them in Files."));
        for (const char* name : {"copied-1.txt", "copied-2.txt"}) {
            const std::string wanted = name;
            QVERIFY2(customer.waitFor(
                         [&wanted](const Json& e) {
                             return text(e, "event") == "transfer" && text(e, "name") == wanted &&
                                    zorv::json::boolean(e, "incoming") == true;
                         },
                         kLong, customerFrom),
                     name);
        }
        QVERIFY(screen.click("close"));
        QVERIFY(screen.waitShown("Session clipboard", false, 10'000));

        // A report: the reason, the details, no contact; no block from the technician's side.
        QVERIFY(openTool(screen, "Report a problem"));
        QVERIFY(screen.waitShown("reportDialog"));
        QVERIFY(!screen.widget("Also stop this person reaching me again"));
        QVERIFY(screen.click("reason"));
        QTest::qWait(300);
        QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}));
        QVERIFY(screen.waitShown("They pretended to be someone else"));
        QVERIFY(screen.focus("details"));
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("x")}));
        shot(screen, "report");
        QVERIFY(screen.click("send"));
        QVERIFY(screen.waitShown("Thank you"));
        const auto reports = server->bodies("POST", "/api/abuse/reports");
        QCOMPARE(reports.size(), size_t(1));
        const auto report = zorv::json::tryParse(reports[0]);
        QVERIFY(report);
        QCOMPARE(text(*report, "reason"), std::string("impersonation"));
        QCOMPARE(text(*report, "details"), std::string("x"));
        QCOMPARE(text(*report, "contact"), std::string());
        QCOMPARE(zorv::json::boolean(*report, "blockCode"), std::optional<bool>(false));
        shot(screen, "report-thanks");
        QVERIFY(screen.click("done"));
        QVERIFY(screen.waitShown("reportDialog", false, 10'000));

        // The note, trimmed, on the end screen.
        const auto state = technician.state();
        QVERIFY(state);
        const std::string session = text(*state, "sessionId");
        QVERIFY(!session.empty());
        QVERIFY(screen.click("toolbar-end"));
        QVERIFY(screen.waitShown("note"));
        QVERIFY(screen.widget("Don’t write passwords or other private details here."));
        // One close on the end screen, the header's: the page has its own Done.
        const auto ended = screen.dump();
        QVERIFY(ended);
        int closes = 0;
        if (const Json* widgets = zorv::json::array(*ended, "widgets"))
            for (const Json& w : *widgets)
                closes += text(w, "text") == "Close";
        QCOMPARE(closes, 1);
        QVERIFY(screen.focus("note"));
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("  Fixed printer  ")}));
        QVERIFY(screen.click("saveNote"));
        QVERIFY(screen.waitShown("Saved to this session."));
        const auto notes = server->bodies("PATCH", "/api/sessions/" + session + "/note");
        QCOMPARE(notes.size(), size_t(1));
        QVERIFY2(zorv::json::tryParse(notes[0]).value_or(Json()) == (Json{{"note", "Fixed printer"}}),
                 notes[0].c_str());
        shot(screen, "note");
        // What the person typed never reaches a log line.
        for (const Json& e : technician.events()) {
            const std::string line = e.dump();
            QVERIFY2(line.find("Fixed printer") == std::string::npos &&
                         line.find("from the customer") == std::string::npos,
                     line.c_str());
        }
    }

    // The customer's own sharing screen: the technician's "ping" shows in the embedded panel
    // on the start side, and the customer's answer typed there goes back, on the end side.
    void customerScreenChat() {
        Probe technician("technician");
        Probe customer("customer");
        QVERIFY(connectSupport(technician, customer, false,
                               {QStringLiteral("--screen"), QStringLiteral("--size"),
                                QStringLiteral("1100x1000")}));
        Screen screen(technician);
        ProbeWindow host(customer, customerDisplay());
        QVERIFY(host.waitShown("hostCollaboration"));
        QVERIFY(sharingSettled(host));
        QVERIFY(host.waitEnabled("chatField"));
        QVERIFY(screen.waitShown("toolbar-chatFiles"));
        QVERIFY(screen.click("toolbar-chatFiles"));
        QVERIFY(screen.waitShown("chatField"));
        QVERIFY(screen.focus("chatField"));
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                     QStringLiteral("ping")}));
        QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("Return")}));
        QVERIFY(host.waitShown("ping"));

        QVERIFY(host.focus("chatField"));
        QVERIFY(host.xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                          QStringLiteral("pong")}));
        QVERIFY(host.xdo({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(chatOf(technician) ==
                                     (Json::array({Json{{"text", "ping"}, {"mine", true}},
                                                   Json{{"text", "pong"}, {"mine", false}}})),
                                 15'000);
        QVERIFY(host.waitShown("pong"));
        // The field took the text and is empty again.
        QVERIFY(host.waitWidget(
            "chatField", [](const std::optional<Json>& w) { return w && text(*w, "text").empty(); },
            10'000));
        shot(host, "host-chat");

        // What the window shows: each bubble against its row's edge.
        const auto d = host.dump();
        QVERIFY(d);
        std::optional<Json> list;
        for (const Json& w : (*d)["widgets"])
            if (text(w, "name") == "chatList" && text(w, "role").empty())
                list = w;
        QVERIFY(list);
        const QImage image(dir.filePath(QStringLiteral("host-chat.png")));
        QVERIFY(!image.isNull());
        const auto ping = chatRow(*d, "ping");
        const auto pong = chatRow(*d, "pong");
        QVERIFY(ping && pong);
        const int width = int(zorv::json::number(*ping, "w").value_or(0));
        const auto theirs = bubbleSpan(image, *ping, *list);
        const auto mine = bubbleSpan(image, *pong, *list);
        QVERIFY2(theirs && mine, ping->dump().c_str());
        const QByteArray spans = QByteArray::number(theirs->first) + "-" +
                                 QByteArray::number(theirs->second) + " and " +
                                 QByteArray::number(mine->first) + "-" +
                                 QByteArray::number(mine->second) + " of " +
                                 QByteArray::number(width);
        QVERIFY2(theirs->first <= 16 && theirs->second < width / 2, spans.constData());
        QVERIFY2(mine->second >= width - 17 && mine->first > width / 2, spans.constData());
    }

    // A signed-in host reports its guest and blocks it; the block fails once, and the second
    // press sends only the block, the report's fields kept as they were sent.
    void hostReportsAndBlocks() {
        Probe hostProbe("host");
        hostProbe.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                         QStringLiteral("host"), QStringLiteral("--token"),
                         QString::fromStdString(server->token("acc-owner")),
                         QStringLiteral("--loopback"), QStringLiteral("--screen"),
                         QStringLiteral("--size"), QStringLiteral("1100x1000")},
                        environment(customerDisplay(), "customer.json"));
        const auto code = hostProbe.waitEvent("code", kLong);
        QVERIFY(code);
        Probe joiner("joiner");
        joiner.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                      QStringLiteral("joiner"), QStringLiteral("--code"),
                      spaced(text(*code, "code")), QStringLiteral("--passcode"),
                      QString::fromStdString(text(*code, "passcode")), QStringLiteral("--name"),
                      QStringLiteral("Probe"), QStringLiteral("--loopback")});
        const auto connected = hostProbe.waitStatus("Connected", kLong);
        QVERIFY(connected);
        QVERIFY(joiner.waitStatus("Connected", kLong));
        const std::string session = text(*connected, "sessionId");
        QVERIFY(!session.empty());
        ProbeWindow host(hostProbe, customerDisplay());
        QVERIFY(host.waitShown("hostReport"));
        QVERIFY(sharingSettled(host));
        server->call("POST", QStringLiteral("/_test/script"),
                     Json{{"method", "POST"},
                          {"path", "/api/abuse/blocks"},
                          {"responses", Json::array({Json{{"status", 503}}})}});

        QVERIFY(host.click("hostReport"));
        QVERIFY(host.waitShown("reportDialog"));
        QVERIFY(host.widget("Also stop this person reaching me again"));
        QVERIFY(host.click("reason"));
        QTest::qWait(300);
        QVERIFY(host.xdo({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}));
        QVERIFY(host.waitShown("They pretended to be someone else"));
        QVERIFY(host.focus("details"));
        QVERIFY(host.xdo({QStringLiteral("type"), QStringLiteral("x")}));
        QVERIFY(host.click("block"));
        const auto checked = [](const std::optional<Json>& w) {
            return w && zorv::json::boolean(*w, "checked") == true;
        };
        QVERIFY(host.waitWidget("block", checked, 10'000));
        shot(host, "host-report");

        // The report is filed, the block refused: the error shows inline on the kept form.
        QVERIFY(host.click("send"));
        QVERIFY(host.waitShown("The server returned an unexpected response."));
        const Json report{{"sessionId", session}, {"reason", "impersonation"}, {"details", "x"},
                          {"contact", ""},        {"blockCode", false}};
        const Json block{{"kind", "guest"}, {"sessionId", session}};
        auto reports = server->bodies("POST", "/api/abuse/reports");
        QCOMPARE(reports.size(), size_t(1));
        QVERIFY2(zorv::json::tryParse(reports[0]).value_or(Json()) == report, reports[0].c_str());
        auto blocks = server->bodies("POST", "/api/abuse/blocks");
        QCOMPARE(blocks.size(), size_t(1));
        QVERIFY2(zorv::json::tryParse(blocks[0]).value_or(Json()) == block, blocks[0].c_str());
        QVERIFY(host.waitEnabled("send"));
        const auto reason = host.widget("reason");
        QVERIFY(reason);
        QCOMPARE(text(*reason, "text"), std::string("They pretended to be someone else"));
        QCOMPARE(zorv::json::boolean(*reason, "enabled"), std::optional<bool>(false));
        const auto box = host.widget("block");
        QVERIFY(checked(box));
        QCOMPARE(zorv::json::boolean(*box, "enabled"), std::optional<bool>(false));
        QVERIFY(host.widget("Send report"));
        shot(host, "host-report-error");

        // Pressed again: only the block goes, and it is done.
        QVERIFY(host.click("send"));
        QVERIFY(host.waitShown("Thank you"));
        QVERIFY(!host.widget("The server returned an unexpected response."));
        QCOMPARE(server->bodies("POST", "/api/abuse/reports").size(), size_t(1));
        blocks = server->bodies("POST", "/api/abuse/blocks");
        QCOMPARE(blocks.size(), size_t(2));
        QVERIFY2(zorv::json::tryParse(blocks[1]).value_or(Json()) == block, blocks[1].c_str());
        shot(host, "host-report-thanks");
    }

    // The same panels and dialogs in Arabic: the side panel on the left edge, and screenshots
    // of each to look at.
    void arabicPanels() {
        Probe technician("technician");
        Probe customer("customer");
        QVERIFY(connectSupport(technician, customer, true));
        Screen screen(technician);
        QVERIFY(screen.waitShown("stage-frame"));
        QVERIFY(screen.waitShown("toolbar-more"));
        QVERIFY(screen.click("toolbar-pin"));
        customer.send(QStringLiteral("chat مرحبا"));
        QVERIFY(screen.click("toolbar-chatFiles"));
        QVERIFY(screen.waitShown("chatField"));
        const auto panel = screen.box("sidePanel");
        const auto window = screen.box("sessionView");
        QVERIFY(panel && window);
        QCOMPARE(panel->x, window->x);
        QVERIFY(panel->w < window->w / 2);
        QVERIFY(screen.waitShown("مرحبا"));
        shot(screen, "ar-chat");
        QVERIFY(screen.click("tab-files"));
        QVERIFY(screen.waitShown("sendFile"));
        shot(screen, "ar-files");
        QVERIFY(screen.click("sidePanelClose"));
        QVERIFY(screen.waitShown("sidePanel", false, 10'000));
        QVERIFY(screen.click("toolbar-clipboard"));
        QVERIFY(screen.waitShown("clipboardTools"));
        shot(screen, "ar-clipboard-tools");
        QVERIFY(screen.click("close"));
        QVERIFY(screen.waitShown("clipboardTools", false, 10'000));
        QVERIFY(openTool(screen, "الإبلاغ عن مشكلة"));
        QVERIFY(screen.waitShown("reportDialog"));
        shot(screen, "ar-report");
        QVERIFY(screen.click("cancel"));
        QVERIFY(screen.waitShown("reportDialog", false, 10'000));
        QVERIFY(screen.click("toolbar-end"));
        QVERIFY(screen.waitShown("note"));
        shot(screen, "ar-note");
    }
};

QTEST_GUILESS_MAIN(TestSessionPanelsE2e)
#include "tst_session_panels_e2e.moc"
