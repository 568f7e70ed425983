/*
 * Builds a link that carries a support code, reads such a code back out of text, and draws a text
 * as a QR tile. supportLink and parseSupportCode agree on the query parameter "help", so a
 * nine-digit code survives the round trip when the server address is http or https with a host.
 * The widget encodes its text in setText and keeps the module grid; the screen and the rendered
 * image both go through paintTile, which reads that grid. Screen readers reach the widget through
 * an accessibility factory that the first constructor call installs.
 */
#include "app/qr_connect.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QUrlQuery>

#include <qrencode.h>

namespace zorv {

namespace {

constexpr int kMargin = 12;
constexpr qreal kRadius = 14;

// Compares against the ASCII range, so digits of other scripts, which QChar::isDigit would accept,
// are refused. An empty text fails on its length.
bool nineAsciiDigits(const QString& text) {
    if (text.size() != 9)
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Screen readers meet the code as one image: the graphic role, its label as the name and as the
// image's description, and the tile's size and place.
class QrAccessible : public QAccessibleWidget, public QAccessibleImageInterface {
public:
    explicit QrAccessible(SupportQrCode* qr) : QAccessibleWidget(qr, QAccessible::Graphic) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The image interface is a second base with its own address inside the object, so the
        // pointer must be cast to that base before it becomes void*.
        if (type == QAccessible::ImageInterface)
            return static_cast<QAccessibleImageInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString imageDescription() const override { return widget()->accessibleName(); }
    QSize imageSize() const override { return widget()->sizeHint(); }
    QPoint imagePosition() const override {
        // Centres the tile as paintEvent does, but in whole pixels: edge 200 gives a 224-pixel
        // tile, which a 300-pixel-wide widget places at x = 38.
        const QWidget* w = widget();
        const QSize tile = w->sizeHint();
        return w->mapToGlobal(
            QPoint((w->width() - tile.width()) / 2, (w->height() - tile.height()) / 2));
    }
};

QAccessibleInterface* qrAccessibleFactory(const QString&, QObject* object) {
    // The widget carries no meta-object of its own, so its class name says nothing.
    if (auto* qr = dynamic_cast<SupportQrCode*>(object))
        return new QrAccessible(qr);
    // Null tells Qt that this factory does not handle the object, so its search goes on.
    return nullptr;
}

}  // namespace

QUrl supportLink(const QString& server, const QString& code) {
    QUrl url(server.trimmed());
    // Only scheme, host and port travel: a user name or password in the server address never
    // goes into a link that is read out, copied and shown as a QR image.
    url.setUserInfo(QString());
    url.setPath(QStringLiteral("/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("help"), code);
    url.setQuery(query);
    url.setFragment({});
    return url;
}

std::optional<QString> parseSupportCode(const QString& text) {
    const QString trimmed = text.trimmed();
    QString bare = trimmed;
    bare.remove(QLatin1Char(' '));
    if (nineAsciiDigits(bare))
        return bare;
    // Parses the trimmed text, not the one without spaces, so words around or inside an address
    // are not glued into a different one.
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    const QUrlQuery query(url);
    // A "help" parameter that is present but malformed is not rescued by "code":
    // "?help=12&code=123456789" yields nothing.
    const QString value = query.hasQueryItem(QStringLiteral("help"))
                              ? query.queryItemValue(QStringLiteral("help"), QUrl::FullyDecoded)
                              : query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (nineAsciiDigits(value))
        return value;
    return std::nullopt;
}

std::vector<std::vector<bool>> qrModules(const QString& text) {
    const QByteArray data = text.toUtf8();
    // Version 0: the smallest version that holds the data.
    QRcode* code = QRcode_encodeData(int(data.size()),
                                     reinterpret_cast<const unsigned char*>(data.constData()), 0,
                                     QR_ECLEVEL_L);
    std::vector<std::vector<bool>> modules;
    // A failed encoding becomes an empty grid, which paintTile shows as a blank white tile.
    if (!code)
        return modules;
    const int n = code->width;
    modules.assign(std::size_t(n), std::vector<bool>(std::size_t(n), false));
    // The encoder stores one byte per module, row after row; bit 0 is the dark flag and the higher
    // bits describe the module's role, so they are masked off.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            modules[std::size_t(y)][std::size_t(x)] = code->data[y * n + x] & 1;
    QRcode_free(code);
    return modules;
}

SupportQrCode::SupportQrCode(const QString& text, const QString& label, int edge, QWidget* parent)
    : QWidget(parent), _edge(std::max(21, edge)) {
    // A function-local static runs its initialiser once per process, so further widgets do not
    // install the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(qrAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(text);
}

// Encoding happens here and not while painting, so a repaint just reads the stored grid.
void SupportQrCode::setText(const QString& text) {
    _text = text;
    _modules = qrModules(text);
    update();
}

QSize SupportQrCode::sizeHint() const {
    return {_edge + 2 * kMargin, _edge + 2 * kMargin};
}

void SupportQrCode::paintTile(QPainter& p, const QRectF& tile) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(tile, kRadius, kRadius);
    if (_modules.empty())
        return;
    p.setRenderHint(QPainter::Antialiasing, false);
    const int n = int(_modules.size());
    // The cell may be fractional. Edge 200 with 29 modules gives about 6.9 pixels, so after
    // rounding in a tile at 0 the first module spans 12 to 19 and the fifth 40 to 46.
    const qreal cell = qreal(_edge) / n;
    const QPointF origin = tile.topLeft() + QPointF(kMargin, kMargin);
    p.setBrush(Qt::black);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!_modules[std::size_t(y)][std::size_t(x)])
                continue;
            // Whole-pixel edges so neighbouring modules meet without seams.
            const QPointF a = origin + QPointF(x * cell, y * cell);
            const QPointF b = origin + QPointF((x + 1) * cell, (y + 1) * cell);
            p.drawRect(QRectF(QPointF(std::round(a.x()), std::round(a.y())),
                              QPointF(std::round(b.x()), std::round(b.y()))));
        }
    }
}

void SupportQrCode::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSize tile = sizeHint();
    const QRectF box((width() - tile.width()) / 2.0, (height() - tile.height()) / 2.0,
                     tile.width(), tile.height());
    paintTile(p, box);
}

QImage SupportQrCode::render(qreal devicePixelRatio) const {
    const QSize tile = sizeHint();
    // The buffer is sized in physical pixels, for example 448 for a 224-pixel tile at ratio 2.
    // Setting the ratio before the painter opens lets paintTile keep working in logical pixels.
    QImage image(tile * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage holds uninitialised pixels; the fill also leaves the area outside the rounded
    // corners transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintTile(p, QRectF(QPointF(0, 0), QSizeF(tile)));
    p.end();
    return image;
}

}  // namespace zorv
