/*
 * Builds the request path for a history page; the values from outside go through formValue, so
 * they cannot break up the query.
 */
#include "app/history_query.h"

#include <QDateTime>

namespace zorv {

namespace history {

std::string formValue(const QString& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value.toUtf8()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // Each byte becomes its high and low half: "é" is C3 A9 in UTF-8 and leaves as %C3%A9.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string path(const Query& q) {
    std::string out = q.audit ? "/api/audit?limit=30" : "/api/sessions?limit=30";
    if (!q.search.isEmpty())
        out += "&search=" + formValue(q.search);
    if (!q.audit && q.status != QLatin1String("all"))
        out += "&status=" + formValue(q.status);
    if (q.cursor)
        out += "&cursor=" + formValue(*q.cursor);
    if (q.from && q.until) {
        // Local midnights; the end is the start of the day after the last one.
        out += "&from=" + std::to_string(q.from->startOfDay().toMSecsSinceEpoch());
        // Adding a calendar day, not 24 hours, keeps the end at midnight across clock changes. A
        // range of one day still covers that whole day.
        out += "&until=" + std::to_string(q.until->addDays(1).startOfDay().toMSecsSinceEpoch());
    }
    return out;
}

}  // namespace history

}  // namespace zorv
