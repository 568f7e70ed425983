// Saving one picture into a full device-picture store (12 pictures of 131072 bytes: trim, encode
// and write the whole preference file) beside a plain atomic write of the same file bytes.
//   zorv_thumbnail_store_bench [rounds]
#include "app/clock.h"
#include "app/device_thumbnails.h"
#include "app/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zorv;

// Fills a store to its limit, times saves under fresh keys, then reads back the file those saves
// produced and times writing the same bytes directly. The order matters: the file is read only
// after the timed saves, so the raw writes have the size a full store really reaches. Everything
// lives in a temporary directory that is removed on exit.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that isn't a number gives 0, which is raised to 1, so the divisions by rounds hold.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
    DeviceThumbnails store;
    store.load(preferences);
    auto picture = [] {
        // The buffer starts uninitialised and is filled as 32-bit words: 131072 / 4 = 32768 words
        // cover it exactly.
        QByteArray bytes(int(DeviceThumbnails::kMaxImageBytes), Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                              bytes.size() / 4);
        return bytes;
    };
    for (std::size_t i = 0; i < DeviceThumbnails::kMaxEntries; ++i)
        auto filled = store.save("key-" + std::to_string(i), {picture(), wallNowMs()});
    // Made once, before the timer starts, so generating random bytes stays out of the figure.
    const QByteArray image = picture();

    QElapsedTimer timer;
    timer.start();
    // A new key each round makes every save an addition to a full store, not a replacement.
    for (int i = 0; i < rounds; ++i)
        auto saved = store.save("key-new-" + std::to_string(i), {image, wallNowMs()});
    const double storeMs = double(timer.nsecsElapsed()) / 1e6 / rounds;

    QFile written(preferences.path());
    if (!written.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the store wrote no file\n");
        return 1;
    }
    const QByteArray fileBytes = written.readAll();
    const QString raw = dir.filePath(QStringLiteral("raw.json"));
    timer.restart();
    for (int i = 0; i < rounds; ++i) {
        // QSaveFile writes to a temporary file and renames it on commit, so each round needs a new
        // object.
        QSaveFile f(raw);
        if (!f.open(QIODevice::WriteOnly) || f.write(fileBytes) != fileBytes.size() || !f.commit())
            return 1;
    }
    const double rawMs = double(timer.nsecsElapsed()) / 1e6 / rounds;
    std::printf("entries %zu, file %lld bytes, rounds %d\n", store.entries().size(),
                static_cast<long long>(fileBytes.size()), rounds);
    std::printf("store save %.3f ms, raw write %.3f ms, ratio %.2f\n", storeMs, rawMs,
                rawMs > 0 ? storeMs / rawMs : 0.0);
    return 0;
}
