// Sign-in views. For now only what other dialogs share: the normalisation of a typed one-time
// code.
#pragma once

#include <QString>

namespace zorv {

// Arabic-Indic (U+0660..U+0669) and Eastern Arabic-Indic (U+06F0..U+06F9) digits become ASCII
// digits, then every white-space character is removed; nothing else changes.
QString normalizeCode(const QString& typed);

}  // namespace zorv
