/*
 * Hands the device credentials to the setup program in a file, starts it and later reports how it
 * ended. launchSetup checks its arguments and the program before it writes the file; only a start
 * that gives Started sets _tracked and records the file in _handOff. From then on pollSetup owns
 * both: once an exit code is there it removes the file and clears _tracked, and until then a
 * further launch answers "error:busy". handle maps the method names of the app onto these calls.
 */
#include "runner/core/host_setup.h"

#include "runner/core/call_arguments.h"

namespace zorv::runner {

namespace {

// The hand-off file holds one value per line, so a CR or LF inside a value would add a line and
// shift what follows it.
bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

HostSetupLauncher::~HostSetupLauncher() {
    if (_tracked) {
        pollSetup();
    }
}

bool HostSetupLauncher::setupPresent() {
    const auto path = _platform.setupProgramPath();
    return path && _platform.isFile(*path) && _platform.signerTrusted(*path);
}

std::string HostSetupLauncher::launchSetup(const std::string& deviceId, const std::string& token) {
    if (_tracked) {
        return "error:busy";
    }
    if (deviceId.empty() || token.empty() || holdsLineBreak(deviceId) || holdsLineBreak(token)) {
        return "error:args";
    }
    const auto program = _platform.setupProgramPath();
    if (!program) {
        return "error:nopath";
    }
    if (!_platform.isFile(*program) || !_platform.signerTrusted(*program)) {
        return "notPresent";
    }
    const auto handOff = _platform.writeHandOff(deviceId + "\r\n" + token + "\r\n");
    // The path goes between double quotes in the parameter text. A quote inside it would end the
    // parameter early, so the file just written is removed and nothing is started.
    if (!handOff || handOff->find('"') != std::string::npos) {
        if (handOff) {
            _platform.removeFile(*handOff);
        }
        return "error:handoff";
    }
    const auto started = _platform.start(*program, "/EnrollmentFile=\"" + *handOff + "\"");
    switch (started.kind) {
        case SetupPlatform::Start::Kind::Started:
            _tracked = true;
            _handOff = *handOff;  // stays for the setup program to read
            return "started";
        case SetupPlatform::Start::Kind::NoHandle:
            _platform.removeFile(*handOff);
            return "error:nohandle";
        case SetupPlatform::Start::Kind::Declined:
            _platform.removeFile(*handOff);
            return "declined";
        case SetupPlatform::Start::Kind::Failed:
            break;
    }
    // Only Failed gets here: no setup will read the file, so it goes. A system code of 5 gives
    // "error:5".
    _platform.removeFile(*handOff);
    return "error:" + std::to_string(started.error);
}

std::optional<std::int32_t> HostSetupLauncher::pollSetup() {
    if (!_tracked) {
        return std::nullopt;
    }
    const auto code = _platform.exitCode();
    if (!code) {
        return std::nullopt;
    }
    // Each exit code is reported once; the next poll finds nothing tracked and returns none.
    _tracked = false;
    if (!_handOff.empty()) {
        _platform.removeFile(_handOff);
        _handOff.clear();
    }
    return code;
}

std::optional<codec::Reply> HostSetupLauncher::handle(const std::string& method,
                                                      const codec::Value& arguments,
                                                      bool elevated) {
    if (method == "startupHost.installerPresent") {
        return codec::Reply::success(setupPresent());
    }
    if (method == "startupHost.launch") {
        if (!arguments.is_object()) {
            return codec::Reply::error(kBadArgsCode, "");
        }
        if (elevated) {
            return codec::Reply::error(kElevatedCode, "");
        }
        return codec::Reply::success(
            launchSetup(textArgument(arguments, "deviceId"), textArgument(arguments, "token")));
    }
    if (method == "startupHost.poll") {
        const auto code = pollSetup();
        // Null stands both for a setup that still runs and for none being tracked.
        return codec::Reply::success(code ? codec::Value(*code) : codec::Value(nullptr));
    }
    return std::nullopt;
}

}  // namespace zorv::runner
