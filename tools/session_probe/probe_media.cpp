/*
 * Turns command words into calls on a RemoteSession for voice calls, recordings, file transfers
 * and folders, and prints the session's changes as JSON lines. Longer actions run as spawned
 * coroutines whose exceptions become error events, so command() returns before their result is
 * known. observe() builds the current events and prints those that differ from the copies it kept,
 * so it has to be called again after changes. Spawned work uses both this object and the session
 * it refers to, so both must outlive it.
 */
#include "tools/session_probe/probe_media.h"

#include <QFile>

#include <cstdlib>
#include <utility>

#include "app/file_store_native.h"
#include "app/session_model.h"
#include "app/session_tools_view.h"
#include "app/share_proof.h"

namespace zorv::probe {

namespace {

// Cuts at the first space only, so a path may contain spaces: "7 /tmp/my clip" gives "7" and
// "/tmp/my clip". Without a space the second part is empty.
std::pair<std::string, std::string> split(const std::string& text) {
    const auto space = text.find(' ');
    if (space == std::string::npos)
        return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

// The person's yes to "Send these copied files?", with the lines the question listed kept.
QCoro::Task<bool> answerYes(std::shared_ptr<nlohmann::ordered_json> kept, QStringList lines) {
    // Fills the array that offerCopied() prints afterwards. Both parameters are held by value, so
    // they live as long as the coroutine does.
    for (const QString& line : lines)
        kept->push_back(line.toStdString());
    co_return true;
}

}  // namespace

MediaCommands::MediaCommands(RemoteSession& session, std::function<void(const Json&)> emitter)
    : _session(session), _emit(std::move(emitter)) {}

void MediaCommands::fail(const char* where, const std::string& message) {
    _emit(Json{{"event", "error"}, {"where", where}, {"message", message}});
}

// A QCoro task starts when it is called, so the work is already under way on entry; an exception
// it throws is kept in the task and comes out at the co_await. `where` is kept as a bare pointer,
// so pass a string literal.
QCoro::Task<void> MediaCommands::run(const char* where, QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        fail(where, e.what());
    }
}

// Failures get a folder-result with ok false instead of the general error event, carrying the
// token and the download flag so that a script can match them to its request.
QCoro::Task<void> MediaCommands::folder(std::string token, bool download, int page) {
    try {
        Json answer = co_await _session.requestFolder(token, download, page);
        Json out{{"event", "folder-result"}, {"ok", true}, {"token", token}, {"download", download}};
        if (answer.contains("entries"))
            out["entries"] = answer["entries"];
        if (answer.contains("more"))
            out["more"] = answer["more"];
        _emit(out);
    } catch (const std::exception& e) {
        _emit(Json{{"event", "folder-result"}, {"ok", false}, {"token", token},
                   {"download", download}, {"message", e.what()}});
    }
}

QCoro::Task<void> MediaCommands::offerCopied() {
    if (!_context) {
        // Made on the first offer and reused by later ones. The model is given the widget as its
        // parent, so the two go together.
        _context = std::make_unique<QWidget>();
        _model = new RemoteSessionModel(&_session, _context.get());
    }
    // Shared between this coroutine and the confirm callback. If the question is never asked it
    // stays an empty array and is printed as [].
    auto lines = std::make_shared<Json>(Json::array());
    ClipboardTools::ConfirmFiles confirm = [lines](QStringList shown) {
        return answerYes(lines, std::move(shown));
    };
    QPointer<QWidget> context = _context.get();
    QPointer<SessionModel> model = _model.data();
    auto offering = ClipboardTools::_offerCopiedFiles(context, model, false, std::move(confirm));
    const QString message = co_await offering;
    // Printed only after the await, because the lines are added while the offer runs.
    _emit(Json{{"event", "copied-files"}, {"lines", *lines}, {"message", message.toStdString()}});
}

// Returns true for a known word even if the action fails, since the failure has its own error
// event; false leaves the line for another handler.
bool MediaCommands::command(const std::string& word, const std::string& argument) {
    RemoteSession& s = _session;
    if (word == "call") {
        async::spawn(run("call", s.startCall()), "probe call");
    } else if (word == "answer-call") {
        // Only the exact word "yes" accepts; anything else, an empty argument included, is a no.
        // "mute" treats "on" in the same way.
        async::spawn(run("answer-call", s.answerCall(argument == "yes")), "probe answer call");
    } else if (word == "hang-up") {
        s.hangUp();
    } else if (word == "mute") {
        s.setMicMuted(argument == "on");
    } else if (word == "record") {
        s.requestRecording();
    } else if (word == "answer-record") {
        s.answerRecording(argument == "yes");
    } else if (word == "stop-record") {
        // On the host the stop is a task whose failure is reported through run(); the other side
        // can only make the request, which leaves nothing to await.
        if (s.host)
            async::spawn(run("stop-record", s.stopRecording()), "probe stop record");
        else
            s.stopRecordingRequest();
    } else if (word == "save-recording") {
        // The probe stands in for the save dialog: the clip goes to the path, then is let go.
        if (!s.recordingBytes) {
            fail("save-recording", "No recording to save.");
            return true;
        }
        QFile file(QString::fromStdString(argument));
        // write() returns the number of bytes taken or -1, so comparing it with the clip's size
        // catches a short write as well as an error. The clip is discarded only further down, so
        // after a failure the command can be repeated with another path.
        if (!file.open(QIODevice::WriteOnly) || file.write(*s.recordingBytes) != s.recordingBytes->size()) {
            fail("save-recording", "The clip could not be written.");
            return true;
        }
        file.close();
        s.discardRecording();
        _emit(Json{{"event", "recording-saved"}, {"path", argument}});
    } else if (word == "discard-recording") {
        s.discardRecording();
    } else if (word == "offer") {
        auto file = sourceClipboardFile(argument, RemoteSession::kMaxOfferBytes, false);
        if (!file) {
            fail("offer", "Not a readable file.");
            return true;
        }
        try {
            const std::string id = s.offerStream(std::move(*file));
            // This id is the one that "cancel" takes and that the transfer events carry.
            _emit(Json{{"event", "offered"}, {"id", id}});
        } catch (const std::exception& e) {
            fail("offer", e.what());
        }
    } else if (word == "offer-copied") {
        async::spawn(offerCopied(), "probe offer copied files");
    } else if (word == "accept") {
        const auto [id, path] = split(argument);
        Transfer* row = s.transfer(id);
        if (!row) {
            fail("accept", "No such transfer.");
            return true;
        }
        try {
            // The destination is opened before the transfer is accepted, so a path that cannot be
            // opened is reported here and acceptFile() is not called.
            auto sink = DiskIncoming::openFor(path, row->size);
            async::spawn(run("accept", s.acceptFile(id, sink)), "probe accept");
        } catch (const std::exception& e) {
            fail("accept", e.what());
        }
    } else if (word == "save") {
        async::spawn(run("save", s.saveFile(argument)), "probe save");
    } else if (word == "cancel") {
        s.cancelFile(argument);
    } else if (word == "publish") {
        std::optional<std::string> path;
        // "none" passes an empty optional in place of a path, so a folder with that very name has
        // to be written another way, such as "./none".
        if (argument != "none")
            path = argument;
        async::spawn(run("publish", s.publishFolder(path)), "probe publish");
    } else if (word == "folder") {
        const auto [token, page] = split(argument);
        // atoi gives 0 for an empty or non-numeric text, so a token without a page number asks for
        // page 0.
        async::spawn(folder(token, false, std::atoi(page.c_str())), "probe folder");
    } else if (word == "download") {
        async::spawn(folder(argument, true, 0), "probe download");
    } else {
        return false;
    }
    return true;
}

// Serves both observe() and snapshot(). audioIn rises while audio is being decoded, so observe()
// then sees a changed event and prints a call line although the phase is the same.
MediaCommands::Json MediaCommands::callEvent() const {
    const RemoteSession& s = _session;
    return Json{{"event", "call"},
                {"phase", callPhaseName(s.callPhase)},
                {"notice", s.callNotice ? Json(callNoticeName(*s.callNotice)) : Json(nullptr)},
                {"micMuted", s.micMuted},
                {"peerMuted", s.peerMuted},
                {"audioIn", s.callAudio ? std::int64_t(s.callAudio->framesDecoded()) : 0}};
}

// The kept copies start as JSON null, which equals no object, so the first call prints the call
// and recording lines whatever their state.
void MediaCommands::observe() {
    const RemoteSession& s = _session;
    if (Json call = callEvent(); call != _lastCall) {
        _lastCall = call;
        _emit(call);
    }
    Json recording{{"event", "recording"},
                   {"recording", s.recording},
                   {"requestPending", s.recordingRequestPending},
                   {"hasClip", s.recordingBytes.has_value()},
                   {"clipBytes", s.recordingBytes ? std::int64_t(s.recordingBytes->size()) : 0},
                   {"peerRecording", s.peerRecording},
                   {"consentAsked", s.recordingConsentAsked}};
    if (recording != _lastRecording) {
        _lastRecording = recording;
        _emit(recording);
    }
    for (const auto& row : s.transfers) {
        Json event{{"event", "transfer"},  {"id", row->id},
                   {"name", row->name},    {"size", row->size},
                   {"incoming", row->incoming}, {"state", row->state},
                   {"bytesDone", row->bytesDone}};
        if (row->sha256)
            event["sha256"] = *row->sha256;
        // A new id gets a null entry here, so its first event is always printed. bytesDone is part
        // of the comparison: going from 0 to 4096 in the same state prints another line.
        Json& last = _lastTransfers[row->id];
        if (last != event) {
            last = event;
            _emit(event);
        }
    }
    // The kept optional is empty at first and so differs from either value; a viewer's first call
    // prints the access even when it is false.
    if (!s.host && _lastFolderAccess != s.folderAccess) {
        _lastFolderAccess = s.folderAccess;
        _emit(Json{{"event", "folder-access"}, {"allow", s.folderAccess}});
    }
    const auto screen = s.peerScreen();
    const std::optional<std::string> name =
        screen ? std::optional<std::string>(std::string(shareProofStateName(*screen))) : std::nullopt;
    // Here empty means no known state, so nothing is printed until a first state arrives, and
    // losing it again prints null.
    if (!s.host && name != _lastPeerScreen) {
        _lastPeerScreen = name;
        _emit(Json{{"event", "peer-screen"}, {"state", name ? Json(*name) : Json(nullptr)}});
    }
}

// Reads without touching the kept copies, so taking a snapshot does not swallow a change that
// observe() has yet to print. The call part loses its "event" key because it is nested in a larger
// object.
MediaCommands::Json MediaCommands::snapshot() const {
    const RemoteSession& s = _session;
    Json out = callEvent();
    out.erase("event");
    Json transfers = Json::array();
    for (const auto& row : s.transfers)
        transfers.push_back(Json{{"id", row->id}, {"state", row->state}, {"incoming", row->incoming}});
    return Json{{"call", out},
                {"transfers", transfers},
                {"availableFileOffers", s.availableFileOffers()},
                {"folderAccess", s.folderAccess},
                {"mediaLegId", s.mediaLegId ? Json(*s.mediaLegId) : Json(nullptr)},
                {"mediaLegState", s.mediaLegState ? Json(*s.mediaLegState) : Json(nullptr)}};
}

}  // namespace zorv::probe
