// Failure texts and the short labels that lists and status lines show. Every function is pure
// and answers in English or Arabic; none of them throws.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/tone.h"
#include "app/l10n/app_localizations.h"

namespace zorv {

// The text to show for a failure. An ApiException shows its message; any other exception its
// what() less one leading "Bad state: ", "Exception: " or "Unsupported operation: ". A message
// beginning "Rate limit exceeded" gives the rate-limit text; a known server message gives its
// own wording, and a failure the app raises itself its twin (app/l10n/app_failures.cpp);
// anything else stays as it is in English and becomes a generic text in Arabic unless it already
// holds Arabic letters.
QString errorText(const std::exception& error, bool arabic);
// A failure kept as text (for example from an earlier attempt).
QString errorText(std::string_view message, bool arabic);
// Whatever was caught by catch (...).
QString errorText(const std::exception_ptr& error, bool arabic);
// A failure in its own words where those are shown as they are: in English the exception's text
// unchanged, in Arabic its twin through errorText (an English sentence tells an Arabic reader
// nothing).
QString failureText(const std::exception& error, bool arabic);

// A time in milliseconds since the Unix epoch as "14 Nov 2023 · 22:13" in local time; "—"
// for anything that is not a positive number or lies beyond the dates Qt can represent.
QString dateLabel(const nlohmann::ordered_json& value, bool arabic);
// The local date of `time` as "14 November 2023"; "—" for an invalid date-time.
QString dateOnlyLabel(const QDateTime& time, bool arabic);
// A byte count with a binary unit: "1023 B", "1.5 KB", "150 MB".
QString fileSize(std::int64_t bytes, const AppLocalizations& texts);

// Role and platform keys as names; an unknown key is returned unchanged.
QString roleLabel(std::string_view role, bool arabic);
QString platformName(std::string_view platform, bool arabic);

// Whether the signed-in user may manage the device row: they own it, or they are the
// workspace's owner or an administrator. `user` is null when nobody is signed in.
bool canManage(const nlohmann::ordered_json& device, const nlohmann::ordered_json& user);

ZorvTone sessionTone(std::string_view status);
QString sessionStatus(std::string_view status, bool arabic);
// A state word of sessions, session records, transfers or roles in the chosen language; an
// unknown word is returned unchanged.
QString localizedState(std::string_view word, bool arabic);
// An audit event key as a label.
QString auditEvent(std::string_view key, bool arabic);

}  // namespace zorv
