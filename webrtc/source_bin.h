// The raw-media source of a track, shared by the sender's branch and the local preview.
#pragma once

#include "webrtc/media.h"

typedef struct _GstElement GstElement;

namespace zorv::webrtc::detail {

// A bin with one ghost "src" pad producing raw media of the source; null when GStreamer lacks
// an element of it.
GstElement* makeSourceBin(const TrackSource& source);

}  // namespace zorv::webrtc::detail
