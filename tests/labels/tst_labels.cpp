// Failure texts, labels and the two text sets. Runs in UTC (set before anything formats a
// date) unless a test moves the zone itself.
#include <QCoreApplication>
#include <QSet>
#include <QTest>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "app/api_exception.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"

using zorv::ApiException;
using Json = nlohmann::ordered_json;

namespace {

// Rows that say "generic" expect this text. It stands in for a message that has no Arabic text of
// its own, since an unknown English message is not shown to an Arabic reader. The match is on the
// whole string, so a change in the app's wording has to be made here too.
const QString kGenericArabic = QString::fromUtf8("حدث خطأ ما. حاول مرة أخرى.");
// The English text of the rate limit rows. Unlike the rows of the failure table it answers to the
// start of a message, so it replaces whatever details follow "Rate limit exceeded".
const QString kRateLimitEnglish = QStringLiteral("Too many tries. Wait a moment, then try again.");
// What the date labels show for a value that gives no date: null, text, zero, a negative number or
// an invalid time. It is the same sign in both languages.
const QString kDash = QStringLiteral("—");

// One expectation of the failure table: the message as it arrives and the English a user reads for
// it. The Arabic is not written out here; the test that walks the table checks its qualities
// instead: not generic, written in Arabic letters, and distinct between rows.
struct ServerKey {
    const char* key;
    const char* english;  // null: the key itself
};

// Every message the failure table must know, with the English text it shows.
constexpr ServerKey kServerKeys[] = {
    {"Only the workspace owner can do this.", nullptr},
    {"This deletion is already scheduled.", nullptr},
    {"Type the workspace name exactly to confirm.", nullptr},
    {"Transfer ownership to another member first.", nullptr},
    {"You are the only member. Delete the workspace instead.", nullptr},
    {"This deletion request was not found.", nullptr},
    {"This member's role comes from a directory group.", nullptr},
    {"This role was not found.", nullptr},
    {"A role with this name already exists.", nullptr},
    {"This directory group was not found.", nullptr},
    {"You are already the owner.", nullptr},
    {"Choose an active member.", nullptr},
    {"A member managed by your directory cannot become the owner.", nullptr},
    {"This certificate could not be read. Paste it in PEM form.", nullptr},
    {"Turn SAML sign-in on before requiring it.", nullptr},
    {"The service is busy. Try again shortly.", nullptr},
    {"Too many connections from this network.", nullptr},
    {"This request was blocked.", nullptr},
    {"This block was not found.", nullptr},
    {"This session had no guest to block.", nullptr},
    {"This session had no technician to block.", nullptr},
    {"This invitation was not found.", nullptr},
    {"Confirm it is you before changing security settings.", nullptr},
    {"Administrator access is required.", "Workspace administrator access is required."},
    {"Only the workspace owner can configure enterprise identity.",
     "Only the workspace owner can do this."},
    {"Authenticator sign-in is not configured on this server.",
     "Two-step sign-in is not set up on this server yet."},
    {"This member has no authenticator.", "This member has not set up two-step sign-in."},
    {"Only the owner can reset an administrator, and nobody here can reset the owner.", nullptr},
    {"Use your own recovery code to change your authenticator.",
     "Use one of your own recovery codes to change your authenticator."},
    {"Restore directory-managed access through your identity provider.",
     "Restore this member through your company directory."},
    {"Ownership and your own access cannot be changed here.",
     "The owner and your own access cannot be changed here."},
    {"Only the owner can change administrator access.", nullptr},
    {"Only the owner can appoint administrators.",
     "Only the owner can change administrator access."},
    {"Choose a role.", nullptr},
    {"Use an HTTPS sign-in address.", "Use a secure sign-in address that starts with https."},
    {"Delete a token before creating another.", nullptr},
    {"This token was not found.", nullptr},
    {"Viewers cannot create access tokens.", nullptr},
    {"This workspace's sign-in rules do not allow access tokens.", nullptr},
    {"This device is already online.", nullptr},
    {"This device is not set up to be woken.", nullptr},
    {"No device on its network is online to wake it.",
     "Keep Zorv running on another computer on the same network and turn on sending wake requests "
     "there."},
    {"A connected device could not send the wake packet.",
     "A computer on the network received the request but couldn’t send the wake packet. Check its "
     "network access."},
    {"This workspace only accepts helpers who are signed in as its members.", nullptr},
    {"This session has ended.", nullptr},
    {"The security codes did not match.", nullptr},
    {"The security check has not finished yet.", nullptr},
    {"Connection lost. End this session and request a fresh invitation.", nullptr},
    {"The other device did not start the security check.", nullptr},
    {"Session request failed.", nullptr},
    {"This session cannot be resumed.", "This session cannot be reconnected. Start a new one."},
    {"Connect another supported display before allowing switching.", nullptr},
    {"Display change is taking longer than expected.", nullptr},
    {"Display switching is unavailable.", nullptr},
    {"The approved display layout changed.", nullptr},
    {"The display layout changed. Allow display switching again to continue.", nullptr},
    {"The host folder is unavailable.", nullptr},
    {"The host could not open the shared item.", nullptr},
    {"The folder share ended.", nullptr},
    {"Stop the recording before changing displays.", nullptr},
    {"Display permission or layout changed.", nullptr},
    {"Screen sharing was not granted.", nullptr},
    {"Control permission was removed. Enable it in system settings to continue.", nullptr},
    {"The host could not change displays.", nullptr},
    {"This display can be seen but not controlled.", nullptr},
    {"Windows could not request Ctrl + Alt + Del.", nullptr},
    {"Ctrl + Alt + Del requested.", nullptr},
    {"This unattended grant is view-only.", nullptr},
    {"Compare the security code before allowing control.", nullptr},
    {"Choose a display that supports control and connect first.", nullptr},
    {"The shared display changed. Share it again to allow control.",
     "The shared display changed. Share it again from the PC to restore control."},
    {"Enable accessibility access for Zorv in your device settings first.", nullptr},
    {"This device could not change video quality.", nullptr},
    {"The media connection did not recover. Try reconnecting or start a new session.", nullptr},
    {"Invalid or unauthorized session message.", nullptr},
    {"Wait for the host to approve.", nullptr},
    {"File tools are not available on this host.", nullptr},
    {"Wait for the secure channel to connect.", nullptr},
    {"Files are limited to 10 GB per transfer.", nullptr},
    {"In a browser, files are limited to 2 GB per transfer. The Zorv app handles up to 10 GB.",
     nullptr},
    {"This file could not be saved here. Choose another place with enough free space.", nullptr},
    {"This file could not be read.", nullptr},
    {"Finish or cancel your current transfer first.", nullptr},
    {"This session has reached its transfer limit.", nullptr},
    {"The connection could not be identified.", nullptr},
    {"The connection keys changed during the session.", nullptr},
    {"The connection could not be verified.", nullptr},
    {"The other device could not prove its identity.", nullptr},
    {"This code is not valid or has expired. Ask your technician for a new one.", nullptr},
    {"This invitation is unavailable or expired. Ask the host for a new code.", nullptr},
    {"The host is not connected. Ask them to keep Zorv open.", nullptr},
    {"The session has ended.", nullptr},
    {"This device already has an active session.", nullptr},
    {"A connection is still being set up on this device. Try again shortly.", nullptr},
    {"The connection could not be restored. Try connecting again.", nullptr},
    {"Start support from your own enrolled device.", nullptr},
    {"Start sharing from your own enrolled device.", nullptr},
    {"A current support invitation is required.", nullptr},
    {"The host did not answer. Check that Zorv is open on the approved desktop.", nullptr},
    {"Use your workspace’s corporate Microsoft sign-in.", nullptr},
    {"Use your workspace’s corporate Microsoft sign-in, or contact its owner to restore your "
     "account.",
     nullptr},
    {"Your workspace requires its corporate Microsoft sign-in, or this account has been "
     "deactivated.",
     nullptr},
    {"Your provider did not share an email address. Use email sign-up or choose an account with an "
     "email address.",
     nullptr},
    {"Sign-in was cancelled or could not be completed. Try again.", nullptr},
    {"Invitation is invalid or has expired.", nullptr},
    {"This code is invalid or expired. Request a new code.", nullptr},
    {"This request has expired. Start again.", nullptr},
    {"This request is unavailable. Start again.", nullptr},
    {"This sign-in request expired. Try again.", nullptr},
    {"This sign-in request is unavailable. Start again.", nullptr},
    {"Sign-in was cancelled or could not finish. Please try again.", nullptr},
    {"Please sign in again.", nullptr},
    {"Please sign in.", nullptr},
    {"Please verify your email before signing in.", nullptr},
    {"The authenticator or recovery code is invalid, expired or already used.", nullptr},
    {"The email or password is incorrect.", nullptr},
    {"Only the owner can change roles.", nullptr},
    {"Only the owner can invite administrators.", nullptr},
    {"Sign in again before changing your authenticator.", nullptr},
    {"Sign in again before changing security settings.", nullptr},
    {"Sign in again before requesting unattended access.", nullptr},
    {"This account has been deactivated.", nullptr},
    {"This device does not belong to your account.", nullptr},
    {"Viewers cannot enroll hosts.", nullptr},
    {"Workspace administrator access is required.", nullptr},
    {"You do not manage this session.", nullptr},
    {"Device not found.", nullptr},
    {"Member not found.", nullptr},
    {"Session not found.", nullptr},
    {"An authenticator is already enabled.", nullptr},
    {"An authenticator is not enabled.", nullptr},
    {"End an existing session before starting another.", nullptr},
    {"Start authenticator setup again.", nullptr},
    {"This email is already registered. Sign in or reset your password.", nullptr},
    {"This provider identity is already linked to another account.", nullptr},
    {"Too many authenticator attempts. Try again in 15 minutes.", nullptr},
    {"Too many sign-in attempts. Try again in 15 minutes or reset your password.", nullptr},
    {"Finish a pending sign-in or try again in five minutes.", nullptr},
    {"Wait a minute before requesting another email. There is a daily limit for your protection.",
     nullptr},
    {"Authenticator enrollment is unavailable.", nullptr},
    {"Email delivery is unavailable. Try again later.", nullptr},
    {"Sign-in is busy. Try again shortly.", nullptr},
    {"The mail service could not confirm acceptance. Wait a minute, then request a new code.",
     nullptr},
    {"This sign-in provider is not configured yet.", nullptr},
    {"Please check the highlighted information.", nullptr},
    {"Cannot reach your Zorv server. Check the address and connection, then try again.", nullptr},
    {"The server returned an unexpected response.", nullptr},
    {"The sign-in response was incomplete. Try again.", nullptr},
    {"The server returned an unexpected sign-in address.", nullptr},
    {"Start your sign-in request again.", nullptr},
    {"Start your reset request again.", nullptr},
    {"Use HTTPS to connect securely to your Zorv server.", nullptr},
    {"Use a secure HTTPS address, or localhost for development, without credentials or a query.",
     nullptr},
    {"Your browser could not open this page.", nullptr},
};

// Looks for one character from U+0621 (hamza) to U+064A (yeh), the basic Arabic letters. Digits,
// vowel marks and Arabic punctuation lie outside that range, so a text made only of those counts
// as having no letter.
bool holdsArabicLetter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0621 && c.unicode() <= 0x064A) {
            return true;
        }
    }
    return false;
}

// Covers both sets of eastern digits: U+0660 to U+0669 as used with Arabic, and the extended forms
// U+06F0 to U+06F9 as used with Persian and Urdu. The labels write numbers with the digits 0 to 9
// in both languages, and this finds a text that breaks that rule.
bool holdsArabicIndicDigit(const QString& text) {
    for (const QChar c : text) {
        if ((c.unicode() >= 0x0660 && c.unicode() <= 0x0669) ||
            (c.unicode() >= 0x06F0 && c.unicode() <= 0x06F9)) {
            return true;
        }
    }
    return false;
}

// Changes the zone for the whole process. Setting TZ alone is not enough, because the C library
// keeps the zone it read earlier until tzset reads the variable again. A test that calls this must
// put UTC back before it ends, as the other date tests count on it.
void setTimeZone(const char* tz) {
    qputenv("TZ", tz);
    tzset();
}

// Turns a UTF-8 literal into a QString. With the parenthesis after it the name is an ordinary
// function call, not the u8 prefix of a string literal, which would need the quote to follow
// directly.
QString u8(const char* text) {
    return QString::fromUtf8(text);
}

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order they are
// declared. A slot whose name ends in _data is not a test: it builds the table for the slot of the
// same name, which then runs once per row and reads its columns with QFETCH. The column names and
// types in the two must agree, or the fetch fails at run time.
class LabelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void errorTextOfFailures_data();
    void errorTextOfFailures();
    void errorTextKnowsEveryServerMessage();
    void errorTextSharesPairsWhereRowsAreTwins();
    void errorTextOfUnknownThrownObjects();
    void failureTextKeepsTheEnglishWords();

    void dateLabels_data();
    void dateLabels();
    void dateLabelsUseLocalTime();
    void dateOnlyLabels_data();
    void dateOnlyLabels();
    void fileSizes_data();
    void fileSizes();

    void keyedLabels_data();
    void keyedLabels();
    void sessionTones_data();
    void sessionTones();
    void canManageDevices_data();
    void canManageDevices();
    void auditEventFallbacks_data();
    void auditEventFallbacks();

    void textSets();
    void askTexts();
    void pairsFollowTheTextSet();
};

// kind: "api" throws an ApiException, "error" a std::runtime_error, "text" passes the text.
// arabic: the expected Arabic text, "=" for the message unchanged, "generic" for the generic
// text; english likewise ("=" for unchanged).
void LabelsTest::errorTextOfFailures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");

    // Shared by the rows that end at the same table entry, so they show that the message finds one
    // text whether it comes as an ApiException, a standard exception or plain text.
    const QString deviceNotFoundAr = u8("لم يُعثر على الجهاز.");
    QTest::newRow("api known") << "api"
                               << "Device not found."
                               << "=" << deviceNotFoundAr;
    QTest::newRow("error known") << "error"
                                 << "Device not found."
                                 << "=" << deviceNotFoundAr;
    QTest::newRow("text known") << "text"
                                << "Device not found."
                                << "=" << deviceNotFoundAr;
    // The prefix is cut before the lookup, and the cut text is what English shows as well. "Bad
    // state: This session has ended." becomes "This session has ended.", which is a key of the
    // table.
    QTest::newRow("state error prefix removed")
        << "error"
        << "Bad state: This session has ended."
        << "This session has ended." << u8("انتهت هذه الجلسة.");
    QTest::newRow("exception prefix removed from text") << "text"
                                                        << "Exception: Device not found."
                                                        << "Device not found." << deviceNotFoundAr;
    QTest::newRow("unsupported operation prefix removed")
        << "error"
        << "Unsupported operation: Display switching is unavailable."
        << "Display switching is unavailable." << u8("التبديل بين الشاشات غير متاح.");
    // An ApiException carries the server's own words, so nothing is cut from them. The message
    // stays "Exception: Device not found.", which is no key: English repeats it in full and Arabic
    // falls back to the generic text.
    QTest::newRow("api keeps its prefix") << "api"
                                          << "Exception: Device not found."
                                          << "="
                                          << "generic";
    // The cut is made once and not repeated. Taking off "Bad state: " leaves "Exception: Device
    // not found.", and that remainder is looked up as it stands, without success.
    QTest::newRow("only one prefix removed") << "error"
                                             << "Bad state: Exception: Device not found."
                                             << "Exception: Device not found."
                                             << "generic";
    // The blank in front keeps the prefix from being at the very start, so nothing is cut and
    // English shows the message with its blank. This also shows that a message is not trimmed
    // first.
    QTest::newRow("prefix only at the start") << "error"
                                              << " Bad state: Device not found."
                                              << "="
                                              << "generic";
    QTest::newRow("prefix is case-sensitive") << "error"
                                              << "bad state: Device not found."
                                              << "="
                                              << "generic";

    QTest::newRow("rate limit exact") << "api"
                                      << "Rate limit exceeded" << kRateLimitEnglish
                                      << u8("محاولات كثيرة جدًا. انتظر قليلًا، ثم حاول مرة أخرى.");
    // Only the start of the message counts here. The "retry in 30 seconds" part is dropped in both
    // languages, where an exact lookup would have missed the message altogether.
    QTest::newRow("rate limit with more words")
        << "api"
        << "Rate limit exceeded: retry in 30 seconds." << kRateLimitEnglish
        << u8("محاولات كثيرة جدًا. انتظر قليلًا، ثم حاول مرة أخرى.");
    // Pins the order of the two steps. The state prefix has to go first; if the rate limit were
    // tested on the raw message, the text would begin with "Bad state" and not match.
    QTest::newRow("rate limit after a state prefix")
        << "error"
        << "Bad state: Rate limit exceeded." << kRateLimitEnglish
        << u8("محاولات كثيرة جدًا. انتظر قليلًا، ثم حاول مرة أخرى.");
    // Finding the words somewhere inside the message is not enough, so a message that merely
    // mentions the limit is treated like an unknown one.
    QTest::newRow("rate limit not at the start") << "api"
                                                 << "Server said: Rate limit exceeded"
                                                 << "="
                                                 << "generic";
    QTest::newRow("rate limit is case-sensitive") << "api"
                                                  << "rate limit exceeded"
                                                  << "="
                                                  << "generic";

    QTest::newRow("key in lower case") << "api"
                                       << "device not found."
                                       << "="
                                       << "generic";
    // Keys match character for character. One blank at the end makes the message unknown, and
    // English still shows that blank, so no cleaning takes place on either path.
    QTest::newRow("key with a trailing blank") << "api"
                                               << "Device not found. "
                                               << "="
                                               << "generic";
    // A known message may also read differently in English. Here the table supplies both texts, so
    // neither language shows the words that were thrown.
    QTest::newRow("reworded row") << "api"
                                  << "Administrator access is required."
                                  << "Workspace administrator access is required."
                                  << u8("تلزم صلاحية مسؤول مساحة العمل.");
    // The key holds the curly apostrophe U+2019. Together with the next two rows this shows that
    // the two apostrophes are not treated as equal: each key matches only in the form in which it
    // is written.
    QTest::newRow("typographic apostrophe matches")
        << "api" << u8("Use your workspace’s corporate Microsoft sign-in.") << "="
        << u8("استخدم تسجيل الدخول المؤسسي عبر Microsoft الخاص بمساحة عملك.");
    QTest::newRow("ASCII apostrophe does not")
        << "api"
        << "Use your workspace's corporate Microsoft sign-in."
        << "="
        << "generic";
    // The reverse case: this key is written with the plain ASCII apostrophe and is found with it.
    // Changing the apostrophe of a key to make the typography even would lose the match.
    QTest::newRow("ASCII apostrophe key") << "api"
                                          << "This member's role comes from a directory group."
                                          << "=" << u8("دور هذا العضو مستمد من مجموعة في الدليل.");

    // Failures the app raises itself have their twins too (app/l10n/app_failures.cpp), however
    // they travel; the words must match exactly, as for the server's messages.
    QTest::newRow("app failure thrown") << "error"
                                        << "The file channel closed."
                                        << "=" << u8("أُغلقت قناة الملفات.");
    QTest::newRow("app failure kept as text") << "text"
                                              << "Links cannot be shared."
                                              << "=" << u8("لا يمكن مشاركة الروابط.");
    QTest::newRow("app failure after a state prefix")
        << "error"
        << "Bad state: The clipboard is not available."
        << "The clipboard is not available." << u8("الحافظة غير متاحة.");
    // The final full stop is part of the key. Without it the message is unknown, though it differs
    // from a known one by a single character.
    QTest::newRow("app failure with other words") << "error"
                                                  << "The file channel closed"
                                                  << "="
                                                  << "generic";

    // A message that is already Arabic needs no translation and is more useful than the generic
    // text, so it is shown as it is even though the table does not know it.
    QTest::newRow("Arabic message kept") << "api" << u8("الخادم في وضع الصيانة.") << "="
                                         << "=";
    // Some Arabic anywhere in the message is enough to keep all of it. The Latin start "Error 7:"
    // does not turn it into the generic text.
    QTest::newRow("mixed message with Arabic kept") << "error" << u8("Error 7: تعذّر الاتصال") << "="
                                                    << "=";
    // With no entry in the table and no Arabic in it, the message gives an Arabic reader nothing
    // to go on, so the generic text takes its place. English still shows the cause.
    QTest::newRow("Latin message becomes generic") << "error"
                                                   << "Connection refused"
                                                   << "="
                                                   << "generic";
    QTest::newRow("empty message") << "text"
                                   << ""
                                   << "="
                                   << "generic";
    QTest::newRow("host-channel error")
        << "error"
        << "PlatformException(UNAVAILABLE, Capture is busy, null, null)"
        << "="
        << "generic";
    // These three characters are U+06F1 to U+06F3, digits without a single letter. The app's test
    // for Arabic is therefore wider than holdsArabicLetter above, which would return false for
    // this text.
    QTest::newRow("Extended Arabic-Indic digits count as Arabic") << "error" << u8("۱۲۳") << "="
                                                                  << "=";
    // Failures built at run time keep their varying part; a size takes the Arabic units.
    QTest::newRow("file limit of another size")
        << "error" << "Files are limited to 2.5 GB per transfer."
        << "=" << u8("الحد الأقصى للملفات 2.5 غيغابايت في كل عملية نقل.");
    // The unit is translated apart from the number: 900 is kept and B becomes the Arabic word for
    // bytes, as fileSize writes it.
    QTest::newRow("file limit in bytes")
        << "error" << "Files are limited to 900 B per transfer."
        << "=" << u8("الحد الأقصى للملفات 900 بايت في كل عملية نقل.");
    // This sentence with 10 GB is also a fixed key in kServerKeys. The row makes sure that the
    // fixed text and the one built from a size do not drift apart.
    QTest::newRow("file limit at the default")
        << "error" << "Files are limited to 10 GB per transfer."
        << "=" << u8("الحد الأقصى للملفات 10 غيغابايت في كل عملية نقل.");
    // The quoted field name is an identifier, so it goes into the Arabic sentence untouched,
    // quotes included.
    QTest::newRow("missing field of an answer")
        << "error" << "The server's answer is missing \"ticket\"."
        << "=" << u8("رد الخادم يخلو من الحقل \"ticket\".");
    QTest::newRow("method the program lacks")
        << "error" << "The program does not offer \"vault.read\"."
        << "=" << u8("لا يوفّر البرنامج \"vault.read\".");
    // The number is carried over as it is: 15000 ms stays 15000 with an Arabic unit and is not
    // converted to 15 seconds.
    QTest::newRow("time-out")
        << "error" << "timed out after 15000 ms" << "=" << u8("انتهت المهلة بعد 15000 ملّي ثانية");
    // What follows the colon is the system's reason, and it stays in its own language. Only the
    // known words in front of it are translated.
    QTest::newRow("failed write")
        << "error" << "Couldn't save the file: Permission denied"
        << "=" << u8("تعذّر حفظ الملف: Permission denied");
    // The fixed words at both ends are there but no size stands between them. A built message
    // needs its varying part, so this one counts as unknown.
    QTest::newRow("built failure with nothing in its place")
        << "error" << "Files are limited to per transfer." << "=" << "generic";
    // The pattern has to cover the whole message. "Try again." after the closing full stop breaks
    // the match, and the answer is the generic text rather than half a translation.
    QTest::newRow("built failure with more after it")
        << "error" << "The server's answer is missing \"id\". Try again." << "=" << "generic";
}

// Runs each row in English and then in Arabic. The shorthand in the expected columns is resolved
// first, so the loop compares full texts only.
void LabelsTest::errorTextOfFailures() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    // "=" stands for the message as thrown, prefix included. Rows that expect a prefix to be cut
    // must therefore spell out the English text.
    if (english == u"=") {
        english = message;
    }
    if (arabic == u"=") {
        arabic = message;
    } else if (arabic == u"generic") {
        arabic = kGenericArabic;
    }
    // Gives UTF-8 bytes, which is what the exceptions carry. Arabic text and curly apostrophes
    // thus go through the same encoding as in the app.
    const std::string text = message.toStdString();
    for (const bool inArabic : {false, true}) {
        QString shown;
        // The three kinds go to different overloads of errorText. The status 404 has no part in
        // the expected text; the test of the server messages uses 400 and finds its rows just the
        // same.
        if (kind == u"api") {
            shown = zorv::errorText(ApiException(text, 404), inArabic);
        } else if (kind == u"error") {
            shown = zorv::errorText(std::runtime_error(text), inArabic);
        } else {
            shown = zorv::errorText(text, inArabic);
        }
        QCOMPARE(shown, inArabic ? arabic : english);
    }
}

// Sends each key through errorText in both languages and collects the Arabic results. A key that
// is missing from the app's table shows up as the generic text, and the failing check then prints
// that key.
void LabelsTest::errorTextKnowsEveryServerMessage() {
    QSet<QString> arabicTexts;
    for (const ServerKey& row : kServerKeys) {
        const QString key = u8(row.key);
        // A null english means that the message is shown word for word, so the key is its own
        // expected text.
        const QString english = row.english ? u8(row.english) : key;
        const ApiException failure(row.key, 400, "some_code");
        QCOMPARE(zorv::errorText(failure, false), english);
        const QString arabic = zorv::errorText(failure, true);
        // The generic text is itself good Arabic and would pass the two checks below. This one has
        // to tell a real entry from the fallback.
        QVERIFY2(arabic != kGenericArabic, row.key);
        QVERIFY2(holdsArabicLetter(arabic), row.key);
        // Catches a translation typed with eastern digits, for instance in the texts that speak of
        // 15 minutes or 10 GB. The labels keep to the digits 0 to 9.
        QVERIFY2(!holdsArabicIndicDigit(arabic), row.key);
        // The same words raised by the app itself as a state error find the same row.
        QCOMPARE(zorv::errorText(std::runtime_error(std::string("Bad state: ") + row.key), true),
                 arabic);
        // A set keeps equal texts once, so its size at the end tells how many different
        // translations the table gives.
        arabicTexts.insert(arabic);
    }
    // The number is written out so that a row lost or added by accident is noticed. A deliberate
    // change has to be made here and in the check below, which expects 154 - 3 - 1 = 150 different
    // Arabic texts. The casts give both sides of QCOMPARE the same type.
    QCOMPARE(std::size(kServerKeys), std::size_t(154));
    // Three rows reuse another row's pair and two sign-in messages share one Arabic text; every
    // other row has an Arabic text of its own, so a row copied by mistake shows up here.
    QCOMPARE(arabicTexts.size(), qsizetype(154 - 3 - 1));
}

// Compares the twins with each other and not with fixed texts, so rewording a shared pair needs no
// change here. If one twin gets a text of its own in either language, the test fails.
void LabelsTest::errorTextSharesPairsWhereRowsAreTwins() {
    const std::pair<const char*, const char*> twins[] = {
        {"Administrator access is required.", "Workspace administrator access is required."},
        {"Only the workspace owner can configure enterprise identity.",
         "Only the workspace owner can do this."},
        {"Only the owner can appoint administrators.",
         "Only the owner can change administrator access."},
    };
    for (const auto& [key, twin] : twins) {
        for (const bool arabic : {false, true}) {
            QCOMPARE(zorv::errorText(key, arabic), zorv::errorText(twin, arabic));
        }
    }
    // These two differ in English, where each is shown word for word, but share one Arabic text.
    // They are the reason for the last "- 1" in the count of different Arabic texts above.
    const char* signInA = "Sign-in was cancelled or could not be completed. Try again.";
    const char* signInB = "Sign-in was cancelled or could not finish. Please try again.";
    QCOMPARE(zorv::errorText(signInA, false), u8(signInA));
    QCOMPARE(zorv::errorText(signInB, false), u8(signInB));
    QCOMPARE(zorv::errorText(signInA, true), zorv::errorText(signInB, true));
}

// failureText and errorText differ in English only: the first returns what() untouched, while the
// second cuts prefixes and rewords. In Arabic both give the same text.
void LabelsTest::failureTextKeepsTheEnglishWords() {
    // In English the failure's own words, even where errorText rewords a server message.
    const std::runtime_error reworded("The shared display changed. Share it again to allow control.");
    QCOMPARE(zorv::failureText(reworded, false), u8(reworded.what()));
    // Guards the example itself. If errorText stopped rewording this message, the check before it
    // would pass without showing any difference between the two functions.
    QVERIFY(zorv::errorText(reworded, false) != u8(reworded.what()));
    QCOMPARE(zorv::failureText(reworded, true), zorv::errorText(reworded, true));
    const std::runtime_error state("Bad state: Connection refused");
    // Even the "Bad state: " prefix stays in English. In Arabic it is cut as usual, and the
    // remaining "Connection refused" has no entry, which leads to the generic text.
    QCOMPARE(zorv::failureText(state, false), u8("Bad state: Connection refused"));
    QCOMPARE(zorv::failureText(state, true), kGenericArabic);
    const ApiException api("Member not found.", 404);
    QCOMPARE(zorv::failureText(api, true), u8("لم يُعثر على العضو."));
}

// Covers the overload that takes an exception_ptr, as held by code that catches everything and
// reports later. The type of the stored object is known only once it is thrown again.
void LabelsTest::errorTextOfUnknownThrownObjects() {
    // An int has no what() to read, so nothing can be quoted. This is why English needs a generic
    // text here, where an unknown message would otherwise be repeated.
    const std::exception_ptr notAnException = std::make_exception_ptr(42);
    QCOMPARE(zorv::errorText(notAnException, true), kGenericArabic);
    QCOMPARE(zorv::errorText(notAnException, false), u8("Something went wrong. Try again."));
    // A null pointer holds no exception, and passing one to std::rethrow_exception is undefined.
    // It has to be recognised before anything is thrown again, and it gives the generic text.
    QCOMPARE(zorv::errorText(std::exception_ptr(), true), kGenericArabic);
    // The stored object keeps its own type, so an ApiException is still looked up as one and finds
    // its entry in the table.
    const std::exception_ptr api = std::make_exception_ptr(ApiException("Member not found.", 404));
    QCOMPARE(zorv::errorText(api, true), u8("لم يُعثر على العضو."));
    // std::logic_error instead of the std::runtime_error used elsewhere: the prefix is cut for
    // other standard exceptions too, not just for one class.
    const std::exception_ptr state =
        std::make_exception_ptr(std::logic_error("Bad state: Session not found."));
    QCOMPARE(zorv::errorText(state, false), u8("Session not found."));
}

// The value is raw JSON, as it stands in a server's answer, and is read as milliseconds since 1970
// in UTC. The first rows are values that must not produce a date, the later ones instants with a
// known label.
void LabelsTest::dateLabels_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");

    QTest::newRow("nothing") << Json() << kDash << kDash;
    // The digits would make a valid instant, but they are a string. Text is not converted, so the
    // label is the dash.
    QTest::newRow("text") << Json("1700000000000") << kDash << kDash;
    QTest::newRow("boolean") << Json(true) << kDash << kDash;
    // Zero would be midnight on 1 January 1970. It is taken to mean that there is no time, so the
    // first instant that gets a date is 1 ms.
    QTest::newRow("zero") << Json(0) << kDash << kDash;
    QTest::newRow("negative") << Json(-1700000000000) << kDash << kDash;
    QTest::newRow("negative fraction") << Json(-0.5) << kDash << kDash;
    // A JSON value built in memory can hold NaN or infinity although JSON text cannot express
    // them. Converting either to an integer is undefined in C++, so they must be sorted out before
    // the conversion.
    QTest::newRow("NaN") << Json(std::nan("")) << kDash << kDash;
    QTest::newRow("infinity") << Json(std::numeric_limits<double>::infinity()) << kDash << kDash;
    // One millisecond past the limit of 8640000000000000, which is 100,000,000 days of 86,400,000
    // ms. The row for the latest representable date uses the limit itself and still gets a label.
    QTest::newRow("beyond representable dates") << Json(8640000000000001) << kDash << kDash;
    // 2^64 - 1 does not fit a signed 64-bit integer and would usually turn into -1 there. It has
    // to end as the dash because it is too large.
    QTest::newRow("huge unsigned")
        << Json(std::numeric_limits<std::uint64_t>::max()) << kDash << kDash;

    // 1700000000 seconds after the epoch is 14 November 2023, 22:13:20 UTC. The seconds are left
    // out of the label.
    QTest::newRow("server instant")
        << Json(1700000000000) << "14 Nov 2023 · 22:13" << u8("14 نوفمبر 2023 · 22:13");
    // nlohmann's library keeps signed and unsigned integers as separate number types, and its
    // parser stores a number without a minus sign as unsigned. Both types must give the same
    // label.
    QTest::newRow("unsigned instant") << Json(std::uint64_t(1700000000000)) << "14 Nov 2023 · 22:13"
                                      << u8("14 نوفمبر 2023 · 22:13");
    // The value stands for 22:13:59.9999. Rounded to the next millisecond it would be
    // 1700000040000, which is 22:14:00, and the label would show the wrong minute.
    QTest::newRow("fraction cut off, not rounded")
        << Json(1700000039999.9) << "14 Nov 2023 · 22:13" << u8("14 نوفمبر 2023 · 22:13");
    QTest::newRow("1.5 is 1 ms after the epoch")
        << Json(1.5) << "1 Jan 1970 · 00:00" << u8("1 يناير 1970 · 00:00");
    // Day and clock follow different rules: the day is written as 1 and not 01, while hour and
    // minute always take two digits.
    QTest::newRow("single-digit day and padded time")
        << Json(1706763900000) << "1 Feb 2024 · 05:05" << u8("1 فبراير 2024 · 05:05");
    // 1704067200000 is midnight on 1 January 2024, and this is 60 seconds earlier. Day, month and
    // year all have to come from the same side of the boundary.
    QTest::newRow("last minute of a year")
        << Json(1704067140000) << "31 Dec 2023 · 23:59" << u8("31 ديسمبر 2023 · 23:59");
    // The short form is "Sep". English locale data in some regions gives "Sept", so the label must
    // not depend on the system's locale.
    QTest::newRow("September") << Json(1694563200000) << "13 Sep 2023 · 00:00"
                               << u8("13 سبتمبر 2023 · 00:00");
    // The largest value that still has a label, and also the case of a year with six digits, which
    // must not be cut or padded.
    QTest::newRow("latest representable date")
        << Json(8640000000000000) << "13 Sep 275760 · 00:00" << u8("13 سبتمبر 275760 · 00:00");
}

void LabelsTest::dateLabels() {
    QFETCH(Json, value);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(zorv::dateLabel(value, false), english);
    QCOMPARE(zorv::dateLabel(value, true), arabic);
}

// The labels show the reader's own time. The other date tests run in UTC, where a label that
// forgot to convert would look right, so this test moves the zone.
void LabelsTest::dateLabelsUseLocalTime() {
    // A fixed zone three hours east of UTC, written out so that no time-zone data is needed.
    setTimeZone("<+03>-3");
    // The three labels are made first and compared after the zone is back. A failing QCOMPARE
    // returns at once, and comparing earlier would leave the later tests in the wrong zone.
    const QString english = zorv::dateLabel(Json(1700000000000), false);
    const QString arabic = zorv::dateLabel(Json(1700000000000), true);
    const QString dateOnly =
        zorv::dateOnlyLabel(QDateTime(QDate(2024, 3, 5), QTime(22, 30), Qt::UTC), false);
    setTimeZone("UTC");
    // 22:13 in UTC is 01:13 three hours further east, so the day moves from the 14th to the 15th
    // as well. The minus sign in the zone text is right: POSIX counts the hours to add to local
    // time to reach UTC.
    QCOMPARE(english, u8("15 Nov 2023 · 01:13"));
    QCOMPARE(arabic, u8("15 نوفمبر 2023 · 01:13"));
    // 22:30 UTC on 5 March is 01:30 on 6 March in this zone. A date without a clock shifts too, so
    // the label depends on where it is read.
    QCOMPARE(dateOnly, u8("6 March 2024"));
}

// These labels take a QDateTime instead of JSON and write the month in full. The process is in
// UTC, so the UTC rows keep their date.
void LabelsTest::dateOnlyLabels_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("full month name") << QDateTime(QDate(2024, 3, 5), QTime(9, 0), Qt::UTC)
                                     << "5 March 2024" << u8("5 مارس 2024");
    QTest::newRow("two-digit day") << QDateTime(QDate(2025, 11, 14), QTime(23, 59), Qt::UTC)
                                   << "14 November 2025" << u8("14 نوفمبر 2025");
    QTest::newRow("May") << QDateTime(QDate(2026, 5, 31), QTime(0, 0), Qt::UTC) << "31 May 2026"
                         << u8("31 مايو 2026");
    // 01:00 at two hours east of UTC is 23:00 UTC on the day before. The label has to convert the
    // time and not read the date it was built with; here that changes day, month and year.
    QTest::newRow("offset turned into local time")
        << QDateTime(QDate(2024, 1, 1), QTime(1, 0), Qt::OffsetFromUTC, 2 * 3600)
        << "31 December 2023" << u8("31 ديسمبر 2023");
    // A default QDateTime is invalid and has no date to convert, so it shows the same dash as a
    // JSON value without a time.
    QTest::newRow("invalid") << QDateTime() << kDash << kDash;
}

void LabelsTest::dateOnlyLabels() {
    QFETCH(QDateTime, time);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(zorv::dateOnlyLabel(time, false), english);
    QCOMPARE(zorv::dateOnlyLabel(time, true), arabic);
}

// Units step by 1024. Below 100 the number has at most one decimal, with a zero decimal left out;
// from 100 on it is whole. The rows sit at the borders where rounding or the choice of unit could
// tip over.
void LabelsTest::fileSizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");
    QTest::newRow("zero") << qint64(0) << "0 B" << u8("0 بايت");
    // A negative count is not scaled, even when its size is beyond 1024, so -5000 stays in bytes
    // instead of becoming about -4.9 KB.
    QTest::newRow("negative stays in bytes") << qint64(-5000) << "-5000 B" << u8("-5000 بايت");
    QTest::newRow("largest byte count") << qint64(1023) << "1023 B" << u8("1023 بايت");
    QTest::newRow("one kilobyte") << qint64(1024) << "1 KB" << u8("1 كيلوبايت");
    QTest::newRow("one decimal") << qint64(1536) << "1.5 KB" << u8("1.5 كيلوبايت");
    // 1280 / 1024 is exactly 1.25. Rounding half to even, as printf does with an exact tie by
    // default, would give 1.2; the label rounds up to 1.3.
    QTest::newRow("half rounds away from zero") << qint64(1280) << "1.3 KB" << u8("1.3 كيلوبايت");
    // 1279 / 1024 is about 1.249, just below the tie of the row above, and goes down to 1.2.
    QTest::newRow("just under a half") << qint64(1279) << "1.2 KB" << u8("1.2 كيلوبايت");
    // 102349 / 1024 is about 99.9502, which rounds to 100.0 at one decimal. The label has to read
    // "100 KB" and not "100.0 KB", although the value itself is still below 100.
    QTest::newRow("99.95 rounds to 100") << qint64(102349) << "100 KB" << u8("100 كيلوبايت");
    // 102912 / 1024 is exactly 100.5. From 100 on there is no decimal, and the half goes up to
    // 101.
    QTest::newRow("whole from 100 on") << qint64(102912) << "101 KB" << u8("101 كيلوبايت");
    // The unit is chosen before rounding. 1048575 bytes is one short of a megabyte, so the unit
    // stays KB and the rounded number may reach 1024.
    QTest::newRow("1023.999 KB is whole") << qint64(1048575) << "1024 KB" << u8("1024 كيلوبايت");
    QTest::newRow("one megabyte") << qint64(1048576) << "1 MB" << u8("1 ميغابايت");
    // The cast makes the product a 64-bit number, so the column receives the qint64 it was
    // declared with.
    QTest::newRow("150 megabytes") << qint64(150) * 1048576 << "150 MB" << u8("150 ميغابايت");
    QTest::newRow("one gigabyte") << qint64(1073741824) << "1 GB" << u8("1 غيغابايت");
    QTest::newRow("1.5 gigabytes") << qint64(1610612736) << "1.5 GB" << u8("1.5 غيغابايت");
    // 2^63 - 1 bytes is just under 2^33 GB and rounds to 8589934592. GB is the largest unit, so
    // the number simply grows, and it is written out in full without an exponent.
    QTest::newRow("largest count")
        << std::numeric_limits<qint64>::max() << "8589934592 GB" << u8("8589934592 غيغابايت");
}

// fileSize takes a text set where the date labels take a flag. The same number must appear in both
// languages, with only the unit changing.
void LabelsTest::fileSizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    QCOMPARE(zorv::fileSize(bytes, zorv::l10nFor(false)), english);
    QCOMPARE(zorv::fileSize(bytes, zorv::l10nFor(true)), arabic);
}

// function: which label function; arabic "=" means the key comes back unchanged.
void LabelsTest::keyedLabels_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("arabic");

    QTest::newRow("role owner") << "role"
                                << "owner"
                                << "Owner" << u8("مالك");
    QTest::newRow("role admin") << "role"
                                << "admin"
                                << "Administrator" << u8("مسؤول");
    QTest::newRow("role technician") << "role"
                                     << "technician"
                                     << "Technician" << u8("فني");
    QTest::newRow("role viewer") << "role"
                                 << "viewer"
                                 << "Viewer" << u8("مشاهد");
    // An unknown role is not hidden behind a generic word: both languages show the key as it came,
    // so a role that the labels do not know still appears under its own name.
    QTest::newRow("role unknown") << "role"
                                  << "auditor"
                                  << "auditor"
                                  << "=";
    // In English the key and the label of the known role look alike, so that column proves
    // nothing. The Arabic one does: "Owner" comes back untranslated, which shows that only "owner"
    // is known.
    QTest::newRow("role is case-sensitive") << "role"
                                            << "Owner"
                                            << "Owner"
                                            << "=";

    QTest::newRow("platform web") << "platform"
                                  << "web"
                                  << "Web browser" << u8("متصفح الويب");
    // Product names are the same in both languages. The Arabic column spells the name out because
    // "=" would stand for the key "macos", which lacks the capitals.
    QTest::newRow("platform macos") << "platform"
                                    << "macos"
                                    << "macOS"
                                    << "macOS";
    QTest::newRow("platform ios") << "platform"
                                  << "ios"
                                  << "iOS"
                                  << "iOS";
    QTest::newRow("platform windows") << "platform"
                                      << "windows"
                                      << "Windows"
                                      << "Windows";
    QTest::newRow("platform unknown") << "platform"
                                      << "freebsd"
                                      << "freebsd"
                                      << "=";
    QTest::newRow("platform empty") << "platform"
                                    << ""
                                    << ""
                                    << "=";

    QTest::newRow("status waiting") << "status"
                                    << "waiting"
                                    << "Waiting" << u8("بانتظار الطرف الآخر");
    // Two statuses share one label: "created" reads the same as "waiting" in both languages, so a
    // user does not see the difference.
    QTest::newRow("status created") << "status"
                                    << "created"
                                    << "Waiting" << u8("بانتظار الطرف الآخر");
    QTest::newRow("status pending") << "status"
                                    << "pending"
                                    << "Waiting for approval" << u8("بانتظار الموافقة");
    QTest::newRow("status denied") << "status"
                                   << "denied"
                                   << "Declined" << u8("مرفوضة");
    QTest::newRow("status unknown") << "status"
                                    << "paused"
                                    << "paused"
                                    << "=";

    QTest::newRow("state Expired") << "state"
                                   << "Expired"
                                   << "Expired" << u8("انتهت الصلاحية");
    // Both spellings are known and give the same Arabic, while English keeps the case in which the
    // state was written.
    QTest::newRow("state expired") << "state"
                                   << "expired"
                                   << "expired" << u8("انتهت الصلاحية");
    QTest::newRow("state Interrupted speaks of the session")
        << "state"
        << "Interrupted"
        << "Interrupted" << u8("انقطعت الجلسة");
    // Here case carries meaning. "Interrupted" is the state of a session and "interrupted" that of
    // a file transfer, and Arabic has a different text for each. Folding case before the lookup
    // would merge the two.
    QTest::newRow("state interrupted speaks of the transfer") << "state"
                                                              << "interrupted"
                                                              << "interrupted" << u8("انقطع النقل");
    // The English changes as well: the key is a short internal wording, and the label says whose
    // device is meant.
    QTest::newRow("state too large here")
        << "state"
        << "too large here"
        << "too large for this device" << u8("أكبر من أن يستقبله هذا الجهاز");
    QTest::newRow("state too large for them")
        << "state"
        << "too large for them"
        << "too large for the other device" << u8("أكبر من أن يستقبله الجهاز الآخر");
    // localizedState also accepts role keys, but only Arabic changes them. English returns "admin"
    // as it is, where roleLabel would say "Administrator".
    QTest::newRow("state role key") << "state"
                                    << "admin"
                                    << "admin" << u8("مسؤول");
    QTest::newRow("state unknown") << "state"
                                   << "paused"
                                   << "paused"
                                   << "=";
    // As with the role above, the proof is in the Arabic column, where the lower-case key comes
    // back unchanged.
    QTest::newRow("state is case-sensitive") << "state"
                                             << "connecting"
                                             << "connecting"
                                             << "=";

    QTest::newRow("audit shared label") << "audit"
                                        << "support.request_claimed"
                                        << "Support request changed" << u8("تم تغيير طلب دعم");
    QTest::newRow("audit first key of a shared row") << "audit"
                                                     << "account.provider_signed_in"
                                                     << "Signed in" << u8("تم تسجيل الدخول");
    QTest::newRow("audit last key of a shared row") << "audit"
                                                    << "abuse.code_blocked"
                                                    << "Someone was blocked" << u8("تم حظر شخص ما");
    QTest::newRow("audit apostrophe label")
        << "audit"
        << "account.api_tokens_revoked"
        << "Access tokens stopped, because this person's access changed"
        << u8("تم إيقاف رموز الوصول لأن صلاحيات هذا الشخص تغيّرت");
}

// Picks the label function by the name in the row and runs it in both languages. A name that is
// none of the four tested falls through to auditEvent, so a misspelt one would be checked against
// the wrong function.
void LabelsTest::keyedLabels() {
    QFETCH(QString, function);
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, arabic);
    // Stands for the key and not for the English label, unlike a reading of the two columns side
    // by side might suggest.
    if (arabic == u"=") {
        arabic = key;
    }
    const std::string k = key.toStdString();
    for (const bool inArabic : {false, true}) {
        QString shown;
        if (function == u"role") {
            shown = zorv::roleLabel(k, inArabic);
        } else if (function == u"platform") {
            shown = zorv::platformName(k, inArabic);
        } else if (function == u"status") {
            shown = zorv::sessionStatus(k, inArabic);
        } else if (function == u"state") {
            shown = zorv::localizedState(k, inArabic);
        } else {
            shown = zorv::auditEvent(k, inArabic);
        }
        QCOMPARE(shown, inArabic ? arabic : english);
    }
}

// The tone follows the raw status key and not the translated label, so it does not depend on the
// language.
void LabelsTest::sessionTones_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<ZorvTone>("tone");
    QTest::newRow("connected") << "connected" << ZorvTone::success;
    QTest::newRow("waiting") << "waiting" << ZorvTone::info;
    QTest::newRow("created") << "created" << ZorvTone::info;
    QTest::newRow("pending") << "pending" << ZorvTone::info;
    QTest::newRow("approved") << "approved" << ZorvTone::info;
    QTest::newRow("denied") << "denied" << ZorvTone::warning;
    QTest::newRow("interrupted") << "interrupted" << ZorvTone::warning;
    QTest::newRow("ended") << "ended" << ZorvTone::neutral;
    QTest::newRow("expired") << "expired" << ZorvTone::neutral;
    // The capital letter makes this an unknown status. Unknown ones get the neutral tone, so a new
    // status does not look like a success or a warning.
    QTest::newRow("unknown") << "Connected" << ZorvTone::neutral;
}

void LabelsTest::sessionTones() {
    QFETCH(QString, status);
    QFETCH(ZorvTone, tone);
    QCOMPARE(zorv::sessionTone(status.toStdString()), tone);
}

// A user may manage a device by owning it or by having the role "admin" or "owner". The rows try
// each way alone and then the values that could make the two ids seem equal by accident.
void LabelsTest::canManageDevices_data() {
    QTest::addColumn<Json>("device");
    QTest::addColumn<Json>("user");
    QTest::addColumn<bool>("expected");
    // A technician has no rights beyond his or her own devices, so the result depends on the ids
    // alone. The library reads a brace list of pairs that begin with a string as an object, here
    // {"id": "u1", "role": "technician"}.
    const Json technician = {{"id", "u1"}, {"role", "technician"}};
    QTest::newRow("own device") << Json{{"owner", "u1"}} << technician << true;
    QTest::newRow("someone else's device") << Json{{"owner", "u2"}} << technician << false;
    // Ids are compared as JSON values, so numbers work as well as strings. This user has no role
    // at all, and ownership is enough.
    QTest::newRow("numeric ids") << Json{{"owner", 7}} << Json{{"id", 7}} << true;
    // No conversion takes place between the types: the string "7" and the number 7 are different
    // ids.
    QTest::newRow("string and number differ") << Json{{"owner", "7"}} << Json{{"id", 7}} << false;
    QTest::newRow("administrator")
        << Json{{"owner", "u2"}} << Json{{"id", "u1"}, {"role", "admin"}} << true;
    // Here "owner" is the role of the user in the workspace. It has nothing to do with the field
    // "owner" of the device, which names someone else.
    QTest::newRow("workspace owner")
        << Json{{"owner", "u2"}} << Json{{"id", "u1"}, {"role", "owner"}} << true;
    QTest::newRow("role is case-sensitive")
        << Json{{"owner", "u2"}} << Json{{"id", "u1"}, {"role", "Admin"}} << false;
    // Nobody owns a row without an owner, not even a user without an id.
    QTest::newRow("no owner, no id") << Json::object() << Json{{"role", "viewer"}} << false;
    // Two JSON nulls compare equal, so comparing the fields alone would make this viewer the
    // owner. A missing value must be ruled out before the comparison.
    QTest::newRow("null owner, null id")
        << Json{{"owner", nullptr}} << Json{{"id", nullptr}, {"role", "viewer"}} << false;
    QTest::newRow("empty owner, empty id") << Json{{"owner", ""}} << Json{{"id", ""}} << false;
    // The user is JSON null, with no fields to read. The answer has to be false, without an
    // exception from looking up a key.
    QTest::newRow("signed out") << Json{{"owner", "u1"}} << Json() << false;
    // The role decides without a look at the device, so an administrator is allowed even when the
    // row is an array instead of an object.
    QTest::newRow("malformed row, administrator")
        << Json::array() << Json{{"id", "u1"}, {"role", "admin"}} << true;
    // The device is the bare string "u1", the same as the technician's id. Only an "owner" field
    // inside an object counts, so the match does not help.
    QTest::newRow("malformed row, technician") << Json("u1") << technician << false;
}

void LabelsTest::canManageDevices() {
    QFETCH(Json, device);
    QFETCH(Json, user);
    QFETCH(bool, expected);
    QCOMPARE(zorv::canManage(device, user), expected);
}

// Keys without a label of their own are turned into readable English: dots and underscores become
// blanks, the ends are trimmed and the first letter becomes a capital.
void LabelsTest::auditEventFallbacks_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::newRow("dots and underscores") << "a.b_c"
                                          << "A b c";
    QTest::newRow("unknown group") << "vpn.gateway_created"
                                   << "Vpn gateway created";
    // The separators at both ends turn into blanks first: "._team.left_" becomes "team left" with
    // blanks around it. The capital must come after trimming, or it would be applied to a blank.
    QTest::newRow("trimmed") << "._team.left_"
                             << "Team left";
    // Nothing is left after trimming, so a fixed word keeps the line in the list from being blank.
    QTest::newRow("only separators") << "._ . _"
                                     << "Activity";
    QTest::newRow("empty") << ""
                           << "Activity";
    // The capital A makes the key unknown, so this label is built from the key itself and not
    // taken from the table.
    QTest::newRow("case-sensitive") << "Account.created"
                                    << "Account created";
}

void LabelsTest::auditEventFallbacks() {
    QFETCH(QString, key);
    QFETCH(QString, english);
    QCOMPARE(zorv::auditEvent(key.toStdString(), false), english);
    // A key is made of English words, so Arabic does not build a label from it. The unknown keys
    // here all get the same Arabic word for activity.
    QCOMPARE(zorv::auditEvent(key.toStdString(), true), u8("نشاط"));
}

// l10nFor hands out one shared object per language, and lookupAppLocalizations makes a new one
// each time. The test keeps the two apart by comparing addresses.
void LabelsTest::textSets() {
    const zorv::AppLocalizations& arabic = zorv::l10nFor(true);
    // The same address on a second call shows that the object is reused. This is what allows
    // callers to hold on to the reference.
    QCOMPARE(&zorv::l10nFor(true), &arabic);
    QVERIFY(dynamic_cast<const zorv::AppLocalizationsAr*>(&arabic));
    QCOMPARE(arabic.localeName(), std::string("ar"));

    const zorv::AppLocalizations& english = zorv::l10nFor(false);
    QCOMPARE(&zorv::l10nFor(false), &english);
    QVERIFY(dynamic_cast<const zorv::AppLocalizationsEn*>(&english));
    QCOMPARE(english.localeName(), std::string("en"));
    QVERIFY(&english != &arabic);

    // The result is held by a smart pointer and belongs to the caller. It must be a different
    // object from the shared one, or releasing it would take the shared text set away from the
    // others.
    const auto fresh = zorv::lookupAppLocalizations("ar");
    QVERIFY(dynamic_cast<const zorv::AppLocalizationsAr*>(fresh.get()));
    QVERIFY(fresh.get() != &arabic);
    QCOMPARE(zorv::lookupAppLocalizations("en")->localeName(), std::string("en"));

    // Only exact codes are accepted. "AR" and "en_US" show that neither case nor a region is
    // smoothed over, so a caller has to reduce a system locale to "ar" or "en" first.
    for (const char* unsupported : {"fr", "iw", "AR", "en_US", ""}) {
        try {
            zorv::lookupAppLocalizations(unsupported);
            // Reached only if the call above did not throw. The unsupported code is the failure
            // text, so the output names the one that was accepted.
            QFAIL(unsupported);
        } catch (const std::invalid_argument& e) {
            // The message must quote the code it refused, for example "fr" in double quotes. With
            // the quotes in the search text, the code cannot be found by chance inside another
            // word.
            QVERIFY2(std::string(e.what()).find(std::string("\"") + unsupported + "\"") !=
                         std::string::npos,
                     e.what());
        }
    }
}

// Checks the texts that take a name. The name is put in without change, and it comes first in both
// languages.
void LabelsTest::askTexts() {
    const auto& en = zorv::l10nFor(false);
    const auto& ar = zorv::l10nFor(true);
    QCOMPARE(en.askTitle(QStringLiteral("Sam")), u8("Sam asks to see your screen"));
    // An empty name is not replaced by another word; the blank before "asks" remains. A caller
    // that may have no name has to supply something to show.
    QCOMPARE(en.askTitle(QString()), u8(" asks to see your screen"));
    QCOMPARE(ar.askTitle(QStringLiteral("Sam")), u8("Sam يطلب رؤية شاشتك"));
    QVERIFY(ar.askTitle(QString()).startsWith(u' '));
    QCOMPARE(en.askBodyOtherAccount(QStringLiteral("Acme")),
             u8("Acme. Choose what to share, then compare the security code with the helper "
                "before they can see your screen."));
    // The Arabic body is checked by its start and its script only, so its wording can be improved
    // without touching this test.
    const QString body = ar.askBodyOtherAccount(QStringLiteral("Acme"));
    QVERIFY(body.startsWith(u8("Acme. ")));
    QVERIFY(holdsArabicLetter(body));
}

// tr and pick accept either a flag or a text set. Both ways must choose the same side of the pair.
void LabelsTest::pairsFollowTheTextSet() {
    QCOMPARE(zorv::tr(false, "Connected", "متصل"), u8("Connected"));
    QCOMPARE(zorv::tr(true, "Connected", "متصل"), u8("متصل"));
    // A text set made apart from l10nFor chooses the same way.
    QCOMPARE(zorv::tr(*zorv::lookupAppLocalizations("ar"), "Connected", "متصل"), u8("متصل"));
    // constexpr shows that a pair can be built at compile time, which lets tables of labels be
    // constants with no start-up cost.
    constexpr zorv::TextPair pair{"Devices", "الأجهزة"};
    QCOMPARE(pair.pick(false), u8("Devices"));
    QCOMPARE(pair.pick(zorv::l10nFor(true)), u8("الأجهزة"));
}

int main(int argc, char** argv) {
    // Before anything formats a date.
    setTimeZone("UTC");
    QCoreApplication app(argc, argv);
    LabelsTest test;
    // qExec returns 0 when all tests pass and another value when some fail. As the exit code this
    // is what tells the test runner the result.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_labels.moc"
