// The session screen's status texts: elapsed time, call and reconnect sentences, the link word
// and tooltip, the remote-control status, quality and zoom labels, and the connection details
// (the dialog's lines, the troubleshooting prompt and the saved report). Pure functions of
// their arguments, so each is tested as a table.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv {

class SessionModel;

// Rounds halves away from zero (42.5 → 43, 1.125 × 100 → 113), never to even.
long long roundAway(double value);

// Elapsed time of a one-second clock: 04:07 under an hour, 1:02:03 from one hour on.
struct SessionElapsed {
    static QString format(std::int64_t durationMs);
};

// A peer name inside a sentence, isolated so its own direction marks cannot reorder the rest.
QString isolated(const QString& name);
// The peer's name, or the fallback, isolated for use inside a sentence.
QString peerLabel(const std::optional<std::string>& name, const QString& fallback);

// "declined", "noAnswer", "microphone", "ended".
QString callNoticeText(const std::string& notice, const std::optional<std::string>& peer,
                       bool arabic);
// "calling", "active" (peerMuted read only then).
QString callStatusText(const std::string& phase, bool peerMuted,
                       const std::optional<std::string>& peer, bool arabic);
// 61.2 s → "1:02".
QString reconnectTime(std::int64_t leftMs);
QStringList reconnectLines(bool connected, bool recoveringControl, bool control, bool locksOnEnd,
                           std::int64_t leftMs, bool arabic);

QString connectionWord(const std::optional<std::string>& quality, bool arabic);
QString connectionTooltip(const std::optional<std::string>& quality,
                          std::optional<double> roundTripMs, bool arabic);
QString inputStatusText(const std::optional<std::string>& issue, bool arabic);

inline constexpr const char* kQualityPresets[] = {"Auto", "High detail", "Balanced", "Data saver"};
QString qualityLabel(const std::string& preset, bool arabic);
QString currentQualityLabel(const std::string& preset, const std::string& effective, bool arabic);
// "Zoom" at exactly 1, else "Zoom 150%".
QString zoomLabel(double zoom, bool arabic);
// "Display 2" for a whole-number name, else the name.
QString displayLabel(const std::string& name, bool arabic);

// What the connection details read when the dialog opens.
struct ConnectionFacts {
    nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
    std::optional<long long> roundTripMs;  // rounded
    std::optional<std::string> quality;    // the link rating
    std::string qualityPreset = "Auto";
    std::string effectiveQuality = "High detail";
    std::optional<bool> desktopAvailable;
    std::optional<std::string> inputIssue;
    bool recoveringControl = false;
    bool control = false;
};
ConnectionFacts connectionFacts(const SessionModel& session, nlohmann::ordered_json diagnostics);
// Lines 1 to 8: label, two spaces, value (route and control lines without label).
QStringList connectionLines(const ConnectionFacts& facts, bool arabic);
QString troubleshootingPrompt(const ConnectionFacts& facts, bool arabic);
// The saved report: the map in its order with "quality" re-read, "roundTripMs", "platform",
// "build"; compact UTF-8. A statistic that is not a finite number is written as null.
QByteArray connectionReport(const ConnectionFacts& facts, const std::string& qualityNow);
// This computer's operating system, as the report names it.
std::string localPlatformName();

}  // namespace zorv
