// The viewer's tool catalogue: every session tool as a `SessionMenuAction`, built afresh from
// the screen's state and the session's on every rebuild, so labels, enablement, badges and
// selection never go stale. The quick menu shows the whole list; the desktop toolbar picks
// entries out of it by member. Also the tools' icons.
#pragma once

#include "app/session_menu.h"

#include <QColor>
#include <QIcon>

#include <functional>
#include <string>
#include <vector>

namespace zorv {

class SessionModel;

// What the catalogue reads of the screen.
struct ViewerToolScreen {
    bool arabic = false;
    bool appFullscreen = false;
    bool drawing = false;
    bool stagePan = false;
    bool sidePanelOpen = false;
    bool trackpad = false;
    bool touchForm = false;  // the phone layout, or a finger has touched the stage
    bool filled = false;     // the stage fills the window or is zoomed in
    double zoom = 1;
};

// What the taps run; the screen binds each to its own operation.
struct ViewerToolTaps {
    std::function<void()> setFill, togglePan, openKeyboard, copy, paste, requestDisplays,
        chooseDisplay, toggleChat, openClipboard, chooseQuality, chooseZoom, chooseTouchMode,
        rightClick, toggleDraw, clearMarks, browseFolder, openSendKeys, toggleMicrophone, hangUp,
        startCall, toggleAudio, toggleFullScreen, showDiagnostics, openReport;
};

// The glyphs the tools show.
enum class ToolGlyph {
    fit,
    fill,
    pan,
    keyboard,
    copy,
    paste,
    monitor,
    chat,
    clipboard,
    sliders,
    zoom,
    touch,
    mouse,
    pen,
    clearLayers,
    folder,
    command,
    phone,
    phoneOff,
    phoneRinging,
    microphone,
    microphoneOff,
    speaker,
    speakerOff,
    expand,
    collapse,
    heartbeat,
    flag,
    more,
    pin,
    pinFilled,
    hangUp
};
QIcon toolIcon(ToolGlyph glyph, QColor color, int size = 20);

// Peers whose pointer has a secondary button.
bool supportsSecondary(const SessionModel& session);
// The display entry used once the viewer knows two or more host displays.
SessionMenuAction displayTool(const SessionModel& session, const ViewerToolScreen& screen,
                              const ViewerToolTaps& taps);
// The tools in catalogue order; without shortcuts (the toolbar's form) "Send key combinations"
// is left out.
std::vector<SessionMenuAction> viewerTools(const SessionModel& session,
                                           const ViewerToolScreen& screen,
                                           const ViewerToolTaps& taps,
                                           bool includeShortcuts = true);
// The quick menu's list: fit, pan while filled, then every tool.
std::vector<SessionMenuAction> quickActions(const SessionModel& session,
                                            const ViewerToolScreen& screen,
                                            const ViewerToolTaps& taps);
SessionMenuAction fitTool(const ViewerToolScreen& screen, const ViewerToolTaps& taps);
SessionMenuAction panTool(const ViewerToolScreen& screen, const ViewerToolTaps& taps);

}  // namespace zorv
