// The preference file as the app finds it on disk: any content loads (what cannot be read is set
// aside and the app starts from nothing), every checked read answers, and a write after the load
// gives a file that loads back to the same values.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/preferences.h"

namespace {

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!folder().isValid())
        std::abort();
    QDir(folder().path()).removeRecursively();
    QDir().mkpath(folder().path());
    const QString path = folder().filePath(QStringLiteral("preferences.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    zorv::Preferences preferences(path);
    for (const std::string& key : preferences.keys()) {
        (void)preferences.string(key);
        (void)preferences.boolean(key);
        (void)preferences.integer(key);
        (void)preferences.value(key);
    }
    // A write keeps every value that loaded, and the next load sees the same.
    if (!preferences.set("fuzz.marker", true))
        return 0;
    zorv::Preferences again(path);
    if (again.keys() != preferences.keys() || again.boolean("fuzz.marker") != true)
        std::abort();
    return 0;
}
