/*
 * Records a screen region or a moving test picture to MP4 through a GStreamer pipeline built from
 * text. The frame rate also sets the longest keyframe interval: at 30 it is 30 frames, one second,
 * in step with the fragments. While `pipeline_` is set a recording runs. Its end comes through the
 * bus: end of stream or an error is relayed to the Qt thread, where finish() tears the pipeline
 * down and emits the signal.
 */
#include "webrtc/recorder.h"

#include <gst/gst.h>

#include "webrtc/relay.h"
#include "webrtc/runtime.h"

namespace zorv::webrtc {

Recorder::Recorder(QObject* parent) : QObject(parent) {
    initialize();
}

// Ends a running recording without waiting for end of stream. Signals are blocked so that no slot
// is called with an object under destruction.
Recorder::~Recorder() {
    if (pipeline_ != nullptr) {
        blockSignals(true);
        finish(false, QStringLiteral("closed"));
    }
}

bool Recorder::start(const TrackSource& source, const QString& path) {
    if (pipeline_ != nullptr || source.kind() != MediaKind::Video) {
        return false;
    }
    QString src;
    if (source.type == TrackSource::Type::Display) {
        src = QStringLiteral("ximagesrc use-damage=false startx=%1 starty=%2 endx=%3 endy=%4")
                  .arg(source.region.left())
                  .arg(source.region.top())
                  .arg(source.region.right())
                  .arg(source.region.bottom());
    } else {
        src = QStringLiteral(
                  "videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! "
                  "capsfilter caps=\"video/x-raw,width=%1,height=%2\"")
                  .arg(source.region.width())
                  .arg(source.region.height());
    }
    // A fragment every second: a crash loses at most the last second.
    const QString desc =
        src + QStringLiteral(
                  " ! videorate ! capsfilter caps=\"video/x-raw,framerate=%1/1\" ! videoconvert ! "
                  "queue ! x264enc tune=zerolatency speed-preset=veryfast key-int-max=%1 ! "
                  "h264parse ! mp4mux fragment-duration=1000 ! filesink name=sink")
                  .arg(source.framerate);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.toUtf8().constData(), &error);
    // gst_parse_launch may return a pipeline together with an error, so the error decides and both
    // are released.
    if (error != nullptr) {
        g_error_free(error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return false;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // Set as a property, not in the text above, so that spaces or quotes in the path are not read
    // as pipeline syntax.
    g_object_set(sink, "location", path.toUtf8().constData(), nullptr);
    gst_object_unref(sink);

    // A detached relay cannot be attached again, so each recording needs its own.
    relay_ = std::make_shared<detail::Relay>(this);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
            // Runs on the thread that posted the message, often a streaming thread, which cannot
            // stop its own pipeline; hence only a post.
            auto& relay = **static_cast<detail::RelayPtr*>(data);
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
                relay.post([](Recorder* self) { self->finish(true, QString()); });
            } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                GError* err = nullptr;
                gst_message_parse_error(msg, &err, nullptr);
                QString text = QString::fromUtf8(err ? err->message : "recording failed");
                g_clear_error(&err);
                relay.post([text](Recorder* self) { self->finish(false, text); });
            }
            // Nothing reads this bus, so messages left on it would pile up.
            return GST_BUS_DROP;
        },
        new detail::RelayPtr(relay_), [](gpointer d) { delete static_cast<detail::RelayPtr*>(d); });
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        relay_->detach();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return false;
    }
    pipeline_ = pipeline;
    return true;
}

// `pipeline_` stays set, and recording() true, until finish() runs.
void Recorder::stop() {
    if (pipeline_ != nullptr) {
        // End of stream lets the muxer write its last fragment; `finished` follows.
        gst_element_send_event(pipeline_, gst_event_new_eos());
    }
}

void Recorder::finish(bool ok, const QString& error) {
    // An error followed by end of stream gets here twice; only the first emits.
    if (pipeline_ == nullptr) {
        return;
    }
    relay_->detach();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    // Cleared before the signal, so a slot can start the next recording.
    pipeline_ = nullptr;
    emit finished(ok, error);
}

}  // namespace zorv::webrtc
