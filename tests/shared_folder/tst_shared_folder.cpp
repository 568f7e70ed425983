// A published folder on a real file system: pages of 40, hidden and odd names, links placed
// over listed items, files that change while they stream, and the listing bounds.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>
#include <utime.h>

#include "app/shared_folder_native.h"
#include "tests/support/event_loop.h"

using namespace zorv;
using zorv::test::awaitTask;
using Json = nlohmann::ordered_json;

namespace {

// WriteOnly truncates, so the same helper creates a file or replaces its content. The file closes
// on return, which puts the bytes on disk before the caller goes on. A failed open returns from
// this helper alone: the test is marked failed but its next lines still run.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A run that throws nothing yields a marker text, so a comparison with an expected message fails
// readably instead of passing. Anything not derived from std::exception passes through to the test
// runner.
std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

Json listOf(SharedFolder& folder, const std::string& token, int page) {
    return awaitTask(folder.list(token, page));
}

std::string listFailure(SharedFolder& folder, const std::string& token, int page) {
    return failureOf([&] { listOf(folder, token, page); });
}

// The whole file through its stream.
QByteArray readAll(const OutgoingFile& file) {
    // The file is opened here, not when the OutgoingFile was made, so one call to this helper
    // surfaces failures of opening and of reading alike. Each call opens a new stream, which lets
    // a test read the same OutgoingFile before and after a change.
    auto stream = file.open();
    QByteArray all;
    while (auto chunk = awaitTask(stream->next()))
        all += *chunk;
    return all;
}

// Looks only at the page it is given, so a name beyond that page's 40 entries gives an empty id.
std::string idOf(const Json& page, const std::string& name) {
    for (const Json& e : page["entries"])
        if (e["name"] == name)
            return e["id"];
    return {};
}

}  // namespace

// Qt Test runs each private slot as a test, apart from init, which runs before each test and each
// data row, and folderBound_data, which feeds folderBound.
class SharedFolderTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // Replacing the pointer deletes the previous temporary folder with its content, so each
        // test and each data row starts from an empty one.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // QTemporaryDir may sit under a linked folder: publish its real path.
        root = QString::fromStdString(std::filesystem::canonical(dir->path().toStdString()));
    }

    void listsInPagesOfForty() {
        // Zero-padding to two digits makes name order equal number order: entry 4 of page 1 is
        // item 40 + 4, file-44.txt.
        for (int i = 0; i < 45; ++i)
            writeFile(root + QString("/file-%1.txt").arg(i, 2, 10, QChar('0')), "x");
        auto folder = SharedFolder::open(root.toStdString());
        const Json first = listOf(*folder, "root", 0);
        QCOMPARE(int(first["entries"].size()), 40);
        QCOMPARE(first["more"], true);
        QCOMPARE(first["entries"][0]["name"], "file-00.txt");
        const Json second = listOf(*folder, "root", 1);
        QCOMPARE(int(second["entries"].size()), 5);
        QCOMPARE(second["more"], false);
        QCOMPARE(second["entries"][4]["name"], "file-44.txt");
        // A page past the end is empty rather than an error, as long as it lies within the bound:
        // page 2 would start at item 80 of 45. Page 60 would start at 60 * 40 = 2400, the most
        // items a listing may hold, and is refused.
        QCOMPARE(listOf(*folder, "root", 2)["entries"].size(), std::size_t(0));
        QCOMPARE(listFailure(*folder, "root", 60),
                 std::string("The shared folder is unavailable."));
        QCOMPARE(listFailure(*folder, "root", -1),
                 std::string("The shared folder is unavailable."));
        QCOMPARE(listFailure(*folder, "nothing", 0),
                 std::string("The shared folder is unavailable."));
        // A file's token lists nothing; a folder's token reads nothing.
        const std::string fileId = first["entries"][0]["id"];
        QCOMPARE(listFailure(*folder, fileId, 0), std::string("The shared folder is unavailable."));
    }

    void sortsAndSkips() {
        // Items are created out of order, beta before Alpha and zed.txt before apple.txt, so the
        // expected list cannot come from creation order. Folders come first, then files, each
        // group by name.
        QVERIFY(QDir(root).mkdir("beta"));
        QVERIFY(QDir(root).mkdir("Alpha"));
        writeFile(root + "/zed.txt", "12345");
        writeFile(root + "/apple.txt", "1");
        writeFile(root + "/.hidden", "h");
        // The hex escape ends at the n, which is no hex digit; a name going on with a letter from
        // a to f would be read as part of the escape.
        writeFile(root + "/bad\x01name", "c");
        // Both links lead to valid items inside the published folder, so they are left out for
        // being links, not for a broken or outside target.
        QVERIFY(QFile::link(root + "/zed.txt", root + "/link-to-file"));
        QVERIFY(QFile::link(root + "/beta", root + "/link-to-folder"));
        auto folder = SharedFolder::open(root.toStdString());
        const Json page = listOf(*folder, "root", 0);
        QStringList names;
        for (const Json& e : page["entries"])
            names << QString::fromStdString(e["name"].get<std::string>());
        QCOMPARE(names, QStringList({"Alpha", "beta", "apple.txt", "zed.txt"}));
        QCOMPARE(page["entries"][0]["folder"], true);
        QCOMPARE(page["entries"][0]["size"], 0);
        QCOMPARE(page["entries"][3]["size"], 5);
        const std::string betaId = page["entries"][1]["id"];
        QCOMPARE(listOf(*folder, betaId, 0)["entries"].size(), std::size_t(0));
        // read() throws at the call itself, before any stream is opened.
        QCOMPARE(failureOf([&] { folder->read(betaId); }),
                 std::string("The shared file is unavailable."));
        // Ids belong to one publication.
        auto again = SharedFolder::open(root.toStdString());
        // The same file in the same folder gets a different id from each SharedFolder, and the
        // earlier one's id is unknown to the later.
        QVERIFY(idOf(listOf(*again, "root", 0), "zed.txt") != idOf(page, "zed.txt"));
        QCOMPARE(failureOf([&] { again->read(idOf(page, "zed.txt")); }),
                 std::string("The shared file is unavailable."));
    }

    void refusesFoldersThatAreNotPlain() {
        QCOMPARE(failureOf([] { SharedFolder::open("/"); }),
                 std::string("Choose a specific local folder without links."));
        QVERIFY(QDir(root).mkdir("real"));
        QVERIFY(QFile::link(root + "/real", root + "/alias"));
        QCOMPARE(failureOf([&] { SharedFolder::open((root + "/alias").toStdString()); }),
                 std::string("Choose a specific local folder without links."));
        writeFile(root + "/plain.txt", "x");
        QCOMPARE(failureOf([&] { SharedFolder::open((root + "/plain.txt").toStdString()); }),
                 std::string("Choose a local folder."));
        QCOMPARE(failureOf([&] { SharedFolder::open((root + "/missing").toStdString()); }),
                 std::string("Choose a local folder."));
        // A trailing slash is accepted. It also shows that the target of alias is fit to publish,
        // so the refusal above is due to the link alone.
        QVERIFY(SharedFolder::open((root + "/real/").toStdString()));
    }

    // A link put in place of a listed item is refused, for files and folders alike.
    void linkOverAListedItemIsRefused() {
        writeFile(root + "/report.txt", "report");
        writeFile(root + "/secret.txt", "secret");
        QVERIFY(QDir(root).mkdir("sub"));
        auto folder = SharedFolder::open(root.toStdString());
        const Json page = listOf(*folder, "root", 0);
        const OutgoingFile before = folder->read(idOf(page, "report.txt"));
        QCOMPARE(readAll(before), QByteArray("report"));

        // QFile::link does not overwrite an existing name, so the file has to go first. The link's
        // target is itself a listed file, which leaves the link as the only ground for refusal.
        QVERIFY(QFile::remove(root + "/report.txt"));
        QVERIFY(QFile::link(root + "/secret.txt", root + "/report.txt"));
        QCOMPARE(failureOf([&] { folder->read(idOf(page, "report.txt")); }),
                 std::string("Links cannot be shared."));
        // A stream made before the swap checks again when it opens.
        QCOMPARE(failureOf([&] { readAll(before); }), std::string("Links cannot be shared."));

        // The id was handed out for the name sub; moving the folder away frees that name for the
        // link.
        QVERIFY(QDir(root).rename("sub", "sub-moved"));
        QVERIFY(QFile::link(QDir::tempPath(), root + "/sub"));
        QCOMPARE(listFailure(*folder, idOf(page, "sub"), 0),
                 std::string("Links cannot be shared."));
    }

    void changedItemsAreRefused() {
        writeFile(root + "/data.bin", QByteArray(100'000, 'a'));
        writeFile(root + "/touched.bin", QByteArray(10, 'b'));
        writeFile(root + "/kind", "file");
        auto folder = SharedFolder::open(root.toStdString());
        const Json page = listOf(*folder, "root", 0);
        const OutgoingFile data = folder->read(idOf(page, "data.bin"));
        QCOMPARE(data.size, 100'000);
        QCOMPARE(readAll(data).size(), 100'000);
        // One byte shorter than the 100,000 the OutgoingFile was made with; the mismatch shows
        // when its stream is opened or read again.
        writeFile(root + "/data.bin", QByteArray(99'999, 'a'));
        QCOMPARE(failureOf([&] { readAll(data); }), std::string("The shared file has changed."));

        // Same size, new modification time.
        const OutgoingFile touched = folder->read(idOf(page, "touched.bin"));
        // Access and modification time, in seconds since the epoch: far from the time of writing,
        // so the difference does not depend on the file system's clock resolution.
        struct utimbuf times {
            1000, 1000
        };
        QCOMPARE(::utime((root + "/touched.bin").toLocal8Bit().constData(), &times), 0);
        QCOMPARE(failureOf([&] { readAll(touched); }), std::string("The shared file has changed."));

        QVERIFY(QFile::remove(root + "/kind"));
        QVERIFY(QDir(root).mkdir("kind"));
        // Here the item went from file to folder, so read() already fails, with a message of its
        // own.
        QCOMPARE(failureOf([&] { folder->read(idOf(page, "kind")); }),
                 std::string("The shared item has changed."));
    }

    // The entry budget counts the whole publication, over every folder listed; the ids handed
    // out before stay valid after a listing is refused.
    void publicationBudgetCountsEveryFolder() {
        for (int f = 0; f < 3; ++f) {
            const QString sub = QString("folder-%1").arg(f);
            QVERIFY(QDir(root).mkdir(sub));
            for (int i = 0; i < 1000; ++i)
                writeFile(root + "/" + sub + QString("/f%1").arg(i, 4, 10, QChar('0')), "x");
        }
        auto folder = SharedFolder::open(root.toStdString());
        const Json top = listOf(*folder, "root", 0);
        QCOMPARE(top["entries"].size(), std::size_t(3));
        const Json first = listOf(*folder, idOf(top, "folder-0"), 0);
        QCOMPARE(first["entries"].size(), std::size_t(40));
        // Page 24 holds items 960 to 999, the last full page. Asking for a late page still counts
        // all 1000 items of the folder.
        QCOMPARE(listOf(*folder, idOf(top, "folder-1"), 24)["entries"].size(), std::size_t(40));
        // 3 + 1000 + 1000 handed out: the third folder would pass 2400.
        QCOMPARE(listFailure(*folder, idOf(top, "folder-2"), 0),
                 std::string("Choose a smaller folder to share."));
        // Listing a folder again costs nothing more: counted twice, its 1000 items would take 2003
        // to 3003, past 2400.
        QCOMPARE(listOf(*folder, idOf(top, "folder-0"), 24)["entries"].size(), std::size_t(40));
        QCOMPARE(readAll(folder->read(idOf(first, "f0000"))), QByteArray("x"));
        // A new publication starts with the whole budget again.
        auto again = SharedFolder::open(root.toStdString());
        const Json top2 = listOf(*again, "root", 0);
        QCOMPARE(listOf(*again, idOf(top2, "folder-2"), 0)["entries"].size(), std::size_t(40));
    }

    void folderBound_data() {
        QTest::addColumn<int>("visible");
        QTest::addColumn<int>("hidden");
        QTest::addColumn<bool>("fits");
        QTest::newRow("2400 items") << 2400 << 0 << true;
        QTest::newRow("2401 items") << 2401 << 0 << false;
        // 2399 visible items alone would fit; the two hidden ones, though never listed, bring the
        // count to 2401.
        QTest::newRow("hidden items count") << 2399 << 2 << false;
    }
    void folderBound() {
        QFETCH(int, visible);
        QFETCH(int, hidden);
        QFETCH(bool, fits);
        for (int i = 0; i < visible; ++i)
            writeFile(root + QString("/v%1").arg(i), "");
        for (int i = 0; i < hidden; ++i)
            writeFile(root + QString("/.h%1").arg(i), "");
        auto folder = SharedFolder::open(root.toStdString());
        if (!fits) {
            QCOMPARE(listFailure(*folder, "root", 0),
                     std::string("Choose a smaller folder to share."));
            return;
        }
        // Page 59 starts at item 59 * 40 = 2360, so the last 40 of 2400 fill it exactly and
        // nothing follows.
        QCOMPARE(listOf(*folder, "root", 59)["entries"].size(), std::size_t(40));
        QCOMPARE(listOf(*folder, "root", 59)["more"], false);
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString root;
};

// Runs with a QCoreApplication, so the tests have an event loop but need no display.
QTEST_GUILESS_MAIN(SharedFolderTest)
#include "tst_shared_folder.moc"
