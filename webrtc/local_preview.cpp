/*
 * Runs a small capture pipeline of its own for a video track and emits its pictures as QImages.
 * restart() is where it is built: setTrack and setRunning record what is wanted and call it, and
 * it tears down the old pipeline before starting another, which needs both a track and the wish to
 * run. Frames come in on a streaming thread in newSample, cross over through the relay and reach
 * deliver(), which passes them on or emits black ones of the same size.
 */
#include "webrtc/local_preview.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "webrtc/relay.h"
#include "webrtc/runtime.h"
#include "webrtc/source_bin.h"

namespace zorv::webrtc {

namespace {

constexpr int kPreviewFps = 5;
const QSize kPreviewBox(640, 360);

GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        return GST_FLOW_OK;
    }
    const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int w = 0;
    int h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (w > 0 && h > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The row length comes from the mapped size, so padding at row ends is counted: 640x360 at
        // four bytes a pixel gives 921600 / 360 = 2560. copy() is needed because the image
        // otherwise points into memory that the unmap below gives back.
        const int stride = int(map.size / gsize(h));
        QImage image = QImage(map.data, w, h, stride, QImage::Format_RGB32).copy();
        gst_buffer_unmap(buffer, &map);
        detail::relayOf(data).post([image](LocalPreview* self) { self->deliver(image); });
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace

LocalPreview::LocalPreview(QObject* parent) : QObject(parent) {}

LocalPreview::~LocalPreview() {
    stop();
}

void LocalPreview::setTrack(MediaTrack* track) {
    if (track && track->kind() != MediaKind::Video) {
        track = nullptr;
    }
    if (track == track_) {
        return;
    }
    disconnect(enabledWatch_);
    track_ = track;
    if (track_) {
        enabledWatch_ = connect(track_, &MediaTrack::enabledChanged, this, [this](bool on) {
            // No size is known before the first delivered frame. After it, the view turns black at
            // once instead of with the next frame.
            if (!on && size_.isValid()) {
                QImage black(size_, QImage::Format_RGB32);
                black.fill(Qt::black);
                emit frame(black);
            }
        });
    }
    restart();
}

void LocalPreview::setRunning(bool running) {
    if (running == wanted_) {
        return;
    }
    wanted_ = running;
    restart();
}

void LocalPreview::deliver(const QImage& image) {
    if (!track_) {
        return;
    }
    size_ = image.size();
    if (track_->enabled()) {
        emit frame(image);
    } else {
        QImage black(size_, QImage::Format_RGB32);
        black.fill(Qt::black);
        emit frame(black);
    }
}

void LocalPreview::stop() {
    if (relay_) {
        relay_->detach();
        relay_.reset();
    }
    if (pipeline_) {
        // Elements must be in NULL before their last reference goes. Reaching it waits for the
        // streaming thread, so newSample is over when the pipeline is released.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }
}

void LocalPreview::restart() {
    stop();
    if (!wanted_ || !track_) {
        return;
    }
    initialize();
    TrackSource source = track_->source();
    source.framerate = std::min(source.framerate, kPreviewFps);
    // 1920x1080 becomes 640x360; 320x200 would grow to 576x360 and is held at its own size; an
    // empty region gets the whole box.
    const QSize size = source.region.size().scaled(kPreviewBox, Qt::KeepAspectRatio)
                           .boundedTo(source.region.size().isEmpty() ? kPreviewBox
                                                                     : source.region.size());
    GstElement* src = detail::makeSourceBin(source);
    if (src == nullptr) {
        return;
    }
    GstElement* pipeline = gst_pipeline_new("zorv-local-preview");
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!scale || !convert || !filter || !sink) {
        // The pipeline owns none of these yet, so each one that was made is released by hand.
        for (GstElement* e : {src, scale, convert, filter, sink}) {
            if (e) {
                gst_object_unref(e);
            }
        }
        gst_object_unref(pipeline);
        return;
    }
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                        G_TYPE_INT, std::max(2, size.width() & ~1), "height",
                                        G_TYPE_INT, std::max(2, size.height() & ~1), nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // One slot with dropping keeps the newest picture when the reader is slow.
    g_object_set(sink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, "emit-signals", FALSE,
                 nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, convert, scale, filter, sink, nullptr);
    if (!gst_element_link_many(src, convert, scale, filter, sink, nullptr)) {
        gst_object_unref(pipeline);
        return;
    }
    relay_ = std::make_shared<detail::Relay>(this);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = newSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, detail::relayData(relay_),
                               [](gpointer data) { delete static_cast<detail::RelayPtr*>(data); });
    pipeline_ = pipeline;
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

}  // namespace zorv::webrtc
