// The program's end of the host channel in host-agent mode: every method the headless app may
// call, answered by requests to the host service over the broker, plus the service's frames
// handed to the capture of the app library. Portable (std-only); the process it runs in (the
// message loop, the loaded app library, handles and mappings) is an `AgentHost`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/messenger.h"
#include "runner/core/broker_client.h"

namespace zorv::runner {

class AgentHost {
public:
    enum class Message { stop, sessionClosed, quit };
    enum class Attach { attached, refused, missing };

    virtual ~AgentHost() = default;
    // Queues `message` for the main thread's loop; callable from any thread.
    virtual void post(Message message) = 0;
    virtual std::unique_ptr<BrokerTransport> makeTransport() = 0;
    // Lets the host service put handles into this process (Windows: the process DACL).
    virtual bool allowHandleDuplication() = 0;
    // Linux: the mapping and the event come as descriptors beside the capture grant, and the
    // grant's handle fields mean nothing. Windows: the fields are handles already valid here.
    virtual bool handlesBesideMessages() const = 0;
    // The shared-frames exports of the loaded app library, looked up at each call. `enable`
    // is false when the library or the export is missing.
    virtual bool enableFrames(const std::string& display) = 0;
    // On `attached` and `refused` the handles went to the library with the call; on `missing`
    // the caller still owns them.
    virtual Attach attachFrames(std::uint64_t mapping, std::uint64_t event, std::uint64_t size) = 0;
    virtual void detachFrames() = 0;
    // The real size of a mapping handle, when it can be told.
    virtual std::optional<std::uint64_t> mappingSize(std::uint64_t mapping) = 0;
    // The first 4096 bytes of the mapping, read-only; null on failure.
    virtual const std::uint8_t* mapHeader(std::uint64_t mapping) = 0;
    virtual void unmapHeader(const std::uint8_t* view) = 0;
};

// An `AgentHost` whose frames go to the exports of the loaded app library, looked up by name at
// each use.
class FramesExportsHost : public AgentHost {
public:
    bool enableFrames(const std::string& display) override;
    Attach attachFrames(std::uint64_t mapping, std::uint64_t event, std::uint64_t size) override;
    void detachFrames() override;

protected:
    // The export `name` of the already loaded library, or null; never loads it.
    virtual void* findExport(const char* name) = 0;
};

class HostAgentBridge {
public:
    using Reply = codec::Reply;
    using Value = codec::Value;

    static constexpr char kRefused[] = "The host service refused this session.";
    static constexpr char kNoDisplay[] = "The host service has no approved display.";
    static constexpr char kNoCapture[] = "The host service could not start capture.";
    static constexpr char kNoFrames[] = "The shared frames could not be mapped.";
    static constexpr char kPermissionsReason[] =
        "Input is granted by the Zorv host service for each session.";

    HostAgentBridge(BinaryMessenger& messenger, AgentHost& host);
    ~HostAgentBridge();
    HostAgentBridge(const HostAgentBridge&) = delete;
    HostAgentBridge& operator=(const HostAgentBridge&) = delete;

    // Connects to the service, reads its configuration and announces its display to the
    // frames library. False stops the agent; `error()` says why.
    bool start();
    const std::string& error() const { return _error; }

    // Empty on success, else one of the four failure messages.
    std::string beginSession(bool control, const std::optional<wire::Ticket>& ticket);
    void endSession();

    // The main loop's answers to the service's two events.
    void stop();
    void sessionClosed();

    void handle(const std::string& method, const Value& arguments,
                const std::function<void(Reply)>& answer);

    bool control() const { return _control; }
    bool sessionBegun() const { return _sessionBegun; }
    bool horizontalScrollAvailable() const;

private:
    using Status = std::uint32_t;
    Status send(wire::Type type, wire::View payload = {});
    std::optional<wire::ServiceConfiguration> configuration();
    Reply sendInput(const Value& packet);
    void unmapHeader();
    void callApp(const char* method);

    BinaryMessenger& _messenger;
    AgentHost& _host;
    std::unique_ptr<BrokerClient> _broker;
    const std::uint8_t* _headerView = nullptr;
    bool _sessionBegun = false;
    bool _control = false;
    std::string _error;
};

// 0 when `v` is not above 0; otherwise floor(v * 65536), at most 65535.
std::uint16_t toWireCoordinate(double v);
// A display index 0 to 7 written in decimal digits.
std::optional<std::uint32_t> readDisplayIndex(const std::string& text);

}  // namespace zorv::runner
