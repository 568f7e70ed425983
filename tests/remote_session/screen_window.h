// The viewer probe's window on the second private display, driven as a person would.
#pragma once

#include "probe_window.h"

namespace {

QString viewerDisplay() {
    return qEnvironmentVariable("ZORV_DISPLAY_2");
}

bool xdo(const QStringList& args) {
    return harness::x11(QStringLiteral("xdotool"), args, viewerDisplay()).has_value();
}

// The viewer window's controls, from its "dump" command.
class Screen : public harness::ProbeWindow {
public:
    explicit Screen(Probe& viewer) : ProbeWindow(viewer, viewerDisplay()) {}
};

}  // namespace
