/*
 * Finds the Program Files folder through the shell and builds the VPN client's path from such a
 * folder. `lookupProgramFiles` has the shell fill a buffer, and `folderFromBuffer` checks the text
 * and copies it out.
 */
#include "common/program_files.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

namespace zorv {

FolderLookup folderFromBuffer(const char16_t* buffer, std::size_t units) {
    if (!buffer)
        return {std::nullopt, kFolderLookupFailed};
    std::size_t length = 0;
    // Stops at `units`, so a buffer without a zero is not read past its end; `length == units`
    // then marks that case.
    while (length < units && buffer[length] != 0)
        ++length;
    // A network path ("\\server\share") or a bare name is no place to start a program from.
    if (length == units || length < 3 || buffer[1] != u':' || buffer[2] != u'\\')
        return {std::nullopt, kFolderLookupInvalid};
    return {std::u16string(buffer, length), {}};
}

std::u16string vpnClientPath(const std::u16string& programFiles) {
    return programFiles + u"\\Brenik\\Zorv\\VPN\\zorv-vpn-client.exe";
}

#ifdef _WIN32
FolderLookup lookupProgramFiles() {
    constexpr UINT kZeroInit = 0x40;  // LPTR without the fixed flag's meaning for us
    // LocalAlloc counts bytes: 260 units take 520.
    auto* buffer = static_cast<wchar_t*>(LocalAlloc(kZeroInit, kFolderBufferUnits * 2));
    if (!buffer)
        return {std::nullopt, kFolderLookupFailed};
    FolderLookup result;
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr,
                                        SHGFP_TYPE_DEFAULT, buffer);
    // S_FALSE counts as a failure too.
    if (hr != 0)
        result = {std::nullopt, kFolderLookupFailed};
    else
        result = folderFromBuffer(reinterpret_cast<const char16_t*>(buffer), kFolderBufferUnits);
    LocalFree(buffer);
    return result;
}
#endif

}  // namespace zorv
