// Records a local track to an MP4 file (H.264, fragmented so that an interrupted recording
// stays readable up to its last fragment). The picture is encoded from the raw capture, since
// the MP4 muxer takes no VP8.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "webrtc/media.h"

typedef struct _GstElement GstElement;

namespace zorv::webrtc {

namespace detail {
class Relay;
}

class Recorder : public QObject {
    Q_OBJECT
public:
    explicit Recorder(QObject* parent = nullptr);
    ~Recorder() override;

    // Starts writing `source` (a video source) to `path`. False when a recording runs, the
    // source is not video or the pipeline cannot start.
    bool start(const TrackSource& source, const QString& path);
    // Finishes the file; `finished` follows once the last fragment is written.
    void stop();
    bool recording() const { return pipeline_ != nullptr; }

signals:
    // Emitted once per recording. `ok` false with a message when writing failed.
    void finished(bool ok, const QString& error);

private:
    void finish(bool ok, const QString& error);

    GstElement* pipeline_ = nullptr;
    std::shared_ptr<detail::Relay> relay_;
};

}  // namespace zorv::webrtc
