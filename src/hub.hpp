// Live per-project state shared by the request handlers and the project websockets: the latest
// published revision (a watch), the presence list with its change signal, the registry of hubs,
// the long-poll wait of the pull, and the cache of project head documents.
//
// Locks: the hub registry, each hub's peer map, each hub's watch and the head cache have one
// mutex each. Every lock guards a single map or value operation (the peer map's also the joining
// of the presence message from the stored entry texts, a copy of its bytes); none is held while
// a task waits and no two are held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "broadcast.hpp"

namespace zd {

// The value of a hub's revision watch: the latest revision and the client id of the push that
// made it. A revision below 0 means the project is gone.
struct HubRev {
    std::int64_t rev = 0;
    std::string client_id;

    bool operator==(const HubRev&) const = default;
};

// A watch value read together with the number of times its revision has been announced: 1 when
// it was first published, one more for each publication of the same revision again (an empty
// push repeating it); a late, lower publication leaves it alone. A reader that fell behind can
// still tell how many announcements of the revision it missed.
struct HubRevSeen {
    HubRev value;
    std::uint64_t repeats = 0;
};

// How a wait on a receiver ended.
enum class WatchWait {
    Changed,   // a publication happened since the receiver's last look
    Closed,    // the hub is gone and nothing unseen is left
    TimedOut,  // the deadline passed first
};

struct RevWatch;
class Hub;

// One presence signal: only the count matters.
struct PresenceSignal {};

// One subscription to a hub's revision watch. It remembers the version it has seen; used by one
// task at a time. It does not keep the hub alive: when the hub is freed the watch closes.
class RevReceiver {
public:
    RevReceiver(RevReceiver&&) noexcept = default;
    RevReceiver& operator=(RevReceiver&&) noexcept = default;
    RevReceiver(const RevReceiver&) = delete;
    RevReceiver& operator=(const RevReceiver&) = delete;

    // The current value, marked as seen.
    HubRev borrow_and_update();
    // The same, with the revision's announcement count.
    HubRevSeen borrow_announced();
    // The current value without marking it seen.
    HubRev current() const;
    // True when a publication happened since the last value marked seen.
    bool has_changed() const;

    // Waits until a publication happens after the last seen version (returns at once when one
    // already has), the watch closes, or the deadline passes. Does not mark anything seen.
    // Safe to cancel; a cancelled wait leaves the receiver usable.
    boost::asio::awaitable<WatchWait> changed();
    boost::asio::awaitable<WatchWait> changed_until(std::chrono::steady_clock::time_point deadline);

private:
    friend class Hub;
    RevReceiver(std::shared_ptr<RevWatch> watch, std::uint64_t seen);
    boost::asio::awaitable<WatchWait> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

    std::shared_ptr<RevWatch> watch_;
    std::uint64_t seen_ = 0;
};

// What a presence receiver gets: a change of the list, the number of signals it missed (more
// than the channel's 64 went unread; the next receive returns the oldest still held), or the
// closed notice.
struct PresenceRecv {
    enum class Kind { Changed, Lagged, Closed };
    Kind kind = Kind::Changed;
    std::uint64_t missed = 0;

    bool operator==(const PresenceRecv&) const = default;
};

// One subscription to a hub's presence signals; sees only signals sent after it was made.
class PresenceReceiver {
public:
    PresenceReceiver(PresenceReceiver&&) noexcept = default;
    PresenceReceiver& operator=(PresenceReceiver&&) noexcept = default;
    PresenceReceiver(const PresenceReceiver&) = delete;
    PresenceReceiver& operator=(const PresenceReceiver&) = delete;

    // Waits for the next signal, a lag notice or the closed notice. Safe to cancel.
    boost::asio::awaitable<PresenceRecv> recv();
    // The same without waiting: none when nothing is pending.
    std::optional<PresenceRecv> try_recv();

private:
    friend class Hub;
    explicit PresenceReceiver(RingReceiver<PresenceSignal> ring) : ring_(std::move(ring)) {}

    RingReceiver<PresenceSignal> ring_;
};

// The presence entry of one project websocket session. The session cleans the values; the hub
// stores them unchanged.
struct Peer {
    std::string session_id;
    std::string user_id;
    std::string username;
    std::string display_name;
    std::string client_id;
    std::string color;
    std::optional<std::string> focus;
    std::int64_t since = 0;  // milliseconds since the Unix epoch

    bool operator==(const Peer&) const = default;
};

// A peer as a JSON object (members sorted by name, "focus" null when absent).
void to_json(nlohmann::json& j, const Peer& p);
// The peers as a JSON array, in the given order.
nlohmann::json peers_json(const std::vector<Peer>& peers);

// One version of a hub's presence message, {"peers":[...],"type":"presence"} in compact JSON with
// invalid UTF-8 replaced. Built once per change of the list and shared read-only by every session
// that sends it; a pending write keeps the version it sends alive.
struct PresenceText {
    // Counts the presence signals of the hub: every upsert and removal makes a new version, also
    // one that leaves the list as it was.
    std::uint64_t version = 0;
    std::string text;
};
using PresenceRef = std::shared_ptr<const PresenceText>;

// The live state of one project. Shared by the registry and every holder; handles are
// std::shared_ptr<Hub>.
class Hub {
public:
    static constexpr std::size_t kPresenceCapacity = 64;
    // Presence messages of this size or more are written at most at kPresenceRate bytes a
    // second, however fast the list changes: each session sends the newest when it is due, and
    // the versions that sessions still hold (a write their client has not taken) stay few.
    static constexpr std::size_t kPresenceQuick = 16 * 1024;
    static constexpr std::size_t kPresenceRate = std::size_t{1} << 20;

    // A hub whose watch starts at (rev, "").
    explicit Hub(std::int64_t rev);
    // Closes the watch and the presence channel: their waiting receivers wake with Closed.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Publishes a revision and wakes every receiver, also when the value does not change. The
    // watch never goes backwards: a lower revision than the current one (pushes publishing out
    // of their commit order) keeps the current value; a revision below 0 marks the project gone
    // as (-1, ""), and nothing replaces that afterwards.
    void publish_rev(std::int64_t rev, std::string_view client_id);
    // The current value.
    HubRev rev() const;
    // A receiver that has seen the current value.
    RevReceiver subscribe_rev() const;
    // Tasks currently parked in a wait on the watch.
    std::size_t rev_waiting() const;

    // Stores the session's entry, replacing its previous one, then signals presence.
    void upsert_peer(Peer peer);
    // Removes the session's entry if any, then signals presence in every case.
    void remove_peer(std::string_view session_id);
    // Copies of the entries, ascending by session id.
    std::vector<Peer> peers() const;
    // The newest version of the list, and when its message may be written: at once, or after a
    // large message was written lately, once the hub's rate allows.
    struct PresenceState {
        std::uint64_t version = 0;
        std::chrono::steady_clock::time_point due;
    };
    PresenceState presence_state() const;
    // The presence message: written on the first call after a change that is due (from each
    // entry's JSON text, made when it was stored) and shared by every later caller until the
    // next one. Before a change is due it is the message written last, of an older version.
    PresenceRef presence() const;
    // How many presence messages were written so far: at most one per change, however many
    // sessions send it.
    std::uint64_t presence_builds() const;
    // A receiver of the presence signals sent from now on.
    PresenceReceiver subscribe_presence() const;

private:
    void signal_presence();

    std::shared_ptr<RevWatch> watch_;
    Broadcast<PresenceSignal> presence_;
    struct PeerMap;
    std::unique_ptr<PeerMap> peer_map_;
};

// The registry of project hubs (AppState.hubs). Copies are handles to the same registry.
class Hubs {
public:
    Hubs();

    // The project's hub, created with its watch at (rev, "") when none is registered; rev is
    // ignored for a registered hub. For a project closed earlier it returns a hub that already
    // reads (-1, "") and registers nothing, so late lookups end at once and leave nothing behind.
    std::shared_ptr<Hub> get(std::string_view pid, std::int64_t rev) const;
    // The registered hub, or none; never creates one.
    std::shared_ptr<Hub> existing(std::string_view pid) const;
    // Unregisters the project's hub; holders keep using it. No effect when none is registered.
    void remove(std::string_view pid) const;
    // After a project's deletion has committed: unregisters its hub, remembers the project as
    // gone and publishes (-1, "") on the hub, which ends its websockets and waiting pulls.
    void close(std::string_view pid) const;
    // True once close() was called for the project.
    bool is_closed(std::string_view pid) const;
    // Registered hubs.
    std::size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The longest a pull waits, whatever the client asks.
inline constexpr std::chrono::seconds kPullWaitMax{30};

// The wait time of a pull's `wait` query member: min(wait, 30) seconds; none or 0 means no wait.
std::chrono::seconds pull_wait_time(std::optional<std::uint64_t> wait);

enum class PullWaitEnd {
    NoWait,       // no wait time, or the head was already past `since`; no hub was looked up
    NewRevision,  // a revision above `since` was published
    Gone,         // the project was deleted
    Closed,       // the hub went away
    TimedOut,     // the wait time ran out
};

struct PullWaitResult {
    PullWaitEnd end = PullWaitEnd::NoWait;
    std::int64_t rev = 0;  // the last watch revision read (the head for NoWait)
};

// The long-poll wait of a pull, between its two transactions: when wait_time is positive and
// head <= since, parks on the project's hub until a revision above `since` is published, the
// project is deleted, or wait_time (at most 30 seconds) passes. Holds no lock while waiting.
// Never fails.
boost::asio::awaitable<PullWaitResult> pull_wait(Hubs hubs, std::string pid, std::int64_t head, std::int64_t since,
                                                 std::chrono::steady_clock::duration wait_time);

// Estimated heap bytes of a JSON tree (nodes, map entries, strings, array storage): what keeping
// it costs, within a small factor. Linear in the tree.
std::size_t json_tree_bytes(const nlohmann::json& value);

// One cached head document, shared read-only by every answer that reads it. An entry kept by a
// push holds the tree, which the next push changes in place, and writes the compact text that
// every answer sends once, on first use. An entry made for readers holds only the text: a
// tree costs about ten times its text, and only a push needs one; it is read from the text when
// first asked for.
class HeadDoc {
public:
    HeadDoc(nlohmann::json document, std::size_t tree_bytes) : document_(std::move(document)), tree_bytes_(tree_bytes) {}
    // An entry of the document's exact compact text: the bytes of ordered_json(document).dump(),
    // which holds no invalid UTF-8.
    explicit HeadDoc(std::string text);
    // A large tree or text is freed on the blocking pool: the last holder may be the database
    // thread (a push replacing the entry) or an event loop (an answer that shared it).
    ~HeadDoc();
    HeadDoc(const HeadDoc&) = delete;
    HeadDoc& operator=(const HeadDoc&) = delete;

    // The tree; read from the text on the first call for an entry made of text (concurrent
    // first callers wait for it), so long for a large document.
    const nlohmann::json& document() const;
    // The document's compact text with invalid UTF-8 replaced: the bytes of
    // ordered_json(document).dump(-1, ' ', false, replace). Written on the first call (concurrent
    // first callers wait for it); long for a large document, whose readers call it on the
    // blocking pool, never on an event loop or inside a database closure.
    const std::string& text() const;
    // True once text() no longer has to write anything.
    bool text_ready() const noexcept;
    // The text when the entry was made of it: then it is also the document's strict dump.
    const std::string* exact_text() const noexcept { return from_text_ ? &text_ : nullptr; }
    // Estimated bytes held: the tree (once there) and the text (once written). Writing the text
    // also measures the tree again, so that what pushes removed is no longer counted.
    std::size_t bytes() const noexcept;
    // The text's size once written, else an estimate from the tree.
    std::size_t text_bytes() const noexcept;
    // At most what the text takes once written: its size once written, else what the maker of
    // the tree knew of it (the text's size, or the document's size), else six times the tree's
    // bytes (a string of control characters is written six bytes each).
    std::size_t text_bound() const noexcept;
    // The document's size as jsonutil::document_size measures it (text and tree), when its maker
    // knew it; else 0.
    std::uint64_t document_size() const noexcept { return size_; }

private:
    friend class HeadCache;
    // A copy of the tree, or the tree itself when `sole` (nobody else holds the entry): read
    // from the text without keeping it in the entry when it is made of text.
    nlohmann::json take_document(bool sole);

    mutable nlohmann::json document_;
    const bool from_text_ = false;
    // Set for an entry made of text once its tree is read.
    mutable std::once_flag tree_once_;
    mutable std::atomic<bool> tree_read_{false};
    // Kept up by pushes from what they add; measured again when the text is written.
    mutable std::atomic<std::size_t> tree_bytes_;
    mutable std::once_flag text_once_;
    mutable std::string text_;
    mutable std::atomic<std::size_t> text_bytes_{0};
    std::size_t text_hint_ = 0;
    std::uint64_t size_ = 0;
};

using HeadRef = std::shared_ptr<const HeadDoc>;

// What a stored text costs once read: its bytes, and the bytes of the tree it reads into
// (jsonutil::tree_cost).
struct TextCost {
    std::uint64_t text = 0;
    std::uint64_t tree = 0;
    std::uint64_t total() const noexcept { return text + tree; }
    TextCost& operator+=(const TextCost& o) noexcept {
        text += o.text;
        tree += o.tree;
        return *this;
    }
};

// What the server knows of the stored texts a rebuild of a project's document reads: where the
// rebuild starts (the newest snapshot, or a newer operation list that sets the whole document:
// its revision and cost), and the cost of each operation list after it in revision order. A
// revision it covers is rebuilt without measuring anything first.
struct StoredCosts {
    std::int64_t snapshot_rev = 0;
    TextCost snapshot;
    std::vector<TextCost> lists;  // revisions snapshot_rev + 1, snapshot_rev + 2, ...
    // A snapshot being written at this revision, outside the unit that decided it.
    std::optional<std::int64_t> pending;
    // The start is the operation list of revision snapshot_rev, not a snapshot.
    bool from_list = false;

    std::int64_t last_rev() const noexcept { return snapshot_rev + static_cast<std::int64_t>(lists.size()); }
    bool covers(std::int64_t rev) const noexcept { return rev >= snapshot_rev && rev <= last_rev(); }
    // The snapshot and the lists up to `rev` (covered).
    TextCost up_to(std::int64_t rev) const noexcept;
    // The lists after the newest snapshot written or being written, up to `rev`.
    TextCost lists_since_snapshot(std::int64_t rev) const noexcept;
    // What a rebuild of that snapshot's revision reads: the snapshot's cost, or for one still
    // being written, at most the texts it is made from.
    TextCost snapshot_cost() const noexcept;

private:
    // The lists after `from` up to `rev`, those it knows.
    TextCost lists_between(std::int64_t from, std::int64_t rev) const noexcept;
};

// The cache of project head documents (AppState.heads): at most 64 projects and at most `budget`
// estimated bytes; the least recently used entries leave first, and a document larger than the
// whole budget is not kept. Each entry is at the revision its state belongs to. Copies are
// handles to the same cache.
class HeadCache {
public:
    struct State;
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kDefaultBudget = std::size_t{256} << 20;

    HeadCache();
    explicit HeadCache(std::size_t budget);

    // Stores the state, replacing the project's entry. When the cache is full and the project
    // has no entry, one entry of another project is dropped first; then least recently used
    // entries of other projects leave while the bytes are over the budget. `tree_bytes` is the
    // state's estimate when the caller knows it (else it is computed).
    void put(std::string_view pid, std::int64_t rev, nlohmann::json state) const;
    // `text_bound`: at most the size of the document's text, when known (see HeadDoc::text_bound).
    // `size`: the document's size (HeadDoc::document_size), when known.
    void put(std::string_view pid, std::int64_t rev, nlohmann::json state, std::size_t tree_bytes,
             std::size_t text_bound = 0, std::uint64_t size = 0) const;
    // A rebuilt state for readers: stored like put() unless the project's entry is already at
    // `rev` or newer (a push that committed meanwhile); the entry at `rev` is returned either way.
    // `text_bound`: at most the size of its text, when known (else the document's size bounds it).
    HeadRef offer(std::string_view pid, std::int64_t rev, nlohmann::json state, std::uint64_t size = 0,
                  std::size_t text_bound = 0) const;
    // The same with an entry made of the document's exact text (see HeadDoc(std::string)).
    HeadRef offer_text(std::string_view pid, std::int64_t rev, std::string text, std::uint64_t size = 0) const;
    // Removes the project's entry and hands its state over when it is at `rev` (copied when a
    // reader still shares it).
    std::optional<nlohmann::json> take(std::string_view pid, std::int64_t rev) const;
    // The same with the state's estimated tree bytes.
    struct Taken {
        nlohmann::json state;
        std::size_t tree_bytes = 0;
        std::size_t text_bound = 0;
        std::uint64_t size = 0;  // HeadDoc::document_size
    };
    std::optional<Taken> take_sized(std::string_view pid, std::int64_t rev) const;
    // A deep copy of the project's state when its entry is at `rev`; the entry stays.
    std::optional<nlohmann::json> get(std::string_view pid, std::int64_t rev) const;
    // The shared entry when it is at `rev`, else null; no copy.
    HeadRef share(std::string_view pid, std::int64_t rev) const;
    // Drops the project's entry if any.
    void remove(std::string_view pid) const;
    // The project is gone: drops its entry and what is known of its stored texts.
    void forget(std::string_view pid) const;

    // What is known of the project's stored texts (see StoredCosts), for at most kCostsKept
    // projects, least recently noted leaving first. Kept apart from the entries: a document too
    // large to be cached still has them. Notes come from the database thread in commit order.
    static constexpr std::size_t kCostsKept = 4096;
    std::optional<StoredCosts> stored_costs(std::string_view pid) const;
    // Measured by a read: replaces what was known.
    void note_costs(std::string_view pid, StoredCosts costs) const;
    // A revision's operation list was written: kept when the revision before it is covered (what
    // was known past it goes), else everything is forgotten. A list that sets the whole document
    // (`sets_root`) is where rebuilds start from now on.
    void note_list(std::string_view pid, std::int64_t rev, TextCost list, bool sets_root = false) const;
    // A snapshot was written at `rev`: the lists up to it are no longer read.
    void note_snapshot(std::string_view pid, std::int64_t rev, TextCost snapshot) const;
    // A snapshot at `rev` is due, or its writing failed.
    void note_snapshot_due(std::string_view pid, std::int64_t rev) const;
    void note_snapshot_failed(std::string_view pid, std::int64_t rev) const;

    // Drops least recently used entries while the cache is over its budget: after an entry's
    // text was written.
    void fit() const;
    // Drops least recently used entries until about `bytes` are let go (or none is left but the
    // project `keep`'s, which stays): room for work larger than the memory budget. The bytes let go.
    std::size_t make_room(std::size_t bytes, std::string_view keep = {}) const;
    // What the budget leaves free now.
    std::size_t unused() const;

    // The revision of the project's entry, if any.
    std::optional<std::int64_t> cached_rev(std::string_view pid) const;
    // Estimated bytes of the project's entry (0 without one).
    std::size_t bytes_of(std::string_view pid) const;
    std::size_t size() const;
    // Estimated bytes of all entries.
    std::size_t bytes() const;

private:
    HeadRef offer_doc(std::string_view pid, std::int64_t rev, std::shared_ptr<HeadDoc> doc) const;

    std::shared_ptr<State> state_;
};

}  // namespace zd
