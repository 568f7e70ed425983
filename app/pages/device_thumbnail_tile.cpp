/*
 * Draws a fixed-size tile with either a screen picture or an icon: setThumbnail() decodes the
 * bytes once and keeps the result, and paintEvent() chooses by whether that image is null.
 */
#include "app/pages/device_thumbnail_tile.h"

#include <QPainter>
#include <QPainterPath>

#include "app/design.h"

namespace zorv {

DeviceThumbnailTile::DeviceThumbnailTile(std::optional<DeviceThumbnail> thumbnail, ZorvIcon icon,
                                         QWidget* parent)
    : QWidget(parent), _icon(icon) {
    setFixedSize(96, 60);
    setAccessibleName(QString());
    setThumbnail(std::move(thumbnail), icon);
}

void DeviceThumbnailTile::setThumbnail(std::optional<DeviceThumbnail> thumbnail, ZorvIcon icon) {
    const std::optional<std::int64_t> at =
        thumbnail ? std::optional(thumbnail->capturedAt) : std::nullopt;
    // The capture time stands for the picture, so a row refreshed with the same time and icon
    // costs no decoding and no repaint.
    if (at == _capturedAt && icon == _icon)
        return;
    _icon = icon;
    _capturedAt = at;
    _image = QImage();
    if (thumbnail)
        _image.loadFromData(thumbnail->image);  // a picture that does not decode shows the icon
    update();
}

void DeviceThumbnailTile::paintEvent(QPaintEvent*) {
    const ZorvTheme& theme = ZorvDesign::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme.scheme.outlineVariant, 1));
    p.setBrush(_image.isNull() ? theme.scheme.surfaceContainerHigh : QColor(0x10, 0x12, 0x16));
    p.drawRoundedRect(frame, 10, 10);
    // Three pixels in from the edge, which is why the clip radius below is 7 where the frame has
    // 10.
    const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
    if (_image.isNull()) {
        const QRectF box(inner.center().x() - 12, inner.center().y() - 12, 24, 24);
        paintZorvIcon(p, _icon, box, theme.scheme.primary);
        return;
    }
    QPainterPath clip;
    clip.addRoundedRect(inner, 7, 7);
    p.setClipPath(clip);
    // Fits the whole picture into the 90 by 54 inner area: 1920 by 1080 becomes 90 by 50.625,
    // which leaves about 1.7 pixels of background above and below.
    const QSizeF size = QSizeF(_image.size()).scaled(inner.size(), Qt::KeepAspectRatio);
    const QRectF target(inner.center().x() - size.width() / 2,
                        inner.center().y() - size.height() / 2, size.width(), size.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, _image);
}

}  // namespace zorv
