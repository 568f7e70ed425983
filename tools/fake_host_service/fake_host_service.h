// zorv-fake-host-service: a stand-in for the host service that serves one agent over the
// broker channel, for tests and demos. This is its portable core: the options, the answer to
// every request and the log line each request leaves. The transports (a Unix seqpacket socket,
// a Windows named pipe) live beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runner/core/wire.h"

namespace zorv::fake_host {

struct Options {
    wire::ServiceConfiguration configuration{"00000000-0000-4000-8000-000000000001",
                                             "http://127.0.0.1:9", "0", false};
    std::uint16_t helloFlags = 0;
    std::uint32_t frameFlags = 0;
    std::string keyFile;
    bool printJwk = false;
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    std::uint32_t color = 0x202020;  // RRGGBB
    bool wrongPid = false;
    std::optional<std::uint16_t> replyWrongId;
    std::optional<std::uint16_t> refuse;
    std::optional<std::uint64_t> claimSize;
    bool help = false;
};

// Reads the command line (without the program name); an error text on a bad option.
std::optional<std::string> parseOptions(const std::vector<std::string>& arguments, Options& out);
std::string helpText();

// One request's answer: the reply message, and whether the frames go with it.
struct Answer {
    wire::Bytes reply;
    bool withFrames = false;
};

class Service {
public:
    // `sign` turns a message into the signature text (nothing: the key cannot sign).
    using Signer = std::function<std::optional<std::string>(const wire::Bytes& message)>;

    Service(Options options, std::uint32_t processId, Signer sign);

    // The answer to one whole request message; nothing for a message it cannot read.
    std::optional<Answer> answer(wire::View message);
    // The grant of the frames that go with a startCapture reply.
    void setFramesSize(std::uint64_t size) { _framesSize = size; }

    // {"type", "name", "id", "payload": hex} of a request, as one line.
    static std::string logLine(wire::View message);
    // An event message (stopAgent, sessionClosed), and one with a payload past the limit.
    static wire::Bytes event(wire::Type type);
    static wire::Bytes oversized();
    // The message a stdin line asks to send: {"event": "stopAgent"}, {"event": "sessionClosed"}
    // or {"oversize": true}; nothing for any other line.
    static std::optional<wire::Bytes> command(const std::string& line);

private:
    wire::Bytes reply(std::uint32_t id, std::uint16_t type, std::uint32_t status,
                      wire::View data = {});

    Options _options;
    std::uint32_t _processId;
    Signer _sign;
    std::uint64_t _framesSize = 0;
    std::mt19937 _random{std::random_device{}()};
};

}  // namespace zorv::fake_host
