// The probe's commands and events for the voice call, the recording, file offers (copied files
// too) and published folders: a person's choices as stdin commands, each change of the engine
// as a JSON line.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/remote_session.h"

namespace zorv {
class RemoteSessionModel;
}

namespace zorv::probe {

class MediaCommands {
public:
    using Json = nlohmann::ordered_json;
    MediaCommands(RemoteSession& session, std::function<void(const Json&)> emitter);

    // True when `word` is one of these commands.
    bool command(const std::string& word, const std::string& argument);
    // Prints what changed since the last call.
    void observe();
    // The state members of these features, for the probe's "state" snapshot.
    Json snapshot() const;

private:
    QCoro::Task<void> run(const char* where, QCoro::Task<void> task);
    QCoro::Task<void> folder(std::string token, bool download, int page);
    // The clipboard tools' "Send copied files", with the probe saying yes to its question.
    QCoro::Task<void> offerCopied();
    void fail(const char* where, const std::string& message);
    Json callEvent() const;

    RemoteSession& _session;
    std::function<void(const Json&)> _emit;
    Json _lastCall;
    Json _lastRecording;
    std::map<std::string, Json> _lastTransfers;
    std::optional<bool> _lastFolderAccess;
    std::optional<std::string> _lastPeerScreen;
    std::unique_ptr<QWidget> _context;  // stands for the dialog the question opens over
    QPointer<RemoteSessionModel> _model;
};

}  // namespace zorv::probe
