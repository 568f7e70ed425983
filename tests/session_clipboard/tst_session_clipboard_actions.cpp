// The clipboard actions' item check on real PNG bytes (sizes, sides, animation, bytes after
// IEND, a missing IDAT, a chunk length near 2^32, the largest item that decodes), the channel
// labels, and the slices the item channel's sender makes of an image.
#include <QBuffer>
#include <QImage>
#include <QTest>

#include "app/file_transfer.h"
#include "app/session_clipboard_actions.h"
#include "tests/file_transfer/memory_port.h"

using Json = nlohmann::ordered_json;
using zorv::ClipboardAction;
using zorv::SessionClipboardActions;

namespace {

QByteArray pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray smallPng() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    return pngOf(image);
}

QByteArray be32(std::uint32_t value) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

QByteArray chunk(const char* type, const QByteArray& data, std::optional<std::uint32_t> length = {}) {
    return be32(length.value_or(std::uint32_t(data.size()))) + QByteArray(type, 4) + data +
           be32(0);
}

// The byte offset of the first chunk of `type`.
qsizetype chunkAt(const QByteArray& png, const char* type) {
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const auto length = qsizetype(quint8(png[at]) << 24 | quint8(png[at + 1]) << 16 |
                                      quint8(png[at + 2]) << 8 | quint8(png[at + 3]));
        if (png.mid(at + 4, 4) == QByteArray(type, 4))
            return at;
        at += length + 12;
    }
    return -1;
}

// `png` with `extra` put in front of its first IDAT.
QByteArray beforeIdat(QByteArray png, const QByteArray& extra) {
    png.insert(chunkAt(png, "IDAT"), extra);
    return png;
}

Json imageItem(const QByteArray& bytes) {
    Json item = Json::object();
    item["format"] = "image/png";
    item["bytes"] = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return item;
}

}  // namespace

Q_DECLARE_METATYPE(Json)

class TestSessionClipboardActions : public QObject {
    Q_OBJECT

private slots:
    void items_data() {
        QTest::addColumn<Json>("item");
        QTest::addColumn<bool>("valid");
        const QByteArray png = smallPng();
        QTest::newRow("a small PNG") << imageItem(png) << true;
        QTest::newRow("32 bytes") << imageItem(png.left(32)) << false;
        QByteArray large = png;
        large.append(QByteArray(8388609 - png.size(), '\0'));
        QTest::newRow("8388609 bytes") << imageItem(large) << false;
        QImage wide(9000, 1, QImage::Format_RGB32);
        wide.fill(Qt::blue);
        QTest::newRow("9000 px wide") << imageItem(pngOf(wide)) << false;
        QTest::newRow("animated (acTL)")
            << imageItem(beforeIdat(png, chunk("acTL", QByteArray(8, '\1')))) << false;
        QTest::newRow("a byte after IEND") << imageItem(png + QByteArray(1, '\0')) << false;
        QByteArray noIdat = png;
        const qsizetype idat = chunkAt(png, "IDAT");
        noIdat.remove(idat, chunkAt(png, "IEND") - idat);
        QTest::newRow("no IDAT") << imageItem(noIdat) << false;
        QByteArray longEnd = png.left(chunkAt(png, "IEND")) + chunk("IEND", QByteArray(1, '\0'));
        QTest::newRow("IEND of length 1") << imageItem(longEnd) << false;
        // A length that wraps a 32-bit offset: the walk must not run past the buffer.
        QTest::newRow("chunk length 0xFFFFFFF0")
            << imageItem(beforeIdat(png, chunk("tEXt", QByteArray(4, 'a'), 0xFFFFFFF0u)))
            << false;
        QTest::newRow("text") << Json{{"format", "text/plain"}, {"text", "hello zorv"}} << true;
        QTest::newRow("empty text") << Json{{"format", "text/plain"}, {"text", ""}} << false;
        QTest::newRow("16001 units")
            << Json{{"format", "text/plain"}, {"text", std::string(16001, 'x')}} << false;
        QTest::newRow("files are never items")
            << Json{{"format", "application/x-zorv-local-files"}, {"paths", {"/tmp/a"}}} << false;
        QTest::newRow("bytes as text")
            << Json{{"format", "image/png"}, {"bytes", png.toStdString()}} << false;
    }
    void items() {
        QFETCH(Json, item);
        QFETCH(bool, valid);
        QCOMPARE(SessionClipboardActions::validItem(item), valid);
    }

    // The largest sides and the largest decode: 8192 by 2048, and 16777216 pixels at 16 bits
    // per channel, which decodes to exactly the toolkit's default allocation limit.
    void largestItems() {
        QImage tall(8192, 2048, QImage::Format_RGB32);
        tall.fill(Qt::green);
        const QByteArray wide = pngOf(tall);
        QVERIFY(wide.size() <= 8388608);
        QVERIFY(SessionClipboardActions::validItem(imageItem(wide)));
        QImage deep(4096, 4096, QImage::Format_RGBA64);
        deep.fill(QColor(10, 20, 30, 40));
        const QByteArray bytes = pngOf(deep);
        QVERIFY(bytes.size() <= 8388608);
        QCOMPARE(quint8(bytes[24]), quint8(16));  // IHDR bit depth: 16 bits per channel
        QVERIFY(SessionClipboardActions::validItem(imageItem(bytes)));
    }

    void labels() {
        const ClipboardAction copy(7, 3, "copy", Json::array({"text/plain"}), 0);
        QCOMPARE(copy.label(), std::string("zorv-clipboard-3-7"));
        const ClipboardAction share(12, 3, "share", Json::array(), 0, std::nullopt,
                                    std::string("host"), true);
        QCOMPARE(share.label(), std::string("zorv-clipboard-share-host-12"));
    }

    // The receiver takes only slices of exactly min(remaining, 65536) bytes, so the image's
    // sender must cut full slices except the last.
    void imageSlices() {
        auto [senderPort, receiverPort] = zorv::test::MemoryPort::pair();
        std::vector<qsizetype> sizes;
        receiverPort->onBinary = [&](const QByteArray& bytes) { sizes.push_back(bytes.size()); };
        receiverPort->onText = [](const std::string&) {};
        const QByteArray data(200000, 'p');
        zorv::FileSender sender(zorv::OutgoingFile::bytes(data), senderPort, {});
        bool done = false;
        auto run = [](zorv::FileSender& s, bool& finished) -> QCoro::Task<void> {
            try {
                co_await s.run();
            } catch (...) {
            }
            finished = true;
        };
        zorv::async::spawn(run(sender, done), "sender");
        QTRY_COMPARE_WITH_TIMEOUT(sizes.size(), std::size_t{4}, 10000);
        QVERIFY(sizes == (std::vector<qsizetype>{65536, 65536, 65536, 3392}));
        sender.stop();
        QTRY_VERIFY(done);
    }
};

QTEST_MAIN(TestSessionClipboardActions)
#include "tst_session_clipboard_actions.moc"
