#include "app/preferences.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "common/json.h"

namespace zorv {

namespace {

bool holdsBinary(const Preferences::Value& v) {
    if (v.is_binary())
        return true;
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (holdsBinary(item))
                return true;
        }
    }
    return false;
}

}  // namespace

Preferences::Preferences() : Preferences(defaultPath()) {}

Preferences::Preferences(QString path) : _path(std::move(path)) {
    load();
}

QString Preferences::defaultPath() {
    // The generic folder, not AppConfigLocation: the latter depends on the organisation and
    // application names the process happens to have set.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/zorv-remote/preferences.json");
}

void Preferences::load() {
    QFile file(_path);
    if (!file.exists())
        return;
    QString problem;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        file.close();
        auto parsed = json::tryParse(std::string_view(bytes.constData(), bytes.size()));
        if (parsed && parsed->is_object()) {
            _values = std::move(*parsed);
            return;
        }
        problem = parsed ? QStringLiteral("not a JSON object") : QStringLiteral("not valid JSON");
    } else {
        problem = file.errorString();
    }

    // Keep the unreadable file for inspection and start empty; never write over it.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = _path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 1; QFileInfo::exists(aside); ++n)
        aside = _path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(_path, aside)) {
        _setAside = aside;
        _lastError = QStringLiteral("%1: %2; moved to %3").arg(_path, problem, aside);
    } else {
        _writable = false;
        _lastError = QStringLiteral("%1: %2; could not be moved aside, changes stay in memory")
                         .arg(_path, problem);
    }
    qWarning().noquote() << "preferences:" << _lastError;
}

bool Preferences::write() {
    _dirty = true;
    if (!_writable)
        return false;
    std::string text;
    try {
        text = _values.dump(2) + "\n";
    } catch (const std::exception& e) {
        _lastError = QStringLiteral("cannot serialise: %1").arg(QString::fromUtf8(e.what()));
        return false;
    }
    const QFileInfo info(_path);
    const QString folder = info.absolutePath();
    const bool created = !QFileInfo::exists(folder);
    if (!QDir().mkpath(folder)) {
        _lastError = QStringLiteral("cannot create %1").arg(folder);
        qWarning().noquote() << "preferences:" << _lastError;
        return false;
    }
    // The file names the user's server and devices: owner-only, in an owner-only folder when the
    // folder is ours (the standard one, or one made here), never a shared one such as /tmp.
    if (created || folder == QFileInfo(defaultPath()).absolutePath())
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile writes to the target of a symbolic link; a link put in the file's place is
    // removed instead, so the new file replaces it and nothing elsewhere is written.
    if (info.isSymLink() && !QFile::remove(_path)) {
        _lastError = QStringLiteral("cannot replace the link %1").arg(_path);
        qWarning().noquote() << "preferences:" << _lastError;
        return false;
    }
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
        _lastError = QStringLiteral("cannot write %1: %2").arg(_path, file.errorString());
        qWarning().noquote() << "preferences:" << _lastError;
        file.cancelWriting();
        return false;
    }
    _lastError.clear();
    _dirty = false;
    return true;
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    const Value* v = json::field(_values, key);
    return v ? json::string(*v) : std::nullopt;
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    const Value* v = json::field(_values, key);
    return v ? json::boolean(*v) : std::nullopt;
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
    const Value* v = json::field(_values, key);
    return v ? json::integer(*v) : std::nullopt;
}

std::optional<Preferences::Value> Preferences::value(std::string_view key) const {
    const Value* v = json::field(_values, key);
    if (!v)
        return std::nullopt;
    return *v;
}

bool Preferences::contains(std::string_view key) const {
    return json::field(_values, key) != nullptr;
}

std::vector<std::string> Preferences::keys() const {
    std::vector<std::string> out;
    for (const auto& [key, v] : _values.items())
        out.push_back(key);
    return out;
}

bool Preferences::set(std::string_view key, Value value) {
    // Refuse what would not come back as it went in: binary has no JSON form, and invalid
    // UTF-8 cannot be written at all.
    if (holdsBinary(value))
        return false;
    try {
        Value probe = Value::object();
        probe[std::string(key)] = value;
        (void)probe.dump();
    } catch (const std::exception&) {
        return false;
    }
    // Compared as text: ordered_json's == takes 5 and 5.0 for equal, also deep inside.
    const Value* old = json::field(_values, key);
    if (old && old->dump() == value.dump())
        return _dirty ? write() : true;
    _values[std::string(key)] = std::move(value);
    return write();
}

bool Preferences::remove(std::string_view key) {
    auto it = _values.find(std::string(key));
    if (it == _values.end())
        return true;
    _values.erase(it);
    return write();
}

}  // namespace zorv
