// One-time codes as people type them, and the address an authenticator app scans. Qt Core
// only, so command-line tools can build it alone.
#pragma once

#include <QString>

namespace zorv {

// Arabic-Indic (U+0660..U+0669) and Eastern Arabic-Indic (U+06F0..U+06F9) digits become ASCII
// digits, then every white-space character (the ECMAScript \s class, the BOM included) is
// removed; nothing else changes.
QString normalizeCode(const QString& typed);

// "otpauth://totp/Zorv%20Remote:ACCOUNT?secret=KEY&issuer=Zorv%20Remote&algorithm=SHA1&digits=6
// &period=30", the account percent-encoded ("Zorv" when `email` is empty), the key as given.
QString provisioningUri(const QString& email, const QString& setupKey);

}  // namespace zorv
