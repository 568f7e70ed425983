/*
 * Reduces a typed one-time code to the characters an authenticator check needs, and builds the
 * otpauth address that carries a setup key, percent-encoding the issuer and the account on the
 * way.
 */
#include "app/one_time_code.h"

#include <QByteArray>

namespace zorv {

namespace {

constexpr char kIssuer[] = "Zorv Remote";

// Percent-encoding of a URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
QString component(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toPercentEncoding("!~*'()"));
}

}  // namespace

QString normalizeCode(const QString& typed) {
    QString out;
    out.reserve(typed.size());
    for (const QChar c : typed) {
        const char16_t u = c.unicode();
        // Subtracting the block's first code point gives the digit's value, so U+0663 becomes '3'.
        // Letters and punctuation pass through, so the result is not necessarily all digits.
        if (u >= 0x0660 && u <= 0x0669)
            out.append(QChar(u'0' + (u - 0x0660)));
        else if (u >= 0x06F0 && u <= 0x06F9)
            out.append(QChar(u'0' + (u - 0x06F0)));
        else if (!c.isSpace() && u != 0xFEFF)  // ECMAScript \s also takes the BOM
            out.append(c);
    }
    return out;
}

QString provisioningUri(const QString& email, const QString& setupKey) {
    const QString issuer = component(QString::fromLatin1(kIssuer));
    const QString account = component(email.isEmpty() ? QStringLiteral("Zorv") : email);
    return QStringLiteral("otpauth://totp/") + issuer + u':' + account + QStringLiteral("?secret=") +
           setupKey + QStringLiteral("&issuer=") + issuer +
           QStringLiteral("&algorithm=SHA1&digits=6&period=30");
}

}  // namespace zorv
