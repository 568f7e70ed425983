// The small pieces of the shell on their own: support links and codes, the QR image read back
// by a QR reader, the home page's input filters and validators, the workspace error texts and
// the new shared views.
#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app/api_exception.h"
#include "app/pages/home_forms.h"
#include "app/qr_connect.h"
#include "app/widgets.h"
#include "app/workspace_view.h"

using namespace zorv;

class TestShellParts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parseCode_data();
    void parseCode();
    void linkRoundTrip();
    void qrReadsBack_data();
    void qrReadsBack();
    void filters_data();
    void filters();
    void validators();
    void formsClear();
    void workspaceErrors_data();
    void workspaceErrors();
    void avatarInitial_data();
    void avatarInitial();
    void typedTextDirection();
    void pageHeadingMovesTrailing();
};

void TestShellParts::parseCode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");  // empty: none
    QTest::newRow("groups") << "123 456 789" << "123456789";
    QTest::newRow("padded") << "  123456789 " << "123456789";
    QTest::newRow("eight") << "12345678" << "";
    QTest::newRow("ten") << "1234567890" << "";
    QTest::newRow("arabic-indic") << QString::fromUtf8("١٢٣٤٥٦٧٨٩") << "";
    QTest::newRow("help link") << "https://zorv.test/?help=987654321" << "987654321";
    QTest::newRow("code link") << "http://localhost:8080/x?code=111222333" << "111222333";
    QTest::newRow("short help wins") << "https://zorv.test/?help=12345&code=111222333" << "";
    QTest::newRow("other scheme") << "ftp://zorv.test/?help=987654321" << "";
    QTest::newRow("no host") << "https:///?help=987654321" << "";
}

void TestShellParts::parseCode() {
    QFETCH(QString, text);
    QFETCH(QString, code);
    const auto parsed = parseSupportCode(text);
    QCOMPARE(parsed.value_or(QString()), code);
    QCOMPARE(parsed.has_value(), !code.isEmpty());
}

void TestShellParts::linkRoundTrip() {
    const QUrl link = supportLink("https://zorv.test:8443/some/path?x=1", "482913557");
    QCOMPARE(link.toString(), QString("https://zorv.test:8443/?help=482913557"));
    // A user name and password in the server's address stay out of the link.
    QCOMPARE(supportLink("https://admin:secret@zorv.test:8443/", "482913557").toString(),
             QString("https://zorv.test:8443/?help=482913557"));
    for (const char* code : {"000000000", "123456789", "999999999", "482913557"})
        QCOMPARE(parseSupportCode(supportLink("http://127.0.0.1:9", code).toString()),
                 std::optional<QString>(code));
}

void TestShellParts::qrReadsBack_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("edge");
    QTest::newRow("support link 188")
        << supportLink("https://zorv.test", "482913557").toString() << 188;
    QTest::newRow("setup address 160")
        << "otpauth://totp/Zorv:owner%40zorv.test?secret=JBSWY3DPEHPK3PXP&issuer=Zorv" << 160;
}

void TestShellParts::qrReadsBack() {
    QFETCH(QString, text);
    QFETCH(int, edge);
    const QString reader = QStandardPaths::findExecutable("zbarimg");
    if (reader.isEmpty())
        QSKIP("zbarimg (zbar-tools) is not installed");
    SupportQrCode qr(text, "QR code to connect", edge);
    QCOMPARE(qr.sizeHint(), QSize(edge + 24, edge + 24));
    QCOMPARE(qr.accessibleName(), QString("QR code to connect"));
    // Level L, smallest version: a 9-digit link fits version 2 (25 modules).
    QVERIFY(!qrModules(text).empty());
    QTemporaryDir dir;
    const QString file = dir.filePath("qr.png");
    QImage image = qr.render(1.0);
    // The reader wants an opaque picture.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter(&flat).drawImage(0, 0, image);
    QVERIFY(flat.save(file));
    QProcess zbar;
    zbar.start(reader, {"--raw", "-q", file});
    QVERIFY(zbar.waitForFinished(20000));
    QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), text);
}

void TestShellParts::filters_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("passcode");
    QTest::newRow("arabic-indic groups")
        << QString::fromUtf8("١٢٣ ٤٥٦ ٧٨٩") << "123 456 789" << "123456789";
    QTest::newRow("extended arabic-indic") << QString::fromUtf8("۰۱۲") << "012" << "012";
    QTest::newRow("hyphens") << "123-456-789" << "123456789" << "123456789";
    QTest::newRow("letters") << "a1b2 c3" << "12 3" << "123";
}

void TestShellParts::filters() {
    QFETCH(QString, typed);
    QFETCH(QString, code);
    QFETCH(QString, passcode);
    QCOMPARE(home_input::filterCode(typed), code);
    QCOMPARE(home_input::filterPasscode(typed), passcode);
}

void TestShellParts::validators() {
    QVERIFY(home_input::supportCodeError("123 456 789", false).isEmpty());
    QCOMPARE(home_input::supportCodeError("12345678", false), QString("Enter the 9-digit code."));
    QCOMPARE(home_input::sessionCodeError("12345678", false),
             QString("Enter the 9-digit session code."));
    QCOMPARE(home_input::passcodeError("12345", false), QString("Enter the 6-digit passcode."));
    QCOMPARE(home_input::passcodeError("123 456", false), QString("Enter the 6-digit passcode."));
    QVERIFY(home_input::passcodeError("123456", false).isEmpty());
    QVERIFY(home_input::joinNameError("", "Dana", false).isEmpty());
    QCOMPARE(home_input::joinNameError("  ", "", false), QString("Enter your name."));
    QVERIFY(!home_input::supportCodeError("1", true).isEmpty());
}

void TestShellParts::formsClear() {
    HomeForms forms;
    forms.code = "123";
    forms.passcode = "456";
    forms.guest = "g";
    forms.helpCode = "789";
    forms.helpName = "n";
    forms.showPasscode = true;
    int resets = 0;
    connect(&forms, &HomeForms::reset, this, [&] { ++resets; });
    forms.clear();
    QVERIFY(forms.code.isEmpty() && forms.passcode.isEmpty() && forms.guest.isEmpty() &&
            forms.helpCode.isEmpty() && forms.helpName.isEmpty());
    QVERIFY(!forms.showPasscode);
    QCOMPARE(resets, 1);
}

void TestShellParts::workspaceErrors_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("invite") << "workspace_invite_invalid"
                            << "This code has expired or was issued to a different email.";
    QTest::newRow("inactive") << "workspace_membership_inactive"
                              << "Ask a workspace administrator to restore your access.";
    QTest::newRow("sign-in") << "workspace_sign_in_required"
                             << "This workspace requires different sign-in or two-step "
                                "verification settings.";
    QTest::newRow("other") << "something_else" << "Raw server text.";
}

void TestShellParts::workspaceErrors() {
    QFETCH(QString, code);
    QFETCH(QString, text);
    const auto failure =
        std::make_exception_ptr(ApiException("Raw server text.", 409, code.toStdString()));
    QCOMPARE(WorkspaceView::workspaceError(failure, false), text);
    // Arabic gives the twin, never the English text.
    QVERIFY(WorkspaceView::workspaceError(failure, true) != text);
}

void TestShellParts::avatarInitial_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initial");
    QTest::newRow("latin") << "dana" << "D";
    QTest::newRow("empty") << "" << "?";
    QTest::newRow("emoji") << QString::fromUtf8("👩‍💻 Lena") << QString::fromUtf8("👩‍💻");
    QTest::newRow("combined") << QString::fromUtf8("e\u0301mile") << QString::fromUtf8("E\u0301");
}

void TestShellParts::avatarInitial() {
    QFETCH(QString, name);
    QFETCH(QString, initial);
    QCOMPARE(Avatar::initialOf(name), initial);
}

void TestShellParts::typedTextDirection() {
    QCOMPARE(TypedText::directionOf(QString::fromUtf8("سارة")), Qt::RightToLeft);
    QCOMPARE(TypedText::directionOf("Sara"), Qt::LeftToRight);
    LtrText ltr("C:\\Users");
    QCOMPARE(ltr.layoutDirection(), Qt::LeftToRight);
}

void TestShellParts::pageHeadingMovesTrailing() {
    PageHeading heading("Devices", "sub", new QPushButton("Add"));
    heading.resize(679, 200);
    heading.show();
    QTRY_VERIFY(heading.trailingBelow());
    heading.resize(680, 200);
    QTRY_VERIFY(!heading.trailingBelow());
}

QTEST_MAIN(TestShellParts)
#include "tst_shell_parts.moc"
