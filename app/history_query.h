// The path and query a history page load sends, encoded by hand as a form query.
#pragma once

#include <QDate>
#include <QString>

#include <optional>
#include <string>

namespace zorv {

namespace history {

// Form encoding of one query value: UTF-8, unreserved characters kept, a space as "+", every
// other byte as %XX.
std::string formValue(const QString& value);

struct Query {
    bool audit = true;
    QString search;   // the applied search, already trimmed
    QString status = QStringLiteral("all");
    std::optional<QString> cursor;
    std::optional<QDate> from, until;  // the first and last day of the range, local time
};
// The path and query a page load sends.
std::string path(const Query& query);

}  // namespace history

}  // namespace zorv
