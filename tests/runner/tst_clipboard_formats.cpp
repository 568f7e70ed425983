// The clipboard's byte forms on Linux: the same tables the Windows test program runs under Wine.
#include <QTest>

#include "tests/runner/clipboard_format_cases.h"

class ClipboardFormatsTest : public QObject {
    Q_OBJECT
private slots:
    void tables() {
        const std::vector<std::string> failed = clipboard_format_cases::clipboardFormatFailures();
        for (const std::string& name : failed)
            qWarning("failed: %s", name.c_str());
        QVERIFY2(failed.empty(), failed.empty() ? "" : failed.front().c_str());
    }
};

QTEST_GUILESS_MAIN(ClipboardFormatsTest)
#include "tst_clipboard_formats.moc"
