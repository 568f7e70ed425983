// How every user text is written: as an English text with its Arabic twin, side by side at the
// point of use, picked by the language flag through `l10nFor`.
//
//   label->setText(zorv::tr(arabic, "Connected", "متصل"));
//   constexpr TextPair kTitle{"Devices", "الأجهزة"};
//   constexpr KeyedText kRoles[] = {{"owner", {"Owner", "مالك"}}, ...};
//
// Only these three forms are used for pairs: a call `tr(flag, "English", "Arabic")`, a
// `TextPair{"English", "Arabic"}` (alone or as the rows of an array of `TextPair`), and the rows
// of an array of `KeyedText`. A pair may also pass through a wrapper of `tr` (a function whose last
// two `const char*` parameters it hands on to `tr`) or sit in a `TextPair` member of a plain struct
// (the rows of an array or vector of it). tests/l10n_check finds each of them in app/ and fails when the
// Arabic twin is missing, empty, equal to the English text or holds no Arabic letter. Arabic
// texts keep Latin digits.
#pragma once

#include <QString>
#include <string_view>

#include "app/l10n/app_localizations.h"

namespace zorv {

struct TextPair {
    const char* english;
    const char* arabic;

    QString pick(const AppLocalizations& texts) const;
    QString pick(bool arabic) const { return pick(l10nFor(arabic)); }
};

// A row of a lookup table: a key (a server code, a state word) and the pair it is shown as.
struct KeyedText {
    const char* key;
    TextPair text;
};

// The English text when `texts` is the English set, else the Arabic twin.
QString tr(const AppLocalizations& texts, const char* english, const char* arabic);
inline QString tr(bool arabic, const char* english, const char* arabicText) {
    return tr(l10nFor(arabic), english, arabicText);
}

}  // namespace zorv
