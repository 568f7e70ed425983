// Paints a VideoRenderer's frames, scaled to fit with their aspect ratio kept, black around and
// before the first frame. While the view is shown, the renderer's local track keeps flowing.
#pragma once

#include <QPointer>
#include <QWidget>

#include "webrtc/video_renderer.h"

class QShowEvent;
class QHideEvent;

namespace zorv::webrtc {

class VideoView : public QWidget {
    Q_OBJECT
public:
    explicit VideoView(VideoRenderer* renderer, QWidget* parent = nullptr);
    ~VideoView() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<VideoRenderer> renderer_;
};

}  // namespace zorv::webrtc
