/*
 * Holds the server's data in memory: JSON tables filled from a fixture, password digests and
 * sign-in tokens. load() checks the whole fixture first, then copies its tables and turns the
 * clear passwords of account rows into salted digests. Lookups hand out pointers to the stored
 * rows themselves, so callers can edit data in place but must not keep a pointer across adding or
 * removing rows. A sign-in can go from accountByEmail() through checkPassword() to issueToken();
 * accountForToken() later leads from the token back to the account row.
 */
#include "state.h"

#include <QDateTime>

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <set>

namespace zorv::devserver {

namespace {

// Enough that no clear password stays in memory; kept low so tests can start many servers.
constexpr int kPbkdf2Iterations = 1000;

// `count` must be a multiple of 4, because the generator fills whole 32-bit words: 16 bytes are 4
// words, 32 bytes are 8. The bytes of a remainder would stay uninitialized.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), count / 4);
    return bytes;
}

QByteArray deriveKey(const std::string& password, const QByteArray& salt) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256,
                                              QByteArray::fromStdString(password), salt,
                                              kPbkdf2Iterations, 32);
}

// Unsalted, unlike the passwords: the same token has to give the same map key when it is issued,
// looked up and revoked.
QByteArray tokenDigest(const std::string& token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256);
}

bool sameBytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of all positions instead of stopping at the first, so the time
    // taken doesn't tell how much of a key matched. 0x41 against 0x43 leaves 0x02 in `diff`, and
    // later equal bytes can't clear it.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Folds ASCII letters only, so 'Q' (81) becomes 'q' (113), while the bytes of other UTF-8
// characters pass unchanged.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isText(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Checks a fixture and reports the first fault; the loader relies on what it checked.
QString checkFixture(const Json& fixture) {
    if (!fixture.is_object())
        return QStringLiteral("the fixture must be a JSON object");
    // Holds for tables of any name, not just the two checked below: findRow() calls find() on rows
    // without looking at their type.
    for (const auto& [name, rows] : fixture.items()) {
        if (!rows.is_array())
            return QStringLiteral("\"%1\" must be a list").arg(QString::fromStdString(name));
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].is_object())
                return QStringLiteral("%1[%2] must be an object")
                    .arg(QString::fromStdString(name))
                    .arg(i);
        }
    }

    std::set<std::string> accountIds;
    std::set<std::string> emails;
    const Json accounts = fixture.value("accounts", Json::array());
    for (size_t i = 0; i < accounts.size(); ++i) {
        const Json& row = accounts[i];
        const QString where = QStringLiteral("accounts[%1]").arg(i);
        if (!isText(row, "id"))
            return where + QStringLiteral(": \"id\" must be a non-empty text");
        if (!isText(row, "email"))
            return where + QStringLiteral(": \"email\" must be a non-empty text");
        if (row.contains("password") && !row["password"].is_string())
            return where + QStringLiteral(": \"password\" must be a text");
        if (!accountIds.insert(row["id"].get<std::string>()).second)
            return where + QStringLiteral(": duplicate id \"%1\"")
                               .arg(QString::fromStdString(row["id"].get<std::string>()));
        // Compared in lower case as accountByEmail() does. Two rows differing only in case would
        // both match there, and the second could never be reached.
        if (!emails.insert(lower(row["email"].get<std::string>())).second)
            return where + QStringLiteral(": duplicate email \"%1\"")
                               .arg(QString::fromStdString(row["email"].get<std::string>()));
    }

    std::set<std::string> workspaceIds;
    const Json workspaces = fixture.value("workspaces", Json::array());
    for (size_t i = 0; i < workspaces.size(); ++i) {
        const Json& row = workspaces[i];
        const QString where = QStringLiteral("workspaces[%1]").arg(i);
        if (!isText(row, "id"))
            return where + QStringLiteral(": \"id\" must be a non-empty text");
        if (!isText(row, "name"))
            return where + QStringLiteral(": \"name\" must be a non-empty text");
        if (!workspaceIds.insert(row["id"].get<std::string>()).second)
            return where + QStringLiteral(": duplicate id \"%1\"")
                               .arg(QString::fromStdString(row["id"].get<std::string>()));
        // A missing list is allowed, as load() fills in an empty one.
        if (!row.contains("members"))
            continue;
        if (!row["members"].is_array())
            return where + QStringLiteral(": \"members\" must be a list");
        // Starts anew for each workspace, so one account may belong to several workspaces but only
        // once to each.
        std::set<std::string> members;
        for (size_t m = 0; m < row["members"].size(); ++m) {
            const Json& member = row["members"][m];
            const QString mwhere = where + QStringLiteral(".members[%1]").arg(m);
            if (!member.is_object() || !isText(member, "account"))
                return mwhere + QStringLiteral(": \"account\" must be a non-empty text");
            const std::string account = member["account"].get<std::string>();
            // Relies on the accounts having been gathered above, whatever order the fixture lists
            // its tables in.
            if (!accountIds.count(account))
                return mwhere + QStringLiteral(": unknown account \"%1\"")
                                    .arg(QString::fromStdString(account));
            if (!members.insert(account).second)
                return mwhere + QStringLiteral(": account \"%1\" is listed twice")
                                    .arg(QString::fromStdString(account));
            if (member.contains("role") && !member["role"].is_string())
                return mwhere + QStringLiteral(": \"role\" must be a text");
        }
    }
    return {};
}

}  // namespace

bool State::load(const Json& fixture, QString* error) {
    // Cleared before the check, so a rejected fixture leaves no tables, passwords or tokens
    // behind. The id counter isn't reset, so newId() keeps rising across loads.
    tables_.clear();
    passwords_.clear();
    tokens_.clear();
    const QString fault = checkFixture(fixture);
    if (!fault.isEmpty()) {
        if (error)
            *error = fault;
        return false;
    }
    for (const auto& [name, rows] : fixture.items())
        tables_[name] = rows;
    // Passwords never stay in a row, where a route could hand them out.
    for (Json& row : table("accounts")) {
        if (row.contains("password")) {
            setPassword(row["id"].get<std::string>(), row["password"].get<std::string>());
            row.erase("password");
        }
    }
    for (Json& row : table("workspaces")) {
        if (!row.contains("members"))
            row["members"] = Json::array();
    }
    return true;
}

Json& State::table(const std::string& name) {
    // An unknown name creates its table on the spot: the fresh value is null, and the next step
    // makes it an empty list. Callers can therefore loop or append without asking whether the
    // table exists.
    Json& rows = tables_[name];
    if (!rows.is_array())
        rows = Json::array();
    return rows;
}

Json* State::findRow(const std::string& tableName, const std::string& key, const Json& value) {
    for (Json& row : table(tableName)) {
        auto it = row.find(key);
        // JSON equality compares types too, so a row holding the number 7 isn't found by the text
        // "7". The first match wins.
        if (it != row.end() && *it == value)
            return &row;
    }
    return nullptr;
}

Json* State::accountByEmail(const std::string& email) {
    const std::string wanted = lower(email);
    for (Json& row : table("accounts")) {
        auto it = row.find("email");
        if (it != row.end() && it->is_string() && lower(it->get<std::string>()) == wanted)
            return &row;
    }
    return nullptr;
}

Json* State::membership(const std::string& workspaceId, const std::string& accountId) {
    Json* ws = workspace(workspaceId);
    if (!ws || !ws->contains("members") || !(*ws)["members"].is_array())
        return nullptr;
    // The pointer returned leads into the workspace's own row, so changing a role through it
    // changes the stored membership.
    for (Json& member : (*ws)["members"]) {
        auto it = member.find("account");
        if (it != member.end() && *it == accountId)
            return &member;
    }
    return nullptr;
}

void State::setPassword(const std::string& accountId, const std::string& password) {
    PasswordDigest digest;
    // A new salt on each call, so two accounts with the same password get different keys. An
    // earlier digest of the account is replaced.
    digest.salt = randomBytes(16);
    digest.key = deriveKey(password, digest.salt);
    passwords_[accountId] = std::move(digest);
}

bool State::checkPassword(const std::string& accountId, const std::string& password) const {
    auto it = passwords_.find(accountId);
    // An account whose fixture row had no password has no digest, so no password fits it, not even
    // an empty one.
    if (it == passwords_.end())
        return false;
    return sameBytes(deriveKey(password, it->second.salt), it->second.key);
}

std::string State::issueToken(const std::string& accountId, Json extra) {
    // 32 random bytes make 44 base64 characters, or 43 without the trailing "=", from an alphabet
    // that can stand in a URL unescaped.
    const std::string token =
        randomBytes(32)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    Json row = Json::object();
    row["account"] = accountId;
    // When this sign-in finished, for the writes that need a recent one.
    row["signedInAt"] = QDateTime::currentMSecsSinceEpoch();
    // Copied after the defaults, so `extra` can replace "account" or "signedInAt", for instance to
    // make a sign-in look older. Anything but an object, such as null, is ignored.
    if (extra.is_object()) {
        for (auto& [key, value] : extra.items())
            row[key] = value;
    }
    // Only the digest is stored, so the clear token exists just in the value returned here and
    // can't be read back later.
    tokens_[tokenDigest(token)] = std::move(row);
    return token;
}

const Json* State::lookupToken(const std::string& token) const {
    if (token.empty())
        return nullptr;
    auto it = tokens_.find(tokenDigest(token));
    return it == tokens_.end() ? nullptr : &it->second;
}

Json* State::accountForToken(const std::string& token) {
    const Json* row = lookupToken(token);
    // The type is checked again here because `extra` may have put something other than text under
    // "account".
    if (!row || !row->contains("account") || !(*row)["account"].is_string())
        return nullptr;
    return account((*row)["account"].get<std::string>());
}

void State::revokeToken(const std::string& token) {
    tokens_.erase(tokenDigest(token));
}

int State::revokeAccountTokens(const std::string& accountId) {
    int revoked = 0;
    // Steps on only when nothing was erased: erase() already returns the next entry, and a further
    // step would skip it.
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        if (it->second.value("account", "") == accountId) {
            it = tokens_.erase(it);
            ++revoked;
        } else {
            ++it;
        }
    }
    return revoked;
}

std::string State::newId(const std::string& prefix) {
    // One counter serves all prefixes, so numbers aren't consecutive within a prefix: after "a-4"
    // the next call with "b" gives "b-5".
    return prefix + "-" + std::to_string(++lastId_);
}

}  // namespace zorv::devserver
