#include "app/auth_view.h"

namespace zorv {

QString normalizeCode(const QString& typed) {
    QString out;
    out.reserve(typed.size());
    for (const QChar c : typed) {
        const char16_t u = c.unicode();
        if (u >= 0x0660 && u <= 0x0669)
            out.append(QChar(u'0' + (u - 0x0660)));
        else if (u >= 0x06F0 && u <= 0x06F9)
            out.append(QChar(u'0' + (u - 0x06F0)));
        else if (!c.isSpace() && u != 0xFEFF)  // ECMAScript \s also takes the BOM
            out.append(c);
    }
    return out;
}

}  // namespace zorv
