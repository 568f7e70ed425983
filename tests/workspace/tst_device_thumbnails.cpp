// The device previews store: what survives a load, the 12-entry and 7-day bounds, and clear.
#include <QTemporaryDir>
#include <QTest>

#include "app/clock.h"
#include "app/device_thumbnails.h"
#include "app/preferences.h"
#include "webrtc/video_renderer.h"
#include "tests/support/event_loop.h"

using zorv::DeviceThumbnail;
using zorv::DeviceThumbnails;
using Json = nlohmann::ordered_json;

namespace {

// Entry ages are measured against this instant through a manual clock, so the results do not
// depend on the day the test runs.
constexpr std::int64_t kNow = 1'700'000'000'000;
// 86,400,000 ms. Seven of these make 604,800,000, which is why 604799999 below is one millisecond
// inside the bound.
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

// Encodes the image the way a valid stored entry holds it; cases with a malformed image or time
// build their JSON by hand instead.
Json entry(std::int64_t capturedAt, const QByteArray& image) {
    return Json{{"capturedAt", capturedAt}, {"image", image.toBase64().toStdString()}};
}

}  // namespace

class TestDeviceThumbnails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The capture keeps the aspect and puts the longer side at 240 at most.
    void thumbnailSizes_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("thumbnail");
        // 1920 / 240 = 8, and 1080 / 8 = 135.
        QTest::newRow("landscape") << QSize(1920, 1080) << QSize(240, 135);
        QTest::newRow("portrait") << QSize(1080, 1920) << QSize(135, 240);
        // The longer side, 200, is already within 240, and a small frame is not enlarged.
        QTest::newRow("small stays") << QSize(200, 100) << QSize(200, 100);
        QTest::newRow("square") << QSize(480, 480) << QSize(240, 240);
        // QSize() is the invalid size (-1, -1), which differs from QSize(0, 0), so an empty frame
        // must yield "no size" and not a zero one.
        QTest::newRow("empty") << QSize(0, 0) << QSize();
    }
    void thumbnailSizes() {
        QFETCH(QSize, frame);
        QFETCH(QSize, thumbnail);
        QCOMPARE(zorv::webrtc::VideoRenderer::thumbnailSize(frame), thumbnail);
    }

    void loadKeepsOnlyValidFreshEntries() {
        zorv::ManualClock clock(1000, kNow);
        zorv::ClockOverride use(clock);
        QTemporaryDir dir;
        zorv::Preferences prefs(dir.filePath(QStringLiteral("p.json")));
        Json stored = Json::object();
        stored["ok"] = entry(kNow - kDay, "png");
        // An age of exactly seven days is already too old.
        stored["stale"] = entry(kNow - 7 * kDay, "png");
        stored["last fresh ms"] = entry(kNow - 604799999, "png");
        stored["future"] = entry(kNow + 1, "png");
        stored["float time"] = Json{{"capturedAt", 1.5e12}, {"image", "cG5n"}};
        stored["one point oh"] = Json{{"capturedAt", 1.0}, {"image", "cG5n"}};
        // The instant itself is fresh; the entry is dropped because the time is a string.
        stored["text time"] = Json{{"capturedAt", std::to_string(kNow)}, {"image", "cG5n"}};
        stored["not base64"] = Json{{"capturedAt", kNow}, {"image", "!!!"}};
        stored["empty"] = Json{{"capturedAt", kNow}, {"image", ""}};
        // 131073 bytes are 43691 groups of three, so 174764 characters. The accepted 131072 bytes
        // pad to the same length, so here the decoded size has to decide, not the length of the
        // text.
        stored["too big"] = entry(kNow, QByteArray(131073, 'x'));  // 174764 characters
        stored["too long"] = Json{{"capturedAt", kNow}, {"image", std::string(174765, 'A')}};
        stored["largest"] = entry(kNow, QByteArray(131072, 'x'));
        // The preference holds the JSON text; "1e3" stays a number with an exponent in it.
        std::string text = stored.dump();
        // Goes in just before the closing brace. It is spliced as text because dumping a parsed
        // 1e3 would write 1000.0 and lose the exponent.
        text.insert(text.size() - 1, R"(,"exponent":{"capturedAt":1e3,"image":"cG5n"})");
        prefs.set(DeviceThumbnails::kPreference, text);

        DeviceThumbnails thumbnails;
        thumbnails.load(prefs);
        QStringList keys;
        for (const auto& [key, t] : thumbnails.entries())
            keys << QString::fromStdString(key);
        QCOMPARE(keys, (QStringList{"ok", "last fresh ms", "largest"}));
        QCOMPARE(thumbnails.get("ok")->image, QByteArray("png"));
        // It was captured one day before kNow, so six more days make exactly seven. get() has to
        // apply the bound itself, as nothing is loaded again.
        clock.advance(6 * kDay);  // "ok" turns 7 days old
        QVERIFY(!thumbnails.get("ok"));
        QVERIFY(thumbnails.get("largest"));
    }

    void saveKeepsTheTwelveNewestAndClearForgetsAll() {
        zorv::ManualClock clock(1000, kNow);
        zorv::ClockOverride use(clock);
        QTemporaryDir dir;
        zorv::Preferences prefs(dir.filePath(QStringLiteral("p.json")));
        DeviceThumbnails thumbnails;
        thumbnails.load(prefs);
        // The capture times are all equal, so the order of saving decides which entries are the
        // oldest: 14 - 12 = 2, and d0 and d1 fall out.
        for (int i = 0; i < 14; ++i)
            zorv::test::awaitTask(
                thumbnails.save("d" + std::to_string(i), DeviceThumbnail{"img", kNow}));
        // Saving a known key replaces its image and moves it to the newest end without pushing d2
        // out.
        zorv::test::awaitTask(thumbnails.save("d5", DeviceThumbnail{"newer", kNow}));
        QCOMPARE(thumbnails.entries().size(), 12u);
        QCOMPARE(QString::fromStdString(thumbnails.entries().front().first), "d2");
        QCOMPARE(QString::fromStdString(thumbnails.entries().back().first), "d5");

        // The raw preference is a string of the entries, oldest first.
        const auto raw = nlohmann::ordered_json::parse(*prefs.string(DeviceThumbnails::kPreference));
        // The parse above must use ordered_json: the plain json type sorts its keys and would put
        // d10 first.
        QStringList order;
        for (const auto& [key, value] : raw.items())
            order << QString::fromStdString(key);
        QCOMPARE(order.size(), 12);
        QCOMPARE(order.front(), "d2");
        QCOMPARE(order.back(), "d5");

        DeviceThumbnails reloaded;
        reloaded.load(prefs);
        QCOMPARE(reloaded.entries().size(), 12u);
        QCOMPARE(reloaded.get("d5")->image, QByteArray("newer"));

        zorv::test::awaitTask(thumbnails.clear());
        QCOMPARE(thumbnails.generation(), 1);
        QVERIFY(thumbnails.entries().empty());
        // Clearing removes the key itself and does not leave an empty object behind.
        QVERIFY(!prefs.contains(DeviceThumbnails::kPreference));
    }
};

QTEST_GUILESS_MAIN(TestDeviceThumbnails)
#include "tst_device_thumbnails.moc"
