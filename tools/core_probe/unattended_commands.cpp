/*
 * Runs one named command against a workspace and hands back its result as JSON. The caller shares
 * an argument list and a cursor; a branch takes its own arguments by moving the cursor, so
 * whatever follows stays for the caller. A connect leaves its session open and remembers it, while
 * a preview ends, revokes and disposes of its session before it returns. Sessions are held through
 * QPointer because they can be destroyed during an await. The loopback switch has to be set before
 * a command runs, as it is read when the session is requested.
 */
#include "tools/core_probe/unattended_commands.h"

#include <QPointer>

#include <stdexcept>

#include "app/async.h"
#include "app/clock.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "app/unattended.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace probe {

namespace {

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;

bool loopback = false;

zorv::webrtc::AddressPolicy addresses() {
    return loopback ? zorv::webrtc::AddressPolicy::LoopbackOnly
                    : zorv::webrtc::AddressPolicy::AllInterfaces;
}

// Moves the cursor past the argument it returns: with three arguments and i at 2 it returns the
// last one and leaves i at 3. The next call then throws without moving i.
std::string needArg(std::vector<std::string>& args, std::size_t& i, const char* what) {
    if (i >= args.size())
        throw std::invalid_argument(std::string("missing ") + what);
    return args[i++];
}

// Waits until the session is connected or over, at most `ms`.
QCoro::Task<bool> connected(QPointer<RemoteSession> session, std::int64_t ms) {
    // The end is fixed once and tested before each sleep, so a wait can overrun by about one 100
    // ms step.
    const std::int64_t end = zorv::monotonicNowMs() + ms;
    // The pointer turns null if the session is destroyed during a sleep, so it is tested first on
    // each pass.
    while (session && !session->connected && !session->terminal() &&
           zorv::monotonicNowMs() < end)
        co_await zorv::async::sleep(100);
    co_return session && session->connected;
}

Json sessionLine(RemoteSession* session) {
    Json line = Json::object();
    // A missing id becomes null, so the key is present either way.
    line["sessionId"] = session->sessionId ? Json(*session->sessionId) : Json(nullptr);
    line["status"] = session->status;
    line["connected"] = session->connected;
    line["preview"] = session->preview;
    line["control"] = session->unattendedControl;
    const auto* renderer = session->renderer();
    line["frames"] = session->peerFrameCount;  // decoded, from the statistics
    line["rendered"] = renderer ? Json(renderer->framesShown()) : Json(0);
    return line;
}

// Sessions the probe keeps open until it exits.
std::vector<QPointer<RemoteSession>>& kept() {
    // QPointer does not own its session: an entry turns null when the session is destroyed and
    // does not keep it alive.
    static std::vector<QPointer<RemoteSession>> sessions;
    return sessions;
}

}  // namespace

bool needsRenderer(const std::vector<std::string>& commands) {
    for (const std::string& c : commands)
        if (c == "connect" || c == "preview")
            return true;
    return false;
}

void setLoopback(bool on) {
    loopback = on;
}

// The name is copied into the coroutine, but the workspace, the arguments and the cursor are
// references and must outlive the returned task.
QCoro::Task<std::optional<Json>> runUnattended(zorv::Workspace& w, std::string name,
                                               std::vector<std::string>& args, std::size_t& i) {
    if (name == "connect") {
        const std::string device = needArg(args, i, "a device id");
        auto recovering = [] {
            std::fprintf(stdout, "%s\n", Json{{"event", "recovering"}}.dump().c_str());
            // Flushed at once so a reader on a pipe sees the event while the command is still
            // running.
            std::fflush(stdout);
        };
        RemoteSession* session =
            co_await zorv::connectUnattended(w.api, device, {}, recovering, addresses());
        if (!session)
            co_return Json(nullptr);
        QPointer<RemoteSession> held = session;
        kept().push_back(held);
        w.watchDeviceThumbnail(device, session);
        // Generous: a loaded machine can take long over ICE and DTLS on loopback.
        co_await connected(held, 60'000);
        // Running out of time is no error: the line then reports "connected" as false. A session
        // destroyed meanwhile does throw.
        if (!held)
            throw std::runtime_error("The session went away.");
        co_return sessionLine(held);
    }
    if (name == "preview") {
        const std::string device = needArg(args, i, "a device id");
        // Parsed before the request goes out, so a text that is no number throws without asking
        // for a preview.
        const std::int64_t seconds = std::stoll(needArg(args, i, "seconds"));
        auto preview =
            co_await zorv::requestDevicePreview(w.api, device, {}, w.api.workspaceHeader, addresses());
        if (!preview)
            co_return Json(nullptr);
        QPointer<RemoteSession> held = preview->session;
        w.watchDeviceThumbnail(device, preview->session);
        const bool up = co_await connected(held, 20'000);
        if (up)
            co_await zorv::async::sleep(seconds * 1000);
        // Read before the session is ended, so the counters describe it as it ran. If it is
        // already gone, the line holds just "wasConnected".
        Json line = held ? sessionLine(held) : Json::object();
        line["wasConnected"] = up;
        // Closing the panel: end the session and withdraw the request together.
        try {
            if (held)
                co_await held->end();
        } catch (...) {
        }
        // A throw from end() is swallowed above so that the request is still withdrawn.
        co_await preview->revoke();
        // Tested again because the session may have gone during the two awaits; deleteLater leaves
        // the deletion to the event loop.
        if (held) {
            held->dispose();
            held->deleteLater();
        }
        co_return line;
    }
    if (name == "thumbnails") {
        Json list = Json::array();
        // An image that cannot be decoded is still listed, with width and height 0 and its byte
        // count.
        for (const auto& [key, thumbnail] : w.thumbnails.entries()) {
            QImage image;
            image.loadFromData(thumbnail.image);
            list.push_back(Json{{"key", key},
                                {"capturedAt", thumbnail.capturedAt},
                                {"width", image.width()},
                                {"height", image.height()},
                                {"bytes", thumbnail.image.size()}});
        }
        co_return Json{{"thumbnails", std::move(list)}};
    }
    if (name == "device-access") {
        std::optional<std::string> device;
        // The device id is optional. An empty word, one starting with "--", or "state" or "wait"
        // is not consumed and stays for the caller.
        if (i < args.size() && !args[i].empty() && args[i].rfind("--", 0) != 0 &&
            args[i] != "state" && args[i] != "wait")
            device = args[i++];
        zorv::DeviceAccess access(w, true);
        co_await access.load();
        Json out = Json::object();
        out["hosts"] = Json(access.hosts);
        out["grants"] = Json(access.grants);
        out["members"] = Json(access.members);
        out["loading"] = access.loading;
        out["loaded"] = access.loaded;
        out["error"] = access.error ? Json(*access.error) : Json(nullptr);
        // Null stands both for no device given and for a device without a grant.
        const auto mine = device ? access.myGrant(*device) : std::nullopt;
        out["myGrant"] = mine ? *mine : Json(nullptr);
        access.dispose();
        co_return out;
    }
    co_return std::nullopt;
}

}  // namespace probe
