// The server's in-memory state: tables of rows (JSON objects) seeded from a fixture, with
// passwords and bearer tokens kept apart from the rows, as digests only.
#pragma once

#include "http.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <string>

namespace zorv::devserver {

class State {
public:
    // Seeds the state from a parsed fixture (format in README.md). On failure returns false
    // and sets `error` to a message naming the offending entry; the state is left empty.
    bool load(const Json& fixture, QString* error);

    // A table: a list of rows. Unknown names give a new, empty table.
    Json& table(const std::string& name);
    // The first row of `table` whose `key` equals `value`; nullptr when none.
    Json* findRow(const std::string& table, const std::string& key, const Json& value);

    Json* account(const std::string& id) { return findRow("accounts", "id", id); }
    // Matched without regard to case.
    Json* accountByEmail(const std::string& email);
    Json* workspace(const std::string& id) { return findRow("workspaces", "id", id); }
    // The member row of `accountId` in the workspace's "members"; nullptr when not a member.
    Json* membership(const std::string& workspaceId, const std::string& accountId);

    void setPassword(const std::string& accountId, const std::string& password);
    bool checkPassword(const std::string& accountId, const std::string& password) const;

    // Issues a random bearer token (32 bytes, base64url) for the account. `extra` fields
    // (a workspace, a purpose) are kept in the token's row and given back by lookupToken.
    std::string issueToken(const std::string& accountId, Json extra = Json::object());
    // The token's row ({"account": id, ...}); nullptr for an unknown or revoked token.
    const Json* lookupToken(const std::string& token) const;
    // The account a token belongs to; nullptr when the token or the account is unknown.
    Json* accountForToken(const std::string& token);
    void revokeToken(const std::string& token);
    // Revokes every bearer token of the account; how many there were.
    int revokeAccountTokens(const std::string& accountId);

    // A fresh id such as "session-7", unique within this process.
    std::string newId(const std::string& prefix);

private:
    struct PasswordDigest {
        QByteArray salt;
        QByteArray key;
    };

    std::map<std::string, Json> tables_;
    std::map<std::string, PasswordDigest> passwords_;  // by account id
    std::map<QByteArray, Json> tokens_;                // by SHA-256 of the token
    quint64 lastId_ = 0;
};

}  // namespace zorv::devserver
