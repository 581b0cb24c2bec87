// Projects and their sync: creation with the revision-0 snapshot, listing, reading, rename and
// soft delete; push (conflicts, rejects, the next revision, periodic snapshots, the name sync and
// the head cache), pull with long poll, history, state at a revision, named versions and restore.
//
// The database steps are plain functions over an open transaction (they throw ApiError), so the
// sync rules can be exercised without HTTP; the handlers wrap them with the caller, the body and
// the after-commit hub publication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "http/request.hpp"
#include "hub.hpp"
#include "error.hpp"
#include "json_cost.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "ops_cache.hpp"
#include "ops.hpp"
#include "routes/caller.hpp"
#include "text_spills.hpp"

namespace zd {
struct AppState;
class DiskSpace;
}

namespace zd::routes::projects {

// Longest project name and version label, in characters after cleaning.
inline constexpr std::size_t kNameMax = 120;
// Most operations in one push.
inline constexpr std::size_t kMaxPushOps = 5000;
// Furthest a push's base revision may lie behind the head.
inline constexpr std::int64_t kMaxBehind = 5000;
// Most revisions in one pull answer.
inline constexpr std::int64_t kPullWindow = 1000;
// History page size: default and largest.
inline constexpr std::int64_t kHistoryDefault = 100;
inline constexpr std::int64_t kHistoryMax = 1000;

// ---- records ----

// The summary of one live project.
struct ProjectMeta {
    std::string id;
    std::string team_id;
    std::string name;
    std::int64_t rev = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> updated_by;  // username of the last updater; null when unknown

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const ProjectMeta& m);

// One stored revision as clients receive it.
struct RevBatch {
    std::int64_t rev = 0;
    std::string client_id;
    std::string user_id;
    std::string username;  // "" when the user row is gone
    std::int64_t at = 0;
    std::vector<Op> ops;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const RevBatch& b);

// A pushed operation that overlaps an operation of another client's concurrent revision.
struct Conflict {
    std::size_t index = 0;
    ops::PathSegs path;
    std::int64_t rev = 0;
    std::string client_id;
    std::string username;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Conflict& c);

// A pushed operation that was not applied.
struct Rejected {
    std::size_t index = 0;
    Reject reason = Reject::Invalid;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Rejected& r);

struct PushResult {
    std::int64_t rev = 0;
    std::vector<RevBatch> batches;
    std::vector<Conflict> conflicts;
    std::vector<Rejected> rejected;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const PushResult& r);
// The same answer as compact text, written without building a JSON tree of the operations.
std::string push_result_text(const PushResult& r);

// Where a stored operation text lies: its row, and its bytes there.
struct StoredPlace {
    std::int64_t rowid = 0;
    std::uint64_t size = 0;
};

// A push as written to the database. Its batches carry no operations: those of the concurrent
// revisions are their stored texts (`texts`, one per batch before the new revision, shared with
// the operation text cache), and those of the new revision, when one was written (the last
// batch), only `ops_text`, because the values of their sets went into the document.
struct PushWritten {
    PushResult result;
    // Null for a text too large to hold (a known list's, see KnownList): the answer reads it where
    // it is stored (`places`), a piece at a time.
    std::vector<OpsText> texts;
    std::vector<StoredPlace> places;
    std::optional<std::string> ops_text;
    // What the caller frees off the database thread: the new document when it is too large for
    // the head cache, the values the push replaced or removed, the values of rejected sets.
    std::vector<nlohmann::json> spare;
    // The revision whose periodic snapshot is left to the caller (write_snapshot): the text of a
    // large document is written outside the connection's lock.
    std::optional<std::int64_t> snapshot_due;
};
// The answer of a written push: the bytes push_result_text gives for its record with every
// operation. Takes the new operations' text over; the stored texts of the concurrent revisions go
// in as they are (shared, not copied, when large). Every text must be in hand (see
// push_answer_streamed).
std::vector<http::BodyPiece> push_answer_pieces(PushWritten&& written);
std::string push_answer_text(PushWritten&& written);

struct PullResult {
    std::int64_t head = 0;
    std::vector<RevBatch> batches;
    bool more = false;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const PullResult& r);

struct HistoryEntry {
    std::int64_t rev = 0;
    std::int64_t at = 0;
    std::string username;
    std::string client_id;
    std::int64_t op_count = 0;

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const HistoryEntry& h);

struct Version {
    std::string id;
    std::int64_t rev = 0;
    std::string label;
    std::int64_t created_at = 0;
    std::string created_by;  // username; "" in listings when the user row is gone

    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
void to_json(nlohmann::ordered_json& j, const Version& v);

// Answer records that carry a document; written by the handlers.
struct ProjectWithSnapshot {
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};
struct StateAt {
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

// ---- request records ----

struct CreateProjectReq {
    std::string name;
    nlohmann::json snapshot;
    static constexpr std::string_view json_name = "CreateProjectReq";
    static auto fields() {
        return std::tuple{jsonutil::field("name", &CreateProjectReq::name),
                          jsonutil::field("snapshot", &CreateProjectReq::snapshot)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

struct RenameReq {
    std::string name;
    static constexpr std::string_view json_name = "RenameReq";
    static auto fields() { return std::tuple{jsonutil::field("name", &RenameReq::name)}; }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

struct PushReq {
    std::string client_id;
    std::int64_t base_rev = 0;
    std::vector<Op> ops;
    static constexpr std::string_view json_name = "PushReq";
    static auto fields() {
        return std::tuple{jsonutil::field("client_id", &PushReq::client_id), jsonutil::field("base_rev", &PushReq::base_rev),
                          jsonutil::field("ops", &PushReq::ops)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

struct CreateVersionReq {
    std::string label;
    std::optional<std::int64_t> rev;
    static constexpr std::string_view json_name = "CreateVersionReq";
    static auto fields() {
        return std::tuple{jsonutil::field("label", &CreateVersionReq::label), jsonutil::field("rev", &CreateVersionReq::rev)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

struct RestoreReq {
    std::string client_id;
    std::int64_t rev = 0;
    static constexpr std::string_view json_name = "RestoreReq";
    static auto fields() {
        return std::tuple{jsonutil::field("client_id", &RestoreReq::client_id), jsonutil::field("rev", &RestoreReq::rev)};
    }
    static openapi::Schema compose();
    static void schemas(openapi::SchemaList& out);
};

// ---- query records ----

struct PullQuery {
    std::int64_t since = 0;
    std::optional<std::uint64_t> wait;
    static auto fields() { return std::tuple{jsonutil::field("since", &PullQuery::since), jsonutil::field("wait", &PullQuery::wait)}; }
};

struct HistoryQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> before;
    static auto fields() {
        return std::tuple{jsonutil::field("limit", &HistoryQuery::limit), jsonutil::field("before", &HistoryQuery::before)};
    }
};

struct StateQuery {
    std::int64_t rev = 0;
    static auto fields() { return std::tuple{jsonutil::field("rev", &StateQuery::rev)}; }
};

// ---- stored texts ----

// What the document after a revision is rebuilt from: the newest snapshot at or below it and the
// operation lists of the revisions after that snapshot, oldest first.
struct StoredState {
    std::int64_t snapshot_rev = 0;
    std::string snapshot;
    std::vector<std::string> ops;
};

// A history row as read, its operation list still the stored text.
struct StoredHistory {
    HistoryEntry entry;  // op_count not set yet
    std::string ops;
    // Where the text lies, for a row left unread (see history_texts); rowid 0 for a row read.
    StoredPlace place;
};
// Rows whose operation list is not in the written form, by position, with their texts.
using OddTexts = std::vector<std::pair<std::size_t, std::string>>;

// A stored text at least this long goes into an answer from where it lies; shorter ones are
// copied, since a write of many small pieces costs more than copying them.
inline constexpr std::size_t kSharedPiece = 16 * 1024;

// A pull's window: the head, the revisions from < rev <= to, and whether more follow.
struct PullWindow {
    std::int64_t head = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool more = false;
};

// A pull's window as read: each batch's members, read every time (a username can change), and
// its stored operation text, shared with the operation text cache.
struct PullBatchStored {
    std::int64_t rev = 0;
    std::string client_id;
    std::string user_id;
    std::string username;
    std::int64_t at = 0;
    // Null for a text sent from where it lies (`place`), a piece at a time: one in the written
    // form, too large to hold whole for the answer.
    OpsText ops;
    StoredPlace place;
};
struct PullParts {
    PullWindow window;
    std::vector<PullBatchStored> batches;
};

// The document a state answer writes, as the database closure found it: for the head, the head
// cache's shared entry when it holds one; otherwise the stored texts, replayed afterwards
// outside the connection's lock.
struct HeadSource {
    std::int64_t rev = 0;
    bool at_head = false;
    HeadRef cached;
    std::optional<StoredState> stored;
};

// What the stored texts of the document after `rev` cost once read: the texts, and the trees
// they read into (jsonutil::TreeCost), found without copying them. 404 when no snapshot lies at or
// below `rev`.
using StoredCost = TextCost;
StoredCost stored_cost(Tx& tx, std::string_view pid, std::int64_t rev);
// The same text by text: the newest snapshot at or below `rev` (or the newest list since that
// sets the whole document) and each list after it.
StoredCosts measure_costs(Tx& tx, std::string_view pid, std::int64_t rev);
// The same from what `heads` knows when it covers `rev` from the newest snapshot at or below it
// (no text is looked at); else measured, and kept by `heads` when that tells it more than it knew.
StoredCost known_cost(Tx& tx, const HeadCache* heads, std::string_view pid, std::int64_t rev);

// A snapshot is also stored (written like a periodic one) after a revision whose operation lists
// since the last snapshot cost, texts and trees together, at least this or the document's size,
// whichever is larger, and twice what the document grew by since that snapshot: a rebuild never
// reads and holds more than about that beside the snapshot, however many large pushes came since,
// and a snapshot's text is never more than what those lists made the server read. Lists that
// mostly add to the document call for none: a snapshot would hold about what they hold.
inline constexpr std::uint64_t kSnapshotLists = std::uint64_t{64} << 20;
// ...but for a document smaller than this, once they cost this: its rebuild (or a push that
// rebuilds it) stays small work for the memory budget, which is served beside others' large work,
// however many small pushes came since its last snapshot.
inline constexpr std::uint64_t kSmallRebuild = std::uint64_t{2} << 20;

// True for the stored text of an operation list whose first operation sets the whole document:
// a rebuild of its revision or a later one reads nothing stored before it (not even a snapshot).
bool sets_root(std::string_view ops_text);

// Reads the stored texts (snapshot, operation lists; or, from the newest list that sets the whole
// document, that list and those after it on an empty document); every answer is written from
// these off the database thread. The replay: the snapshot plus the operations (those that do not apply are
// skipped); a text that does not read throws internal "json: ...".
StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev);
nlohmann::json replay(StoredState stored);
// Bytes of the stored texts (the snapshot and the lists).
std::size_t stored_bytes(const StoredState& stored);
// Asks of `allowance` (none: no limit) what a rebuild of the document at `rev` holds: the stored
// texts' bytes, their trees and `copies` texts of the document's size; their cost as known_cost
// finds it.
void charge_rebuild(Tx& tx, std::string_view pid, std::int64_t rev, Allowance* allowance, int copies,
                    const HeadCache* heads);
// The same, after the texts' bytes, their trees and `copies` texts of the document's size (what is
// written from it) were asked of `allowance` (none: no limit); their cost as known_cost finds it.
StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev, Allowance* allowance, int copies,
                         const HeadCache* heads = nullptr);

// The same texts read a few at a time, each step its own unit of work, so that a large history
// never holds the connection in one piece: the lists newest first, about kListsApart bytes a step
// (a larger list alone), down to the newest one that sets the whole document, else to the
// snapshot, which a last step reads. Lists and snapshots are never rewritten, so the steps read
// what one unit would; a project deleted in between answers 404.
struct StoredRead {
    std::string pid;
    std::int64_t snapshot_rev = 0;  // the newest snapshot at or below the revision
    std::int64_t next = 0;          // the newest list not read yet
    std::vector<std::string> newest_first;
    bool root = false;  // the last list read sets the whole document
    std::optional<StoredState> done;
};
StoredRead stored_read_start(Tx& tx, std::string_view pid, std::int64_t rev);
// Reads the next piece; `done` holds the state once everything is read.
void stored_read_step(Tx& tx, StoredRead& read);
// The steps left, all in this unit.
StoredState stored_read_rest(Tx& tx, StoredRead read);

// The answer of GET project or state in pieces: `prefix` (the answer's members up to
// `"snapshot":`), the document's text and the closing brace. A head document not cached yet is
// offered to the head cache; a large cached text is shared, not copied. Long for a document not
// cached: run it off the event loops.
std::vector<http::BodyPiece> snapshot_answer_pieces(const AppState& state, std::string_view pid, std::string prefix,
                                                    HeadSource source);

// ---- database steps (inside the caller's transaction) ----

// The live project's summary; 404 for a missing or deleted project.
ProjectMeta meta(Tx& tx, std::string_view pid);

// Stored revisions with from < rev <= to, ascending. A stored operation list that does not read
// fails the whole call (internal "json: ...").
std::vector<RevBatch> batches_between(Tx& tx, std::string_view pid, std::int64_t from, std::int64_t to);

// The document after revision `rev`: the newest snapshot at or below it plus the replay of the
// revisions after that snapshot (operations that do not apply are skipped). 404 when no snapshot
// lies at or below `rev`. Reads only; checks neither liveness nor the head.
nlohmann::json state_at_rev(Tx& tx, std::string_view pid, std::int64_t rev);

// The document at `rev` (the caller passes the head): a copy of the cached one when the cache
// holds the project at exactly `rev`, else rebuilt and cached.
nlohmann::json head_state(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev);
// The same without the copy: the cache's shared entry.
HeadRef shared_head(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev);
// For a state answer: at the head the cached entry if any, else (and below the head) the stored
// texts. 404 when no snapshot lies at or below `rev`.
// Rebuilding a document is asked of `allowance` first (none: no limit).
HeadSource head_source(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev, bool at_head,
                       Allowance* allowance = nullptr);

// The refusal of a document larger than `max_document_bytes` (413 "quota_exceeded").
ApiError document_too_large(const AppState& state);

// The head document rebuilt for a push outside the connection's lock, with its measures.
struct PushBase {
    std::int64_t rev = 0;
    nlohmann::json document;
    std::size_t tree_bytes = 0;  // json_tree_bytes
    jsonutil::DocumentSize size;
};
// Replays the stored texts of revision `rev` into a PushBase. Long: run it on the blocking pool.
PushBase push_base(std::int64_t rev, StoredState stored);
// One try of a push: written, or (`outside` and the head document neither cached nor in `base`)
// nothing written and the stored texts of the head, to be rebuilt into `base` by the caller
// before the next try. `ops` are taken only when the push is written. With `outside`, the
// periodic snapshot of a large document is left to the caller too (PushWritten::snapshot_due).
struct PushStep {
    std::optional<PushWritten> written;
    std::int64_t head = 0;
    std::optional<StoredState> rebuild;
    // Concurrent lists too large to read and parse inside the lock (with their stored bytes):
    // the caller reads them in units of their own and learns their paths outside the lock
    // (KnownLists) before the next try.
    std::vector<std::pair<std::int64_t, std::uint64_t>> lists_apart;
};
// A concurrent operation list read outside the connection's lock: its stored text, its size and
// the paths of its operations. A stored revision never changes, so what is known of it holds for
// every later try.
struct KnownList {
    // Null once known to be in the written form and too large to hold (kHeldText or more): the
    // answer reads it again where it lies, a piece at a time.
    OpsText text;
    std::uint64_t size = 0;
    std::vector<Op> paths;
};
using KnownLists = std::map<std::int64_t, KnownList>;
// Concurrent lists that together hold at least this many bytes are read and parsed apart from
// the try that writes (PushStep::lists_apart), each read unit about this much.
inline constexpr std::uint64_t kListsApart = std::uint64_t{1} << 20;
// The stored texts of the revisions `revs` (from the operation text cache, else read and kept
// there); null for a revision that is gone.
std::vector<OpsText> read_list_texts(Tx& tx, const OpsTextCache* cache, std::string_view pid,
                                     const std::vector<std::int64_t>& revs);
// What is known of a list in the written form, learnt in one pass over its text without building
// its values; none for a text in another form (know_list then reads it).
std::optional<KnownList> know_written_list(const OpsText& text);
// What is known of a list, learnt outside the lock (its operations parsed for their paths).
KnownList know_list(OpsText text);
// A single root set (a restore's) made ready outside the connection's lock: the stored text of
// its list (`[` ops::op_text `]`, allocated to fit: a large document's text is not held twice) and
// its value's measures. push_step takes the text.
struct PreparedRoot {
    std::string text;
    jsonutil::DocumentSize size;
    std::size_t tree_bytes = 0;  // json_tree_bytes
    // What the list of this one operation costs a rebuild that reads it (jsonutil::tree_cost).
    std::uint64_t list_tree = 0;
};
PreparedRoot prepare_root(nlohmann::json& document);
PushStep push_step(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                   std::string_view client_id, std::int64_t base_rev, std::vector<Op>& ops, Allowance* allowance,
                   PushBase* base, bool outside, PreparedRoot* root = nullptr, const KnownLists* known = nullptr);

// The push: checks in order (client id, operation count, role, head, base revision, distance),
// the concurrent revisions, the conflicts, the application, and when anything applied the next
// revision with its name sync and periodic snapshot. Updates the head cache; publishes nothing.
// What it builds beyond the pushed operations (the concurrent revisions' texts and their
// operations, a document rebuilt, a snapshot's text) is asked of `allowance` first (none: no
// limit); a NeedMore leaves the cache as it was. A push that makes the document larger than
// `max_document_bytes` is refused (document_too_large) unless it makes it smaller than it was.
PushWritten push_write(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                       std::string_view client_id, std::int64_t base_rev, std::vector<Op> ops,
                       Allowance* allowance = nullptr);
// The same as a record: the new revision's operations read back from their stored text.
PushResult push_inner(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                      std::string_view client_id, std::int64_t base_rev, std::vector<Op> ops);

// True when the client id is 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-".
bool valid_client_id(std::string_view client_id) noexcept;

// The project name a document's root "name" string gives: control characters removed, the first
// 120 characters kept, white space trimmed. None when the member is missing, not a string, or
// cleans to nothing.
std::optional<std::string> name_from_document(const nlohmann::json& document);

// Creates a project (row, revision-0 snapshot, audit) for an editor or above of the team. `name`
// is already cleaned and `snapshot_text` is the document's compact text.
ProjectMeta create_in(Tx& tx, std::string_view tid, const zd::auth::AuthUser& caller, std::string_view name,
                      std::string_view snapshot_text);
// The live projects of a team, most recently changed first, for any member.
std::vector<ProjectMeta> list_in(Tx& tx, std::string_view tid, std::string_view user_id);
// Renames (editor and above) and audits; `name` is already cleaned.
ProjectMeta rename_in(Tx& tx, std::string_view pid, const zd::auth::AuthUser& caller, std::string_view name);
// Marks the project deleted (admin and above) and audits.
void delete_in(Tx& tx, std::string_view pid, const zd::auth::AuthUser& caller);
// History rows below `before`, newest first; `limit` already clamped.
std::vector<HistoryEntry> history_in(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t before,
                                     std::int64_t limit);
// The same rows as stored texts, and their operations counted in two steps: from the texts in
// written form (anywhere), then the others by the database's json_array_length as before.
//
// With `apart_from` and `allowance`: when the texts hold that many bytes or more, none is read;
// each row keeps its place instead, for the caller to count where they lie (count_in_place), a
// group a unit.
std::vector<StoredHistory> history_texts(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t before,
                                        std::int64_t limit, Allowance* allowance = nullptr,
                                        std::uint64_t apart_from = std::numeric_limits<std::uint64_t>::max());
// Counts the operations of rows left unread where their texts lie: in the written form without
// a copy, else by the database's json_array_length. A row gone meanwhile throws.
void count_in_place(Tx& tx, std::string_view pid, const std::vector<StoredHistory*>& rows);
std::vector<HistoryEntry> history_counts(std::vector<StoredHistory> rows, OddTexts& odd);
void count_in_database(Tx& tx, std::vector<HistoryEntry>& entries, const OddTexts& odd);
// The clamp of the history's `limit`: 100 when absent, else into 1..1000.
std::int64_t history_limit(std::optional<std::int64_t> limit) noexcept;
// The document after `rev` for any member; 404 when rev is outside 0..head.
nlohmann::json state_in(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t rev);
// Versions, highest revision first, then newest first.
std::vector<Version> versions_in(Tx& tx, std::string_view pid, std::string_view user_id);
// Labels a revision (head when none) with its snapshot, for an editor and above; `label` cleaned.
Version create_version_in(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                          std::string_view label, std::optional<std::int64_t> rev, Allowance* allowance = nullptr);
// A version in two steps, the document's text written between them outside the connection's
// lock: what it is made of (role, range, the head's cached entry or the stored texts, charged),
// then the snapshot, the version and the audit (the role checked again).
struct VersionSource {
    std::string team_id;
    std::int64_t rev = 0;
    bool at_head = false;
    HeadRef cached;
    // Not cached: the stored texts, begun in the unit and left for stored_read_step (a unit a
    // step, so that a document of large revisions is not read in one), then read into `stored`.
    std::optional<StoredRead> reading;
    std::optional<StoredState> stored;
};
VersionSource version_source(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                             std::optional<std::int64_t> rev, Allowance* allowance = nullptr);
// The compact text of the version's document; the document rebuilt for the head is offered to
// the head cache. 413 past `max_document_bytes`.
// `cost`: where the text's cost (what a rebuild reading it costs) goes, when given.
std::string version_text(const AppState& state, std::string_view pid, VersionSource source, TextCost* cost = nullptr);
Version version_write(Tx& tx, std::string_view pid, const zd::auth::AuthUser& caller, std::string_view label,
                      std::int64_t rev, std::string text);

// Writes the document of `rev` as one root set at the head, audited.
PushWritten restore_write(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                          std::string_view client_id, std::int64_t rev, Allowance* allowance = nullptr);
// The same in two steps, the document replayed between them outside the connection's lock: the
// stored texts of `rev` (role and range checked), then the root set at the head as it is then.
StoredState restore_texts(Tx& tx, std::string_view pid, const zd::auth::AuthUser& caller, std::int64_t rev,
                          Allowance* allowance = nullptr, const HeadCache* heads = nullptr);
// The checks and the charge of restore_texts, its texts left for stored_read_step.
StoredRead restore_start(Tx& tx, std::string_view pid, const zd::auth::AuthUser& caller, std::int64_t rev,
                         Allowance* allowance, const HeadCache* heads);
// `root`: the document's root set made ready by prepare_root, when the caller did.
PushWritten restore_apply(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                          std::string_view client_id, std::int64_t rev, nlohmann::json document,
                          Allowance* allowance = nullptr, bool outside = false, PreparedRoot* root = nullptr);
// The same as a record (see push_inner).
PushResult restore_in(Tx& tx, const AppState& state, std::string_view pid, const zd::auth::AuthUser& caller,
                      std::string_view client_id, std::int64_t rev);

// The revision window of a pull after its wait: at most 1000 revisions after max(since, 0).
PullWindow pull_window(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t since);
// The window's batches; their operation texts from `cache` where it holds them, the others from
// the database, then kept in the cache (none when it is null).
// With `stream_from`, see stored_batches.
PullParts pull_parts_read(Tx& tx, const OpsTextCache* cache, std::string_view pid, std::string_view user_id,
                          std::int64_t since, Allowance* allowance = nullptr,
                          std::uint64_t stream_from = std::numeric_limits<std::uint64_t>::max());
// The batches from < rev <= to with their stored operation texts, from `cache` where it holds
// them, else read (their bytes and the batch members asked of `allowance` first) and then kept
// in the cache.
//
// With `stream_from`: when the texts not cached hold that many bytes or more, none of them is
// read; each such batch is left with its place instead (ops null), only the members asked of
// `allowance`, and the caller checks them (check_streamed) and streams them (batch_stream).
std::vector<PullBatchStored> stored_batches(Tx& tx, const OpsTextCache* cache, std::string_view pid, std::int64_t from,
                                            std::int64_t to, Allowance* allowance, const KnownLists* known = nullptr,
                                            std::uint64_t stream_from = std::numeric_limits<std::uint64_t>::max());

// ---- answers that read their stored texts while they are sent ----

// Where an answer's long texts are copied to be sent (TextSpills), and whose share of the disk the
// copies it makes count against. Without `spills` every text is read from the database a piece at
// a time.
struct SpillPlace {
    const TextSpills* spills = nullptr;
    std::filesystem::path dir;
    std::shared_ptr<DiskSpace> space;
    std::string client;
};
// Texts this long or longer are sent from a copy in a file (SpillPlace) when the disk has room for
// it: a piece read from the database costs a walk of the text's pages from its start (75 ms for a
// piece 89 MB in), a piece of the copy the same anywhere.
inline constexpr std::uint64_t kSpillFrom = std::uint64_t{1} << 20;

// A window or a push whose texts not cached hold this many bytes or more is answered while its
// texts are read, a piece at a time, never holding them all.
inline constexpr std::uint64_t kStreamFrom = std::uint64_t{8} << 20;
// About how much of such an answer's texts one read unit checks; the pieces read while it is sent
// are as large as the server asks for its client's pace, at most as large as this.
inline constexpr std::uint64_t kStreamPiece = http::BodyStream::kLargestPiece;
// A push's known list in the written form at least this long is not kept for its answer; a
// shorter one is.
inline constexpr std::uint64_t kHeldText = kSharedPiece;

// What check_streamed reads at a time: the texts of `batches` at the places where their ops is
// null, each checked for the written form (stored_ops::written_count) where it lies. A text in
// that form stays where it is (ops null), however short; any other is kept (ops set), to be sent
// as the operations it reads as. A revision gone meanwhile throws (the answer cannot be made).
void check_places(Tx& tx, std::string_view pid, std::vector<PullBatchStored*> batches);
// The groups of batches one check_places reads: about kStreamPiece bytes, a larger text alone.
// Lists in `known` were checked when they were learnt.
std::vector<std::vector<PullBatchStored*>> check_groups(std::vector<PullBatchStored>& batches,
                                                        const KnownLists* known = nullptr);
// The answer's bytes of `batches` joined by commas, each `{members,"ops":TEXT}`.
std::uint64_t batches_bytes(const std::vector<PullBatchStored>& batches);
// The stream of `batches` (see Response::stream), then `tail`: each call reads about the bytes
// it is asked for of stored texts in one read unit. `kept`: bytes of the batches' texts in hand
// that the answer holds of its own (not shared with the cache), counted in what it holds.
http::BodyStream batch_stream(Db db, std::string pid, std::vector<PullBatchStored> batches,
                              std::vector<http::BodyPiece> tail, std::uint64_t kept, SpillPlace place = {});
// The concurrent batches of a written push with their texts and places, taken out of it.
std::vector<PullBatchStored> concurrent_batches(PushWritten& written);
// The answer of a push whose concurrent texts are sent while they are read (`concurrent`, from
// concurrent_batches, checked): the bytes push_answer_pieces gives. `kept`: as for batch_stream.
http::Response push_answer_streamed(Db db, std::string pid, PushWritten&& written,
                                    std::vector<PullBatchStored> concurrent, std::uint64_t kept, SpillPlace place = {});
// Whether a written push's answer reads texts where they lie.
bool streams_texts(const PushWritten& written);
// The answer of a window whose texts left where they lie are sent while they are read (checked
// by check_places): the bytes pull_answer_pieces gives. Measures the texts in hand, which may
// write one again: off the event loops. `kept`: as for batch_stream.
http::Response pull_answer_streamed(Db db, std::string pid, PullParts&& parts, std::uint64_t kept, SpillPlace place = {});
// The window's answer in pieces, the bytes of ordered_json(PullResult).dump() with invalid UTF-8
// replaced: a stored operation list in the written form goes in as it is (shared, not copied,
// when at least kSharedPiece long); any other is replaced by the operations it reads as. Long
// for a window with texts not yet checked: run it off the database thread and the event loops.
std::vector<http::BodyPiece> pull_answer_pieces(const PullParts& parts);
// The bytes pull_answer_pieces makes of its own (not shared), at most.
std::size_t pull_answer_own(const PullParts& parts);
// The same window read into operations.
PullResult pull_read(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t since);

// ---- handlers ----

// GET /api/teams/{tid}/projects
boost::asio::awaitable<http::Response> list(http::Ctx& ctx);
// POST /api/teams/{tid}/projects
boost::asio::awaitable<http::Response> create(http::Ctx& ctx);
// GET /api/projects/{pid}
boost::asio::awaitable<http::Response> get_project(http::Ctx& ctx);
// PATCH /api/projects/{pid}
boost::asio::awaitable<http::Response> rename(http::Ctx& ctx);
// DELETE /api/projects/{pid}
boost::asio::awaitable<http::Response> delete_project(http::Ctx& ctx);
// POST /api/projects/{pid}/ops
boost::asio::awaitable<http::Response> push(http::Ctx& ctx);
// GET /api/projects/{pid}/ops
boost::asio::awaitable<http::Response> pull(http::Ctx& ctx);
// GET /api/projects/{pid}/history
boost::asio::awaitable<http::Response> history(http::Ctx& ctx);
// GET /api/projects/{pid}/state
boost::asio::awaitable<http::Response> state_at(http::Ctx& ctx);
// GET /api/projects/{pid}/versions
boost::asio::awaitable<http::Response> list_versions(http::Ctx& ctx);
// POST /api/projects/{pid}/versions
boost::asio::awaitable<http::Response> create_version(http::Ctx& ctx);
// POST /api/projects/{pid}/restore
boost::asio::awaitable<http::Response> restore(http::Ctx& ctx);

// ---- API description ----

#define ZD_PROJECTS_DECL(name)                        \
    struct path_##name {                              \
        static openapi::Operation operation();        \
        static void schemas(openapi::SchemaList& out); \
    };
ZD_PROJECTS_DECL(list)
ZD_PROJECTS_DECL(create)
ZD_PROJECTS_DECL(get_project)
ZD_PROJECTS_DECL(rename)
ZD_PROJECTS_DECL(delete_project)
ZD_PROJECTS_DECL(push)
ZD_PROJECTS_DECL(pull)
ZD_PROJECTS_DECL(history)
ZD_PROJECTS_DECL(state_at)
ZD_PROJECTS_DECL(list_versions)
ZD_PROJECTS_DECL(create_version)
ZD_PROJECTS_DECL(restore)
#undef ZD_PROJECTS_DECL

}  // namespace zd::routes::projects
