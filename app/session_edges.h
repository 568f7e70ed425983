// The texts of the viewer's waiting screen and of the end summary (session_edges.cpp), apart
// from their pages so they can be checked on their own.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "app/session_model.h"
#include "app/widgets.h"

namespace zorv {

// "Expires in 9:05" (whole minutes without a leading zero, seconds as two digits), "Expired"
// once past, empty without an expiry.
QString expiryLabel(std::optional<std::int64_t> codeExpires, std::int64_t nowMs, bool arabic);
// The connected time ("07:42", "1:07:42") up to the end, or now; none when never connected.
std::optional<QString> durationLabel(std::optional<std::int64_t> connectedAt,
                                     std::optional<std::int64_t> endedAt, std::int64_t nowMs);

// The share form while a support code waits to be used; the security code to read out once
// approved and derived; else what the session waits for.
enum class WaitingForm { share, securityCode, waiting };
WaitingForm waitingForm(const EdgeFacts& facts);
QString waitingText(const EdgeFacts& facts, bool arabic);
QString readCodeHeading(const EdgeFacts& facts, bool arabic);
// What the other side does with the code, in the words of its device ("tap" on a phone,
// "click" on a computer).
QString readCodeHint(const std::optional<std::string>& peerPlatform, bool arabic);

// What the end summary says: a code mismatch wins over every status.
struct EndSummaryText {
    ZorvIcon icon;
    std::optional<ZorvTone> tone;  // none: the muted text colour
    QString heading;
    QString sentence;
};
EndSummaryText endSummaryText(const EdgeFacts& facts, bool arabic);

}  // namespace zorv
