// Cached texts that answers waiting for slow clients keep alive, within a bound.
// Internal to the HTTP server: not for handlers or routes.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zd::http::detail {

// Cached texts that answers still being written keep alive, each counted once however many
// answers write it. An answer that would go over the bound writes its copy of the text to its
// temporary file instead, so slow readers never keep more than the bound of texts a cache has
// let go.
class TextPins {
public:
    explicit TextPins(std::uint64_t bound) : bound_(bound) {}

    bool pin(const void* key, std::uint64_t bytes) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            ++it->second.refs;
            return true;
        }
        if (total_ + bytes > bound_) return false;
        map_.emplace(key, Entry{bytes, 1});
        total_ += bytes;
        return true;
    }
    void unpin(const void* key) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || --it->second.refs > 0) return;
        total_ -= it->second.bytes;
        map_.erase(it);
    }

private:
    struct Entry {
        std::uint64_t bytes;
        std::uint64_t refs;
    };
    std::mutex mu_;
    std::unordered_map<const void*, Entry> map_;
    std::uint64_t total_ = 0;
    const std::uint64_t bound_;
};

// The pins one answer holds, given back when it is done.
class PinSet {
public:
    explicit PinSet(TextPins& pins) : pins_(pins) {}
    PinSet(const PinSet&) = delete;
    PinSet& operator=(const PinSet&) = delete;
    ~PinSet() {
        for (const void* k : keys_) pins_.unpin(k);
    }
    bool pin(const void* key, std::uint64_t bytes) {
        if (!pins_.pin(key, bytes)) return false;
        keys_.push_back(key);
        return true;
    }

private:
    TextPins& pins_;
    std::vector<const void*> keys_;
};

}  // namespace zd::http::detail
