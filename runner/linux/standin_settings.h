// What the Linux stand-in cannot read from the desktop the way the Windows program does (its
// integrity level, the Windows desktop's availability, an administrator window in the
// foreground), as settings that tests and demos set from outside:
//
//   ZORV_STANDIN_ELEVATED  "1": the program counts as elevated; "auto": elevated when the
//                          effective user is root; unset or anything else: not elevated, so a
//                          test run as root is not taken for an elevated program by accident.
//   ZORV_STANDIN_STATE     the path of a small JSON file, read again on every question, so a
//                          test can change the guards while the program runs:
//                            {"desktopAvailable": true,            (default true)
//                             "foregroundElevated": false | null,  (default false; null: unknown)
//                             "foregroundOnApprovedDisplay": true, (default: a display approved)
//                             "foregroundWindowId": 0}             (default 0)
//                          A missing or unreadable file, or a key of another kind, reads as the
//                          default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorv::runner {

class StandinSettings {
public:
    static constexpr char kElevatedVariable[] = "ZORV_STANDIN_ELEVATED";
    static constexpr char kStateVariable[] = "ZORV_STANDIN_STATE";

    // Reads the environment once.
    StandinSettings();

    bool elevated() const { return _elevated; }

    struct Guards {
        bool desktopAvailable = true;
        std::optional<bool> foregroundElevated = false;
        std::optional<bool> foregroundOnApprovedDisplay;  // none: follows the approval
        std::int64_t foregroundWindowId = 0;
    };
    Guards guards() const;

private:
    bool _elevated = false;
    std::string _statePath;
};

}  // namespace zorv::runner
