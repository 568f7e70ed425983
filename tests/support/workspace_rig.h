// A workspace wired for sign-in and presence tests: the real HTTP and WebSocket stack against
// a running development server, the vault behind the scripted program's end of the host channel
// (an in-memory store whose reads and writes can be made to fail), and a fixed adapter address.
#pragma once

#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/state.h"
#include "app/wake_on_lan_native.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

namespace zorv::test {

class FixedAdapter : public wake::AdapterLookup {
public:
    explicit FixedAdapter(std::optional<std::string> mac) : mac(std::move(mac)) {}
    QCoro::Task<std::optional<std::string>> localMacAddress() override {
        // An explicit copy: g++ 12 moves a member named in co_return.
        std::optional<std::string> copy = mac;
        co_return copy;
    }
    std::optional<std::string> mac;
};

class WorkspaceRig : public ScriptedHost {
public:
    using Json = nlohmann::ordered_json;
    using Answer = FakeHostProgram::Answer;

    explicit WorkspaceRig(std::string base)
        : _base(std::move(base)),
          adapter(std::make_shared<FixedAdapter>("02:11:22:33:44:55")) {
        program.respond("vault.read", [this](const codec::Value& args) {
            if (failReads)
                return Answer::error("VAULT_UNAVAILABLE", "The vault is locked.");
            auto it = vault.find(args.value("key", ""));
            return Answer::value(it == vault.end() ? Json(nullptr) : Json(it->second));
        });
        program.respond("vault.write", [this](const codec::Value& args) {
            if (failWrites)
                return Answer::error("VAULT_UNAVAILABLE", "The vault is locked.");
            vault[args.value("key", "")] = args.value("value", "");
            return Answer::value(nullptr);
        });
        program.respond("vault.delete", [this](const codec::Value& args) {
            vault.erase(args.value("key", ""));
            return Answer::value(nullptr);
        });
    }

    QString prefsPath() const { return dir.filePath(QStringLiteral("preferences.json")); }

    // A new workspace over the same vault and preferences, as at a new start.
    Workspace& make(wake::WakeTarget target = {}) {
        workspace.reset();
        WorkspaceOptions options;
        options.host = &channel;
        options.preferencesPath = prefsPath();
        options.base = _base;
        options.adapters = adapter;
        options.wakeTarget = std::move(target);
        workspace = std::make_unique<Workspace>(options);
        return *workspace;
    }

    std::string tokenKey() const { return "zorv.token." + _base; }

    std::string _base;
    QTemporaryDir dir;
    std::shared_ptr<FixedAdapter> adapter;
    std::map<std::string, std::string> vault;
    bool failReads = false;
    bool failWrites = false;
    std::unique_ptr<Workspace> workspace;
};

}  // namespace zorv::test
