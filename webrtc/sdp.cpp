/*
 * Reads single facts out of SDP text by scanning it, with no parsed model and no state kept
 * between calls. Apart from the fingerprint reader, which runs a multiline expression over the
 * whole text, the scans work on lines stripped of their carriage return. Those that care about
 * media treat each "m=" line as the start of a section that runs to the next one or to the end of
 * the text. The restart check builds on the session id reader.
 */
#include "webrtc/sdp.h"

#include <optional>

#include <QRegularExpression>

namespace zorv::webrtc {

namespace {

// Accepts CRLF and bare LF alike. The callers' whole-line comparisons, such as with "a=sendonly",
// would fail if the carriage return stayed on.
QStringList lines(const QString& sdp) {
    QStringList out = sdp.split(u'\n');
    for (QString& l : out) {
        if (l.endsWith(u'\r')) {
            l.chop(1);
        }
    }
    return out;
}

}  // namespace

std::optional<QString> sdpFingerprint(const QString& sdp) {
    // The trailing \s* also takes the carriage return of a CRLF line, because $ matches only
    // before the line feed.
    static const QRegularExpression re(QStringLiteral("^a=fingerprint:(\\S+)\\s+(\\S+)\\s*$"),
                                       QRegularExpression::MultilineOption);
    std::optional<QString> found;
    auto it = re.globalMatch(sdp);
    while (it.hasNext()) {
        const auto m = it.next();
        // Case is evened out before the comparison, so one hash written in two ways counts as one
        // value.
        const QString value = m.captured(1).toLower() + u' ' + m.captured(2).toUpper();
        if (found && *found != value) {
            return std::nullopt;
        }
        found = value;
    }
    return found;
}

QStringList sdpMids(const QString& sdp) {
    QStringList mids;
    bool inMedia = false;
    for (const QString& l : lines(sdp)) {
        if (l.startsWith(u"m=")) {
            mids.append(QString());
            // From here on the list has an entry, which mids.last() needs; an "a=mid:" line before
            // the first m-line is skipped.
            inMedia = true;
        } else if (inMedia && l.startsWith(u"a=mid:")) {
            mids.last() = l.mid(6).trimmed();
        }
    }
    return mids;
}

QStringList sdpMediaKinds(const QString& sdp) {
    QStringList kinds;
    for (const QString& l : lines(sdp)) {
        if (l.startsWith(u"m=")) {
            kinds.append(l.mid(2).section(u' ', 0, 0));
        }
    }
    return kinds;
}

bool offeredToReceive(const QString& sdp, int index) {
    int media = -1;
    bool receives = true;
    for (const QString& l : lines(sdp)) {
        if (l.startsWith(u"m=")) {
            if (media == index) {
                break;
            }
            ++media;
            receives = true;
        } else if (media == index) {
            if (l == u"a=sendonly" || l == u"a=inactive") {
                receives = false;
            }
        }
    }
    // An index past the last m-line gives false: with two m-lines and index 2, media ends at 1.
    return media == index && receives;
}

QString undecodableMedia(const QString& sdp) {
    QStringList out;
    QString kind;
    bool refused = false;
    bool bundleOnly = false;  // port 0 in a bundled offer still carries media
    bool decodable = false;
    QStringList named;
    // Judges the section just read, so it runs at each new m-line and once more after the loop for
    // the last section. On the first call kind is still empty and nothing is added.
    auto finish = [&] {
        if ((kind == u"video" || kind == u"audio") && (!refused || bundleOnly) && !decodable) {
            out << kind + QStringLiteral(": ") +
                       (named.isEmpty() ? QStringLiteral("none") : named.join(u", "));
        }
    };
    for (const QString& l : lines(sdp)) {
        if (l.startsWith(u"m=")) {
            finish();
            const QStringList parts = l.mid(2).split(u' ', Qt::SkipEmptyParts);
            kind = parts.value(0);
            // "m=video 0 ..." splits into "video" and "0". value() gives an empty string for a
            // line that is too short, where at() would assert.
            refused = parts.value(1) == u"0";
            bundleOnly = false;
            decodable = false;
            named.clear();
        } else if (l == u"a=bundle-only") {
            bundleOnly = true;
        } else if (l.startsWith(u"a=rtpmap:")) {
            // "a=rtpmap:96 VP8/90000" gives "VP8/90000" and then "VP8".
            const QString codec = l.section(u' ', 1, 1).section(u'/', 0, 0);
            named << codec;
            if ((kind == u"video" && codec.compare(u"VP8", Qt::CaseInsensitive) == 0) ||
                (kind == u"audio" && codec.compare(u"OPUS", Qt::CaseInsensitive) == 0)) {
                decodable = true;
            }
        }
    }
    finish();
    return out.join(QStringLiteral("; "));
}

std::optional<QString> sdpSessionId(const QString& sdp) {
    for (const QString& l : lines(sdp)) {
        if (l.startsWith(u"o=")) {
            const QStringList parts = l.mid(2).split(u' ', Qt::SkipEmptyParts);
            // A full origin line has six fields: "o=- 4611 2 IN IP4 host" gives "4611".
            if (parts.size() >= 6) {
                return parts.at(1);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isRestartOffer(const QString& previousRemoteSdp, const QString& offerSdp) {
    if (previousRemoteSdp.isEmpty()) {
        return false;
    }
    const auto before = sdpSessionId(previousRemoteSdp);
    const auto now = sdpSessionId(offerSdp);
    // Both ids must be readable; if either is missing, the offer does not count as a restart.
    return before && now && *before != *now;
}

QString sdpStreamId(const QString& sdp, const QString& mid) {
    QStringList section;
    bool inMedia = false;
    // Gives nothing when the section has another mid, so the search goes on. For the right section
    // it gives a string, even an empty one, and that ends the search.
    auto pick = [&mid](const QStringList& block) -> std::optional<QString> {
        if (!block.contains(QStringLiteral("a=mid:") + mid))
            return std::nullopt;
        QString fromSsrc;
        for (const QString& line : block) {
            if (line.startsWith(u"a=msid:")) {
                const QString value = line.mid(7).section(u' ', 0, 0);
                if (!value.isEmpty() && value != u"-")
                    return value;
            }
            const int at = line.indexOf(u" msid:");
            // Only the first ssrc value is kept, and only as a fallback: an "a=msid:" line further
            // down still wins. "a=ssrc:7 msid:cam v0" gives "cam".
            if (line.startsWith(u"a=ssrc:") && at > 0 && fromSsrc.isEmpty())
                fromSsrc = line.mid(at + 6).section(u' ', 0, 0);
        }
        return fromSsrc;
    };
    for (const QString& line : lines(sdp)) {
        if (line.startsWith(u"m=")) {
            if (inMedia)
                if (auto found = pick(section))
                    return *found;
            section.clear();
            inMedia = true;
        }
        if (inMedia)
            section.append(line);
    }
    if (inMedia)
        if (auto found = pick(section))
            return *found;
    return {};
}

}  // namespace zorv::webrtc
