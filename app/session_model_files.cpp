// The session model's call, recording, files and folders: the defaults, the forwarding to a
// live session, and the scripted fake.
#include "app/session_model.h"

#include "app/async.h"
#include "app/file_store_native.h"
#include "app/remote_session.h"
#include "common/json.h"

#include <algorithm>
#include <stdexcept>

namespace zorv {

namespace {

// Three layers answer the same calls: base defaults that count transfer rows or refuse, a wrapper
// that asks a session which may be gone, and a fake whose state sits in a JSON object. Transfers
// leave as row copies, and the base counters read those rows through transfers(), so a subclass
// only has to supply the list. Files change hands by one rule: a refused outgoing file gets its
// onFinished call before the throw, and a refused sink goes to discardLater.
constexpr const char* kEnded = "The session has ended.";

}  // namespace

// ---- SessionModel defaults ----

int SessionModel::pendingFileOffers() const {
    // Direction and state both matter: two incoming offers, one outgoing offer and one file being
    // received give 2.
    int count = 0;
    for (const TransferRow& row : transfers()) {
        count += row.incoming && row.state == "offered" ? 1 : 0;
    }
    return count;
}

int SessionModel::receivingFiles() const {
    int count = 0;
    for (const TransferRow& row : transfers()) {
        count += row.incoming && row.state == "receiving" ? 1 : 0;
    }
    return count;
}

std::string SessionModel::offerFile(OutgoingFile file) {
    // The callback has to run before the throw, since nothing after it would. The caller can then
    // let go of its source on refusal just as after a real transfer.
    if (file.onFinished) {
        file.onFinished();
    }
    throw std::runtime_error("Sending files is not available in this session.");
}

QCoro::Task<void> SessionModel::acceptFile(std::string, std::shared_ptr<IncomingFile> sink) {
    // The sink arrives with ownership, so even a refusal has to dispose of it.
    discardLater(std::move(sink));
    co_return;
}

QCoro::Task<void> SessionModel::saveFile(std::string) {
    co_return;
}

QCoro::Task<SessionModel::Json> SessionModel::requestFolder(std::string, bool, int) {
    // The co_return below is never reached, but it makes this function a coroutine. The exception
    // is therefore stored in the task and surfaces when the caller awaits it, not at the call.
    throw std::runtime_error("The host folder is unavailable.");
    co_return Json::object();
}

// ---- RemoteSessionModel: the call and the recording ----

bool RemoteSessionModel::callRinging() const {
    // session() can be null once the session is gone, so it is tested before each dereference;
    // here and in the flags below, no session reads as false.
    return session() && session()->callPhase == CallPhase::ringing;
}
bool RemoteSessionModel::callNotice() const {
    return session() && session()->callNotice.has_value();
}
bool RemoteSessionModel::recordingConsentAsked() const {
    return session() && session()->recordingConsentAsked;
}
bool RemoteSessionModel::recordingWaiting() const {
    return session() && session()->recordingBytes.has_value();
}
std::string RemoteSessionModel::callPhase() const {
    return session() ? callPhaseName(session()->callPhase) : "idle";
}
std::optional<std::string> RemoteSessionModel::callNoticeKind() const {
    if (!session() || !session()->callNotice) {
        return std::nullopt;
    }
    return std::string(callNoticeName(*session()->callNotice));
}
bool RemoteSessionModel::micMuted() const {
    return session() && session()->micMuted;
}
bool RemoteSessionModel::peerMuted() const {
    return session() && session()->peerMuted;
}
bool RemoteSessionModel::canCall() const {
    return session() && session()->canCall();
}
bool RemoteSessionModel::peerRecording() const {
    return session() && session()->peerRecording;
}
QByteArray RemoteSessionModel::recordingBytes() const {
    // An empty array can mean no session, no recording, or a recording with no bytes.
    // recordingWaiting() tells the last case from the others.
    return session() && session()->recordingBytes ? *session()->recordingBytes : QByteArray();
}
void RemoteSessionModel::setMicMuted(bool muted) {
    if (session()) {
        session()->setMicMuted(muted);
    }
}
void RemoteSessionModel::dismissCallNotice() {
    if (session()) {
        session()->dismissCallNotice();
    }
}
QCoro::Task<void> RemoteSessionModel::startCall() {
    // QPointer does not keep the session alive. Nothing here uses s after the await, so the
    // session may go away while the call is starting.
    if (QPointer<RemoteSession> s = session()) {
        co_await s->startCall();
    }
}
QCoro::Task<void> RemoteSessionModel::hangUp() {
    if (session()) {
        session()->hangUp();
    }
    co_return;
}
QCoro::Task<void> RemoteSessionModel::answerCall(bool accept) {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->answerCall(accept);
    }
}
QCoro::Task<void> RemoteSessionModel::answerRecording(bool allow) {
    if (session()) {
        session()->answerRecording(allow);
    }
    co_return;
}
QCoro::Task<void> RemoteSessionModel::discardRecording() {
    if (session()) {
        session()->discardRecording();
    }
    co_return;
}

// ---- RemoteSessionModel: files and folders ----

int RemoteSessionModel::pendingFileOffers() const {
    // Adds nothing to the base count, which works on the rows built by transfers() below.
    return SessionModel::pendingFileOffers();
}
bool RemoteSessionModel::canBrowseFolders() const {
    return session() && session()->canBrowseFolders();
}
std::vector<SessionModel::TransferRow> RemoteSessionModel::transfers() const {
    std::vector<TransferRow> out;
    if (!session()) {
        return out;
    }
    for (const auto& t : session()->transfers) {
        TransferRow row;
        row.id = t->id;
        row.name = t->name;
        row.size = t->size;
        row.incoming = t->incoming;
        row.state = t->state;
        row.bytesDone = t->bytesDone;
        row.rate = t->rate;
        // Computed at this moment, so a row is a snapshot and has to be fetched again to follow
        // progress.
        row.timeLeft = t->timeLeft();
        // A transfer without a sink has no place on disk to report, and savedPath stays unset.
        if (t->sink) {
            row.savedPath = t->sink->savedPath();
        }
        out.push_back(std::move(row));
    }
    return out;
}
int RemoteSessionModel::availableFileOffers() const {
    // A negative count from the session is raised to zero: -1 becomes 0, and 3 stays 3.
    return session() ? std::max(0, session()->availableFileOffers()) : 0;
}
std::string RemoteSessionModel::offerFile(OutgoingFile file) {
    if (!session()) {
        if (file.onFinished) {
            file.onFinished();
        }
        throw std::runtime_error(kEnded);
    }
    // The session takes the file together with its callback, so onFinished is not called on this
    // path.
    return session()->offerStream(std::move(file));
}
QCoro::Task<void> RemoteSessionModel::acceptFile(std::string id,
                                                 std::shared_ptr<IncomingFile> sink) {
    QPointer<RemoteSession> s = session();
    if (!s) {
        discardLater(std::move(sink));
        co_return;
    }
    // id is a by-value parameter and lives in this coroutine's frame, so it stays valid for the
    // whole await.
    co_await s->acceptFile(id, std::move(sink));
}
void RemoteSessionModel::cancelFile(const std::string& id) {
    if (session()) {
        session()->cancelFile(id);
    }
}
QCoro::Task<void> RemoteSessionModel::saveFile(std::string id) {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->saveFile(id);
    }
}
QCoro::Task<SessionModel::Json> RemoteSessionModel::requestFolder(std::string token, bool download,
                                                                  int page) {
    QPointer<RemoteSession> s = session();
    // The caller needs a listing, so a missing session is an error here, whereas saveFile just
    // completes.
    if (!s) {
        throw std::runtime_error(kEnded);
    }
    Json result = co_await s->requestFolder(token, download, page);
    co_return result;
}

// ---- FakeSessionModel: files and folders ----

std::vector<SessionModel::TransferRow> FakeSessionModel::transfers() const {
    std::vector<TransferRow> out;
    const Json* rows = json::array(_values, "transfers");
    if (!rows) {
        return out;
    }
    for (const Json& r : *rows) {
        TransferRow row;
        // Missing fields fall back to defaults, so a script can be terse: {"id": "a", "incoming":
        // true} becomes an offered, nameless file of size 0 and counts as a pending offer.
        row.id = json::string(r, "id").value_or("");
        row.name = json::string(r, "name").value_or("");
        row.size = json::integer(r, "size").value_or(0);
        row.incoming = json::boolean(r, "incoming").value_or(false);
        row.state = json::string(r, "state").value_or("offered");
        row.bytesDone = json::integer(r, "bytesDone").value_or(0);
        // Integers and fractions are both accepted; with anything else the row keeps its own
        // default rate.
        if (auto it = r.find("rate"); it != r.end() && it->is_number()) {
            row.rate = it->get<double>();
        }
        row.timeLeft = json::integer(r, "timeLeft");
        row.savedPath = json::string(r, "savedPath");
        out.push_back(std::move(row));
    }
    return out;
}

int FakeSessionModel::availableFileOffers() const {
    return int(json::integer(_values, "availableFileOffers").value_or(4));
}

void FakeSessionModel::setTransferState(const std::string& id, const std::string& state) {
    // A copy is edited and handed back through set(), not changed in place. An unknown id leaves
    // the rows as they were, and an id that occurs twice changes both.
    Json rows = _values.contains("transfers") ? _values["transfers"] : Json::array();
    for (Json& r : rows) {
        if (json::string(r, "id") == id) {
            r["state"] = state;
        }
    }
    set("transfers", rows);
}

std::string FakeSessionModel::offerFile(OutgoingFile file) {
    // Recorded before the failure check, so an offer that is about to fail still shows up among
    // the calls.
    record({{"op", "offerFile"}, {"name", file.name}, {"size", file.size}});
    if (const Json* failures = json::object(_values, "failures")) {
        if (auto message = json::string(*failures, "offerFile")) {
            if (file.onFinished) {
                file.onFinished();
            }
            throw std::runtime_error(*message);
        }
    }
    Json rows = _values.contains("transfers") ? _values["transfers"] : Json::array();
    // Numbered from the count of all rows, incoming ones included: with two rows present the new
    // id is "out-3".
    const std::string id = "out-" + std::to_string(rows.size() + 1);
    rows.push_back(Json{{"id", id},
                        {"name", file.name},
                        {"size", file.size},
                        {"incoming", false},
                        {"state", "offered"}});
    set("transfers", rows);
    if (file.onFinished) {
        file.onFinished();
    }
    return id;
}

QCoro::Task<void> FakeSessionModel::acceptFile(std::string id, std::shared_ptr<IncomingFile> sink) {
    Json call{{"op", "acceptFile"}, {"id", id}};
    // The row is looked up only after this await, so a state that changed in the meantime is
    // respected.
    co_await scripted(std::move(call));
    // As the engine: an offered row takes the sink while fewer than two files are received.
    bool offered = false;
    for (const TransferRow& row : transfers()) {
        offered = offered || (row.id == id && row.incoming && row.state == "offered");
    }
    // Every refusal ends quietly and leaves the row untouched. The acceptRefused flag forces this
    // path even for a row that would qualify.
    if (!offered || receivingFiles() >= kMaxReceivingFiles || !sink || flag("acceptRefused")) {
        discardLater(std::move(sink));
        co_return;
    }
    // Stored before the row changes, so the sink is in place by the time the state reads
    // "receiving".
    _lastSink = std::move(sink);
    setTransferState(id, "receiving");
}

void FakeSessionModel::cancelFile(const std::string& id) {
    record({{"op", "cancelFile"}, {"id", id}});
    // The earlier state is not checked: an offered and a receiving row both become cancelled.
    setTransferState(id, "cancelled");
}

QCoro::Task<void> FakeSessionModel::saveFile(std::string id) {
    Json call{{"op", "saveFile"}, {"id", id}};
    co_await scripted(std::move(call));
    setTransferState(id, "saved");
}

QCoro::Task<SessionModel::Json> FakeSessionModel::requestFolder(std::string token, bool download,
                                                                int page) {
    Json call{{"op", "requestFolder"}, {"token", token}, {"download", download}, {"page", page}};
    co_await scripted(std::move(call));
    const std::int64_t delay = json::integer(_values, "folderDelayMs").value_or(0);
    if (delay > 0) {
        // The model can be destroyed during the sleep. The pointer is tested before _values is
        // read again below.
        QPointer<FakeSessionModel> self = this;
        co_await async::sleep(delay);
        if (!self) {
            throw std::runtime_error(kEnded);
        }
    }
    // A download is confirmed without a look at folderPages, so it succeeds for any token and
    // page.
    if (download) {
        co_return Json{{"ok", true}};
    }
    // Token "abc" and page 2 look up the entry "abc/2".
    const std::string key = token + "/" + std::to_string(page);
    const Json* pages = json::object(_values, "folderPages");
    // contains() has to come before the const operator[], which must not be used with an absent
    // key.
    if (!pages || !pages->contains(key) || !(*pages)[key].is_object()) {
        throw std::runtime_error("The host could not open the shared item.");
    }
    Json listing = (*pages)[key];
    co_return listing;
}

}  // namespace zorv
