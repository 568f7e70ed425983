/*
 * Keeps a short-lived, size-limited set of images in memory and mirrors it as JSON text in one
 * preference. Loading comes first, since it supplies the Preferences pointer; until then saving
 * and clearing change memory only. The pointer is not owned, so its target must outlive its use
 * here. Entries sit in the order they were added, and trimming relies on that to drop the oldest
 * additions first.
 */
#include "app/device_thumbnails.h"

#include <algorithm>

#include "app/clock.h"
#include "app/preferences.h"
#include "common/json.h"

namespace zorv {

namespace {

// Base64 of kMaxImageBytes is 174764 characters.
constexpr std::size_t kMaxImageText = 174765;

}  // namespace

bool DeviceThumbnail::fresh(std::int64_t nowMs) const {
    const std::int64_t age = nowMs - capturedAt;
    // A negative age, as after the clock is set back, counts as stale; so does an age of exactly
    // kMaxAgeMs.
    return age >= 0 && age < DeviceThumbnails::kMaxAgeMs;
}

void DeviceThumbnails::load(Preferences& preferences) {
    _preferences = &preferences;
    _entries.clear();
    // The preference is a string that holds the JSON text of the entries.
    const auto text = preferences.string(kPreference);
    const auto stored = text ? json::tryParse(*text) : std::nullopt;
    const std::int64_t now = wallNowMs();
    if (stored && stored->is_object()) {
        for (const auto& [key, entry] : stored->items()) {
            const auto capturedAt = json::integer(entry, "capturedAt");
            const auto text = json::string(entry, "image");
            if (!capturedAt || !text || text->empty() || text->size() >= kMaxImageText)
                continue;
            const auto decoded = QByteArray::fromBase64Encoding(
                QByteArray::fromStdString(*text), QByteArray::AbortOnBase64DecodingErrors);
            // The text length alone cannot settle the byte limit: 174764 characters decode to
            // 131071, 131072 or 131073 bytes depending on padding.
            if (!decoded || decoded.decoded.isEmpty() ||
                static_cast<std::size_t>(decoded.decoded.size()) > kMaxImageBytes)
                continue;
            DeviceThumbnail thumbnail{decoded.decoded, *capturedAt};
            if (!thumbnail.fresh(now))
                continue;
            const std::string& id = key;  // a lambda cannot capture a binding in clang 14
            // A repeated key keeps its last valid entry.
            std::erase_if(_entries, [&](const auto& e) { return e.first == id; });
            _entries.emplace_back(key, std::move(thumbnail));
        }
    }
    trim();
}

std::optional<DeviceThumbnail> DeviceThumbnails::get(const std::string& key) const {
    // Stale entries are skipped but stay stored until the next trim.
    for (const auto& [k, thumbnail] : _entries)
        if (k == key && thumbnail.fresh(wallNowMs()))
            return thumbnail;
    return std::nullopt;
}

QCoro::Task<void> DeviceThumbnails::save(std::string key, DeviceThumbnail thumbnail) {
    // Erasing before appending moves a resaved key to the end, making it the last to be evicted.
    // The comparison needs the key intact, so the move comes after.
    std::erase_if(_entries, [&](const auto& e) { return e.first == key; });
    _entries.emplace_back(std::move(key), std::move(thumbnail));
    trim();
    write();
    co_return;
}

QCoro::Task<void> DeviceThumbnails::clear() {
    ++_generation;
    _entries.clear();
    if (_preferences)
        _preferences->remove(kPreference);
    co_return;
}

void DeviceThumbnails::trim() {
    const std::int64_t now = wallNowMs();
    // Expired entries go first, so they never push out a fresh one.
    std::erase_if(_entries, [now](const auto& e) { return !e.second.fresh(now); });
    while (_entries.size() > kMaxEntries)
        _entries.erase(_entries.begin());
}

void DeviceThumbnails::write() {
    if (!_preferences)
        return;
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [key, thumbnail] : _entries) {
        all[key] = {{"capturedAt", thumbnail.capturedAt},
                    {"image", thumbnail.image.toBase64().toStdString()}};
    }
    _preferences->set(kPreference, all.dump());
}

}  // namespace zorv
