/*
 * Draws each byte separately from the system generator and encodes them together, so 24 bytes give
 * 32 characters.
 */
#include "random_text.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace zorv::devserver {

std::string randomText(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& b : raw)
        b = char(QRandomGenerator::system()->bounded(256));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

}  // namespace zorv::devserver
