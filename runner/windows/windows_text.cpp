#include "runner/windows/windows_text.h"

#include <windows.h>

namespace zorv::runner {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::optional<std::string> narrow(const std::wstring& utf16) {
    if (utf16.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(utf16.size());
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, out.data(), length,
                            nullptr, nullptr) != length) {
        return std::nullopt;
    }
    return out;
}

std::string utf8FromUtf16(const wchar_t* text) {
    if (!text) {
        return {};
    }
    constexpr std::size_t kMaxUnits = 32767;
    std::size_t units = 0;
    while (units < kMaxUnits && text[units] != L'\0') {
        ++units;
    }
    return narrow(std::wstring(text, units)).value_or(std::string());
}

}  // namespace zorv::runner
