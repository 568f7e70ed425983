/*
 * Unpacks a WOFF 1.0 file into the plain sfnt layout in memory. One pass over the table directory
 * checks bounds and adds up the output size before anything large is allocated. A second pass
 * inflates each table and writes it with its directory record. The helpers read and write
 * big-endian numbers, the byte order of both formats, and check no bounds themselves, so their
 * callers must have done so.
 */
#include "app/woff.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zorv {

namespace {

constexpr qsizetype kHeaderSize = 44;
constexpr qsizetype kEntrySize = 20;

std::uint32_t read32(const QByteArray& data, qsizetype at) {
    return qFromBigEndian<std::uint32_t>(data.constData() + at);
}

std::uint16_t read16(const QByteArray& data, qsizetype at) {
    return qFromBigEndian<std::uint16_t>(data.constData() + at);
}

void put32(QByteArray& out, qsizetype at, std::uint32_t value) {
    qToBigEndian<std::uint32_t>(value, out.data() + at);
}

void put16(QByteArray& out, qsizetype at, std::uint16_t value) {
    qToBigEndian<std::uint16_t>(value, out.data() + at);
}

struct Table {
    std::uint32_t tag, offset, compressed, original, checksum;
};

}  // namespace

// The size test comes first because read32 would otherwise read past the end of a short array.
QByteArray sfntFromWoff(const QByteArray& woff, qsizetype maxSize) {
    if (woff.size() < kHeaderSize || read32(woff, 0) != 0x774F4646)  // "wOFF"
        return {};
    const std::uint32_t flavor = read32(woff, 4);
    const std::uint16_t count = read16(woff, 12);
    if (count == 0 || kHeaderSize + qsizetype(count) * kEntrySize > woff.size())
        return {};
    std::vector<Table> tables;
    tables.reserve(count);
    // The plain file: its header, a record per table, then each table padded to four bytes.
    qint64 size = 12 + qint64(count) * 16;
    for (int i = 0; i < count; ++i) {
        const qsizetype at = kHeaderSize + qsizetype(i) * kEntrySize;
        const Table table{read32(woff, at), read32(woff, at + 4), read32(woff, at + 8),
                          read32(woff, at + 12), read32(woff, at + 16)};
        if (table.compressed > table.original ||
            qint64(table.offset) + table.compressed > woff.size())
            return {};
        // Rounds up to a multiple of four, in 64 bits so that large lengths cannot wrap: 54
        // becomes 57, then 56 with the low two bits cleared.
        size += (qint64(table.original) + 3) & ~qint64(3);
        if (size > maxSize)
            return {};
        tables.push_back(table);
    }
    QByteArray out(qsizetype(size), '\0');
    put32(out, 0, flavor);
    put16(out, 4, count);
    // The largest power of two within the table count feeds the three sfnt search fields. Ten
    // tables give power 8 and log 3, so the fields hold 128, 3 and 32.
    std::uint16_t power = 1, log = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    put16(out, 6, std::uint16_t(power * 16));
    put16(out, 8, log);
    put16(out, 10, std::uint16_t(count * 16 - power * 16));
    qsizetype place = 12 + qsizetype(count) * 16;
    for (int i = 0; i < count; ++i) {
        const Table& table = tables[std::size_t(i)];
        const QByteArray stored = woff.mid(table.offset, table.compressed);
        QByteArray data;
        // Equal lengths mean the table was stored without compression.
        if (table.compressed == table.original) {
            data = stored;
        } else {
            // A zlib stream: qUncompress takes it after the expected length, big-endian.
            QByteArray framed(4, '\0');
            qToBigEndian<std::uint32_t>(table.original, framed.data());
            framed += stored;
            data = qUncompress(framed);
        }
        // A failed inflation yields an empty array, which this catches too. The copy below relies
        // on the exact length, since the output was sized from it.
        if (data.size() != qsizetype(table.original))
            return {};
        const qsizetype record = 12 + qsizetype(i) * 16;
        put32(out, record, table.tag);
        put32(out, record + 4, table.checksum);
        put32(out, record + 8, std::uint32_t(place));
        put32(out, record + 12, table.original);
        std::copy(data.cbegin(), data.cend(), out.begin() + place);
        place += (data.size() + 3) & ~qsizetype(3);
    }
    return out;
}

}  // namespace zorv
