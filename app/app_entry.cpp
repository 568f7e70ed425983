// The app library's one exported entry, called by the program right after it loaded the library.
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/main.h"
#include "common/app_entry.h"
#include "common/messenger.h"
#include "webrtc/shared_frames.h"

namespace {

// The app's end of the host channel. Never destroyed: the program's messenger goes away before
// static destructors run, and the channel would unhook itself from it.
zorv::HostChannel*& entryChannel() {
    static zorv::HostChannel* channel = nullptr;
    return channel;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zorvAppMain(const ZorvAppStart* start) {
    if (!start || start->argc < 0 || (start->argc > 0 && !start->argv)) {
        return 1;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < start->argc; ++i) {
        arguments.emplace_back(start->argv[i] ? start->argv[i] : "");
    }
    const bool hostAgent = zorv::isHostAgentMode(arguments);
    if (!start->messenger || (!hostAgent && !start->view)) {
        return 1;
    }
    zorv::HostChannel*& channel = entryChannel();
    if (!channel)
        channel = new zorv::HostChannel(*start->messenger);

    QPointer<QWidget> view;
    if (!hostAgent) {
        view = static_cast<QWidget*>(start->view);
        // The root fills the view once the native facade has started (at most 1.5 s).
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    zorv::async::spawn(zorv::appMain(std::move(arguments), channel, view), "appMain");
    return 0;
}

// The host service's frames in host-agent mode, served by the WebRTC layer; the program looks
// these up by name.
extern "C" __attribute__((visibility("default"))) void ZorvSharedFramesEnable(const char* display) {
    zorv::webrtc::sharedFramesEnable(display ? std::string(display) : std::string());
}

extern "C" __attribute__((visibility("default"))) bool ZorvSharedFramesAttach(std::intptr_t mapping,
                                                                             std::intptr_t event,
                                                                             std::uint64_t size) {
    return zorv::webrtc::sharedFramesAttach(mapping, event, size);
}

extern "C" __attribute__((visibility("default"))) void ZorvSharedFramesDetach() {
    zorv::webrtc::sharedFramesDetach();
}
