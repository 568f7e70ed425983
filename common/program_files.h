// Where the Windows VPN client program lives: under the Program Files folder that the shell
// reports. The rules that take the folder out of the shell's buffer are std-only, so they are
// tested on every platform; the lookup itself exists only on Windows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zorv {

// 260 UTF-16 units, as the shell writes them.
inline constexpr std::size_t kFolderBufferUnits = 260;

inline constexpr char kFolderLookupFailed[] = "Windows folder lookup failed.";
inline constexpr char kFolderLookupInvalid[] = "Windows folder lookup returned an invalid path.";

struct FolderLookup {
    std::optional<std::u16string> folder;
    std::string error;  // empty when `folder` is set
};

// The units before the first zero among the first `units`; refused without a zero, when
// fewer than 3 units precede it, or when it does not begin with a drive letter's "X:\".
FolderLookup folderFromBuffer(const char16_t* buffer, std::size_t units);

// The client program's path inside the Program Files folder.
std::u16string vpnClientPath(const std::u16string& programFiles);

#ifdef _WIN32
// SHGetFolderPathW(CSIDL_PROGRAM_FILES) into a LocalAlloc buffer that is freed on every path.
FolderLookup lookupProgramFiles();
#endif

}  // namespace zorv
