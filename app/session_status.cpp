/*
 * Turns session state into the English or Arabic sentences and labels the screen shows, and into
 * the JSON text of the saved report. Where a text depends on a keyword, the last return is the
 * answer for a word the function does not know, so callers get a sentence and never an error. The
 * connection details take two steps: connectionFacts copies what is needed out of the live
 * session, then the dialog lines, the prompt and the report are built from that copy. Statistics
 * may be missing or not finite, so they are tested before they are rounded.
 */
#include "app/session_status.h"

#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/session_model.h"

#include <QSysInfo>

#include <cmath>

namespace zorv {

using Json = nlohmann::ordered_json;

// The value must be finite and fit a long long, because llround gives an unspecified result
// otherwise. That is why the code that reads statistics tests isfinite before it calls this.
long long roundAway(double value) {
    return std::llround(value);  // llround rounds halves away from zero
}

QString SessionElapsed::format(std::int64_t durationMs) {
    // Part seconds are cut off, so 247999 ms still reads 04:07. A negative duration counts as
    // zero.
    const std::int64_t seconds = std::max<std::int64_t>(0, durationMs / 1000);
    const std::int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    const auto two = [](std::int64_t v) { return QString::number(v).rightJustified(2, u'0'); };
    if (h == 0) {
        return two(m) + u':' + two(s);
    }
    // Hours are neither padded nor capped: 3723000 ms is 3723 s, which splits into 1, 2 and 3 and
    // reads 1:02:03.
    return QString::number(h) + u':' + two(m) + u':' + two(s);
}

QString isolated(const QString& name) {
    // U+2068 starts an isolate that takes its direction from the first strong character of the
    // name, and U+2069 closes it. Without the pair, a Latin name in an Arabic sentence could pull
    // the neighbouring punctuation to its own side.
    return QChar(0x2068) + name + QChar(0x2069);
}

QString peerLabel(const std::optional<std::string>& name, const QString& fallback) {
    // An empty name counts as no name. The fallback goes back without isolate marks, since it is
    // in the language of the sentence around it.
    if (!name || name->empty()) {
        return fallback;
    }
    return isolated(QString::fromStdString(*name));
}

QString callNoticeText(const std::string& notice, const std::optional<std::string>& peer,
                       bool arabic) {
    if (notice == "declined") {
        return peerLabel(peer, tr(arabic, "The other person", "الطرف الآخر")) +
               tr(arabic, " did not take the call.", " لم يرد على المكالمة.");
    }
    if (notice == "noAnswer") {
        return tr(arabic, "Nobody answered the call.", "لم يرد أحد على المكالمة.");
    }
    if (notice == "microphone") {
        return tr(arabic,
                  "Zorv could not use your microphone. Allow it in your device or browser "
                  "settings, then try again.",
                  "تعذر على Zorv استخدام الميكروفون. اسمح به في إعدادات جهازك أو المتصفح، ثم "
                  "حاول مرة أخرى.");
    }
    // "ended" has no test of its own: it lands here together with any notice not matched above.
    return tr(arabic, "The call ended. The session is still running.",
              "انتهت المكالمة. الجلسة ما زالت قائمة.");
}

QString callStatusText(const std::string& phase, bool peerMuted,
                       const std::optional<std::string>& peer, bool arabic) {
    const QString who = peerLabel(peer, tr(arabic, "The other person", "الطرف الآخر"));
    // Tested before the mute flag, so peerMuted has no effect while the call is still ringing. Any
    // phase other than "calling" is worded as a running call.
    if (phase == "calling") {
        return tr(arabic, "Calling ", "جارٍ الاتصال بـ") + who + QStringLiteral("…");
    }
    if (peerMuted) {
        return tr(arabic, "On a call. ", "في مكالمة. ") + who +
               tr(arabic, " is muted.", " كتم الميكروفون.");
    }
    return tr(arabic, "On a call with ", "في مكالمة مع ") + who;
}

QString reconnectTime(std::int64_t leftMs) {
    // Adding 999 rounds up to whole seconds, so the countdown shows 0:00 only when no time is
    // left: 61200 ms becomes 62199 / 1000 = 62 and reads 1:02, and 1 ms still reads 0:01.
    const std::int64_t s = std::max<std::int64_t>(0, (leftMs + 999) / 1000);
    return QString::number(s / 60) + u':' + QString::number(s % 60).rightJustified(2, u'0');
}

QStringList reconnectLines(bool connected, bool recoveringControl, bool control, bool locksOnEnd,
                           std::int64_t leftMs, bool arabic) {
    QStringList lines;
    const QString time = reconnectTime(leftMs);
    if (connected) {
        lines << tr(arabic,
                    "Your session is still running. Zorv is reconnecting to the service and will "
                    "keep trying for ",
                    "جلستك ما زالت قائمة. يعيد Zorv الاتصال بالخدمة وسيواصل المحاولة لمدة ") +
                     time + u'.';
    } else {
        lines << tr(arabic,
                    "The connection dropped. Zorv is reconnecting and will keep trying for ",
                    "انقطع الاتصال. يعيد Zorv الاتصال وسيواصل المحاولة لمدة ") +
                     time + u'.';
    }
    // With the connection up, holding control is not enough for this line; recoveringControl has
    // to say that it is paused. With the connection down, having had control is enough.
    if (recoveringControl || (!connected && control)) {
        lines << tr(arabic, "Control is paused for now, and comes back with the connection.",
                    "التحكم متوقف مؤقتًا، ويعود مع عودة الاتصال.");
    }
    if (locksOnEnd) {
        lines << tr(arabic, "If it does not come back, this computer locks itself.",
                    "إن لم يعد الاتصال، فسيُقفَل هذا الحاسوب تلقائيًا.");
    }
    return lines;
}

QString connectionWord(const std::optional<std::string>& quality, bool arabic) {
    // An empty optional equals neither word, so a link without a rating reads "Good", as does an
    // unknown rating.
    if (quality == "fair") {
        return tr(arabic, "Fair", "مقبول");
    }
    if (quality == "poor") {
        return tr(arabic, "Poor", "ضعيف");
    }
    return tr(arabic, "Good", "جيد");
}

QString connectionTooltip(const std::optional<std::string>& quality,
                          std::optional<double> roundTripMs, bool arabic) {
    QString text = tr(arabic, "Connection: ", "الاتصال: ") + connectionWord(quality, arabic);
    // Without a finite round trip the tooltip ends after the word. With 42.5 it reads "Connection:
    // Good · 43 ms".
    if (roundTripMs && std::isfinite(*roundTripMs)) {
        text += QStringLiteral(" · ") + QString::number(roundAway(*roundTripMs)) +
                QStringLiteral(" ms");
    }
    return text;
}

QString inputStatusText(const std::optional<std::string>& issue, bool arabic) {
    static constexpr KeyedText kTexts[] = {
        {"disarmed",
         {"Control stopped on the remote device. Ask the host to allow control again.",
          "توقف التحكم على الجهاز البعيد. اطلب من المضيف السماح بالتحكم مرة أخرى."}},
        {"displayChanged",
         {"The shared display changed. Share it again from the PC to restore control.",
          "تغيّرت الشاشة المشارَكة. شاركها مرة أخرى من الحاسوب لاستعادة التحكم."}},
        {"blocked", {"Windows didn’t accept the mouse input.", "لم يقبل Windows إدخال الفأرة."}},
        {"elevatedWindow",
         {"A Windows administrator window is active. Switch to a regular window on that PC to "
          "resume control.",
          "توجد نافذة مسؤول نشطة في Windows. انتقل إلى نافذة عادية على ذلك الحاسوب لاستئناف التحكم."}},
        {"locked",
         {"The remote device is locked. Unlock it on that device.",
          "الجهاز البعيد مقفل. افتح قفله على ذلك الجهاز."}},
    };
    // No issue and an issue missing from the table both fall through to the "Restoring" text,
    // which is why connectionLines can pass an empty issue while control is being recovered.
    if (issue) {
        for (const KeyedText& row : kTexts) {
            if (*issue == row.key) {
                return row.text.pick(arabic);
            }
        }
    }
    return tr(arabic, "Restoring remote controls…", "جارٍ استعادة التحكم عن بُعد…");
}

QString qualityLabel(const std::string& preset, bool arabic) {
    if (preset == "Auto") {
        return tr(arabic, "Automatic", "تلقائي");
    }
    if (preset == "Data saver") {
        return tr(arabic, "Data saver", "توفير البيانات");
    }
    if (preset == "High detail") {
        return tr(arabic, "High detail", "تفاصيل عالية");
    }
    // "Balanced" and any preset not listed above share this label.
    return tr(arabic, "Balanced", "متوازن");
}

QString currentQualityLabel(const std::string& preset, const std::string& effective, bool arabic) {
    // The effective quality matters only under "Auto": preset "Auto" with effective "High detail"
    // gives "Automatic · High detail", while a chosen preset shows its own label alone.
    if (preset != "Auto") {
        return qualityLabel(preset, arabic);
    }
    return tr(arabic, "Automatic · ", "تلقائي · ") + qualityLabel(effective, arabic);
}

QString zoomLabel(double zoom, bool arabic) {
    // The comparison is exact, so a zoom of 1.001 is not the plain label but "Zoom 100%". A zoom
    // of 1.125 gives 112.5 and so "Zoom 113%".
    if (zoom == 1) {
        return tr(arabic, "Zoom", "التكبير");
    }
    return tr(arabic, "Zoom ", "التكبير ") + QString::number(roundAway(zoom * 100)) + u'%';
}

QString displayLabel(const std::string& name, bool arabic) {
    bool whole = false;
    // toLongLong sets whole to true only if the entire trimmed text is a number: " 2 " becomes
    // "Display 2", while "2a" and an empty name fail and are returned unchanged, spaces included.
    QString::fromStdString(name).trimmed().toLongLong(&whole);
    if (whole) {
        return tr(arabic, "Display ", "الشاشة ") + QString::fromStdString(name).trimmed();
    }
    return QString::fromStdString(name);
}

ConnectionFacts connectionFacts(const SessionModel& session, Json diagnostics) {
    ConnectionFacts f;
    // Anything but an object is replaced by an empty one, so the later lookups just find their
    // keys missing and show a dash, leave a line out or write null.
    f.diagnostics = diagnostics.is_object() ? std::move(diagnostics) : Json::object();
    if (auto rtt = session.roundTripMs(); rtt && std::isfinite(*rtt)) {
        f.roundTripMs = roundAway(*rtt);
    }
    f.quality = session.connectionQuality();
    f.qualityPreset = session.qualityPreset();
    f.effectiveQuality = session.effectiveQuality();
    f.desktopAvailable = session.desktopAvailable();
    f.inputIssue = session.inputIssue();
    f.recoveringControl = session.recoveringControl();
    f.control = session.control();
    return f;
}

namespace {

QString line(const QString& label, const QString& value) {
    return label + QStringLiteral("  ") + value;
}

// Gives no value for a missing key, a value that is not a number, or NaN and infinity. Callers can
// therefore round the result directly.
std::optional<double> finiteNumber(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QString integerText(const Json& map, const char* key) {
    auto v = finiteNumber(map, key);
    return v ? QString::number(roundAway(*v)) : QStringLiteral("—");
}

}  // namespace

QStringList connectionLines(const ConnectionFacts& f, bool arabic) {
    const Json& m = f.diagnostics;
    QStringList lines;
    // This row is always present; each missing side gets its own dash, as in "1920 × —".
    lines << line(
        tr(arabic, "Screen resolution", "دقة الشاشة"),
        integerText(m, "videoWidth") + QStringLiteral(" × ") + integerText(m, "videoHeight"));
    lines << line(tr(arabic, "Network round trip", "زمن الذهاب والإياب في الشبكة"),
                  f.roundTripMs ? QString::number(*f.roundTripMs) + QStringLiteral(" ms")
                                : QStringLiteral("—"));
    lines << line(tr(arabic, "Connection", "الاتصال"), connectionWord(f.quality, arabic));
    lines << line(tr(arabic, "Video quality", "جودة الفيديو"),
                  currentQualityLabel(f.qualityPreset, f.effectiveQuality, arabic));
    // Unlike the rows above, frame rate and packet loss are left out when unknown, so the number
    // of lines varies and callers cannot rely on a line's position after this point.
    if (auto fps = finiteNumber(m, "framesPerSecond")) {
        lines << line(tr(arabic, "Frames per second", "الإطارات في الثانية"),
                      QString::number(roundAway(*fps)));
    }
    // The loss is a fraction of 1. Multiplying by 1000 gives tenths of a percent: 0.0126 becomes
    // 12.6, rounds to 13 and prints as 1.3%.
    if (auto loss = finiteNumber(m, "packetLoss")) {
        // One decimal, halves away from zero like every other rounding here.
        const long long tenths = roundAway(*loss * 1000);
        lines << line(tr(arabic, "Packets lost", "الحزم المفقودة"),
                      QString::number(tenths / 10.0, 'f', 1) + u'%');
    }
    bool relay = false, anyText = false;
    if (auto it = m.find("candidateTypes"); it != m.end() && it->is_array()) {
        // One "relay" entry is enough to call the route relayed, whatever else the array holds.
        // Without a single string entry the route is unknown, and other strings alone mean a
        // direct route.
        for (const Json& t : *it) {
            if (t.is_string()) {
                anyText = true;
                relay = relay || t.get<std::string>() == "relay";
            }
        }
    }
    lines << (relay      ? tr(arabic, "Relay connection", "اتصال عبر خادم ترحيل")
              : !anyText ? tr(arabic, "Route unavailable", "المسار غير متاح")
                         : tr(arabic, "Direct connection", "اتصال مباشر"));
    // An empty optional does not equal false, so a desktop of unknown state goes on to the next
    // tests. The order matters: an unavailable desktop hides any input issue, and an issue hides
    // the plain control line.
    if (f.desktopAvailable == false) {
        lines << tr(arabic,
                    "Handle any security prompt or unlock Windows on the host PC. Zorv resumes "
                    "when the desktop is available again.",
                    "تعامل مع أي مطالبة أمنية أو افتح قفل Windows على حاسوب المضيف. يستأنف Zorv "
                    "عندما يتاح سطح المكتب مرة أخرى.");
    } else if (f.inputIssue || f.recoveringControl) {
        lines << inputStatusText(f.inputIssue, arabic);
    } else if (f.control) {
        lines << tr(arabic, "The host has allowed control.", "سمح المضيف بالتحكم.");
    } else {
        lines << tr(arabic, "The session is view-only. The host can choose to allow control.",
                    "الجلسة للعرض فقط. يمكن للمضيف أن يختار السماح بالتحكم.");
    }
    return lines;
}

QString troubleshootingPrompt(const ConnectionFacts& facts, bool arabic) {
    QStringList out;
    out << tr(arabic,
              "Help me diagnose this Zorv session from the connection details below. Suggest "
              "checks I can perform and identify what is still unknown.",
              "ساعدني في تشخيص جلسة Zorv هذه من تفاصيل الاتصال أدناه. اقترح فحوصًا يمكنني "
              "إجراؤها وحدد ما لا يزال مجهولًا.");
    // The empty entry becomes a blank line between the request and the details once the list is
    // joined.
    out << QString();
    out << connectionLines(facts, arabic);
    return out.join(u'\n');
}

std::string localPlatformName() {
#if defined(Q_OS_WIN)
    return "windows";
#elif defined(Q_OS_MACOS)
    return "macos";
#else
    // On other systems the kernel name is used in lower case, such as "linux".
    return QSysInfo::kernelType().toLower().toStdString();
#endif
}

namespace {

// Non-finite numbers have no JSON form; they are written as null rather than failing the save.
Json finiteOnly(const Json& value) {
    // Only floats can be non-finite, so integers skip the test and keep their exact value.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return nullptr;
    }
    if (value.is_array() || value.is_object()) {
        Json copy = value;
        // Iterating an object yields its values, so keys and their order stay as they are while
        // nested values are cleaned in place.
        for (auto& item : copy) {
            item = finiteOnly(item);
        }
        return copy;
    }
    return value;
}

}  // namespace

QByteArray connectionReport(const ConnectionFacts& f, const std::string& qualityNow) {
    Json report = Json::object();
    // Only these diagnostics keys reach the report; other entries in the map are dropped. Each
    // listed key is written even when absent, as null, so the report has the same keys every time.
    for (const char* key :
         {"candidateTypes", "videoWidth", "videoHeight", "connected", "framesPerSecond",
          "packetLoss", "availableBitrate", "limitation", "quality", "effectiveQuality"}) {
        auto it = f.diagnostics.find(key);
        report[key] = it == f.diagnostics.end() ? Json(nullptr) : finiteOnly(*it);
    }
    // The key exists already, so this replaces its value but keeps its place in the ordered
    // object.
    report["quality"] = qualityNow;
    report["roundTripMs"] = f.roundTripMs ? Json(*f.roundTripMs) : Json(nullptr);
    report["platform"] = localPlatformName();
    report["build"] = RemoteSession::kClientBuild;
    // The indent of -1 puts all on one line. The replace handler swaps invalid UTF-8 for the
    // replacement character, where the default handler would throw and no report would be made.
    return QByteArray::fromStdString(report.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace zorv
