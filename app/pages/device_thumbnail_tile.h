// The 96 by 60 tile of a device row: the device's last stored screen picture whole and centred
// on a dark background, else (or when the bytes do not decode) the platform icon on the raised
// surface. Not read out: the row's texts say what it is.
#pragma once

#include <QImage>
#include <QWidget>

#include <optional>

#include "app/device_thumbnails.h"
#include "app/widgets.h"

namespace zorv {

class DeviceThumbnailTile : public QWidget {
    Q_OBJECT
public:
    DeviceThumbnailTile(std::optional<DeviceThumbnail> thumbnail, ZorvIcon icon,
                        QWidget* parent = nullptr);
    void setThumbnail(std::optional<DeviceThumbnail> thumbnail, ZorvIcon icon);
    // The picture shown; null when the icon shows.
    const QImage& image() const { return _image; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage _image;
    std::optional<std::int64_t> _capturedAt;
    ZorvIcon _icon;
};

}  // namespace zorv
