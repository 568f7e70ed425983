/*
 * Keeps two files in the config folder: a JSON record holding the install location and the opt-in,
 * and a desktop entry that starts the program at login. Both are read through readSmallFile and
 * written through writeFile, so one size limit and one replacement rule cover them. Nothing is
 * cached: a query reads its file afresh and sees changes made by other processes. The entry's
 * command stays in its escaped, on-disk form on the way from desktopExecLine through writeEntry
 * and back out of readEntry.
 */
#include "runner/linux/linux_startup_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <nlohmann/json.hpp>

#include "runner/linux/program_folder.h"

namespace zorv::runner {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kMaxFileBytes = 64 * 1024;

// Missing is kept apart from Failed because readEntry reports an absent entry and an unreadable
// one differently; readRecord treats both as no record.
enum class Loaded { Ok, Missing, Failed };

Loaded readSmallFile(const QString& path, QByteArray& bytes) {
    QFile file(path);
    if (!file.exists()) {
        return Loaded::Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return Loaded::Failed;
    }
    // Asks for one byte past the limit so that an oversized file shows itself: 65536 bytes pass,
    // 65537 fail.
    bytes = file.read(kMaxFileBytes + 1);
    return bytes.size() > kMaxFileBytes ? Loaded::Failed : Loaded::Ok;
}

Json readRecord(const QString& path) {
    QByteArray bytes;
    if (readSmallFile(path, bytes) != Loaded::Ok) {
        return nullptr;
    }
    // With exceptions turned off, malformed text gives a discarded value, which fails is_object
    // and becomes null like a missing file.
    Json record = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    return record.is_object() ? record : Json(nullptr);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    // QSaveFile replaces the target only in commit. A failed open or a short write skips commit,
    // so the old content stays.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

std::string desktopExecLine(const std::string& program) {
    std::string line = "\"";
    for (const char c : program) {
        // Two backslashes go into the file before a quoted character: reading the entry's string
        // value reduces them to one, and that one quotes the character. So a$b is written as
        // a\\$b, and a single backslash in the path becomes four.
        switch (c) {
            case '"':
            case '`':
            case '$':
                line += "\\\\";
                line += c;
                break;
            case '\\':
                line += "\\\\\\\\";
                break;
            case '%':
                line += "%%";
                break;
            default:
                line += c;
        }
    }
    return line + "\" --startup";
}

LinuxStartupStore::LinuxStartupStore(QString configFolder)
    : _folder(configFolder.isEmpty()
                  ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                  : std::move(configFolder)) {}

QString LinuxStartupStore::installRecordPath() const {
    return _folder + QStringLiteral("/zorv-remote/install.json");
}

QString LinuxStartupStore::autostartPath() const {
    return _folder + QStringLiteral("/autostart/zorv-remote.desktop");
}

std::optional<std::string> LinuxStartupStore::installLocation() {
    const Json record = readRecord(installRecordPath());
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find("InstallLocation");
    if (it == record.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> LinuxStartupStore::runningProgram() {
    return programFolder() + "/zorv_remote";
}

std::string LinuxStartupStore::programIn(const std::string& folder) {
    // The root already ends in its separator, so it is emptied first: "/" gives "/zorv_remote",
    // not "//zorv_remote".
    return (folder == "/" ? std::string() : folder) + "/zorv_remote";
}

std::string LinuxStartupStore::startupCommand(const std::string& program) {
    return desktopExecLine(program);
}

StartupStore::Read LinuxStartupStore::readEntry(std::string& command) {
    QByteArray bytes;
    switch (readSmallFile(autostartPath(), bytes)) {
        case Loaded::Missing:
            return Read::Missing;
        case Loaded::Failed:
            return Read::Failed;
        case Loaded::Ok:
            break;
    }
    // The first Exec= line wins. Its text is returned still escaped, the form startupCommand
    // produces; a file without such a line counts as missing.
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.startsWith("Exec=")) {
            command = line.mid(5).toStdString();
            return Read::Ok;
        }
    }
    return Read::Missing;
}

bool LinuxStartupStore::writeEntry(const std::string& command) {
    QByteArray file = "[Desktop Entry]\nType=Application\nName=Zorv Remote\nExec=";
    file += QByteArray::fromStdString(command);
    file += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return writeFile(autostartPath(), file);
}

bool LinuxStartupStore::deleteEntry() {
    QFile file(autostartPath());
    // An entry that is already absent counts as deleted.
    return !file.exists() || file.remove();
}

std::optional<std::uint32_t> LinuxStartupStore::optIn() {
    const Json record = readRecord(installRecordPath());
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find("ZorvStartupHostOptIn");
    if (it == record.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // The signed 64-bit value lets one test catch both ends: -1 and 4294967296 read as absent,
    // while 4294967295 is kept.
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value > 0xFFFFFFFFll) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void LinuxStartupStore::clearOptIn() {
    Json record = readRecord(installRecordPath());
    if (!record.is_object() || !record.contains("ZorvStartupHostOptIn")) {
        return;
    }
    // Only this key goes. The ordered JSON type writes the remaining keys, InstallLocation among
    // them, back in their old order.
    record.erase("ZorvStartupHostOptIn");
    writeFile(installRecordPath(), QByteArray::fromStdString(record.dump(2) + "\n"));
}

}  // namespace zorv::runner
