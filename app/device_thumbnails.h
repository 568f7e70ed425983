// Device previews the workspace keeps between runs: at most 12 recent PNG images, each fresh
// for 7 days, in the preference "devices.thumbnails.v1". Capturing them belongs to the session
// screens; this is the store.
#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

class Preferences;

struct DeviceThumbnail {
    QByteArray image;         // PNG
    std::int64_t capturedAt;  // milliseconds since the epoch

    // Age at least 0 and less than 7 days.
    bool fresh(std::int64_t nowMs) const;
};

class DeviceThumbnails {
public:
    static constexpr char kPreference[] = "devices.thumbnails.v1";
    static constexpr std::size_t kMaxEntries = 12;
    static constexpr std::int64_t kMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;
    static constexpr std::size_t kMaxImageBytes = 131072;

    DeviceThumbnails() = default;
    DeviceThumbnails(const DeviceThumbnails&) = delete;
    DeviceThumbnails& operator=(const DeviceThumbnails&) = delete;

    // Remembers the store and takes the valid, fresh entries of its preference.
    void load(Preferences& preferences);
    std::optional<DeviceThumbnail> get(const std::string& key) const;
    // Inserts as the newest, trims and writes; a failed write is ignored.
    QCoro::Task<void> save(std::string key, DeviceThumbnail thumbnail);
    // Raises the generation, empties the store and removes the preference.
    QCoro::Task<void> clear();

    // Oldest first.
    const std::vector<std::pair<std::string, DeviceThumbnail>>& entries() const { return _entries; }
    Preferences* preferences() const { return _preferences; }
    std::int64_t generation() const { return _generation; }

private:
    void trim();
    void write();

    std::vector<std::pair<std::string, DeviceThumbnail>> _entries;
    Preferences* _preferences = nullptr;
    std::int64_t _generation = 0;
};

}  // namespace zorv
