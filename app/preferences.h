// The app's preference store: string keys to JSON values, kept in one JSON file.
//
// Keys are any text (they embed server addresses such as "signed-out.https://a.example"),
// which is why this is not QSettings: it mangles keys that hold "://". Values keep their kind
// and key order (5 stays 5, 5.0 stays 5.0). Every change is written at once and atomically, so
// the file on disk is always either the old or the new whole document.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

class Preferences {
public:
    using Value = nlohmann::ordered_json;

    // The file in the platform's configuration folder (on Linux
    // $XDG_CONFIG_HOME/zorv-remote/preferences.json).
    Preferences();
    explicit Preferences(QString path);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    static QString defaultPath();
    const QString& path() const { return _path; }

    // Checked reads: an absent key, or a value of another kind, gives nothing. `integer` takes
    // integers only (5.0 is not one).
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<Value> value(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;

    // Sets or removes a key and writes the file. Returns false when the change could not be
    // stored: the value cannot be written as JSON (invalid UTF-8, binary), or the file could
    // not be written. A failed write keeps the change in memory and the next change writes
    // everything again; the file keeps its previous content.
    bool set(std::string_view key, Value value);
    bool remove(std::string_view key);

    // Why the last load or write went wrong, for the log; empty when all went well.
    const QString& lastError() const { return _lastError; }
    // The name the unreadable file was moved to at load, if that happened.
    const QString& setAside() const { return _setAside; }

private:
    void load();
    bool write();

    QString _path;
    Value _values = Value::object();
    bool _writable = true;
    bool _dirty = false;  // memory holds changes the file lacks
    QString _lastError;
    QString _setAside;
};

}  // namespace zorv
