// Guessing is throttled as a real server throttles it: failed tries are counted per bucket
// (password sign-in, support-code claims, session joins, e-mail and authenticator codes) and key
// (the client's address, and for passwords also the account), and once a key has used up its
// tries within the window every request of that bucket and key answers 429 until the oldest
// failure leaves the window.
#pragma once

#include "http.h"

#include <QElapsedTimer>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zorv::devserver {

class Throttle {
public:
    struct Limit {
        int tries = 10;          // failed tries allowed within the window
        int windowSeconds = 60;  // how long a failure counts
    };

    Throttle() { clock_.start(); }

    // The 429 answer when `key` has no tries left in `bucket`, else none.
    std::optional<Response> refusal(const std::string& bucket, const std::string& key);
    // Counts one failed try.
    void failed(const std::string& bucket, const std::string& key);
    // Forgets every failure (test control).
    void reset() { failures_.clear(); }

    Limit limit;

private:
    std::deque<qint64>& entries(const std::string& bucket, const std::string& key);

    QElapsedTimer clock_;
    std::map<std::pair<std::string, std::string>, std::deque<qint64>> failures_;
};

}  // namespace zorv::devserver
