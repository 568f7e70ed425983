// The app library's one exported entry, called by the program right after it loaded the library.
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <string>
#include <vector>

#include "common/app_entry.h"
#include "common/messenger.h"

namespace {

// The program's arguments, kept for the app's own start-mode decisions.
std::vector<std::string>& entryArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

// The root view: empty until the app's screens are built into it.
void buildMainView(QWidget* view) {
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* mainView = new QWidget(view);
    mainView->setObjectName(QStringLiteral("mainView"));
    new QVBoxLayout(mainView);
    layout->addWidget(mainView);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zorvAppMain(const ZorvAppStart* start) {
    if (!start || start->argc < 0 || (start->argc > 0 && !start->argv)) {
        return 1;
    }
    auto& arguments = entryArguments();
    arguments.clear();
    for (int i = 0; i < start->argc; ++i) {
        arguments.emplace_back(start->argv[i] ? start->argv[i] : "");
    }
    if (std::find(arguments.begin(), arguments.end(), "--host-agent") != arguments.end()) {
        return 0;
    }
    if (!start->view || !start->messenger) {
        return 1;
    }
    buildMainView(static_cast<QWidget*>(start->view));
    // None of the app's own host-channel methods exists yet: each call is not implemented.
    start->messenger->setHandler(zorv::kHostChannel,
                                 [](zorv::MessageBytes, zorv::ReplyCallback reply) { reply({}); });
    return 0;
}
