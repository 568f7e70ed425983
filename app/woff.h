// WOFF 1.0 to the plain font file it wraps (its tables inflated), so the bundled fonts load from
// memory: FreeType would otherwise inflate a WOFF file's tables again each time a face of it is
// opened, on whichever thread first draws text with it.
#pragma once

#include <QByteArray>

namespace zorv {

// The sfnt font (TrueType or CFF) that `woff` wraps, or an empty array when `woff` is not a
// well-formed WOFF 1.0 file (bad signature, a table outside the file, a table that does not
// inflate to its stated length, more than `maxSize` bytes unpacked).
QByteArray sfntFromWoff(const QByteArray& woff, qsizetype maxSize = 32 * 1024 * 1024);

}  // namespace zorv
