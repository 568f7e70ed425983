// The Windows program's session desktop for input: the displays as the adapters Windows lists
// (source id = adapter index), whether the attended desktop takes input, and the integrity of
// the foreground window against this process's. Clipboard jobs belong to the session clipboard
// and answer nothing here.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "runner/core/host_bridge.h"

namespace zorv::runner {

class WindowsSessionDesktop : public SessionDesktop {
public:
    bool elevated() override;
    std::vector<Display> displays() override;
    bool desktopAvailable() override;
    std::optional<bool> foregroundElevated() override;
    Foreground foreground(const std::optional<Rect>& approved) override;
    bool clipboardOwnerKnown() override { return false; }
    // A thread timer: it fires from this thread's message loop.
    void startTimer(int ms, std::function<void()> fire) override;
    void readClipboard(std::vector<std::string> formats, bool metadataOnly, JobDone done) override;
    void writeClipboard(codec::Value item, JobDone done) override;
    void cancelClipboardJob() override {}

    // The mandatory integrity level (the last sub-authority of the label) of a token.
    static std::optional<std::uint32_t> integrityOf(HANDLE token);
    // Fails closed: true when this process's elevation, UI access or integrity cannot be read.
    static bool isElevated();

private:
    static void CALLBACK fired(HWND, UINT, UINT_PTR id, DWORD);
    static std::map<UINT_PTR, std::function<void()>>& timers();
};

}  // namespace zorv::runner
