// The picture of a local track (the host's own capture), shown without sending it anywhere.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include <memory>

#include "webrtc/media.h"

typedef struct _GstElement GstElement;

namespace zorv::webrtc {

namespace detail {
class Relay;
}

// Opens the track's source a second time, scaled down to at most 640x360 and slowed to a few
// frames per second: a preview costs little next to the sender's own branch. Frames flow only
// while running; a disabled track shows black frames, as the viewer sees it.
class LocalPreview : public QObject {
    Q_OBJECT
public:
    explicit LocalPreview(QObject* parent = nullptr);
    ~LocalPreview() override;

    // A video track, or none to stop.
    void setTrack(MediaTrack* track);
    MediaTrack* track() const { return track_; }
    void setRunning(bool running);
    bool running() const { return pipeline_ != nullptr; }

    // A frame from the capture thread, handed over on this object's thread.
    void deliver(const QImage& image);

signals:
    void frame(const QImage& image);

private:
    void restart();
    void stop();

    QPointer<MediaTrack> track_;
    QMetaObject::Connection enabledWatch_;
    bool wanted_ = false;
    GstElement* pipeline_ = nullptr;
    std::shared_ptr<detail::Relay> relay_;
    QSize size_;
};

}  // namespace zorv::webrtc
