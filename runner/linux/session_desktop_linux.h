// The Linux stand-in for the Windows program's session desktop: displays from QScreen, the
// clipboard on QClipboard (text, PNG images and copied files as a URI list, a revision counter,
// the owning process where the X server's resource extension can tell), and the privileges and
// guards from StandinSettings.
//
// Clipboard jobs run on a later turn of the event loop, as the Windows program runs them on a
// worker thread, so callers meet the same answer-later order.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>

#include "runner/core/host_bridge.h"
#include "runner/linux/atspi_focus.h"
#include "runner/linux/standin_settings.h"

class QSocketNotifier;

typedef struct _XDisplay Display;

namespace zorv::runner {

class LinuxSessionDesktop : public QObject, public SessionDesktop {
    Q_OBJECT

public:
    // Needs a QGuiApplication.
    explicit LinuxSessionDesktop(QObject* parent = nullptr);
    ~LinuxSessionDesktop() override;

    bool elevated() override;
    std::vector<Display> displays() override;
    bool desktopAvailable() override;
    std::optional<bool> foregroundElevated() override;
    Foreground foreground(const std::optional<Rect>& approved) override;
    bool clipboardOwnerKnown() override;
    void startTimer(int ms, std::function<void()> fire) override;
    void readClipboard(std::vector<std::string> formats, bool metadataOnly, JobDone done) override;
    void writeClipboard(codec::Value item, JobDone done) override;
    void cancelClipboardJob() override;
    bool probeFocus(const Rect& display, const std::string& requested, FocusDone done) override;
    bool focusProbeAvailable() override;
    bool focusStillValid(const FocusInfo& focus, bool checkModes) override;
    bool watchForeground(std::function<void(std::int64_t window)> changed) override;
    void unwatchForeground() override;
    std::uint32_t clipboardSequence() override { return _revision; }
    bool clipboardOwnedHere() override;
    bool clipboardChangedBy(std::uint32_t processId, std::uint32_t sequence) override;
    bool selectionAvailable() override { return focusProbeAvailable(); }
    bool clipboardFilesAvailable() override { return true; }
    WindowOwner windowAt(std::int32_t x, std::int32_t y) override;
    WindowOwner foregroundOwner() override;

    // The focused element now, as the probe reads it (twice, agreeing), or an empty record;
    // with its selected text when its target is `requested` and it is not a password field.
    FocusInfo probeNow(const Rect& display, const std::string& requested = {});

    // Rises with every change of the clipboard's content or owner; never 0.
    std::uint32_t revision() const { return _revision; }

private:
    codec::Value readNow(const std::vector<std::string>& formats, bool metadataOnly);
    codec::Value writeNow(const codec::Value& item);
    void addMetadata(codec::Value& map);
    // The process id of the clipboard's owner, when the X server tells it.
    std::optional<std::int64_t> ownerPid();
    // The X side of the focus: the active window (_NET_ACTIVE_WINDOW), its process and the
    // input focus, which must lie inside the active window.
    struct XFocus {
        unsigned long active = 0;
        unsigned long focus = 0;
        std::uint32_t pid = 0;
    };
    std::optional<XFocus> xFocus();
    std::optional<std::uint32_t> windowPid(unsigned long window);
    std::optional<DesktopRect> windowFrame(unsigned long window);
    // The application window that a top-level window (a window manager's frame) holds.
    unsigned long clientOf(unsigned long window);
    void drainEvents();

    StandinSettings _settings;
    std::uint32_t _revision = 1;
    std::uint64_t _jobGeneration = 0;  // raised by a cancel: a queued job then does nothing
    ::Display* _x11 = nullptr;         // our own connection, for the owner lookup
    bool _resourceExtension = false;
    AtspiFocus _accessibility;
    QSocketNotifier* _events = nullptr;
    std::function<void(std::int64_t)> _foregroundChanged;
    std::uint64_t _probeGeneration = 0;
};

}  // namespace zorv::runner
