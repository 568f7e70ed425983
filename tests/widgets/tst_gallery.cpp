// zorv-gallery screenshots of each theme in both languages show the tones in their colours,
// laid out right to left in Arabic.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct ThemeTones {
    const char* name;
    QList<QRgb> foregrounds;  // success, warning, danger, info
    QList<QRgb> backgrounds;  // all five, where they differ from the page
};

const ThemeTones themes[] = {
    {"light",
     {0xFF166534, 0xFF8A5300, 0xFFB42318, 0xFF0A5A9A},
     {0xFFE3F4E8, 0xFFFDF2DC, 0xFFFDECEA, 0xFFE4F0FA, 0xFFEAF0F6}},
    {"dark",
     {0xFF4ADE80, 0xFFF5C26B, 0xFFFDA29B, 0xFF8CC8F7},
     {0xFF0E2E1C, 0xFF382910, 0xFF3B1513, 0xFF11304D, 0xFF1A2B42}},
    {"hc-light", {0xFF004D2C, 0xFF5C3700, 0xFF8F0A1F, 0xFF14206F}, {}},
    {"hc-dark", {0xFFA9F5CF, 0xFFFFDF9E, 0xFFFFD1D1, 0xFFE4E8FF}, {}},
};

QImage shoot(const QStringList& args, const QString& out) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(ZORV_GALLERY_PATH), args + QStringList{QStringLiteral("--out"), out});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return {};
    }
    return QImage(out);
}

}  // namespace

class TestGallery : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

private Q_SLOTS:
    void tones_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<bool>("arabic");
        for (int i = 0; i < 4; ++i) {
            for (bool ar : {false, true}) {
                QTest::newRow(qPrintable(
                    QStringLiteral("%1 %2").arg(QLatin1String(themes[i].name), ar ? "ar" : "en")))
                    << i << ar;
            }
        }
    }

    void tones() {
        QFETCH(int, theme);
        QFETCH(bool, arabic);
        const ThemeTones& t = themes[theme];
        QStringList args{QStringLiteral("--theme"),     QLatin1String(t.name),
                         QStringLiteral("--size"),      QStringLiteral("900x400"),
                         QStringLiteral("--component"), QStringLiteral("StatusPill")};
        if (arabic) {
            args << QStringLiteral("--arabic");
        }
        const QImage shot = shoot(args, _dir.filePath(QStringLiteral("shot.png")));
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size(), QSize(900, 400));

        QSet<QRgb> colours;
        QHash<QRgb, qint64> xSum, count;
        for (int y = 0; y < shot.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb c = line[x] | 0xFF000000;
                colours.insert(c);
                xSum[c] += x;
                ++count[c];
            }
        }
        QVERIFY2(colours.size() > 20, "the screenshot is nearly blank");
        for (QRgb fg : t.foregrounds) {
            QVERIFY2(colours.contains(fg), qPrintable(QString::number(fg, 16)));
        }
        for (QRgb bg : t.backgrounds) {
            QVERIFY2(colours.contains(bg), qPrintable(QString::number(bg, 16)));
        }
        // The pills run from the start edge: the success pill (first) sits left of the
        // info pill (fourth) in English and right of it in Arabic.
        const QRgb first = t.foregrounds[0], third = t.foregrounds[3];
        const double firstX = double(xSum[first]) / count[first];
        const double laterX = double(xSum[third]) / count[third];
        QCOMPARE(firstX > laterX, arabic);
    }

    // The session screen's keyboard hosts, menus, quick menu, grip and dialog, in both languages:
    // each draws its controls (not a blank page), the stand-in picture under those on the stage.
    void sessionEntries_data() {
        QTest::addColumn<QString>("component");
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<bool>("stage");
        const std::pair<const char*, bool> entries[] = {
            {"session-key-strip", true},   {"session-key-sheet", true},
            {"session-composer", true},    {"session-keys-button", true},
            {"session-send-keys", false},  {"session-quick-menu", false},
            {"session-menu-grip", true},   {"session-customize", false}};
        for (const auto& entry : entries) {
            for (bool ar : {false, true}) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(
                    QLatin1String(entry.first), ar ? "ar" : "en")))
                    << QString::fromLatin1(entry.first) << ar << entry.second;
            }
        }
    }

    void sessionEntries() {
        QFETCH(QString, component);
        QFETCH(bool, arabic);
        QFETCH(bool, stage);
        QStringList args{QStringLiteral("--size"), QStringLiteral("900x700"),
                         QStringLiteral("--component"), component};
        if (arabic) {
            args << QStringLiteral("--arabic");
        }
        const QImage shot = shoot(args, _dir.filePath(component + QStringLiteral(".png")));
        QVERIFY(!shot.isNull());
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
            for (int x = 0; x < shot.width(); ++x) {
                colours.insert(line[x] | 0xFF000000);
            }
        }
        QVERIFY2(colours.size() > 20, "the screenshot is nearly blank");
        QCOMPARE(colours.contains(0xFF07101D), stage);
    }

    // Dialogs too: a tool panel on a small window covers it; a confirmation sits over a scrim.
    void overlays() {
        const QImage small = shoot({QStringLiteral("--size"), QStringLiteral("590x700"),
                                    QStringLiteral("--component"), QStringLiteral("ToolPanel")},
                                   _dir.filePath(QStringLiteral("panel.png")));
        QVERIFY(!small.isNull());
        // Full screen: the panel's white surface reaches the corners, no scrim shows.
        QCOMPARE(small.pixelColor(2, 2), QColor(Qt::white));
        QCOMPARE(small.pixelColor(587, 697), QColor(Qt::white));
        const QImage wide = shoot({QStringLiteral("--size"), QStringLiteral("1200x900"),
                                   QStringLiteral("--component"), QStringLiteral("ToolPanel")},
                                  _dir.filePath(QStringLiteral("panel-wide.png")));
        QVERIFY(!wide.isNull());
        QVERIFY(wide.pixelColor(2, 2).lightness() < 120);        // scrim over the page
        QCOMPARE(wide.pixelColor(250, 700), QColor(Qt::white));  // the bounded panel
    }
};

QTEST_GUILESS_MAIN(TestGallery)
#include "tst_gallery.moc"
