// The command line as the program reads it: UTF-8 checked per argument, the program path left
// out, and the start-mode switches matched only as whole, byte-exact arguments.
#include <QtTest>

#include "runner/core/arguments.h"

using zorv::runner::StartMode;

// The `mode` column and its QFETCH carry the enum through Qt's metatype system. The macro must
// stand outside any namespace.
Q_DECLARE_METATYPE(StartMode)

class TestRunnerArguments : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void commandLine_data();
    void commandLine();
};

// Each row gives the full argv, the list expected from it and the start mode. The mode is derived
// from the parsed list, so a row checks both functions in one chain.
void TestRunnerArguments::commandLine_data() {
    QTest::addColumn<QByteArrayList>("argv");  // argv[0] included
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<StartMode>("mode");

    const QByteArray program = "/opt/zorv/zorv_remote";
    QTest::newRow("program path only")
        << QByteArrayList{program} << QByteArrayList{} << StartMode::Window;
    QTest::newRow("program path left out")
        << QByteArrayList{program, "a", "b"} << QByteArrayList{"a", "b"} << StartMode::Window;
    QTest::newRow("startup") << QByteArrayList{program, "--startup"} << QByteArrayList{"--startup"}
                             << StartMode::WindowAtStartup;
    QTest::newRow("startup anywhere")
        << QByteArrayList{program, "x", "--startup", "y"} << QByteArrayList{"x", "--startup", "y"}
        << StartMode::WindowAtStartup;
    QTest::newRow("host agent") << QByteArrayList{program, "--host-agent"}
                                << QByteArrayList{"--host-agent"} << StartMode::HostAgent;
    // This row and the next hold both switches in opposite orders. The host agent must win in
    // each, so the choice rests on precedence and not on which switch comes first.
    QTest::newRow("host agent before startup")
        << QByteArrayList{program, "--host-agent", "--startup"}
        << QByteArrayList{"--host-agent", "--startup"} << StartMode::HostAgent;
    QTest::newRow("host agent after startup")
        << QByteArrayList{program, "--startup", "z", "--host-agent"}
        << QByteArrayList{"--startup", "z", "--host-agent"} << StartMode::HostAgent;

    // Near misses are ordinary arguments and travel unchanged.
    const QByteArrayList nearMisses = {
        "--Startup",     "--STARTUP", "--startup ",    " --startup",   "--startup=1",
        "--startu",      "-startup",  "--startupx",    "--Host-Agent", "--host-agent ",
        "--host-agent=", "--host",    "--host-agents", "—startup",     "--startup\t"};
    // Every near miss must come back byte for byte and leave the mode at Window, so folding case,
    // trimming blanks or matching a prefix would each fail some row.
    for (const QByteArray& nearMiss : nearMisses) {
        QTest::addRow("near miss '%s'", nearMiss.constData())
            << QByteArrayList{program, nearMiss} << QByteArrayList{nearMiss} << StartMode::Window;
    }
    // Both switches sit in one argv element here, and an argument is not split at spaces, so
    // neither of them counts.
    QTest::newRow("switch glued to its value")
        << QByteArrayList{program, "--startup --host-agent"}
        << QByteArrayList{"--startup --host-agent"} << StartMode::Window;

    // Invalid UTF-8 becomes the empty string at the same place; its neighbours are untouched.
    const QByteArrayList invalid = {
        "\xff",              // never a UTF-8 byte
        "ab\x80",            // stray continuation byte
        "\xc0\xaf",          // overlong '/'
        "\xe0\x80\xaf",      // overlong three-byte form
        "\xed\xa0\x80",      // a surrogate (U+D800)
        "\xe2\x82",          // truncated sequence
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "--startup\xff",     // a switch that is not valid text is no switch
    };
    // The bad argument stands between two good ones. Dropping it instead of blanking it would give
    // two entries where three are expected.
    for (const QByteArray& bad : invalid) {
        // The row is named by hex because the raw bytes are not printable text: "ab\x80" becomes
        // "invalid 616280".
        QTest::addRow("invalid %s", bad.toHex().constData())
            << QByteArrayList{program, "first", bad, "last"} << QByteArrayList{"first", "", "last"}
            << StartMode::Window;
    }
    QTest::newRow("invalid next to a switch")
        << QByteArrayList{program, "\xff\xfe", "--host-agent"} << QByteArrayList{"", "--host-agent"}
        << StartMode::HostAgent;
    QTest::newRow("valid multi-byte text")
        << QByteArrayList{program, "مرحبا", "😀", "é"} << QByteArrayList{"مرحبا", "😀", "é"}
        << StartMode::Window;
    // A truly empty argument gives the same "" as an invalid one and must keep its place too.
    QTest::newRow("empty argument kept")
        << QByteArrayList{program, "", "--startup"} << QByteArrayList{"", "--startup"}
        << StartMode::WindowAtStartup;
}

void TestRunnerArguments::commandLine() {
    QFETCH(QByteArrayList, argv);
    QFETCH(QByteArrayList, arguments);
    QFETCH(StartMode, mode);

    // These pointers borrow from the byte arrays in `argv`, which must stay alive and unchanged
    // until parsing is done.
    std::vector<const char*> raw;
    for (const QByteArray& argument : argv) {
        raw.push_back(argument.constData());
    }
    // Ends the array the way main() receives it. The null is not part of the count passed below:
    // for the program, "a" and "b" the count is 3 and the array has 4 entries.
    raw.push_back(nullptr);
    const std::vector<std::string> parsed =
        zorv::runner::argumentsFromUtf8(static_cast<int>(argv.size()), raw.data());

    // Converted back to byte arrays so the comparison is of exact bytes, with no text decoding in
    // between.
    QByteArrayList got;
    for (const std::string& argument : parsed) {
        got.push_back(QByteArray::fromStdString(argument));
    }
    QCOMPARE(got, arguments);
    QCOMPARE(zorv::runner::startModeFor(parsed), mode);
}

QTEST_APPLESS_MAIN(TestRunnerArguments)
#include "tst_runner_arguments.moc"
