// A stand-in setup program for the Windows tests (built as Zorv-Remote-Host-Setup.exe beside
// the test program, unsigned): it writes its parameter and the hand-off file's bytes (hex) to
// the file named by ZORV_FAKE_SETUP_RECORD and exits with ZORV_FAKE_SETUP_EXIT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const wchar_t* line = GetCommandLineW();
    const wchar_t* marker = wcsstr(line, L"/EnrollmentFile=\"");
    std::wstring path;
    if (marker) {
        path = marker + 17;
        const auto quote = path.find(L'"');
        path = quote == std::wstring::npos ? std::wstring() : path.substr(0, quote);
    }
    std::string hex;
    if (FILE* file = path.empty() ? nullptr : _wfopen(path.c_str(), L"rb")) {
        int c;
        while ((c = std::fgetc(file)) != EOF) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", c);
            hex += digits;
        }
        std::fclose(file);
    }
    if (const char* record = std::getenv("ZORV_FAKE_SETUP_RECORD")) {
        if (FILE* out = std::fopen(record, "wb")) {
            std::fprintf(out, "%s\n%s\n", marker ? "parameter" : "none", hex.c_str());
            std::fclose(out);
        }
    }
    const char* code = std::getenv("ZORV_FAKE_SETUP_EXIT");
    ExitProcess(code ? static_cast<UINT>(std::strtoul(code, nullptr, 0)) : 0);
}
