// Watches a region of the frames a renderer shows and reports each turn between dark (mean luma
// below 64) and bright (above 192), stamped on the machine's monotonic clock when the first frame
// that carries it is shown: the viewer's end of a glass-to-glass measurement.
#pragma once

#include <QObject>
#include <QRectF>

#include <chrono>
#include <cstdint>
#include <functional>

#include "webrtc/video_renderer.h"

namespace zorv::tools {

class LumaWatch : public QObject {
public:
    using Changed = std::function<void(bool bright, std::int64_t atNs)>;

    // `region` in fractions of the frame.
    LumaWatch(webrtc::VideoRenderer* renderer, QRectF region, Changed changed)
        : QObject(renderer), renderer_(renderer), region_(region), changed_(std::move(changed)) {
        connect(renderer, &webrtc::VideoRenderer::frameShown, this, [this] { shown(); });
    }

private:
    void shown() {
        const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
        const QImage frame = renderer_->currentFrame();
        if (frame.isNull())
            return;
        const QRect r = QRect(int(region_.x() * frame.width()), int(region_.y() * frame.height()),
                              std::max(1, int(region_.width() * frame.width())),
                              std::max(1, int(region_.height() * frame.height())))
                            .intersected(frame.rect());
        // Every fourth pixel each way: plenty for a flat region, cheap at 30 frames a second.
        double sum = 0;
        int count = 0;
        for (int y = r.top(); y <= r.bottom(); y += 4)
            for (int x = r.left(); x <= r.right(); x += 4) {
                const QRgb c = frame.pixel(x, y);
                sum += 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
                ++count;
            }
        if (count == 0)
            return;
        const double luma = sum / count;
        const int state = luma > 192 ? 1 : luma < 64 ? 0 : -1;
        if (state < 0 || state == state_)
            return;
        state_ = state;
        changed_(state == 1, at);
    }

    webrtc::VideoRenderer* renderer_;
    QRectF region_;
    Changed changed_;
    int state_ = -1;
};

}  // namespace zorv::tools
