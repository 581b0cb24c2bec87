/*
 * Holds revision texts in a least-recently-used list bounded by counted bytes, and beside it a
 * record of places whose texts were checked but not kept. The list owns the entries, and a
 * two-level map by project and revision points into it, so lookup, insertion and eviction must
 * change the list, the map and the byte count together under the mutex. Methods that drop entries
 * move the texts into a local vector declared before the lock guard; being destroyed in reverse
 * order, the guard unlocks first and the texts are freed afterwards.
 */
#include "ops_cache.hpp"

#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "stored_ops.hpp"

namespace zd {

bool StoredOps::written() const {
    // Concurrent first callers wait here for a single check. If the check throws, the flag stays
    // unset and the next caller tries again.
    std::call_once(checked_, [this] {
        written_ = stored_ops::written_count(text_).has_value();
        // Stored last, with release order, so a thread that sees true through checked() also sees
        // the result.
        checked_done_.store(true, std::memory_order_release);
    });
    return written_;
}

struct OpsTextCache::State {
    struct Node {
        std::string pid;
        std::int64_t rev = 0;
        OpsText text;
    };
    using Lru = std::list<Node>;  // most recently used first

    explicit State(std::size_t budget) : budget(budget) {}

    static std::size_t cost(const StoredOps& ops) { return ops.text().size() + kEntryOverhead; }

    // Unlinks the node; its text is handed to `dropped`, to be freed after the lock is released.
    void erase_locked(Lru::iterator node, std::vector<OpsText>& dropped) {
        // Used without an end check: each node in the list has its index entry.
        auto project = index.find(node->pid);
        project->second.erase(node->rev);
        if (project->second.empty()) index.erase(project);
        // Must come before the move below, which leaves the node's text null.
        bytes -= cost(*node->text);
        dropped.push_back(std::move(node->text));
        lru.erase(node);
    }

    const std::size_t budget;
    mutable std::mutex mu;
    Lru lru;
    // List iterators stay valid while other nodes are moved or erased, which lets the index store
    // them.
    std::map<std::string, std::map<std::int64_t, Lru::iterator>, std::less<>> index;
    std::size_t bytes = 0;
    // Texts checked where they lie: by project and revision, their row and size.
    std::map<std::string, std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>>, std::less<>> checked;
    // Sum of the inner map sizes of `checked`, kept so that the limit test needs no walk.
    std::size_t checked_count = 0;
};

OpsTextCache::OpsTextCache() : OpsTextCache(kDefaultBudget) {}

OpsTextCache::OpsTextCache(std::size_t budget) : state_(std::make_shared<State>(budget)) {}

std::vector<OpsText> OpsTextCache::find(std::string_view pid, const std::vector<std::int64_t>& revs) const {
    std::vector<OpsText> out(revs.size());
    std::lock_guard lock(state_->mu);
    auto project = state_->index.find(pid);
    if (project == state_->index.end()) return out;
    for (std::size_t i = 0; i < revs.size(); ++i) {
        auto it = project->second.find(revs[i]);
        if (it == project->second.end()) continue;
        // Relinks the node at the front without copying it or invalidating the index's iterator.
        state_->lru.splice(state_->lru.begin(), state_->lru, it->second);
        out[i] = it->second->text;
    }
    return out;
}

void OpsTextCache::put(std::string_view pid, std::int64_t rev, OpsText text) const {
    if (!text || State::cost(*text) > state_->budget) return;
    std::vector<OpsText> dropped;
    std::lock_guard lock(state_->mu);
    auto project = state_->index.find(pid);
    if (project == state_->index.end()) project = state_->index.emplace(std::string(pid), std::map<std::int64_t, State::Lru::iterator>{}).first;
    if (project->second.contains(rev)) return;
    // Taken before `text` is moved into the node. The new entry fits the budget by itself, so the
    // eviction loop ends before reaching it at the front.
    const std::size_t cost = State::cost(*text);
    state_->lru.push_front(State::Node{project->first, rev, std::move(text)});
    project->second.emplace(rev, state_->lru.begin());
    state_->bytes += cost;
    while (state_->bytes > state_->budget) state_->erase_locked(std::prev(state_->lru.end()), dropped);
}

void OpsTextCache::put_checked(std::string_view pid, std::int64_t rev, std::int64_t rowid, std::uint64_t size) const {
    std::lock_guard lock(state_->mu);
    if (state_->checked_count >= kCheckedPlaces) {
        state_->checked.clear();
        state_->checked_count = 0;
    }
    auto project = state_->checked.find(pid);
    if (project == state_->checked.end()) project = state_->checked.emplace(std::string(pid), std::map<std::int64_t, std::pair<std::int64_t, std::uint64_t>>{}).first;
    // Only a new revision raises the count; overwriting a known one does not.
    if (project->second.insert_or_assign(rev, std::pair{rowid, size}).second) ++state_->checked_count;
}

bool OpsTextCache::checked(std::string_view pid, std::int64_t rev, std::int64_t rowid, std::uint64_t size) const {
    std::lock_guard lock(state_->mu);
    auto project = state_->checked.find(pid);
    if (project == state_->checked.end()) return false;
    auto it = project->second.find(rev);
    // A different row or size counts as unchecked.
    return it != project->second.end() && it->second == std::pair{rowid, size};
}

void OpsTextCache::remove(std::string_view pid) const {
    std::vector<OpsText> dropped;
    std::lock_guard lock(state_->mu);
    // Done first, because a project may have checked places but no cached texts, and the return
    // below would skip them.
    if (auto checked = state_->checked.find(pid); checked != state_->checked.end()) {
        state_->checked_count -= checked->second.size();
        state_->checked.erase(checked);
    }
    auto project = state_->index.find(pid);
    if (project == state_->index.end()) return;
    // Doesn't use erase_locked, which would erase from the map being walked.
    for (auto& [rev, node] : project->second) {
        state_->bytes -= State::cost(*node->text);
        dropped.push_back(std::move(node->text));
        state_->lru.erase(node);
    }
    state_->index.erase(project);
}

std::size_t OpsTextCache::make_room(std::size_t bytes) const {
    std::vector<OpsText> dropped;
    std::lock_guard lock(state_->mu);
    const std::size_t before = state_->bytes;
    // Stops at zero instead of wrapping. Entries leave whole, so more may go than asked: with
    // three of 400 counted bytes and 500 requested, the target is 700, two leave and 800 is
    // returned.
    const std::size_t target = before > bytes ? before - bytes : 0;
    while (state_->bytes > target && !state_->lru.empty()) state_->erase_locked(std::prev(state_->lru.end()), dropped);
    return before - state_->bytes;
}

std::size_t OpsTextCache::unused() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes < state_->budget ? state_->budget - state_->bytes : 0;
}

std::size_t OpsTextCache::size() const {
    std::lock_guard lock(state_->mu);
    return state_->lru.size();
}

std::size_t OpsTextCache::bytes() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes;
}

}  // namespace zd
