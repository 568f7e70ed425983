// The bundled fonts' WOFF wrapping undone in memory: the font that comes out is the one FreeType
// reads from the WOFF file itself, and a damaged file gives nothing rather than a broken font.
#include "app/woff.h"

#include <QFile>
#include <QGuiApplication>
#include <QRawFont>
#include <QtEndian>

#include <QTest>

namespace {

QString fontPath(const char* name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/data/fonts/") +
           QLatin1String(name);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put32(QByteArray& data, qsizetype at, quint32 value) {
    qToBigEndian<quint32>(value, data.data() + at);
}

quint32 get32(const QByteArray& data, qsizetype at) {
    return qFromBigEndian<quint32>(data.constData() + at);
}

// A WOFF file wrapping `sfnt`, each table stored as it is when `stored` says so for its index,
// and deflated otherwise where that makes it smaller.
QByteArray wrap(const QByteArray& sfnt, const std::function<bool(int)>& stored) {
    const int count = qFromBigEndian<quint16>(sfnt.constData() + 4);
    QByteArray out(44 + count * 20, '\0');
    put32(out, 0, 0x774F4646);
    put32(out, 4, get32(sfnt, 0));
    qToBigEndian<quint16>(quint16(count), out.data() + 12);
    for (int i = 0; i < count; ++i) {
        const qsizetype record = 12 + i * 16;
        const QByteArray table = sfnt.mid(get32(sfnt, record + 8), get32(sfnt, record + 12));
        // qCompress puts the length before the zlib stream; WOFF keeps the stream alone, and
        // a table that deflating does not shrink as it is.
        const QByteArray deflated = qCompress(table).mid(4);
        const QByteArray body = stored(i) || deflated.size() >= table.size() ? table : deflated;
        const qsizetype entry = 44 + i * 20;
        put32(out, entry, get32(sfnt, record));
        put32(out, entry + 4, quint32(out.size()));
        put32(out, entry + 8, quint32(body.size()));
        put32(out, entry + 12, quint32(table.size()));
        put32(out, entry + 16, get32(sfnt, record + 4));
        out += body;
        while (out.size() % 4)
            out += '\0';
    }
    put32(out, 8, quint32(out.size()));
    return out;
}

}  // namespace

class TestWoff : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bundledFonts_data() {
        QTest::addColumn<QString>("file");
        for (const char* name : {"IBMPlexSansArabic-Regular.woff",
                                 "IBMPlexSansArabic-SemiBold.woff", "IBMPlexSansArabic-Bold.woff"})
            QTest::newRow(name) << fontPath(name);
    }

    // The unpacked font and FreeType's own reading of the WOFF file agree on the family, the
    // style, the glyphs of English and Arabic text and their advances.
    void bundledFonts() {
        QFETCH(QString, file);
        const QByteArray woff = readAll(file);
        QVERIFY2(!woff.isEmpty(), qPrintable(file));
        const QByteArray sfnt = zorv::sfntFromWoff(woff);
        QVERIFY(!sfnt.isEmpty());
        QCOMPARE(get32(sfnt, 0), get32(woff, 4));
        const QRawFont fromWoff(file, 20);
        const QRawFont fromSfnt(sfnt, 20);
        QVERIFY(fromWoff.isValid());
        QVERIFY(fromSfnt.isValid());
        QCOMPARE(fromSfnt.familyName(), QStringLiteral("IBM Plex Sans Arabic"));
        QCOMPARE(fromSfnt.familyName(), fromWoff.familyName());
        QCOMPARE(fromSfnt.styleName(), fromWoff.styleName());
        QCOMPARE(fromSfnt.weight(), fromWoff.weight());
        QCOMPARE(fromSfnt.unitsPerEm(), fromWoff.unitsPerEm());
        const QString text = QStringLiteral(
            "How can we help? \u0643\u064a\u0641 \u064a\u0645\u0643\u0646\u0646\u0627 0123");
        const QList<quint32> glyphs = fromSfnt.glyphIndexesForString(text);
        QCOMPARE(glyphs, fromWoff.glyphIndexesForString(text));
        QVERIFY(!glyphs.contains(0u));
        QCOMPARE(fromSfnt.advancesForGlyphIndexes(glyphs),
                 fromWoff.advancesForGlyphIndexes(glyphs));
        // Each table starts on four bytes, inside the font, after the one before it.
        const int count = qFromBigEndian<quint16>(sfnt.constData() + 4);
        qint64 end = 12 + count * 16;
        for (int i = 0; i < count; ++i) {
            const quint32 offset = get32(sfnt, 12 + i * 16 + 8);
            const quint32 length = get32(sfnt, 12 + i * 16 + 12);
            QCOMPARE(offset % 4, 0u);
            QVERIFY(offset >= end);
            end = qint64(offset) + length;
            QVERIFY(end <= sfnt.size());
        }
        // Every table FreeType reads from the file reads the same from the unpacked font.
        for (const char* tag : {"head", "hhea", "maxp", "cmap", "hmtx", "name", "OS/2", "post"})
            QCOMPARE(fromSfnt.fontTable(tag), fromWoff.fontTable(tag));
    }

    // Tables stored as they are (a WOFF file may leave a table uncompressed when that is no
    // longer) and tables whose length is no multiple of four come out in place.
    void storedAndPaddedTables() {
        const QByteArray sfnt =
            zorv::sfntFromWoff(readAll(fontPath("IBMPlexSansArabic-Regular.woff")));
        QVERIFY(!sfnt.isEmpty());
        QCOMPARE(zorv::sfntFromWoff(wrap(sfnt, [](int) { return true; })), sfnt);
        QCOMPARE(zorv::sfntFromWoff(wrap(sfnt, [](int i) { return i % 2 == 0; })), sfnt);
        QCOMPARE(zorv::sfntFromWoff(wrap(sfnt, [](int) { return false; })), sfnt);
        bool unaligned = false;
        const int count = qFromBigEndian<quint16>(sfnt.constData() + 4);
        for (int i = 0; i < count; ++i)
            unaligned = unaligned || get32(sfnt, 12 + i * 16 + 12) % 4 != 0;
        QVERIFY2(unaligned, "the font has no table of a length that needs padding");
    }

    void damaged_data() {
        const QByteArray good = readAll(fontPath("IBMPlexSansArabic-Regular.woff"));
        QTest::addColumn<QByteArray>("woff");
        QTest::addColumn<qsizetype>("maxSize");
        const qsizetype whole = 32 * 1024 * 1024;
        QTest::newRow("empty") << QByteArray() << whole;
        QTest::newRow("header only, cut") << good.left(43) << whole;
        QTest::newRow("directory cut") << good.left(44 + 20 * 3) << whole;
        QTest::newRow("last table cut") << good.left(good.size() - 200) << whole;
        QByteArray signature = good;
        signature[0] = 'x';
        QTest::newRow("not WOFF") << signature << whole;
        QByteArray noTables = good;
        noTables[12] = 0;
        noTables[13] = 0;
        QTest::newRow("no tables") << noTables << whole;
        QByteArray outside = good;
        put32(outside, 44 + 4, quint32(good.size()));
        QTest::newRow("table offset past the end") << outside << whole;
        QByteArray huge = good;
        put32(huge, 44 + 4, 0xFFFFFFF0u);
        QTest::newRow("table offset wraps") << huge << whole;
        QByteArray longer = good;
        put32(longer, 44 + 8, get32(good, 44 + 12) + 1);
        QTest::newRow("stored longer than unpacked") << longer << whole;
        // The first deflated table with its stream broken inside.
        int deflated = -1;
        for (int i = 0; i < qFromBigEndian<quint16>(good.constData() + 12) && deflated < 0; ++i)
            if (get32(good, 44 + i * 20 + 8) < get32(good, 44 + i * 20 + 12) &&
                get32(good, 44 + i * 20 + 8) > 16)
                deflated = i;
        QVERIFY(deflated >= 0);
        QByteArray broken = good;
        const quint32 at = get32(good, 44 + deflated * 20 + 4);
        for (quint32 i = 2; i < 10; ++i)
            broken[at + i] = char(broken[at + i] ^ 0x5A);
        QTest::newRow("stream broken") << broken << whole;
        QByteArray wrongLength = good;
        put32(wrongLength, 44 + deflated * 20 + 12, get32(good, 44 + deflated * 20 + 12) + 8);
        QTest::newRow("unpacks shorter than stated") << wrongLength << whole;
        QTest::newRow("over the size bound") << good << qsizetype(64 * 1024);
    }

    void damaged() {
        QFETCH(QByteArray, woff);
        QFETCH(qsizetype, maxSize);
        QVERIFY(zorv::sfntFromWoff(woff, maxSize).isEmpty());
    }
};

QTEST_MAIN(TestWoff)
#include "tst_woff.moc"
