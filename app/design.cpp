/*
 * Builds a complete look (colour scheme, state colours, palette, style sheet and fonts) for light
 * or dark, plain or high contrast, and puts it on the application. A theme starts from one seed
 * colour worked out in CIE Lab, then a fixed table overwrites many of its roles. ZorvDesign::apply
 * stores the finished theme in one shared object and derives the font, palette and style sheet
 * from it; the custom style reads the same object each time it paints a check box. Two event
 * filters steer the wheel and the Tab focus. registerFonts ties the bundled font files to the
 * family name that the text styles ask for, and textScale relies on the font that apply recorded.
 */
#include "app/design.h"
#include "app/woff.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QStyleOption>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QProxyStyle>
#include <QCoreApplication>
#include <QCheckBox>
#include <QTimer>
#include <QKeyEvent>
#include <QComboBox>
#include <QAbstractSpinBox>
#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <future>
#include <cmath>
#include <vector>

namespace {

constexpr QRgb white = 0xFFFFFFFF;
constexpr QRgb black = 0xFF000000;

// The top byte is the alpha, so a colour written without its leading FF would come out fully
// transparent.
QColor c(QRgb v) {
    return QColor::fromRgba(v);
}

// Replaces the alpha rather than multiplying it: a colour that was already translucent loses its
// old opacity. The opacity runs from 0 to 1.
QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

// ---- CIE Lab (D65) ----

double toLinear(double v) {
    // The sRGB decoding curve: a straight line near black, a power curve above it. An encoded 0.5
    // becomes about 0.214 in linear light, which is why mixing and luminance sums need this step
    // first.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double fromLinear(double v) {
    // Negative input takes the straight-line branch, so pow is not handed a negative base here.
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// The reference white that toLab divides by and labToLinearRgb multiplies back. It equals the row
// sums of the matrix in toLab, so pure white comes out as L 100 with a and b at practically zero;
// change the matrices and these values together.
constexpr double whiteX = 0.95047, whiteY = 1.0, whiteZ = 1.08883;
constexpr double delta = 6.0 / 29.0;

double labF(double t) {
    // A cube root, replaced by a straight line near zero where the root would be too steep. The
    // two pieces meet: at t = delta cubed the line gives 2/29 + 4/29 = 6/29, which is delta, the
    // same as the root.
    return t > delta * delta * delta ? std::cbrt(t) : t / (3 * delta * delta) + 4.0 / 29.0;
}
double labFInv(double t) {
    // The inverse of labF. Its threshold is delta, not delta cubed, because it tests the value
    // that labF returned.
    return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29.0);
}

// Linear sRGB of an L*a*b* colour; channels may lie outside 0..1 when out of gamut.
std::array<double, 3> labToLinearRgb(double l, double a, double b) {
    // Undoes the three formulas at the end of toLab. L 100 gives fy = 1 and L 0 gives fy = 4/29,
    // which labFInv turns into exactly zero light.
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = whiteX * labFInv(fx), y = whiteY * labFInv(fy), z = whiteZ * labFInv(fz);
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
            -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

bool inGamut(const std::array<double, 3>& rgb) {
    // The margin absorbs rounding in the matrices, so a colour on the very edge of the gamut still
    // counts as inside. The small overshoot it lets through is clamped by fromLinearRgb.
    constexpr double eps = 1e-4;
    return std::all_of(rgb.begin(), rgb.end(), [](double v) { return v >= -eps && v <= 1 + eps; });
}

QColor fromLinearRgb(const std::array<double, 3>& rgb) {
    auto channel = [](double v) {
        // The inner clamp has to come before the encoding: it cuts off what inGamut tolerated,
        // such as 1.00005. After it the product lies within 0 to 255, and lround picks the nearest
        // step instead of truncating.
        return std::clamp(int(std::lround(fromLinear(std::clamp(v, 0.0, 1.0)) * 255)), 0, 255);
    };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

// Lab in polar form: lightness, chroma (the distance from grey) and hue in degrees.
struct Lch {
    double l, c, h;
};

Lch toLch(QColor color) {
    const auto lab = toLab(color);
    // atan2 answers from -180 to 180 degrees, and the step below moves the negative half up, so
    // -90 becomes 270. For a grey, a and b are nearly zero and the hue is mere rounding noise; its
    // chroma is then close to zero too.
    double h = std::atan2(lab[2], lab[1]) * 180 / M_PI;
    if (h < 0) {
        h += 360;
    }
    return {lab[0], std::hypot(lab[1], lab[2]), h};
}

// One hue and chroma seen at different lightness. The chroma is an upper limit, since toneColor
// lowers it for tones that cannot show that much colour.
struct TonalPalette {
    double hue, chroma;
    QColor tone(double t) const { return toneColor(hue, chroma, t); }
};

}  // namespace

// styleSheet cuts the first nine characters, "ZorvTone.", off this text to get the property value
// used in its label rules. A different prefix here would break those selectors.
QString toneText(ZorvTone tone) {
    switch (tone) {
        case ZorvTone::success:
            return QStringLiteral("ZorvTone.success");
        case ZorvTone::warning:
            return QStringLiteral("ZorvTone.warning");
        case ZorvTone::danger:
            return QStringLiteral("ZorvTone.danger");
        case ZorvTone::info:
            return QStringLiteral("ZorvTone.info");
        case ZorvTone::neutral:
            return QStringLiteral("ZorvTone.neutral");
    }
    return {};
}

// The way into Lab: decode the channels to linear light, convert to XYZ, scale by the reference
// white, then apply labF. The colour's alpha plays no part.
std::array<double, 3> toLab(QColor color) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()),
                 b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / whiteX), fy = labF(y / whiteY), fz = labF(z / whiteZ);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Finds the colour with the given hue (degrees) and lightness (0 to 100) whose chroma is as close
// to the wanted one as sRGB can show. Lightness and hue are kept and chroma gives way, so two
// palettes at the same tone have nearly the same lightness.
QColor toneColor(double hue, double chroma, double tone) {
    // At the two ends, and beyond them, black and white are the answer whatever the hue, so the
    // gamut search below runs only for tones strictly between 0 and 100.
    if (tone <= 0) {
        return c(black);
    }
    if (tone >= 100) {
        return c(white);
    }
    const double rad = hue * M_PI / 180;
    auto at = [&](double ch) {
        return labToLinearRgb(tone, ch * std::cos(rad), ch * std::sin(rad));
    };
    if (inGamut(at(chroma))) {
        return fromLinearRgb(at(chroma));
    }
    // Largest chroma that fits: the gamut is convex enough along one hue for bisection.
    double lo = 0, hi = chroma;
    // lo holds a chroma that fits (0 is a grey and fits) and hi one that does not. Each round
    // halves the gap: from 48, after 24 rounds, it is about 0.000003, far below one 8-bit step.
    // The result is taken from lo because that side is known to be inside the gamut.
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2;
        (inGamut(at(mid)) ? lo : hi) = mid;
    }
    return fromLinearRgb(at(lo));
}

// The WCAG contrast ratio. The order of the arguments does not matter; equal colours give 1, and
// black on white gives 1.05 / 0.05 = 21. Alpha is ignored, so a translucent colour has to be laid
// over its background before it is measured.
double contrastRatio(QColor a, QColor b) {
    auto lum = [](QColor x) {
        return 0.2126 * toLinear(x.redF()) + 0.7152 * toLinear(x.greenF()) +
               0.0722 * toLinear(x.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// ---- ZorvColors ----

ZorvColors ZorvColors::light() {
    // The values are positional, in the order fields() lists them: foreground and background for
    // success, warning, danger, info and neutral, then five rail colours, then the focus colour.
    // Swapping two entries compiles without complaint and recolours the wrong part.
    return {c(0xFF166534), c(0xFFE3F4E8), c(0xFF8A5300), c(0xFFFDF2DC),
            c(0xFFB42318), c(0xFFFDECEA), c(0xFF0A5A9A), c(0xFFE4F0FA),
            c(0xFF4A5A70), c(0xFFEAF0F6), c(0xFF0A1A2F), c(0xFFB8C6D9),
            c(0xFF15365C), c(white),      c(0xFF102641), c(0xFF0B62A8)};
}

ZorvColors ZorvColors::dark() {
    return {c(0xFF4ADE80), c(0xFF0E2E1C), c(0xFFF5C26B), c(0xFF382910),
            c(0xFFFDA29B), c(0xFF3B1513), c(0xFF8CC8F7), c(0xFF11304D),
            c(0xFFA8B6C9), c(0xFF1A2B42), c(0xFF050C17), c(0xFFB8C6D9),
            c(0xFF15365C), c(white),      c(0xFF102641), c(0xFF8CC8F7)};
}

ZorvColors ZorvColors::highContrastLight() {
    // In both high-contrast sets the tones share one plain background, so a tone shows in its
    // foreground alone. The five rail colours are the same in the light and the dark set.
    return {c(0xFF004D2C), c(white), c(0xFF5C3700), c(white), c(0xFF8F0A1F), c(white),
            c(0xFF14206F), c(white), c(0xFF14182A), c(white), c(black),      c(white),
            c(white),      c(black), c(0xFF2C3552), c(black)};
}

ZorvColors ZorvColors::highContrastDark() {
    return {c(0xFFA9F5CF), c(black), c(0xFFFFDF9E), c(black), c(0xFFFFD1D1), c(black),
            c(0xFFE4E8FF), c(black), c(white),      c(black), c(black),      c(white),
            c(white),      c(black), c(0xFF2C3552), c(white)};
}

ZorvColors ZorvColors::forTheme(Brightness brightness, bool highContrast) {
    if (brightness == Brightness::dark) {
        return highContrast ? highContrastDark() : dark();
    }
    return highContrast ? highContrastLight() : light();
}

ToneColors ZorvColors::tone(ZorvTone t) const {
    switch (t) {
        case ZorvTone::success:
            return {successForeground, successBackground};
        case ZorvTone::warning:
            return {warningForeground, warningBackground};
        case ZorvTone::danger:
            return {dangerForeground, dangerBackground};
        case ZorvTone::info:
            return {infoForeground, infoBackground};
        case ZorvTone::neutral:
            // Neutral leaves the switch and shares the final return, which also catches a value
            // outside the enumeration.
            break;
    }
    return {neutralForeground, neutralBackground};
}

ZorvColors ZorvColors::of(const QWidget*) {
    // One theme is in force for the whole application.
    const ZorvTheme& theme = ZorvDesign::current();
    // The colours are optional in a theme. ZorvDesign::theme fills them in; a theme built without
    // them falls back to the plain set for its brightness, even if it is marked high contrast.
    if (theme.colors) {
        return *theme.colors;
    }
    return forTheme(theme.brightness, false);
}

// fields and fromFields are a pair: lerp takes the colours apart with one and rebuilds them with
// the other. Both must follow the member order, and a new colour means widening the array in both
// and in lerp.
std::array<QColor, 16> ZorvColors::fields() const {
    return {successForeground,      successBackground,      warningForeground, warningBackground,
            dangerForeground,       dangerBackground,       infoForeground,    infoBackground,
            neutralForeground,      neutralBackground,      railBackground,    railForeground,
            railSelectedBackground, railSelectedForeground, railHighlight,     focus};
}

ZorvColors ZorvColors::fromFields(const std::array<QColor, 16>& f) {
    return {f[0], f[1], f[2],  f[3],  f[4],  f[5],  f[6],  f[7],
            f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]};
}

// Blends the encoded channels and the alpha in straight lines. A t at or outside 0 to 1 returns an
// end colour exactly, so nothing is extrapolated and no rounding creeps in at the ends. White to
// black at 0.25 gives 0.75 in red, green and blue.
QColor lerpColor(QColor a, QColor b, double t) {
    if (t <= 0)
        return a;
    if (t >= 1)
        return b;
    auto ch = [t](float x, float y) { return float(double(x) + (double(y) - double(x)) * t); };
    return QColor::fromRgbF(ch(a.redF(), b.redF()), ch(a.greenF(), b.greenF()),
                            ch(a.blueF(), b.blueF()), ch(a.alphaF(), b.alphaF()));
}

ZorvColors ZorvColors::lerp(const ZorvColors* other, double t) const {
    // With nothing to blend towards, the colours stay as they are for every t.
    if (!other) {
        return *this;
    }
    const auto a = fields(), b = other->fields();
    std::array<QColor, 16> out;
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = lerpColor(a[i], b[i], t);
    }
    return fromFields(out);
}

ColorScheme ColorScheme::lerp(const ColorScheme& o, double t) const {
    // The copy decides what cannot be blended, such as the brightness: this side's value below one
    // half, the other's from 0.5 on. The loop then overwrites the listed colours with their blend,
    // so a role left out of the list would jump at the midpoint instead of fading.
    ColorScheme r = t < 0.5 ? *this : o;
    for (QColor ColorScheme::*role :
         {&ColorScheme::primary, &ColorScheme::onPrimary, &ColorScheme::primaryContainer,
          &ColorScheme::onPrimaryContainer, &ColorScheme::secondary, &ColorScheme::onSecondary,
          &ColorScheme::secondaryContainer, &ColorScheme::onSecondaryContainer,
          &ColorScheme::tertiary, &ColorScheme::onTertiary, &ColorScheme::tertiaryContainer,
          &ColorScheme::onTertiaryContainer, &ColorScheme::error, &ColorScheme::onError,
          &ColorScheme::errorContainer, &ColorScheme::onErrorContainer, &ColorScheme::surface,
          &ColorScheme::onSurface, &ColorScheme::surfaceVariant, &ColorScheme::onSurfaceVariant,
          &ColorScheme::surfaceDim, &ColorScheme::surfaceBright,
          &ColorScheme::surfaceContainerLowest, &ColorScheme::surfaceContainerLow,
          &ColorScheme::surfaceContainer, &ColorScheme::surfaceContainerHigh,
          &ColorScheme::surfaceContainerHighest, &ColorScheme::outline,
          &ColorScheme::outlineVariant, &ColorScheme::inverseSurface,
          &ColorScheme::onInverseSurface, &ColorScheme::inversePrimary, &ColorScheme::shadow,
          &ColorScheme::scrim})
        r.*role = lerpColor(this->*role, o.*role, t);
    return r;
}

// Same pattern as the scheme's blend: highContrast, brightness and the text styles switch over at
// one half, while the colours named here move gradually.
ZorvTheme ZorvTheme::lerp(const ZorvTheme& o, double t) const {
    ZorvTheme r = t < 0.5 ? *this : o;
    r.scheme = scheme.lerp(o.scheme, t);
    // If either theme lacks its own colours there is no pair to blend, and r keeps what it copied:
    // this theme's below one half, the other's after it.
    if (colors && o.colors)
        r.colors = colors->lerp(&*o.colors, t);
    for (QColor ZorvTheme::*field : {&ZorvTheme::pageBackground, &ZorvTheme::lineColor,
                                     &ZorvTheme::focusTint, &ZorvTheme::hoverTint,
                                     &ZorvTheme::textFieldFill, &ZorvTheme::noticeBackground,
                                     &ZorvTheme::noticeForeground})
        r.*field = lerpColor(this->*field, o.*field, t);
    return r;
}

// ---- Scheme ----

ColorScheme ColorScheme::fromSeed(QColor seed, Brightness brightness) {
    const Lch s = toLch(seed);
    // The chroma has a floor of 48, so a dull seed still yields a lively primary: a seed at 30 is
    // raised to 48, one at 60 stays at 60. The other palettes take just the seed's hue and use a
    // fixed chroma, down to 4 for nearly grey surfaces.
    const TonalPalette p{s.h, std::max(s.c, 48.0)};
    const TonalPalette sec{s.h, 16};
    // The third accent sits 60 degrees further round the colour circle. fmod brings it back below
    // 360: a seed hue of 330 gives 30.
    const TonalPalette ter{std::fmod(s.h + 60, 360), 24};
    const TonalPalette n{s.h, 4};
    const TonalPalette nv{s.h, 8};
    const TonalPalette e{30, 84};  // a red hue in L*C*h

    ColorScheme k;
    k.brightness = brightness;
    const bool d = brightness == Brightness::dark;
    // Each role names its lightness twice, for the light and the dark theme. A colour and the text
    // on it are kept far apart in both: primary and onPrimary are 40 and 100 in light, 80 and 20
    // in dark.
    auto pick = [d](const TonalPalette& pal, double lightTone, double darkTone) {
        return pal.tone(d ? darkTone : lightTone);
    };
    k.primary = pick(p, 40, 80);
    k.onPrimary = pick(p, 100, 20);
    k.primaryContainer = pick(p, 90, 30);
    k.onPrimaryContainer = pick(p, 10, 90);
    k.secondary = pick(sec, 40, 80);
    k.onSecondary = pick(sec, 100, 20);
    k.secondaryContainer = pick(sec, 90, 30);
    k.onSecondaryContainer = pick(sec, 10, 90);
    k.tertiary = pick(ter, 40, 80);
    k.onTertiary = pick(ter, 100, 20);
    k.tertiaryContainer = pick(ter, 90, 30);
    k.onTertiaryContainer = pick(ter, 10, 90);
    k.error = pick(e, 40, 80);
    k.onError = pick(e, 100, 20);
    k.errorContainer = pick(e, 90, 30);
    k.onErrorContainer = pick(e, 10, 90);
    k.surface = pick(n, 98, 6);
    k.onSurface = pick(n, 10, 90);
    k.surfaceVariant = pick(nv, 90, 30);
    k.onSurfaceVariant = pick(nv, 30, 80);
    k.surfaceDim = pick(n, 87, 6);
    k.surfaceBright = pick(n, 98, 24);
    // From lowest to highest the containers step away from the page's extreme: darker in the light
    // theme (100, 96, 94, 92, 90) and lighter in the dark one (4, 10, 12, 17, 22). Keep each row
    // in order or raised surfaces stop reading as layers.
    k.surfaceContainerLowest = pick(n, 100, 4);
    k.surfaceContainerLow = pick(n, 96, 10);
    k.surfaceContainer = pick(n, 94, 12);
    k.surfaceContainerHigh = pick(n, 92, 17);
    k.surfaceContainerHighest = pick(n, 90, 22);
    k.outline = pick(nv, 50, 60);
    k.outlineVariant = pick(nv, 80, 30);
    k.inverseSurface = pick(n, 20, 90);
    k.onInverseSurface = pick(n, 95, 20);
    k.inversePrimary = pick(p, 80, 40);
    // Tone 0 is plain black in both themes, whatever the palette's hue.
    k.shadow = n.tone(0);
    k.scrim = n.tone(0);
    return k;
}

// ---- Text ----

QFont TextStyle::font() const {
    QFont f;
    f.setFamilies(ZorvDesign::fontFamilies());
    // The size is in pixels, which makes Qt report a point size of -1 for this font. textScale has
    // to allow for that when it reads a font back.
    f.setPixelSize(size);
    f.setWeight(QFont::Weight(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return f;
}

TextStyle TextStyle::scaledBySystem(double maxScale) const {
    TextStyle s = *this;
    // The system's text scale counts up to maxScale: size 14 at a system scale of 2.0 with a limit
    // of 1.5 gives 21. A scale below 1 shrinks the text, and the floor of 1 is there because Qt
    // rejects a pixel size of zero.
    s.size = std::max(1, int(std::lround(size * std::min(ZorvDesign::textScale(), maxScale))));
    return s;
}

QString TextStyle::css() const {
    // Declarations without a selector or braces, for pasting into a rule. The closing semicolon
    // matters, because styleSheet writes further declarations straight after them. The family is
    // not named here; apply sets it through the application font.
    return QStringLiteral("font-size: %1px; font-weight: %2;").arg(size).arg(weight);
}

// ---- Theme ----

namespace {

// The explicit roles, per column: light, dark, high-contrast light, high-contrast dark.
void setRoles(ColorScheme& k, int col) {
    // col must be 0 to 3, as it indexes the four values directly. This runs after fromSeed and
    // replaces just the roles named below; others, such as tertiary and secondaryContainer, keep
    // their seed-derived colours.
    auto v = [col](QRgb l, QRgb d, QRgb hl, QRgb hd) {
        const QRgb all[] = {l, d, hl, hd};
        return c(all[col]);
    };
    k.primary = v(0xFF0B62A8, 0xFF7CC0F5, 0xFF0A3F6E, 0xFFD4EBFD);
    k.onPrimary = v(white, 0xFF04111F, white, black);
    k.primaryContainer = v(0xFFE4F0FA, 0xFF11304D, white, black);
    k.onPrimaryContainer = v(0xFF0A4A7E, 0xFFD4EBFD, black, white);
    k.secondary = v(0xFF0F766E, 0xFF5EEAD4, 0xFF0D4A63, 0xFFC2E9F8);
    k.surface = v(white, 0xFF0E1A2B, white, black);
    k.surfaceContainerLowest = v(white, 0xFF0A1422, white, black);
    k.surfaceContainerLow = v(0xFFF5F8FB, 0xFF0C1727, white, black);
    k.surfaceContainer = v(0xFFEEF3F8, 0xFF12223A, white, black);
    k.surfaceContainerHigh = v(0xFFE7EEF5, 0xFF172A44, white, black);
    k.surfaceContainerHighest = v(0xFFE0E8F1, 0xFF1D3350, white, black);
    k.onSurface = v(0xFF0F1E33, 0xFFE7EEF7, black, white);
    k.onSurfaceVariant = v(0xFF4A5A70, 0xFFA8B6C9, black, white);
    k.outline = v(0xFF7A8AA0, 0xFF6F819B, black, white);
    k.outlineVariant = v(0xFFD5DFEA, 0xFF2A3E5A, 0xFF2C3552, 0xFFC3CADD);
    k.error = v(0xFFBF253C, 0xFFFFB4B4, 0xFF8F0A1F, 0xFFFFD1D1);
    // The plain themes keep the onError colour from the seed. Inside this branch col is 2 or 3, so
    // the first two values are placeholders that are not picked.
    if (col >= 2) {
        k.onError = v(white, white, white, black);
    }
}

QString css(QColor color) {
    // Opaque colours are written as #rrggbb. A translucent one needs the rgba form, because the
    // hex form drops the alpha; Qt style sheets take that alpha as 0 to 255, so an opacity of 0.38
    // is written as 97.
    if (color.alpha() == 255) {
        return color.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// One base style on every platform, so the style sheet meets the same control geometry;
// tooltips wake after 450 ms.
// A drop-down or spin box the wheel passes over while the page scrolls would change its value
// unnoticed: without the focus it hands the wheel to the scroll area around it.
class WheelGuard : public QObject {
public:
    static WheelGuard& instance() {
        // Allocated once and not deleted, so the filter outlives the widgets it is installed on,
        // including those destroyed at shutdown.
        static auto* one = new WheelGuard;
        return *one;
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // A control that has the focus was chosen deliberately, so its wheel still changes the
        // value.
        if (!widget || widget->hasFocus())
            return false;
        // The nearest scroll area up the parent chain gets the event, at its viewport, where
        // scroll areas take wheel input. Returning true then keeps the event from the control
        // itself.
        for (QWidget* p = widget->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) {
                QCoreApplication::sendEvent(area->viewport(), event);
                return true;
            }
        // Without a scroll area around it, the control still does not see the wheel. The event is
        // left unaccepted, so Qt can offer it to the parent widgets.
        event->ignore();
        return true;
    }
};

// Tab into a scroll area from outside it (from a dialog's buttons back to its top) leaves the
// area's own scrolling out: the control that takes the focus is scrolled into view. Only the
// keyboard's moves: a click never scrolls what is under the pointer.
class FocusInView : public QObject {
public:
    static FocusInView& instance() {
        static auto* one = new FocusInView;
        return *one;
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt also gives the Tab reason when the focused control is hidden, switched off or
        // rebuilt (a list redrawn after a tick): only a Tab key the person pressed scrolls.
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // The flag is up while the key press is being handled, during which Qt moves the
            // focus, and the zero timer lowers it once control is back in the event loop. An
            // application-wide filter can meet the same key press at several objects; testing the
            // flag starts just one timer.
            if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && !_tabbing) {
                _tabbing = true;
                QTimer::singleShot(0, this, [this] { _tabbing = false; });
            }
            return false;
        }
        if (event->type() != QEvent::FocusIn || !_tabbing)
            return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // The walk does not stop at the first match: with nested areas, the inner one is scrolled
        // first, then those around it. The ancestor test leaves out widgets that belong to the
        // area but not to its scrolled content, and 16 pixels are kept free around the control.
        // The filter returns false in each case, so it watches events without swallowing them.
        for (QWidget* p = widget ? widget->parentWidget() : nullptr; p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget() &&
                                                             area->widget()->isAncestorOf(widget))
                area->ensureWidgetVisible(widget, 16, 16);
        return false;
    }

private:
    bool _tabbing = false;
};

// A proxy over Fusion: it changes check boxes, focus policies and the tooltip delay, and passes
// the rest to the base style. Colours come from the current theme at paint time, so one instance
// serves each theme applied later.
class ZorvStyle : public QProxyStyle {
public:
    ZorvStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        // A plain scroll area draws no focus: Tab goes to the controls inside it, which it
        // scrolls into view, never to the area itself.
        if (qobject_cast<QScrollArea*>(widget))
            widget->setFocusPolicy(Qt::NoFocus);
        if (qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget)) {
            // The wheel alone does not give them the focus.
            if (widget->focusPolicy() == Qt::WheelFocus)
                widget->setFocusPolicy(Qt::StrongFocus);
            // Qt may polish the same widget again, for instance when the style sheet changes.
            // Removing the filter first leaves it installed once however often this runs.
            widget->removeEventFilter(&WheelGuard::instance());
            widget->installEventFilter(&WheelGuard::instance());
        }
    }
    using QProxyStyle::polish;
    // The check box drawn in the theme's colours: the base style shades its frame from the
    // window colour, which vanishes on the dark theme's page.
    // A check box keeps 4 pixels of room all round, where its focus ring goes: its label's
    // dotted frame is lost on every page.
    static constexpr int kCheckRing = 4;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        // The ring's room is added to the base size on both sides: 100 by 20 becomes 108 by 28.
        // subElementRect takes the same 4 pixels off again, so these two must use the same
        // constant or the indicator and label are squeezed.
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_CheckBox)
            s += QSize(2 * kCheckRing, 2 * kCheckRing);
        return s;
    }
    QRect subElementRect(SubElement element, const QStyleOption* option,
                         const QWidget* widget) const override {
        if (element == SE_CheckBoxIndicator || element == SE_CheckBoxContents ||
            element == SE_CheckBoxFocusRect || element == SE_CheckBoxClickRect) {
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                // The option is const, so a copy carries the shrunken rectangle to the base style.
                // The indicator, label, focus and click areas all come from that inner rectangle,
                // which keeps them aligned with one another.
                QStyleOptionButton inner(*button);
                inner.rect = button->rect.adjusted(kCheckRing, kCheckRing, -kCheckRing, -kCheckRing);
                return QProxyStyle::subElementRect(element, &inner, widget);
            }
        }
        return QProxyStyle::subElementRect(element, option, widget);
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect && qobject_cast<const QCheckBox*>(widget)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const ZorvTheme& theme = ZorvDesign::current();
            painter->setPen(QPen(theme.colors ? theme.colors->focus
                                              : ZorvColors::forTheme(theme.brightness, false).focus,
                                 2));
            painter->setBrush(Qt::NoBrush);
            // The ring follows the whole widget, not the smaller rectangle in the option. A
            // 2-pixel pen is centred on its line, so the inset of 1 keeps the stroke inside the
            // widget, covering the outer 2 of the 4 spare pixels and leaving 2 before the content.
            painter->drawRoundedRect(QRectF(widget->rect()).adjusted(1, 1, -1, -1), 8, 8);
            painter->restore();
            return;
        }
        if (element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const ColorScheme& k = ZorvDesign::current().scheme;
        const bool enabled = option->state & State_Enabled;
        // A partly checked box counts as on for the fill and differs only in its mark: a dash
        // instead of a tick.
        const bool on = option->state & (State_On | State_NoChange);
        const QColor ink = enabled ? (on ? k.primary : k.onSurfaceVariant) : withAlpha(k.onSurface, 0.38);
        // The box is the largest square that fits, centred in the space given: 20 by 16 gives a
        // side of 16, moved 2 pixels in from the left.
        const qreal side = std::min(option->rect.width(), option->rect.height());
        const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0,
                         option->rect.y() + (option->rect.height() - side) / 2.0, side, side);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawRoundedRect(box, 2, 2);
            // The mark grows with the box but stays at least 1.5 pixels wide: a side of 16 gives
            // 2, and a side of 10 gives 1.5. On a disabled box it takes the surface colour, to
            // stand out from the faded fill.
            painter->setPen(QPen(enabled ? k.onPrimary : k.surface, std::max(1.5, side / 8),
                                 Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            if (option->state & State_NoChange) {
                painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                                  QPointF(box.right() - side * 0.25, box.center().y()));
            } else {
                // The tick's corners are fractions of the side, so its shape holds at any size.
                // For a side of 20 they lie at (4.4, 10.4), (8.4, 14.4) and (15.6, 6) from the
                // box's top left.
                const QPointF mark[] = {{box.left() + side * 0.22, box.top() + side * 0.52},
                                        {box.left() + side * 0.42, box.top() + side * 0.72},
                                        {box.left() + side * 0.78, box.top() + side * 0.30}};
                painter->drawPolyline(mark, 3);
            }
        } else {
            const qreal pen = 2;
            painter->setPen(QPen(ink, pen));
            painter->setBrush(Qt::NoBrush);
            // Pulled in by half the pen, so the outline stays within the box and an empty box is
            // as large as a filled one.
            painter->drawRoundedRect(box.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), 2, 2);
        }
        painter->restore();
    }
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_ToolTip_WakeUpDelay) {
            return 450;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

ZorvTheme& currentTheme() {
    // Until apply is called this is the plain light theme. apply assigns into the same object, so
    // a reference obtained from ZorvDesign::current shows the new theme afterwards; take a copy to
    // keep the old one.
    static ZorvTheme theme = ZorvDesign::theme(Brightness::light);
    return theme;
}

// The font `apply` gave the application, which hides the platform's.
std::optional<QFont>& appliedFont() {
    static std::optional<QFont> font;
    return font;
}

}  // namespace

QPalette ZorvTheme::palette() const {
    const ColorScheme& k = scheme;
    QPalette p;
    // Active and inactive windows get the same colours, so a window that loses the focus does not
    // change its look.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, pageBackground);
        p.setColor(group, QPalette::WindowText, k.onSurface);
        p.setColor(group, QPalette::Base, textFieldFill);
        p.setColor(group, QPalette::AlternateBase, k.surfaceContainerLow);
        p.setColor(group, QPalette::Text, k.onSurface);
        p.setColor(group, QPalette::Button, k.surfaceContainerHigh);
        p.setColor(group, QPalette::ButtonText, k.onSurface);
        p.setColor(group, QPalette::BrightText, k.error);
        p.setColor(group, QPalette::Highlight, k.primary);
        p.setColor(group, QPalette::HighlightedText, k.onPrimary);
        p.setColor(group, QPalette::Link, k.primary);
        p.setColor(group, QPalette::LinkVisited, k.primary);
        p.setColor(group, QPalette::PlaceholderText, k.onSurfaceVariant);
        p.setColor(group, QPalette::ToolTipBase, k.inverseSurface);
        p.setColor(group, QPalette::ToolTipText, k.onInverseSurface);
        p.setColor(group, QPalette::Light, k.surfaceContainerLowest);
        p.setColor(group, QPalette::Midlight, k.outlineVariant);
        p.setColor(group, QPalette::Mid, k.outline);
        p.setColor(group, QPalette::Dark, k.outline);
        p.setColor(group, QPalette::Shadow, k.shadow);
    }
    const QColor disabled = withAlpha(k.onSurface, 0.38);
    p.setColor(QPalette::Disabled, QPalette::Window, pageBackground);
    p.setColor(QPalette::Disabled, QPalette::Base, textFieldFill);
    // The 12% tint laid over the surface already: the style paints a control's face (a combo
    // box) from this colour without its alpha, which turned a disabled face solid onSurface.
    p.setColor(QPalette::Disabled, QPalette::Button, lerpColor(k.surface, k.onSurface, 0.12));
    for (auto role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    return p;
}

// The standard controls' shapes, sizes and focus outlines. Buttons carry a "zorvButton"
// property (filled, outlined, text, icon, destructive); a focused control draws the 2-pixel
// focus border, and the padding shrinks by the border so content never moves.
QString ZorvTheme::styleSheet() const {
    const ColorScheme& k = scheme;
    const QString focus =
        css(colors ? colors->focus : ZorvColors::forTheme(brightness, false).focus);
    const QString label = text.labelLarge.css();
    QString s;
    // Border plus padding has to add up to the same in both states. Here 0 + 12 and 0 + 22 at rest
    // match 4 + 8 and 4 + 18 with the focus ring; changing one number without its partner makes
    // the label jump.
    s += QStringLiteral(
             "QPushButton { min-width: 48px; min-height: 24px; border-radius: 12px; %1 "
             "padding: 12px 22px; border: none; background: %2; color: %3; }"
             // A filled button's outline in its own colour would vanish into it: the focused
             // one is ringed, the page showing between the ring and the fill.
             "QPushButton:focus { border: 4px double %4; background-clip: padding; "
             "padding: 8px 18px; }"
             "QPushButton:disabled { background: %5; color: %6; }")
             .arg(label, css(k.primary), css(k.onPrimary), focus, css(withAlpha(k.onSurface, 0.12)),
                  css(withAlpha(k.onSurface, 0.38)));
    // These rules come after the plain QPushButton ones because, between equally specific rules,
    // the later wins. The sums are 1 + 11 and 1 + 17 at rest, 2 + 10 and 2 + 16 with the focus.
    s += QStringLiteral(
             "QPushButton[zorvButton=\"outlined\"] { background: transparent; color: %1; "
             "border: 1px solid %2; padding: 11px 17px; }"
             "QPushButton[zorvButton=\"outlined\"]:focus { border: 2px solid %3; "
             "background-clip: border; padding: 10px 16px; }"
             "QPushButton[zorvButton=\"outlined\"]:hover, QPushButton[zorvButton=\"text\"]:hover,"
             " QToolButton:hover { background: %4; }"
             // A checkable outlined button is a chip or a segment: the chosen one is tinted.
             "QPushButton[zorvButton=\"outlined\"]:checked { background: %5; color: %6; "
             "border-color: %5; }"
             "QPushButton[zorvButton=\"outlined\"]:checked:focus { border-color: %3; }")
             .arg(css(k.primary), css(k.outline), focus, css(hoverTint), css(k.secondaryContainer),
                  css(k.onSecondaryContainer));
    s += QStringLiteral(
             "QPushButton[zorvButton=\"text\"] { background: transparent; color: %1; "
             "padding: 12px 12px; }"
             "QPushButton[zorvButton=\"text\"]:focus { border: 2px solid %4; "
             "background-clip: border; padding: 10px 10px; }"
             "QPushButton[zorvButton=\"destructive\"] { background: %2; color: %3; }"
             "QPushButton[zorvButton=\"outlined\"]:disabled, "
             "QPushButton[zorvButton=\"text\"]:disabled { background: transparent; }")
             .arg(css(k.primary), css(k.error), css(k.onError), focus);
    s += QStringLiteral(
             "QToolButton { min-width: 48px; min-height: 48px; border-radius: 12px; "
             "border: none; background: transparent; color: %1; }"
             "QToolButton:focus { border: 2px solid %2; }"
             // A button that opens a menu shows its own mark (the "more" dots): the style's
             // drop-down arrow would sit in its corner as a second, stray one.
             "QToolButton::menu-indicator { image: none; width: 0px; }"
             // A field's own icon buttons (search, show password, clear) are sized and placed
             // by the field: the 48-pixel minimum would push them over its border.
             "QLineEdit QToolButton { min-width: 0; min-height: 0; border-radius: 0; }")
             .arg(css(k.onSurfaceVariant), focus);
    // The same balance for text fields: 1 + 13 and 1 + 15 at rest, 2 + 12 and 2 + 14 with the
    // focus. The error rules follow the focus rule, so a faulty field keeps its error colour while
    // it is being edited.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; "
             "border: 1px solid %3; border-radius: 12px; padding: 13px 15px; "
             "selection-background-color: %4; selection-color: %5; }"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %6; "
             "padding: 12px 14px; }"
             "QLineEdit[zorvError=\"true\"] { border-color: %7; }"
             "QLineEdit[zorvError=\"true\"]:focus { border: 2px solid %7; }")
             .arg(css(textFieldFill), css(k.onSurface), css(k.outline), css(k.primary),
                  css(k.onPrimary), focus, css(k.error));
    // The ten values go in through one arg call, which fills the places in a single pass, and %10
    // is read as place ten, not as place one followed by a zero. Keep the values in the order of
    // their numbers.
    s += QStringLiteral(
             "QToolTip { background: %1; color: %2; border: none; padding: 4px 8px; "
             "border-radius: 4px; }"
             "QMenu { background: %3; color: %4; border-radius: 12px; padding: 8px 0px; %5 }"
             "QMenu::item { padding: 8px 16px; }"
             "QMenu::item:selected { background: %6; }"
             "QProgressBar { background: %7; border: none; border-radius: 2px; "
             "max-height: 4px; text-align: center; }"
             "QProgressBar::chunk { background: %8; border-radius: 2px; }"
             "QTabBar::tab { color: %9; %10 padding: 12px 16px; background: transparent; }")
             .arg(css(k.inverseSurface), css(k.onInverseSurface), css(k.surface), css(k.onSurface),
                  // A menu over a page of nearly its own colour needs its edge drawn.
                  QStringLiteral("border: 1px solid %1;").arg(css(k.outline)),
                  css(hoverTint), css(k.primaryContainer), css(k.primary), css(k.onSurfaceVariant),
                  label);
    // A bar 10 pixels thick with a 2-pixel margin on each side leaves a 6-pixel thumb, so the
    // radius of 3 rounds its ends fully. The last rule clears the background just for content
    // widgets named zorvScrollContent.
    s += QStringLiteral(
             "QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }"
             "QTabWidget::pane { border-top: 1px solid %2; }"
             "QScrollArea { background: transparent; border: none; }"
             // Scroll bars in the theme: a rounded thumb on a clear track, no arrow buttons.
             "QScrollBar:vertical { background: transparent; border: none; width: 10px; "
             "margin: 0px; }"
             "QScrollBar:horizontal { background: transparent; border: none; height: 10px; "
             "margin: 0px; }"
             "QScrollBar::handle { background: %3; border-radius: 3px; margin: 2px; }"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %4; }"
             "QScrollBar::handle:vertical { min-height: 32px; }"
             "QScrollBar::handle:horizontal { min-width: 32px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; "
             "width: 0px; height: 0px; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
             "QScrollArea > QWidget > QWidget#zorvScrollContent { background: transparent; }")
             .arg(css(k.primary), css(k.outlineVariant), css(withAlpha(k.onSurface, 0.32)),
                  css(withAlpha(k.onSurface, 0.5)));
    // Labels coloured by role; the views set the property and the rules follow the theme.
    const ZorvColors z = colors ? *colors : ZorvColors::forTheme(brightness, false);
    s += QStringLiteral(
             "QLabel[zorvRole=\"muted\"] { color: %1; }"
             "QLabel[zorvRole=\"onDark\"] { color: #ffffff; }")
             .arg(css(k.onSurfaceVariant));
    // The tones are listed by hand, so a new one must be added here or its labels get no colour
    // rule. Success, for example, yields the selector QLabel[zorvTone="success"] with the tone's
    // foreground colour.
    for (ZorvTone tone : {ZorvTone::success, ZorvTone::warning, ZorvTone::danger, ZorvTone::info,
                          ZorvTone::neutral}) {
        s += QStringLiteral("QLabel[zorvTone=\"%1\"] { color: %2; }")
                 .arg(toneText(tone).mid(9), css(z.tone(tone).foreground));
    }
    return s;
}

ZorvTheme ZorvDesign::theme(Brightness brightness, bool highContrast) {
    ZorvTheme t;
    t.brightness = brightness;
    t.highContrast = highContrast;
    const bool dark = brightness == Brightness::dark;
    // Picks the column for setRoles: light 0, dark 1, high-contrast light 2, high-contrast dark 3.
    const int col = (dark ? 1 : 0) + (highContrast ? 2 : 0);
    // The order matters: the seed scheme fills each role, setRoles overwrites part of them, and
    // the page, line, tint and field colours below are then taken from the finished roles. Read
    // earlier, they would pick up the seed's colours instead.
    t.scheme = ColorScheme::fromSeed(c(seed), brightness);
    setRoles(t.scheme, col);
    t.colors = ZorvColors::forTheme(brightness, highContrast);
    if (highContrast) {
        t.pageBackground = t.scheme.surface;
    } else {
        t.pageBackground = c(dark ? 0xFF07101D : 0xFFF5F8FB);
    }
    t.lineColor = highContrast ? t.scheme.outline : t.scheme.outlineVariant;
    t.focusTint = withAlpha(t.scheme.primary, 0.14);
    t.hoverTint = withAlpha(t.scheme.onSurface, 0.05);
    if (highContrast) {
        t.textFieldFill = t.scheme.surface;
    } else {
        t.textFieldFill = c(dark ? 0xFF0C1727 : white);
    }
    // Notices invert the theme: a light panel with dark text on the dark theme, and the reverse on
    // the light one. High contrast makes no difference to them.
    t.noticeBackground = c(dark ? 0xFFE0E6F8 : 0xFF0A1A2F);
    t.noticeForeground = c(dark ? 0xFF0A1A2F : white);
    return t;
}

SystemBarStyle ZorvDesign::systemBars(Brightness brightness) {
    SystemBarStyle s;
    s.lightIcons = brightness == Brightness::dark;
    return s;
}

QStringList ZorvDesign::fontFamilies() {
    // In order of preference. The first is not the font's own name: it resolves through the
    // substitution that registerFonts inserts, and without that Qt moves on to the next families.
    return {QStringLiteral("PlexArabic"), QStringLiteral("Segoe UI"), QStringLiteral("Tahoma")};
}

void ZorvDesign::apply(QApplication* app, const ZorvTheme& theme) {
    // Stored before anything else, because the style reads the current theme whenever it paints,
    // and setting the font, palette or style sheet can trigger painting. It is also stored when
    // there is no application object, so the colours can be read without one.
    currentTheme() = theme;
    if (!app) {
        return;
    }
    // The style and the Tab filter go in on the first call only. Later themes replace just the
    // font, palette and style sheet, which is enough because the style looks its colours up
    // afresh.
    static bool styled = false;
    if (!styled) {
        styled = true;
        app->setStyle(new ZorvStyle);
        app->installEventFilter(&FocusInView::instance());
    }
    QFont font = theme.text.bodyMedium.font();
    // Remembered so that textScale can tell this font from one set by the platform; without it the
    // application would measure its own text size instead of the user's setting.
    appliedFont() = font;
    app->setFont(font);
    app->setPalette(theme.palette());
    app->setStyleSheet(theme.styleSheet());
}

const ZorvTheme& ZorvDesign::current() {
    return currentTheme();
}

double ZorvDesign::textScale() {
    QFont font = QGuiApplication::font();
    // Once apply has run, the application font is the theme's own and says nothing about the
    // system, so the platform's general font is asked for instead. Before that, the application
    // font still stands for the platform's.
    if (appliedFont() && font == *appliedFont()) {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    }
    double points = font.pointSizeF();
    if (points <= 0 && font.pixelSize() > 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // A font sized in pixels has no point size, so it is worked out from the screen's
        // resolution: 16 pixels at 96 dots per inch are 12 points. Without a screen, 96 is
        // assumed.
        points = font.pixelSize() * 72.0 / (screen ? screen->logicalDotsPerInchY() : 96.0);
    }
    // The ratio to the base text size; a font that reports no usable size counts as unscaled.
    return points > 0 ? points / kBaseTextPoints : 1.0;
}

namespace {
QString& fontDirectory() {
    static QString dir;
    return dir;
}

// Returns the first folder that holds the regular font file, or an empty text if none does. A
// given folder is tried first but is not binding: if the file is not in it, the search goes on
// beside the program and then in the build tree.
QString findFontDir(const QString& given) {
    QStringList candidates;
    if (!given.isEmpty()) {
        candidates << given;
    }
    const QString appDir = QCoreApplication::applicationDirPath();
    candidates << appDir + QStringLiteral("/data/fonts") << appDir + QStringLiteral("/fonts");
    // Test programs run from their own folders inside the build tree.
    const QString build = qEnvironmentVariable("ZORV_BUILD_DIR");
    if (!build.isEmpty()) {
        candidates << build + QStringLiteral("/bin/data/fonts");
    }
    for (const QString& dir : candidates) {
        // The regular weight alone decides. If another weight is absent the folder still counts,
        // and registerFonts then reports the failure for that file.
        if (QFileInfo::exists(dir + QStringLiteral("/IBMPlexSansArabic-Regular.woff"))) {
            return dir;
        }
    }
    return {};
}
}  // namespace

// True only when all three weights were loaded. On false some of them may still be registered and
// in use, so the result says whether the set is complete, not whether the font is available.
bool ZorvDesign::registerFonts(const QString& fontDir) {
    const QString dir = findFontDir(fontDir);
    if (dir.isEmpty()) {
        return false;
    }
    fontDirectory() = dir;
    bool ok = true;
    QString family;
    // Each file is unpacked once, the three side by side, so the font loads from memory
    // wherever it is used; one that does not unpack is given to the toolkit as it is.
    std::vector<std::pair<QString, std::future<QByteArray>>> files;
    for (const char* name : {"IBMPlexSansArabic-Regular.woff", "IBMPlexSansArabic-SemiBold.woff",
                             "IBMPlexSansArabic-Bold.woff"}) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(name);
        // The launch policy forces a real thread; the default could put the work off until get and
        // lose the overlap. Each task holds its own copy of the path, because the loop variable is
        // gone by the time it may run.
        files.emplace_back(path, std::async(std::launch::async, [path] {
                               QFile file(path);
                               return file.open(QIODevice::ReadOnly)
                                          ? zorv::sfntFromWoff(file.readAll())
                                          : QByteArray();
                           }));
    }
    // Results are collected in list order, whichever task ends first, and the fonts are registered
    // here on the calling thread. The regular weight therefore comes first, and the family name is
    // taken from it if it loads.
    for (auto& [path, unpacked] : files) {
        const QByteArray sfnt = unpacked.get();
        const int id = sfnt.isEmpty() ? QFontDatabase::addApplicationFont(path)
                                      : QFontDatabase::addApplicationFontFromData(sfnt);
        // Qt answers -1 for a font it cannot load. One failure makes the result false for good,
        // yet the loop continues, so the remaining weights are still registered.
        ok = id >= 0 && ok;
        if (id >= 0 && family.isEmpty() && !QFontDatabase::applicationFontFamilies(id).isEmpty())
            family = QFontDatabase::applicationFontFamilies(id).constFirst();
    }
    // The styles name the family "PlexArabic"; the files call it by its full name.
    if (!family.isEmpty())
        QFont::insertSubstitution(QStringLiteral("PlexArabic"), family);
    return ok;
}

QStringList ZorvDesign::fontLicencePackages() {
    return {QStringLiteral("IBM Plex Sans Arabic")};
}

QString ZorvDesign::fontLicenceText() {
    static QString text;
    static bool read = false;
    if (!read) {
        // The folder found by registerFonts is used when there is one. If it has not run, or found
        // nothing, the usual places are searched again.
        QString dir = fontDirectory();
        if (dir.isEmpty()) {
            dir = findFontDir({});
        }
        QFile file(dir + QStringLiteral("/OFL.txt"));
        // Without the check for an empty folder, the path would become "/OFL.txt" at the root of
        // the file system. The text is marked as read only after the file opened, so a failed
        // attempt returns an empty text and the next call tries again.
        if (!dir.isEmpty() && file.open(QIODevice::ReadOnly)) {
            text = QString::fromUtf8(file.readAll());
            read = true;
        }
    }
    return text;
}
