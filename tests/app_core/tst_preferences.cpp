/*
 * Checks a preferences store that keeps keys and JSON values in one file and writes it on each
 * change. Most tests change a store in a temporary folder and then open a second one on the same
 * path, so that what they compare comes from the file and not from memory. The rest look at the
 * file system itself: modes, links, leftover files, and what remains after a failed write or a
 * corrupt file. A value that cannot be stored is refused outright, while a change whose write
 * failed stays in memory and is saved later.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "app/preferences.h"

using zorv::Preferences;
using Value = Preferences::Value;

// The key column holds std::string rather than QString so that keys reach the store byte for byte.
Q_DECLARE_METATYPE(std::string)

namespace {

// A file that cannot be opened gives the same empty result as an empty file, so tests that care
// about the difference check existence separately.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// QVERIFY and QCOMPARE return from the function they stand in without a value, so this helper has
// to return void.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// lstat looks at the entry itself and does not follow a link. The mask drops the file type and
// keeps the permission bits: a regular file with st_mode 0100600 gives 0600. A missing path gives
// 0.
unsigned modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return unsigned(st.st_mode & 07777);
}

// Hidden files are listed too, so a leftover temporary file would be seen even if its name began
// with a dot. Folders are left out, and the result is sorted by name.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class PreferencesTest : public QObject {
    Q_OBJECT

private slots:
    void roundTripKeepsKeysValuesAndKinds_data() {
        QTest::addColumn<std::string>("key");
        QTest::addColumn<QString>("valueJson");
        QTest::newRow("address in the key")
            << std::string("signed-out.https://a.example") << "true";
        QTest::newRow("port and path")
            << std::string("thumbs.http://127.0.0.1:8080/x?y=1#z") << "\"on\"";
        QTest::newRow("separators QSettings eats") << std::string("a/b\\c;d=e [g]") << "1";
        QTest::newRow("empty key") << std::string() << "\"\"";
        QTest::newRow("Arabic and a newline")
            << std::string("\xd8\xa7\xd9\x84\xd9\x84\xd8\xba\xd8\xa9\nlang") << "\"ar\"";
        QTest::newRow("integer stays integer") << std::string("count") << "5";
        QTest::newRow("double stays double") << std::string("scale") << "5.0";
        // This is 2^53 + 1, the first positive integer a double cannot hold. Passing through a
        // double would turn it into 9007199254740992.
        QTest::newRow("beyond double precision") << std::string("big") << "9007199254740993";
        // Order and number kinds have to survive at depth too: z stays before a, and 2.0 inside
        // the array stays a double.
        QTest::newRow("nested, order kept")
            << std::string("layout")
            << "{\"z\":1,\"a\":[2.0,{\"y\":null,\"b\":false}],\"m\":\"x\"}";
    }
    void roundTripKeepsKeysValuesAndKinds() {
        QFETCH(std::string, key);
        QFETCH(QString, valueJson);
        QTemporaryDir dir;
        const QString path = dir.filePath("preferences.json");
        const Value value = Value::parse(valueJson.toStdString());
        {
            Preferences prefs(path);
            // Neighbours set before and after the tested key show that an odd key neither disturbs
            // other entries nor loses its place in the order.
            QVERIFY(prefs.set("before", "x"));
            QVERIFY(prefs.set(key, value));
            QVERIFY(prefs.set("after", "y"));
        }
        Preferences reread(path);
        QVERIFY(reread.lastError().isEmpty());
        auto got = reread.value(key);
        QVERIFY(got.has_value());
        // Compared as text: ordered_json's == takes 5 for 5.0 and ignores key order.
        QCOMPARE(QString::fromStdString(got->dump()), QString::fromStdString(value.dump()));
        // The inner parentheses keep the preprocessor from splitting the braced list at its commas
        // into extra macro arguments.
        QCOMPARE(reread.keys(), (std::vector<std::string>{"before", key, "after"}));
    }

    // Typed reads do not convert: 5.0 is not an integer although it is whole, "5" is not a number,
    // and 5 is not a boolean. A wrong kind and a missing key both give an empty optional.
    void typedReadsGiveNothingForOtherKinds() {
        QTemporaryDir dir;
        Preferences prefs(dir.filePath("p.json"));
        QVERIFY(prefs.set("int", 5));
        QVERIFY(prefs.set("double", 5.0));
        QVERIFY(prefs.set("text", "5"));
        QVERIFY(prefs.set("flag", true));
        QVERIFY(prefs.set("list", Value::array({1, 2})));

        QCOMPARE(prefs.integer("int"), std::optional<std::int64_t>(5));
        QCOMPARE(prefs.integer("double"), std::nullopt);
        QCOMPARE(prefs.integer("text"), std::nullopt);
        QCOMPARE(prefs.string("text"), std::optional<std::string>("5"));
        QCOMPARE(prefs.string("int"), std::nullopt);
        QCOMPARE(prefs.boolean("flag"), std::optional<bool>(true));
        QCOMPARE(prefs.boolean("int"), std::nullopt);
        QCOMPARE(prefs.string("missing"), std::nullopt);
        QVERIFY(prefs.value("list")->is_array());
        QVERIFY(!prefs.value("missing"));

        // Changing only the kind (5 to 5.0) is a change and is written.
        QVERIFY(prefs.set("int", 5.0));
        // Opened while the first store still exists, which shows that set() itself wrote the
        // change and did not leave it to the destructor.
        Preferences reread(dir.filePath("p.json"));
        QCOMPARE(reread.integer("int"), std::nullopt);
        QCOMPARE(QString::fromStdString(reread.value("int")->dump()), QString("5.0"));
    }

    void removeIsWritten() {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.json");
        {
            Preferences prefs(path);
            QVERIFY(prefs.set("signed-out.https://a.example", true));
            QVERIFY(prefs.set("signed-out.https://b.example", true));
            QVERIFY(prefs.remove("signed-out.https://a.example"));
            // Removing an absent key succeeds, so the result does not tell whether the key was
            // there.
            QVERIFY(prefs.remove("never there"));
        }
        Preferences reread(path);
        QVERIFY(!reread.contains("signed-out.https://a.example"));
        QVERIFY(reread.contains("signed-out.https://b.example"));
    }

    void writesAtomicallyAndLeavesNoTemporaryFiles() {
        QTemporaryDir dir;
        // The folder does not exist yet: the first write makes it.
        const QString folder = dir.filePath("config/zorv-remote");
        const QString path = folder + "/preferences.json";
        Preferences prefs(path);
        // Constructing the store creates nothing on disk; only a write does.
        QVERIFY(!QFile::exists(path));
        // Twenty writes followed by a removal give many chances to leave a temporary file behind.
        // Keys k0 to k19 without k3 make the 19 counted below.
        for (int i = 0; i < 20; ++i)
            QVERIFY(prefs.set("k" + std::to_string(i), i));
        QVERIFY(prefs.remove("k3"));
        QCOMPARE(entries(folder), QStringList{"preferences.json"});
        // Each write is the whole document, readable on its own.
        Preferences reread(path);
        QCOMPARE(reread.keys().size(), std::size_t(19));
        QCOMPARE(reread.integer("k19"), std::optional<std::int64_t>(19));
    }

    void failedWriteKeepsTheFileAndTheChange_data() {
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("read-only folder") << true;
        QTest::newRow("folder path is a file") << false;
    }
    void failedWriteKeepsTheFileAndTheChange() {
        QFETCH(bool, readOnlyFolder);
        // Root may write into a folder whatever its mode, so the failure this row needs would not
        // happen.
        if (readOnlyFolder && geteuid() == 0)
            QSKIP("file modes do not stop root");
        QTemporaryDir dir;
        const QString folder = dir.filePath("prefs");
        const QString path = folder + "/preferences.json";
        QByteArray before;
        // There are two ways to make a write fail: a folder in which no new file can be created,
        // and a plain file standing where the folder should be. Only the first has earlier content
        // to protect, so only there are "before" and "kept" used.
        if (readOnlyFolder) {
            QVERIFY(QDir().mkpath(folder));
            {
                Preferences prefs(path);
                QVERIFY(prefs.set("kept", 1));
            }
            before = readAll(path);
            // Read and execute stay on, so the existing file can still be opened while nothing can
            // be created or renamed in the folder.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            writeAll(folder, "in the way");
        }
        Preferences prefs(path);
        // Must come before the failing set(). It also makes the warning a requirement, since a
        // message that was announced but never arrives fails the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^preferences: cannot"));
        QVERIFY(!prefs.set("new", 2));
        QVERIFY(!prefs.lastError().isEmpty());
        // The failed write is reported, yet the new value remains readable from memory.
        QCOMPARE(prefs.integer("new"), std::optional<std::int64_t>(2));
        if (readOnlyFolder) {
            QCOMPARE(readAll(path), before);
            QCOMPARE(entries(folder), QStringList{"preferences.json"});
            // Makes the folder writable again, both for the retry below and so that QTemporaryDir
            // can delete its contents at the end.
            QVERIFY(QFile::setPermissions(folder,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        } else {
            // With the obstacle gone, the next write has to create the folder first.
            QVERIFY(QFile::remove(folder));
        }
        // Once writing works again, setting an unchanged value still stores the earlier change,
        // and the next change stores everything.
        QVERIFY(prefs.set("new", 2));
        QCOMPARE(Preferences(path).integer("new"), std::optional<std::int64_t>(2));
        QVERIFY(prefs.set("later", 3));
        Preferences reread(path);
        QCOMPARE(reread.integer("new"), std::optional<std::int64_t>(2));
        QCOMPARE(reread.integer("later"), std::optional<std::int64_t>(3));
        if (readOnlyFolder)
            QCOMPARE(reread.integer("kept"), std::optional<std::int64_t>(1));
    }

    void unstorableValuesAreRefused() {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.json");
        Preferences prefs(path);
        QVERIFY(prefs.set("ok", 1));
        const QByteArray before = readAll(path);
        // Three kinds of refusal: binary data has no JSON form, the second value is not valid
        // UTF-8, and the key is a UTF-8 lead byte with nothing after it.
        QVERIFY(!prefs.set("bytes", Value::binary({1, 2, 3})));
        QVERIFY(!prefs.set("text", std::string("\xff\xfe")));
        QVERIFY(!prefs.set(std::string("\xc3"), 1));
        // Unlike a change whose write failed, a refused value does not stay in memory either.
        QVERIFY(!prefs.contains("bytes"));
        QCOMPARE(readAll(path), before);
    }

    void corruptFileIsKeptAsideAndTheStoreStartsEmpty_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("truncated") << QByteArray("{\"signed-out.https://a.example\": tr");
        QTest::newRow("not an object") << QByteArray("[1, 2, 3]");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\": \"\xff\"}");
        // A file that exists but has no content counts as corrupt as well and is set aside like
        // the others.
        QTest::newRow("empty") << QByteArray();
        // The length is given because the first byte is zero; without it QByteArray would stop
        // there and the row would repeat the empty one.
        QTest::newRow("binary junk") << QByteArray("\x00\x01\x02", 3);
    }
    void corruptFileIsKeptAsideAndTheStoreStartsEmpty() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("preferences.json");
        writeAll(path, content);

        // The file is read and moved in the constructor, so the expected warning has to be
        // announced before the store is created.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^preferences: .* moved to "));
        Preferences prefs(path);
        QVERIFY(prefs.keys().empty());
        QVERIFY(!prefs.setAside().isEmpty());
        // Only the start of the name is fixed; whatever follows the prefix is left open.
        QVERIFY(prefs.setAside().startsWith(path + ".corrupt-"));
        QCOMPARE(readAll(prefs.setAside()), content);
        // The bad file is moved and not copied, which frees the path for a new one.
        QVERIFY(!QFile::exists(path));

        QVERIFY(prefs.set("fresh", true));
        Preferences reread(path);
        QCOMPARE(reread.boolean("fresh"), std::optional<bool>(true));
        QVERIFY(reread.setAside().isEmpty());
        QCOMPARE(entries(dir.path()).size(), 2);  // the new file and the one kept aside
    }

    // The file is owner-only (0600) whatever the umask, and a folder it made is too (0700); a
    // shared folder it did not make keeps its mode.
    void fileAndItsFolderAreOwnerOnly() {
        QTemporaryDir dir;
        const QString folder = dir.filePath("made/here");
        const QString path = folder + "/preferences.json";
        // With a umask of 0 the system removes no permission bits, so the modes seen below are
        // those the store asked for. The mask belongs to the whole process, so the old one is put
        // back afterwards.
        const mode_t oldMask = ::umask(0);
        {
            Preferences prefs(path);
            QVERIFY(prefs.set("server", "https://zorv.example"));
        }
        ::umask(oldMask);
        QCOMPARE(modeOf(path), 0600u);
        QCOMPARE(modeOf(folder), 0700u);
        // Sets 0750, which differs from the 0700 the store gives its own folders, so any tampering
        // with the mode of an existing folder would show.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadGroup |
                                                      QFile::ExeGroup));
        Preferences shared(dir.filePath("preferences.json"));
        QVERIFY(shared.set("k", 1));
        QCOMPARE(modeOf(dir.path()), 0750u);
        QCOMPARE(modeOf(dir.filePath("preferences.json")), 0600u);
    }

    // From the attacker's side: a link put in the file's place is replaced by the new file; the
    // file it points at is neither written nor has its mode changed.
    void linkInThePlaceOfTheFileIsReplaced() {
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere.txt");
        writeAll(target, "someone else's file\n");
        // 0644 differs from the store's 0600, so a mode change made through the link would be
        // visible on the target.
        QVERIFY(QFile::setPermissions(
            target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const QString path = dir.filePath("preferences.json");
        QVERIFY(QFile::link(target, path));
        Preferences prefs(path);
        QVERIFY(prefs.set("server", "https://zorv.example"));
        QCOMPARE(readAll(target), QByteArray("someone else's file\n"));
        QCOMPARE(modeOf(target), 0644u);
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(Preferences(path).string("server"),
                 std::optional<std::string>("https://zorv.example"));
        // Because modeOf does not follow links, this is the mode of the new file itself.
        QCOMPARE(modeOf(path), 0600u);
    }

    void defaultPathIsInTheConfigFolder() {
        // The expected path is built from this variable, so without it there is nothing to compare
        // with and the test is skipped.
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (config.isEmpty())
            QSKIP("run through tests/run-isolated");
        QCOMPARE(Preferences::defaultPath(), config + "/zorv-remote/preferences.json");
        // A store created without a path must use the same location that defaultPath() reports.
        Preferences prefs;
        QCOMPARE(prefs.path(), Preferences::defaultPath());
    }
};

QTEST_GUILESS_MAIN(PreferencesTest)
#include "tst_preferences.moc"
