// The home page's input filters and validators (declared in home_forms.h); Qt Core only, so
// that command-line tools can use them too.
#include "app/l10n/text_pair.h"
#include "app/pages/home_forms.h"

namespace zorv {

namespace home_input {

// Changes one UTF-16 unit at a time, so the length and every position stay as they were: U+0663
// lies 3 above U+0660 and becomes '3'. Other characters pass through.
QString mapDigits(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u >= 0x0660 && u <= 0x0669)
            c = QChar(u'0' + (u - 0x0660));
        else if (u >= 0x06F0 && u <= 0x06F9)
            c = QChar(u'0' + (u - 0x06F0));
    }
    return out;
}

namespace {

// The digits are mapped before the test, so Arabic-Indic ones are kept as ASCII instead of being
// dropped.
QString keep(const QString& text, bool spaces) {
    QString out;
    out.reserve(text.size());
    for (QChar c : mapDigits(text)) {
        if ((c >= u'0' && c <= u'9') || (spaces && c == u' '))
            out.append(c);
    }
    return out;
}

// Tests for ASCII alone: Arabic-Indic digits fail here unless a filter has mapped them first.
// Empty text fails on the length.
bool allAsciiDigits(const QString& text, qsizetype length) {
    if (text.size() != length)
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

QString withoutSpaces(QString text) {
    return text.remove(QLatin1Char(' '));
}

}  // namespace

QString filterCode(const QString& text) {
    return keep(text, true);
}

QString filterPasscode(const QString& text) {
    return keep(text, false);
}

bool isNineDigits(const QString& text) {
    return allAsciiDigits(text, 9);
}

bool isSixDigits(const QString& text) {
    return allAsciiDigits(text, 6);
}

// Spaces go before the count, so the 11 characters of "123 456 789" pass as nine digits.
QString supportCodeError(const QString& text, bool arabic) {
    return isNineDigits(withoutSpaces(text))
               ? QString()
               : tr(arabic, "Enter the 9-digit code.", "أدخل الرمز المكوّن من 9 أرقام.");
}

QString sessionCodeError(const QString& text, bool arabic) {
    return isNineDigits(withoutSpaces(text))
               ? QString()
               : tr(arabic, "Enter the 9-digit session code.",
                    "أدخل رمز الجلسة المكوّن من 9 أرقام.");
}

// Spaces are not removed here, so "123 45" has six characters but still fails.
QString passcodeError(const QString& text, bool arabic) {
    return isSixDigits(text) ? QString()
                             : tr(arabic, "Enter the 6-digit passcode.",
                                  "أدخل رمز المرور المكوّن من 6 أرقام.");
}

// Either name is enough; one made only of spaces counts as empty.
QString joinNameError(const QString& text, const QString& accountName, bool arabic) {
    return !text.trimmed().isEmpty() || !accountName.trimmed().isEmpty()
               ? QString()
               : tr(arabic, "Enter your name.", "أدخل اسمك.");
}

}  // namespace home_input

}  // namespace zorv
