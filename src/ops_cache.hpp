// The cache of stored operation texts (AppState.ops_texts): the text of a project's revision, as
// stored, shared read-only by every pull answer that splices it. A stored revision never
// changes once written, so an entry is never stale; a project's entries go when the project is
// deleted (its revisions are no longer read, or no longer exist).
//
// Locks: one mutex over the whole cache; it is never held while a task waits, and what leaves
// the cache is freed after it is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// A stored revision's operation text and whether it is in the written form (see
// stored_ops::written_count): found once, by the first answer that asks, off the database thread.
class StoredOps {
public:
    explicit StoredOps(std::string_view text) : text_(text) {}
    StoredOps(const StoredOps&) = delete;
    StoredOps& operator=(const StoredOps&) = delete;

    const std::string& text() const noexcept { return text_; }
    bool written() const;
    // True once written() answers without reading the text.
    bool checked() const noexcept { return checked_done_.load(std::memory_order_acquire); }

private:
    std::string text_;
    mutable std::once_flag checked_;
    mutable bool written_ = false;
    mutable std::atomic<bool> checked_done_{false};
};

using OpsText = std::shared_ptr<const StoredOps>;

// At most `budget` bytes of texts (each counted with a small fixed overhead); the least recently
// used entries leave first. A text larger than the whole budget is not kept. Copies are handles
// to the same cache.
class OpsTextCache {
public:
    static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;
    // Counted per entry beside its text: the key, the links and the shared block.
    static constexpr std::size_t kEntryOverhead = 160;

    OpsTextCache();
    explicit OpsTextCache(std::size_t budget);

    // The texts of the project's revisions `revs`, in their order; null where none is cached.
    // The found entries count as used.
    std::vector<OpsText> find(std::string_view pid, const std::vector<std::int64_t>& revs) const;
    // Keeps the text of a stored revision (replacing nothing: a revision's text never changes).
    void put(std::string_view pid, std::int64_t rev, OpsText text) const;
    // Drops every entry of the project, the texts found in place below too.
    void remove(std::string_view pid) const;

    // Texts an answer checked where they lie and found in the written form, too large to keep:
    // the revision's row and size, so that the next answer that sends them from where they lie need
    // not check them again (a stored revision never changes while its row and project stay; the
    // answer's reads make sure of those). At most kCheckedPlaces, beyond which all are forgotten.
    static constexpr std::size_t kCheckedPlaces = 4096;
    void put_checked(std::string_view pid, std::int64_t rev, std::int64_t rowid, std::uint64_t size) const;
    bool checked(std::string_view pid, std::int64_t rev, std::int64_t rowid, std::uint64_t size) const;
    // Drops least recently used entries until about `bytes` are let go (or none is left). The
    // bytes let go.
    std::size_t make_room(std::size_t bytes) const;
    // What the budget leaves free now.
    std::size_t unused() const;

    std::size_t size() const;
    // Counted bytes of all entries.
    std::size_t bytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zd
