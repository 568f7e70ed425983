// The four themes: tone colours, contrast, the generated scheme and the system's hints.
#include "app/design.h"

#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>

#include <QTest>
#include <cmath>

namespace {

const ZorvTone allTones[] = {ZorvTone::success, ZorvTone::warning, ZorvTone::danger, ZorvTone::info,
                             ZorvTone::neutral};

double hueDistance(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360 - d);
}

double lchHue(QColor c) {
    const auto lab = toLab(c);
    double h = std::atan2(lab[2], lab[1]) * 180 / M_PI;
    return h < 0 ? h + 360 : h;
}

}  // namespace

class TestDesign : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void themes_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("highContrast");
        QTest::addColumn<double>("minContrast");
        // Normal themes meet the 4.5 text ratio, high contrast the enhanced 7.
        QTest::newRow("light") << false << false << 4.5;
        QTest::newRow("dark") << true << false << 4.5;
        QTest::newRow("high-contrast light") << false << true << 7.0;
        QTest::newRow("high-contrast dark") << true << true << 7.0;
    }

    // Each tone's foreground reads on its own background and on the page, the tones differ
    // from each other, and the text and focus colours stand out from the surfaces.
    void themes() {
        QFETCH(bool, dark);
        QFETCH(bool, highContrast);
        QFETCH(double, minContrast);
        const ZorvTheme theme =
            ZorvDesign::theme(dark ? Brightness::dark : Brightness::light, highContrast);
        QVERIFY(theme.colors.has_value());
        const ZorvColors& z = *theme.colors;
        QSet<QRgb> foregrounds;
        for (ZorvTone tone : allTones) {
            const ToneColors pair = z.tone(tone);
            const double ratio = contrastRatio(pair.foreground, pair.background);
            QVERIFY2(ratio >= minContrast,
                     qPrintable(QStringLiteral("%1: %2").arg(toneText(tone)).arg(ratio)));
            QVERIFY2(contrastRatio(pair.foreground, theme.scheme.surface) >= minContrast,
                     qPrintable(toneText(tone)));
            foregrounds.insert(pair.foreground.rgba());
        }
        QCOMPARE(foregrounds.size(), 5);
        QVERIFY(contrastRatio(theme.scheme.onSurface, theme.scheme.surface) >= minContrast);
        QVERIFY(contrastRatio(theme.scheme.onSurface, theme.pageBackground) >= minContrast);
        QVERIFY(contrastRatio(theme.scheme.onPrimary, theme.scheme.primary) >= 4.5);
        QVERIFY(contrastRatio(theme.scheme.onError, theme.scheme.error) >= 4.5);
        // The focus outline is visible against the page and the cards.
        QVERIFY(contrastRatio(z.focus, theme.pageBackground) >= 3.0);
        QVERIFY(contrastRatio(z.focus, theme.scheme.surface) >= 3.0);
        QVERIFY(contrastRatio(z.railSelectedForeground, z.railSelectedBackground) >= minContrast);
        QCOMPARE(theme.palette().color(QPalette::Window), theme.pageBackground);
        QCOMPARE(theme.palette().color(QPalette::WindowText), theme.scheme.onSurface);
        QVERIFY(theme.styleSheet().contains(z.focus.name()));
    }

    void highContrastDarkIsBlackAndWhite() {
        const ZorvTheme t = ZorvDesign::theme(Brightness::dark, true);
        QCOMPARE(t.scheme.surface, QColor(Qt::black));
        QCOMPARE(t.pageBackground, QColor(Qt::black));
        QCOMPARE(t.scheme.onSurface, QColor(Qt::white));
        QCOMPARE(t.colors->focus, QColor(Qt::white));
        for (ZorvTone tone : allTones) {
            QCOMPARE(t.colors->tone(tone).background, QColor(Qt::black));
        }
        QCOMPARE(t.lineColor, t.scheme.outline);
        QCOMPARE(ZorvDesign::theme(Brightness::light).lineColor,
                 ZorvDesign::theme(Brightness::light).scheme.outlineVariant);
    }

    // The seed generator keeps the seed's hue for the primary palette and gives tone 40
    // (light) and 80 (dark); the roles not set by hand keep generated values.
    void seedScheme() {
        const QColor seed = QColor::fromRgba(ZorvDesign::seed);
        const ColorScheme light = ColorScheme::fromSeed(seed, Brightness::light);
        const ColorScheme dark = ColorScheme::fromSeed(seed, Brightness::dark);
        QVERIFY(std::abs(toLab(light.primary)[0] - 40) < 1.0);
        QVERIFY(std::abs(toLab(dark.primary)[0] - 80) < 1.0);
        QVERIFY(hueDistance(lchHue(light.primary), lchHue(seed)) < 4);
        QVERIFY(hueDistance(lchHue(light.tertiary), lchHue(seed)) > 40);
        QVERIFY(toLab(light.errorContainer)[0] > 85);
        QVERIFY(contrastRatio(light.onTertiaryContainer, light.tertiaryContainer) >= 7);
        QVERIFY(contrastRatio(dark.onSecondaryContainer, dark.secondaryContainer) >= 4.5);
        // Out-of-gamut requests come back inside sRGB at the asked tone.
        const QColor vivid = toneColor(lchHue(seed), 150, 60);
        QVERIFY(std::abs(toLab(vivid)[0] - 60) < 1.0);

        const ZorvTheme t = ZorvDesign::theme(Brightness::light);
        QCOMPARE(t.scheme.primary.rgba(), QRgb(0xFF0B62A8));
        QCOMPARE(t.scheme.tertiary, light.tertiary);
        QCOMPARE(t.scheme.onError, light.onError);
        QCOMPARE(ZorvDesign::theme(Brightness::dark, true).scheme.onError, QColor(Qt::black));
    }

    void colorsOfAndLerp() {
        // A theme without the extension answers the normal colours by brightness.
        ZorvTheme bare = ZorvDesign::theme(Brightness::dark, true);
        bare.colors.reset();
        ZorvDesign::apply(nullptr, bare);
        QVERIFY(ZorvColors::of() == ZorvColors::dark());
        ZorvDesign::apply(nullptr, ZorvDesign::theme(Brightness::dark, true));
        QVERIFY(ZorvColors::of() == ZorvColors::highContrastDark());

        const ZorvColors a = ZorvColors::light(), b = ZorvColors::dark();
        QVERIFY(a.lerp(nullptr, 0.5) == a);
        QVERIFY(a.lerp(&b, 0) == a);
        QVERIFY(a.lerp(&b, 1) == b);
        const ZorvColors mid = a.lerp(&b, 0.5);
        const QColor m = mid.successForeground;
        QVERIFY(std::abs(m.redF() - (a.successForeground.redF() + b.successForeground.redF()) / 2) <
                0.01);
        QCOMPARE(toneText(ZorvTone::warning), QStringLiteral("ZorvTone.warning"));
        QCOMPARE(int(ZorvTone::neutral), 4);
    }

    void gtkHints_data() {
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("highContrast");
        QTest::newRow("nothing") << QString() << QString() << false << false;
        QTest::newRow("env dark variant") << "Adwaita:dark" << QString() << true << false;
        QTest::newRow("env high contrast") << "HighContrast" << QString() << false << true;
        QTest::newRow("env inverse") << "HighContrastInverse" << QString() << true << true;
        QTest::newRow("env wins over ini") << "Adwaita"
                                           << "[Settings]\ngtk-application-prefer-dark-theme=1\n"
                                           << false << false;
        QTest::newRow("ini prefers dark")
            << QString() << "[Settings]\ngtk-application-prefer-dark-theme = 1\n"
            << true << false;
        QTest::newRow("ini theme name") << QString() << "[Settings]\ngtk-theme-name=\"Yaru-dark\"\n"
                                        << true << false;
        QTest::newRow("ini commented out")
            << QString() << "[Settings]\n# gtk-theme-name=HighContrast\n"
            << false << false;
    }

    void gtkHints() {
        QFETCH(QString, env);
        QFETCH(QString, ini);
        QFETCH(bool, dark);
        QFETCH(bool, highContrast);
        const SystemAppearance::Choice c = SystemAppearance::fromGtkHints(env, ini);
        QCOMPARE(c.dark, dark);
        QCOMPARE(c.highContrast, highContrast);
    }

    // The reader sees the settings file in the user's config folder.
    void readerFollowsSettingsFile() {
        qunsetenv("GTK_THEME");
        const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (dir.isEmpty()) {
            QSKIP("needs the isolated XDG folders of tests/run-isolated");
        }
        auto reader = SystemAppearance::create();
        QVERIFY(!reader->choice().dark);
        QSignalSpy changed(reader.get(), &SystemAppearance::changed);
        QDir().mkpath(dir + QStringLiteral("/gtk-3.0"));
        QFile f(dir + QStringLiteral("/gtk-3.0/settings.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[Settings]\ngtk-theme-name=HighContrastInverse\n");
        f.close();
        QVERIFY(reader->choice().dark && reader->choice().highContrast);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
    }

    void fontLicence() {
        QVERIFY(ZorvDesign::registerFonts());
        QCOMPARE(ZorvDesign::fontLicencePackages(),
                 QStringList{QStringLiteral("IBM Plex Sans Arabic")});
        QVERIFY(ZorvDesign::fontLicenceText().contains(QLatin1String("SIL Open Font License")));
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("IBM Plex Sans Arabic")));
        // Every style asks for "PlexArabic": it must resolve to the bundled faces, the bold
        // and semibold weights included, not to a fallback.
        for (const int weight : {400, 600, 700}) {
            TextStyle style;
            style.weight = weight;
            const QFontInfo info(style.font());
            QCOMPARE(info.family(), QStringLiteral("IBM Plex Sans Arabic"));
            QCOMPARE(info.weight(), weight);
        }
    }

    // The system's text scale is its font against 9 points; the design's own application font
    // does not count as the system's choice, a font the application is given later does.
    void textScale() {
        const QFont before = QApplication::font();
        auto restore = qScopeGuard([before] { QApplication::setFont(before); });
        const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        const double systemScale = system.pointSizeF() / ZorvDesign::kBaseTextPoints;
        ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
        QCOMPARE(ZorvDesign::textScale(), systemScale);
        QFont bigger = QApplication::font();
        bigger.setPixelSize(-1);
        bigger.setPointSizeF(18);
        QApplication::setFont(bigger);
        QCOMPARE(ZorvDesign::textScale(), 2.0);
        const TextStyle label{14, 600, 1.4};
        QCOMPARE(label.scaledBySystem(1.6).size, 22);
        QCOMPARE(label.scaledBySystem(1.5).size, 21);
        QCOMPARE(label.scaledBySystem(3.0).size, 28);
        // A size in pixels counts at the screen's dots per inch.
        QFont pixels = bigger;
        pixels.setPixelSize(int(std::lround(13.5 / 72.0 * qApp->primaryScreen()->logicalDotsPerInchY())));
        QApplication::setFont(pixels);
        QVERIFY(std::abs(ZorvDesign::textScale() - 1.5) < 0.05);
    }

    // A disabled combo box (a sent report's reason) keeps a face near the surface it sits on
    // in every theme, so the text it keeps still reads.
    void disabledComboFace_data() { themes_data(); }

    void disabledComboFace() {
        QFETCH(bool, dark);
        QFETCH(bool, highContrast);
        const ZorvTheme theme =
            ZorvDesign::theme(dark ? Brightness::dark : Brightness::light, highContrast);
        ZorvDesign::apply(qApp, theme);
        auto restore =
            qScopeGuard([] { ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light)); });
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette surface = page.palette();
        surface.setColor(QPalette::Window, theme.scheme.surface);
        page.setPalette(surface);
        auto* combo = new QComboBox(&page);
        combo->addItem(QString());
        combo->setGeometry(0, 0, 240, 40);
        combo->setEnabled(false);
        page.resize(240, 40);
        const QImage image = page.grab().toImage();
        const QColor face = image.pixelColor(60, 20);
        // On the surface's side, not the text's (the style lightens a dark face a little).
        QVERIFY2(contrastRatio(face, theme.scheme.surface) < 2.5 &&
                     contrastRatio(face, theme.scheme.surface) <
                         contrastRatio(face, theme.scheme.onSurface),
                 qPrintable(face.name() + QStringLiteral(" on ") + theme.scheme.surface.name()));
    }
};

QTEST_MAIN(TestDesign)
#include "tst_design.moc"
