// One local folder that a host publishes, read-only, to the viewer of its session: listed in
// pages of 40 with opaque entry ids (at most 2400 in all), never following a link, refusing anything that changed
// kind since it was listed, and handing out files as OutgoingFiles that check the file again
// while it streams.
//
// Links are refused by opening without following them and comparing the opened item's real
// path with the path it was listed under, never by checking a path and opening it later.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/file_transfer.h"

namespace zorv {

class SharedFolder {
public:
    static constexpr int kPageSize = 40;
    static constexpr int kLastPage = 59;
    // Items one folder may hold (hidden ones included) before it is too large to share.
    static constexpr int kMaxItemsPerFolder = 2400;
    // Entries one publication hands out over all the folders listed; listings are kept for
    // the publication's life, so every id handed out stays valid.
    static constexpr int kMaxEntries = 2400;
    static constexpr std::int64_t kMaxFileBytes = 10'737'418'240;
    // A folder whose next item takes longer than this fails with a time-out.
    static constexpr std::int64_t kItemTimeoutMs = 8000;

    // Fails with "Choose a local folder." or "Choose a specific local folder without links.".
    static std::shared_ptr<SharedFolder> open(const std::string& path);

    // {"entries": [{"id", "name", "folder", "size"}...], "more": bool}. Fails with "The shared
    // folder is unavailable.", "Choose a smaller folder to share.", "The shared item has
    // changed.", "Links cannot be shared." or a time-out.
    QCoro::Task<nlohmann::ordered_json> list(std::string token, int page);
    // Fails with "The shared file is unavailable.", "The shared file exceeds 10 GB.", "The
    // shared item has changed." or "Links cannot be shared.".
    OutgoingFile read(const std::string& token);

    const std::string& root() const { return _root; }

    struct Entry {
        std::string id;
        std::string path;
        std::string name;
        bool folder = false;
        std::int64_t size = 0;
    };

private:
    SharedFolder(std::string root, std::string idPrefix);
    void remember(const std::string& token, std::vector<Entry> listing);
    void touch(const std::string& token);

    std::string _root;
    std::map<std::string, Entry> _entries;
    std::map<std::string, std::vector<Entry>> _listings;
    std::list<std::string> _recent;  // listing tokens, most recently used first
    std::string _idPrefix;
    std::int64_t _lastId = 0;
    async::Guard _guard;
};

}  // namespace zorv
