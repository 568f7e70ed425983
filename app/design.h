#pragma once
// The look of every screen: the colour scheme generated from the brand seed, the status tones,
// the text scale, and the Qt palette and style sheet that carry them to the standard controls.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>

#include "app/tone.h"

class QApplication;
class QWidget;

// "ZorvTone.success" and so on.
QString toneText(ZorvTone tone);

enum class Brightness { light, dark };

struct ToneColors {
    QColor foreground;  // text, dot, icon and border
    QColor background;
};

// What Qt's palette lacks: a colour pair per status tone, the navigation rail and the focus
// colour. Field order is fixed (lerp and the tables rely on it).
struct ZorvColors {
    QColor successForeground, successBackground;
    QColor warningForeground, warningBackground;
    QColor dangerForeground, dangerBackground;
    QColor infoForeground, infoBackground;
    QColor neutralForeground, neutralBackground;
    QColor railBackground, railForeground, railSelectedBackground, railSelectedForeground;
    QColor railHighlight;
    QColor focus;

    static ZorvColors light();
    static ZorvColors dark();
    static ZorvColors highContrastLight();
    static ZorvColors highContrastDark();
    static ZorvColors forTheme(Brightness brightness, bool highContrast);

    ToneColors tone(ZorvTone tone) const;

    // The colours of the theme in force for `widget` (the application's theme); the normal
    // light or dark column by brightness when that theme carries none.
    static ZorvColors of(const QWidget* widget = nullptr);

    // Each colour moved from this towards `other` by t (0 gives this, 1 gives other); no
    // other gives this unchanged. Used while a change of theme animates.
    ZorvColors lerp(const ZorvColors* other, double t) const;

    std::array<QColor, 16> fields() const;
    static ZorvColors fromFields(const std::array<QColor, 16>& f);
    bool operator==(const ZorvColors& o) const { return fields() == o.fields(); }
};

// The roles of a full colour scheme, as the standard seed generator yields them.
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor outline, outlineVariant, inverseSurface, onInverseSurface, inversePrimary;
    QColor shadow, scrim;

    // A tonal-spot scheme from `seed`. Tonal palettes are built in CIE L*C*h (tone = L*),
    // an approximation of the HCT space: each palette keeps the seed's hue and a fixed
    // chroma, and each tone takes the largest chroma up to that which fits in sRGB.
    static ColorScheme fromSeed(QColor seed, Brightness brightness);

    // Every role moved from this towards `other` by t; the brightness is `other`'s from
    // halfway on.
    ColorScheme lerp(const ColorScheme& other, double t) const;
};

// `a` moved towards `b` by t in each sRGB channel and alpha (0 gives a, 1 gives b).
QColor lerpColor(QColor a, QColor b, double t);

// One tone of a palette at the given hue (degrees) and chroma in CIE L*C*h; the chroma is
// reduced until the colour fits in sRGB.
QColor toneColor(double hue, double chroma, double tone);
// CIE L*, a*, b* (D65) of an sRGB colour.
std::array<double, 3> toLab(QColor c);
// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(QColor a, QColor b);

struct TextStyle {
    int size = 14;     // logical pixels
    int weight = 400;  // 100..900
    double lineHeight = 1.4;
    QFont font() const;
    // This style grown with the system's text scale (`ZorvDesign::textScale`), at most
    // `maxScale` times its size.
    TextStyle scaledBySystem(double maxScale) const;
    // The style as style-sheet declarations (size and weight).
    QString css() const;
};

struct TextScale {
    TextStyle displayLarge{44, 700, 1.15}, displayMedium{38, 700, 1.15},
        displaySmall{34, 700, 1.15};
    TextStyle headlineLarge{32, 700, 1.25}, headlineMedium{26, 700, 1.3},
        headlineSmall{22, 700, 1.4};
    TextStyle titleLarge{19, 600, 1.45}, titleMedium{15, 600, 1.5}, titleSmall{13, 600, 1.5};
    TextStyle bodyLarge{16, 400, 1.6}, bodyMedium{15, 400, 1.5}, bodySmall{13, 400, 1.5};
    TextStyle labelLarge{14, 600, 1.4}, labelMedium{13, 600, 1.4}, labelSmall{12, 600, 1.4};
};

struct ZorvTheme {
    Brightness brightness = Brightness::light;
    bool highContrast = false;
    ColorScheme scheme;
    std::optional<ZorvColors> colors;  // the theme's one extension
    QColor pageBackground;
    QColor lineColor;
    QColor focusTint;  // primary at 0.14
    QColor hoverTint;  // on-surface at 0.05
    QColor textFieldFill;
    QColor noticeBackground, noticeForeground;
    TextScale text;

    bool isDark() const { return brightness == Brightness::dark; }
    // The theme between this and `other` at t, for a change of theme that animates: colours
    // interpolated, the rest (text scale, brightness, contrast) `other`'s from halfway on.
    ZorvTheme lerp(const ZorvTheme& other, double t) const;
    QPalette palette() const;
    QString styleSheet() const;
};

// Style of the system bars around every screen; the desktop has none, so only its values.
struct SystemBarStyle {
    bool transparentBars = true;
    bool enforceContrast = false;
    bool lightIcons = false;  // light icons on a dark theme
};

namespace ZorvDesign {
inline constexpr QRgb seed = 0xFF0B62A8;

ZorvTheme theme(Brightness brightness, bool highContrast = false);
SystemBarStyle systemBars(Brightness brightness);

// The font families every text style uses, first choice first.
QStringList fontFamilies();

// The size the design's texts are drawn for, as the system's ordinary text (Windows' and the
// desktop's standard 9 points).
inline constexpr double kBaseTextPoints = 9;
// The system's text scale: the application font's size against `kBaseTextPoints`. Windows'
// "make text bigger" and the desktop's font settings reach Qt as the application font. `apply`
// replaces that font with the design's own; while it is in place, the platform's current
// font speaks for the system.
double textScale();

// Sets the application's palette, style sheet and font from `theme` and makes it the theme
// in force. Widgets that paint tones themselves repaint on the palette change that follows.
void apply(QApplication* app, const ZorvTheme& theme);
// The theme in force; the light theme until one is applied.
const ZorvTheme& current();

// Registers the bundled Arabic font (from <program folder>/data/fonts, or `fontDir` when
// given). Answers whether the font could be loaded.
bool registerFonts(const QString& fontDir = {});
// The licence entry for the bundled font: the package names and the licence text (read from
// the fonts folder on first call; empty when the file is missing).
QStringList fontLicencePackages();
QString fontLicenceText();
}  // namespace ZorvDesign

// The system's appearance choices that Qt 6.4 cannot read itself.
class SystemAppearance : public QObject {
    Q_OBJECT
public:
    struct Choice {
        bool dark = false;
        bool highContrast = false;
        bool operator==(const Choice&) const = default;
    };

    using QObject::QObject;
    virtual Choice choice() const = 0;

    // The reader for this platform.
    static std::unique_ptr<SystemAppearance> create();

    // The desktop's hints on Linux: the GTK_THEME value ("Adwaita:dark", "HighContrast",
    // "HighContrastInverse") takes precedence over a GTK settings.ini's gtk-theme-name and
    // gtk-application-prefer-dark-theme.
    static Choice fromGtkHints(const QString& gtkThemeEnv, const QString& settingsIni);

Q_SIGNALS:
    void changed();
};
