// The desktop's dark and high-contrast hints on Linux. The Windows reader (the registry's
// AppsUseLightTheme and the contrast setting) goes in a file of its own behind the same
// interface.
#include "app/design.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>

namespace {

bool isHighContrastName(const QString& name) {
    return name.contains(QLatin1String("highcontrast"), Qt::CaseInsensitive);
}

bool isDarkName(const QString& name) {
    // "HighContrastInverse" is the dark high-contrast theme; "...-dark" and ":dark" the
    // usual dark variants.
    return name.contains(QLatin1String("dark"), Qt::CaseInsensitive) ||
           name.contains(QLatin1String("inverse"), Qt::CaseInsensitive);
}

// Section headers are not tracked: the first line whose trimmed left side equals `key` wins,
// wherever it stands, and the match is case-sensitive. A missing key gives an empty string, as
// does a key with nothing after the equals sign.
QString iniValue(const QString& ini, const QString& key) {
    const QStringList lines = ini.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) {
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines with no equals sign (-1) and with nothing before it (0). The split is at the
        // first one, so "a=b=c" gives the value "b=c".
        if (eq > 0 && line.left(eq).trimmed() == key) {
            QString value = line.mid(eq + 1).trimmed();
            // A lone quote character both starts and ends with a quote; the length check keeps it
            // from counting as a quoted pair.
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
                value.endsWith(QLatin1Char('"'))) {
                value = value.mid(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

// The order is a preference: choice() stops at the first file it can open.
QStringList settingsFiles() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return {config + QStringLiteral("/gtk-4.0/settings.ini"),
            config + QStringLiteral("/gtk-3.0/settings.ini")};
}

}  // namespace

// A non-empty environment value decides alone and the ini text is not consulted: "Adwaita:dark"
// gives dark without high contrast, whatever the file says.
SystemAppearance::Choice SystemAppearance::fromGtkHints(const QString& gtkThemeEnv,
                                                        const QString& settingsIni) {
    Choice choice;
    const QString env = gtkThemeEnv.trimmed();
    if (!env.isEmpty()) {
        choice.highContrast = isHighContrastName(env);
        choice.dark = isDarkName(env);
        return choice;
    }
    const QString name = iniValue(settingsIni, QStringLiteral("gtk-theme-name"));
    const QString prefer =
        iniValue(settingsIni, QStringLiteral("gtk-application-prefer-dark-theme"));
    choice.highContrast = isHighContrastName(name);
    // Either hint is enough: "Adwaita" with the preference at 1 is dark, and a preference of 0
    // does not undo a dark theme name.
    choice.dark = isDarkName(name) || prefer == QLatin1String("1") ||
                  prefer.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    return choice;
}

#ifndef Q_OS_WIN

namespace {

class LinuxAppearance final : public SystemAppearance {
public:
    explicit LinuxAppearance(QObject* parent) : SystemAppearance(parent) {
        for (const QString& file : settingsFiles()) {
            // The watcher can only watch paths that exist, so the directory is created first.
            // Watching it as well as the file is what reveals a settings file created later.
            QDir().mkpath(QFileInfo(file).absolutePath());
            _watcher.addPath(QFileInfo(file).absolutePath());
            if (QFile::exists(file)) {
                _watcher.addPath(file);
            }
        }
        _last = choice();
        auto recheck = [this] {
            // Saving by replacing the file drops its path from the watcher, so it is added again
            // whenever it is found missing there.
            for (const QString& file : settingsFiles()) {
                if (QFile::exists(file) && !_watcher.files().contains(file)) {
                    _watcher.addPath(file);
                }
            }
            const Choice now = choice();
            // Directory events also come for unrelated files; only a different result is
            // announced.
            if (!(now == _last)) {
                _last = now;
                Q_EMIT changed();
            }
        };
        connect(&_watcher, &QFileSystemWatcher::fileChanged, this, recheck);
        connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, recheck);
    }

    Choice choice() const override {
        QString ini;
        // The first file that opens supplies all values; the two are not merged. When neither
        // opens, the text stays empty and only GTK_THEME can set a hint.
        for (const QString& path : settingsFiles()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                ini = QString::fromUtf8(file.read(64 * 1024));
                break;
            }
        }
        return fromGtkHints(qEnvironmentVariable("GTK_THEME"), ini);
    }

private:
    QFileSystemWatcher _watcher;
    Choice _last;
};

}  // namespace

std::unique_ptr<SystemAppearance> SystemAppearance::create() {
    // No QObject parent, because the returned unique_ptr is the owner.
    return std::make_unique<LinuxAppearance>(nullptr);
}

#endif
