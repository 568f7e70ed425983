// The Windows entry and tray under Wine with a display: two zorv_entry_probe.exe meet at the
// single-instance gate ("--startup" shows nothing, "--host-agent" skips the gate), an unpaired
// surrogate arrives as "", and the tray icon and the panic hot key work for an injected
// Ctrl+Alt+Shift+X. Exit code 0 when everything passed.
#include <windows.h>

#include <cstdio>

#include "runner/windows/test_check.h"
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The probe is looked for next to the running test: everything after the last backslash is
// replaced, so C:\t\tests.exe gives C:\t\zorv_entry_probe.exe. Both programs must therefore stay
// in one folder.
std::wstring probePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"zorv_entry_probe.exe";
}

// A probe process with its standard output on a pipe.
struct Probe {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
    // Bytes already taken from the pipe but not yet returned by line(). One read can end in the
    // middle of a line or hold several, so the rest has to survive between calls.
    std::string buffer;

    // The settings travel through this process's own environment, which the child inherits because
    // CreateProcessW gets no environment block. A null `environmentTray` deletes the variable, so
    // a value from an earlier probe does not carry over.
    bool start(const std::wstring& arguments, const wchar_t* environmentTray = nullptr,
               const wchar_t* ms = L"10000") {
        SetEnvironmentVariableW(L"ZORV_PROBE_TRAY", environmentTray);
        SetEnvironmentVariableW(L"ZORV_PROBE_MS", ms);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output, &write, &inherit, 0)) {
            return false;
        }
        // The pipe is created with both ends inheritable; taking the read end out again leaves the
        // child only the write end.
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // CreateProcessW may write into its command line, so it needs a mutable buffer. The quotes
        // keep a folder with spaces in one argument.
        std::wstring line = L"\"" + probePath() + L"\" " + arguments;
        const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                       nullptr, &startup, &process);
        // The child has its own copy of the write end. If this one stayed open, the pipe would
        // never break when the probe exits, and line() would wait out its whole time.
        CloseHandle(write);
        return ok != FALSE;
    }

    // The next line, or null after `ms`.
    Json line(DWORD ms = 15000) {
        const DWORD deadline = GetTickCount() + ms;
        for (;;) {
            // Buffered lines are served before the pipe is looked at, so what the probe wrote
            // before it ended can still be read afterwards.
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                const std::string text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                // Without exceptions, text that is not JSON becomes a discarded value, which is
                // not null and fails the comparisons.
                return Json::parse(text, nullptr, false);
            }
            DWORD available = 0;
            // ReadFile would block on an empty pipe and the deadline could not be kept, so the
            // pipe is only read once bytes are known to be there.
            if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
                return nullptr;  // the probe ended
            }
            if (available == 0) {
                if (GetTickCount() > deadline) {
                    return nullptr;
                }
                Sleep(20);
                continue;
            }
            char chunk[512];
            DWORD read = 0;
            if (!ReadFile(output, chunk, sizeof chunk, &read, nullptr)) {
                return nullptr;
            }
            buffer.append(chunk, read);
        }
    }

    DWORD exitCode(DWORD ms = 20000) {
        // A probe that hangs is ended, and the result 0xFFFFFFFF equals none of the codes the
        // tests expect (0 and 3), so the hang shows up as a failed check.
        if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            return 0xFFFFFFFF;
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }

    ~Probe() {
        if (process.hProcess) {
            // A wait of zero only asks whether the probe still runs. Ending it here keeps a probe
            // from a failed test from lingering into the next one.
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.hProcess, 99);
            }
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        if (output) {
            CloseHandle(output);
        }
    }
};

void gate() {
    // `failures` counts across all tests; comparing it with its value at the start makes the PASS
    // or FAIL line speak for this test alone.
    const int before = failures;
    Probe first;
    CHECK(first.start(L"one \"two words\"", nullptr, L"8000"));
    // Comparing dumps of ordered JSON compares the text, so the order of keys counts as well as
    // their values.
    CHECK(first.line().dump() == Json({"one", "two words"}).dump());
    // At (10, 10), 1280 by 720 logical units, scaled by the monitor's DPI.
    const Json placed = first.line();
    std::printf("INFO main window: %s\n", placed.dump().c_str());
    if (placed.is_object() && placed["dpi"].is_number()) {
        // At 120 DPI the scale is 1.25 and the expected window is [12, 12, 1600, 900]: the cast
        // cuts 12.5 down to 12.
        const double scale = placed["dpi"].get<double>() / 96.0;
        CHECK(placed["window"].dump() == Json({int(10 * scale), int(10 * scale), int(1280 * scale),
                                               int(720 * scale)})
                                             .dump());
    } else {
        // A negated string literal is false, so reaching this branch is itself a failed check.
        CHECK(!"no placement line");
    }
    Sleep(500);

    // "--startup" while an instance runs: exit 0, nothing shown.
    Probe startup;
    CHECK(startup.start(L"--startup"));
    CHECK(startup.exitCode() == 0);
    CHECK(startup.line(200).is_null());
    // The silence of the first probe must be checked before the plain second start below, whose
    // "show" line would otherwise be read here.
    CHECK(first.line(1500).is_null());

    // "--host-agent" never meets the gate, and wins over "--startup".
    Probe agent;
    CHECK(agent.start(L"--startup --host-agent x"));
    CHECK(agent.line().dump() == Json({{"hostAgent", {"--startup", "--host-agent", "x"}}}).dump());
    // Code 3 tells the host agent's path from a start that was turned away at the gate, which ends
    // with 0.
    CHECK(agent.exitCode() == 3);

    // A switch differing in case is an ordinary argument: a plain second start, which wakes
    // the first and exits 0.
    Probe second;
    CHECK(second.start(L"--Startup"));
    CHECK(second.exitCode() == 0);
    // "show" must be the very next line and "end" the one after it, so an extra event from the
    // earlier starts would fail here too.
    CHECK(first.line().dump() == Json({{"event", "show"}}).dump());
    CHECK(first.line().dump() == Json({{"event", "end"}}).dump());
    CHECK(first.exitCode() == 0);
    std::printf("%s single-instance gate\n", failures == before ? "PASS" : "FAIL");
}

void unpairedSurrogate() {
    const int before = failures;
    Probe probe;
    // The command line is built from single UTF-16 units: 0xDC00 is a low surrogate with no high
    // one before it. The bad argument must keep its place as an empty string between "a" and "b".
    const wchar_t arguments[] = {L'a', L' ', 0xDC00, L' ', L'b', 0};
    CHECK(probe.start(arguments, nullptr, L"100"));
    CHECK(probe.line().dump() == Json({"a", "", "b"}).dump());
    // On a null result contains() is false, so a missing line fails the check without an
    // exception.
    CHECK(probe.line().contains("window"));
    CHECK(probe.exitCode() == 0);
    std::printf("%s unpaired surrogate\n", failures == before ? "PASS" : "FAIL");
}

void press(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
}

void trayAndHotKey() {
    const int before = failures;
    Probe probe;
    CHECK(probe.start(L"tray", L"active", L"6000"));
    CHECK(probe.line().dump() == Json({"tray"}).dump());
    CHECK(probe.line().contains("window"));
    const Json update = probe.line();
    std::printf("INFO tray update: %s\n", update.dump().c_str());
    // The object test comes first because operator[] on a constant null value throws, which would
    // end the whole run instead of failing one check.
    CHECK(update.is_object() && update["update"].dump() ==
                                    Json({{"hotkey", true}, {"tray", true}}).dump());
    CHECK(update.is_object() && update["icon"] == true);
    Sleep(300);
    // The modifiers go down first so that X arrives while all three are held. The release in
    // reverse order leaves no key pressed in the session for later tests.
    for (const WORD key : std::initializer_list<WORD>{VK_CONTROL, VK_MENU, VK_SHIFT, 'X'}) {
        press(key, false);
    }
    for (const WORD key : std::initializer_list<WORD>{'X', VK_SHIFT, VK_MENU, VK_CONTROL}) {
        press(key, true);
    }
    CHECK(probe.line().dump() == Json({{"event", "panic"}}).dump());
    CHECK(probe.line().dump() == Json({{"event", "end"}}).dump());
    CHECK(probe.exitCode() == 0);
    std::printf("%s tray and hot key\n", failures == before ? "PASS" : "FAIL");
}

// The host bridge's window rows over the Windows backends, inside the probe.
void bridgeRows() {
    const int before = failures;
    // The probe works through this list in order and prints one line for each entry, "rect" for
    // "$rect" and "reply" for the others. The reads below must match it one to one, so an entry
    // added here needs its read at the same position.
    const Json calls = Json::array({
        Json::array({"shell.title", {{"title", "\xD8\xB2\xD9\x88\xD8\xB1\xD9\x81"}}}),
        Json::array({"$rect"}),
        Json::array({"fullscreen", {{"enabled", true}}}),
        Json::array({"fullscreen", {{"enabled", true}}}),
        Json::array({"$rect"}),
        Json::array({"fullscreen", {{"enabled", false}}}),
        Json::array({"$rect"}),
        Json::array({"shell.update", nullptr}),
        Json::array({"shell.update", {{"visible", true}}}),
        Json::array({"startup.set", {{"enabled", true}}}),
        Json::array({"startupHost.launch", nullptr}),
        Json::array({"host.sign", {{"deviceId", "x"}}}),
        Json::array({"appLock.available"}),
        Json::array({"appLock.available", Json::object()}),
    });
    SetEnvironmentVariableA("ZORV_PROBE_CALLS", calls.dump().c_str());
    Probe probe;
    CHECK(probe.start(L"bridge", nullptr, L"300"));
    // The child took its copy of the environment when it started, so the variable can go at once
    // and no later probe sees the calls.
    SetEnvironmentVariableA("ZORV_PROBE_CALLS", nullptr);
    probe.line();  // the arguments
    probe.line();  // the placement
    // The line is a temporary that is not constant, so indexing a null one yields null: a missing
    // line ends as a failed comparison rather than an exception.
    const auto reply = [&probe] { return probe.line()["reply"]; };
    CHECK(reply().dump() == Json({{"value", nullptr}}).dump());
    const Json normal = probe.line()["rect"];
    CHECK(reply().dump() == Json({{"value", nullptr}}).dump());
    CHECK(reply().dump() == Json({{"value", nullptr}}).dump());
    const Json full = probe.line()["rect"];
    std::printf("INFO window %s, full screen %s\n", normal.dump().c_str(), full.dump().c_str());
    CHECK(full.dump() == Json({0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}).dump());
    CHECK(reply().dump() == Json({{"value", nullptr}}).dump());
    // Full screen was switched on twice before it was switched off. Getting the first rectangle
    // back shows that the second switch did not replace the remembered window position with the
    // full screen one.
    CHECK(probe.line()["rect"].dump() == normal.dump());
    const Json invalid = {{"error", {{"code", "INVALID_PACKET"}, {"message", "Expected an input object."}}}};
    CHECK(reply().dump() == invalid.dump());
    CHECK(reply().dump() == Json({{"value", {{"hotkey", true}, {"tray", true}}}}).dump());
    CHECK(reply()["error"]["code"] == "STARTUP_SETTING_UNAVAILABLE");
    CHECK(reply()["error"]["code"] == "STARTUP_HOST_BAD_ARGS");
    CHECK(reply().dump() == Json({{"error", {{"code", "HOST_KEY"},
                                             {"message", "Windows could not sign the host proof."}}}})
                                .dump());
    // The same call gives two results: with no input at all it is an invalid packet, while with an
    // empty object it passes the input check and is reported as not implemented.
    CHECK(reply().dump() == invalid.dump());
    CHECK(reply().dump() == Json({{"notImplemented", true}}).dump());
    CHECK(probe.exitCode() == 0);
    std::printf("%s bridge rows\n", failures == before ? "PASS" : "FAIL");
}

}  // namespace

int main() {
    // Unbuffered output keeps the lines printed so far even if the program dies in the middle of a
    // test.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    gate();
    unpairedSurrogate();
    trayAndHotKey();
    bridgeRows();
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
