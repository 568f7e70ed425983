// The frames the host service shares with the agent (host-agent mode): once a display is
// announced, the capture component lists it as its one screen, and an attached mapping feeds
// every source made for it, woken by the service's event. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QImage>
#include <QSize>

typedef struct _GstElement GstElement;

namespace zorv::webrtc {

// The display the host service approved; from then on it is the one screen there is.
void sharedFramesEnable(const std::string& display);
// The announced display, when one was.
std::optional<std::string> sharedFramesDisplay();
// Takes the mapping and the event (descriptors on Linux) whatever it answers: true when they
// were mapped and the picture described in the header fits in `size` bytes.
bool sharedFramesAttach(std::intptr_t mapping, std::intptr_t event, std::uint64_t size);
// Lets go of any attached mapping; fine when nothing is attached.
void sharedFramesDetach();
// The attached picture's size (empty while nothing is attached), and a copy of its current
// picture.
QSize sharedFramesSize();
QImage sharedFramesPicture();
// A bin with one ghost "src" pad producing the shared pictures as raw BGRx video; frames come
// while a mapping is attached.
GstElement* makeSharedFramesSource(int fps);

}  // namespace zorv::webrtc
