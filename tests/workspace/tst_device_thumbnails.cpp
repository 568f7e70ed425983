// The device previews store: what survives a load, the 12-entry and 7-day bounds, and clear.
#include <QTemporaryDir>
#include <QTest>

#include "app/clock.h"
#include "app/device_thumbnails.h"
#include "app/preferences.h"
#include "tests/support/event_loop.h"

using zorv::DeviceThumbnail;
using zorv::DeviceThumbnails;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

Json entry(std::int64_t capturedAt, const QByteArray& image) {
    return Json{{"capturedAt", capturedAt}, {"image", image.toBase64().toStdString()}};
}

}  // namespace

class TestDeviceThumbnails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loadKeepsOnlyValidFreshEntries() {
        zorv::ManualClock clock(1000, kNow);
        zorv::ClockOverride use(clock);
        QTemporaryDir dir;
        zorv::Preferences prefs(dir.filePath(QStringLiteral("p.json")));
        Json stored = Json::object();
        stored["ok"] = entry(kNow - kDay, "png");
        stored["stale"] = entry(kNow - 7 * kDay, "png");
        stored["future"] = entry(kNow + 1, "png");
        stored["float time"] = Json{{"capturedAt", 1.5e12}, {"image", "cG5n"}};
        stored["not base64"] = Json{{"capturedAt", kNow}, {"image", "!!!"}};
        stored["empty"] = Json{{"capturedAt", kNow}, {"image", ""}};
        stored["too big"] = entry(kNow, QByteArray(131073, 'x'));
        stored["largest"] = entry(kNow, QByteArray(131072, 'x'));
        prefs.set(DeviceThumbnails::kPreference, stored);

        DeviceThumbnails thumbnails;
        thumbnails.load(prefs);
        QStringList keys;
        for (const auto& [key, t] : thumbnails.entries())
            keys << QString::fromStdString(key);
        QCOMPARE(keys, (QStringList{"ok", "largest"}));
        QCOMPARE(thumbnails.get("ok")->image, QByteArray("png"));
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
        for (int i = 0; i < 14; ++i)
            zorv::test::awaitTask(
                thumbnails.save("d" + std::to_string(i), DeviceThumbnail{"img", kNow}));
        zorv::test::awaitTask(thumbnails.save("d5", DeviceThumbnail{"newer", kNow}));
        QCOMPARE(thumbnails.entries().size(), 12u);
        QCOMPARE(QString::fromStdString(thumbnails.entries().front().first), "d2");
        QCOMPARE(QString::fromStdString(thumbnails.entries().back().first), "d5");

        DeviceThumbnails reloaded;
        reloaded.load(prefs);
        QCOMPARE(reloaded.entries().size(), 12u);
        QCOMPARE(reloaded.get("d5")->image, QByteArray("newer"));

        zorv::test::awaitTask(thumbnails.clear());
        QCOMPARE(thumbnails.generation(), 1);
        QVERIFY(thumbnails.entries().empty());
        QVERIFY(!prefs.contains(DeviceThumbnails::kPreference));
    }
};

QTEST_GUILESS_MAIN(TestDeviceThumbnails)
#include "tst_device_thumbnails.moc"
