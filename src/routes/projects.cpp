#include "routes/projects.hpp"
#include "routes/projects_texts.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "audit.hpp"
#include "auth.hpp"
#include "blocking.hpp"
#include "dispose.hpp"
#include "error_body.hpp"
#include "http/make_room.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "routes/charged.hpp"
#include "routes/clean.hpp"
#include "stored_ops.hpp"
#include "unicode.hpp"

namespace zd::routes::projects {

using http::Ctx;
using http::Response;
using nlohmann::json;
using nlohmann::ordered_json;
using zd::auth::AuthUser;

namespace {

constexpr std::string_view kMetaSql =
    "SELECT p.id, p.team_id, p.name, p.rev, p.created_at, p.updated_at, u.username FROM projects p "
    "LEFT JOIN users u ON u.id = p.updated_by WHERE p.id = ?1 AND p.deleted = 0";
constexpr std::string_view kListSql =
    "SELECT p.id, p.team_id, p.name, p.rev, p.created_at, p.updated_at, u.username FROM projects p "
    "LEFT JOIN users u ON u.id = p.updated_by WHERE p.team_id = ?1 AND p.deleted = 0 ORDER BY p.updated_at DESC";
constexpr std::string_view kBatchesSql =
    "SELECT r.rev, r.client_id, r.user_id, COALESCE(u.username, ''), r.at, r.ops FROM revisions r "
    "LEFT JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1 AND r.rev > ?2 AND r.rev <= ?3 ORDER BY r.rev";
// The batch members of a pull window, without the operations (their texts lie on overflow pages).
constexpr std::string_view kBatchHeadsSql =
    "SELECT r.rev, r.client_id, r.user_id, COALESCE(u.username, ''), r.at, r.rowid FROM revisions r "
    "LEFT JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1 AND r.rev > ?2 AND r.rev <= ?3 ORDER BY r.rev";
constexpr std::string_view kOpsTextsSql =
    "SELECT rev, ops FROM revisions WHERE project_id = ?1 AND rev >= ?2 AND rev <= ?3 ORDER BY rev";
constexpr std::string_view kSnapshotSql =
    "SELECT rev, data FROM snapshots WHERE project_id = ?1 AND rev <= ?2 ORDER BY rev DESC LIMIT 1";
constexpr std::string_view kSnapshotRevSql =
    "SELECT rev FROM snapshots WHERE project_id = ?1 AND rev <= ?2 ORDER BY rev DESC LIMIT 1";
// Newest first: a rebuild reads back to the newest list that sets the whole document, no further.
constexpr std::string_view kOpsTextsNewestFirstSql =
    "SELECT rev, ops FROM revisions WHERE project_id = ?1 AND rev >= ?2 AND rev <= ?3 ORDER BY rev DESC";
// How the server writes a list whose first operation sets the whole document (a restore's, or a
// push of a whole document).
constexpr std::string_view kRootSetPrefix = R"([{"op":"set","path":[],"value":)";
constexpr std::string_view kHistorySql =
    "SELECT r.rev, r.at, COALESCE(u.username, ''), r.client_id, r.ops FROM revisions r "
    "LEFT JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1 AND r.rev < ?2 ORDER BY r.rev DESC LIMIT ?3";
// The same rows without their texts, with their places.
constexpr std::string_view kHistoryHeadsSql =
    "SELECT r.rev, r.at, COALESCE(u.username, ''), r.client_id, r.rowid FROM revisions r "
    "LEFT JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1 AND r.rev < ?2 ORDER BY r.rev DESC LIMIT ?3";
// A text where it lies, once its project's deletion has been seen not to have begun: from that
// commit on its large texts may be overwritten with zeros in place (account_sweep.hpp).
constexpr std::string_view kRevisionOpsSql =
    "SELECT r.rowid, r.ops FROM revisions r JOIN projects p ON p.id = r.project_id AND p.deleted = 0 "
    "WHERE r.project_id = ?1 AND r.rev = ?2";

constexpr std::string_view kClientIdMessage = "client_id must be 1-64 characters [A-Za-z0-9_-]";
constexpr std::string_view kRootMessage = "the project root must stay a JSON object";

ProjectMeta map_meta(const Row& r) {
    return ProjectMeta{r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4), r.i64(5), r.opt_text(6)};
}


// The head cache's estimate of a document after an operation applies: a set value adds its
// tree and a member, a root set replaces the whole; what a set replaces or a del removes
// (`replaced`, measured before the operation applies) comes off.
constexpr std::size_t kMember = 128;
std::size_t grown_tree_bytes(std::size_t bytes, const Op& op, std::size_t replaced) {
    const auto* set = std::get_if<Op::Set>(&op.v);
    if (set && set->path.empty()) return json_tree_bytes(set->value);
    if (set) bytes += json_tree_bytes(set->value) + kMember + set->path.back().size();
    return bytes - std::min(bytes, replaced);
}

// The tree bytes of the member an operation replaces or removes, if the document has it.
std::size_t replaced_tree_bytes(json& document, const Op& op) {
    if (std::holds_alternative<Op::Order>(op.v) || op.path().empty()) return 0;
    json* at = &document;
    for (const auto& segment : op.path()) {
        at = ops::child_mut(*at, segment);
        if (!at) return 0;
    }
    return json_tree_bytes(*at) + kMember + op.path().back().size();
}

}  // namespace

// ---- records ----

void to_json(ordered_json& j, const ProjectMeta& m) {
    j = ordered_json::object();
    j["id"] = m.id;
    j["team_id"] = m.team_id;
    j["name"] = m.name;
    j["rev"] = m.rev;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    if (m.updated_by) j["updated_by"] = *m.updated_by;
    else j["updated_by"] = nullptr;
}

void to_json(ordered_json& j, const RevBatch& b) {
    j = ordered_json::object();
    j["rev"] = b.rev;
    j["client_id"] = b.client_id;
    j["user_id"] = b.user_id;
    j["username"] = b.username;
    j["at"] = b.at;
    ordered_json list = ordered_json::array();
    for (const auto& op : b.ops) list.push_back(op);
    j["ops"] = std::move(list);
}

void to_json(ordered_json& j, const Conflict& c) {
    j = ordered_json::object();
    j["index"] = c.index;
    j["path"] = c.path;
    j["rev"] = c.rev;
    j["client_id"] = c.client_id;
    j["username"] = c.username;
}

void to_json(ordered_json& j, const Rejected& r) {
    j = ordered_json::object();
    j["index"] = r.index;
    j["reason"] = r.reason;
}

void to_json(ordered_json& j, const PushResult& r) {
    j = ordered_json::object();
    j["rev"] = r.rev;
    j["batches"] = json_array(r.batches);
    j["conflicts"] = json_array(r.conflicts);
    j["rejected"] = json_array(r.rejected);
}

namespace {
// A text as a JSON string, invalid UTF-8 replaced as in every answer.
void append_string(std::string& out, std::string_view text) { out += answer_text(nlohmann::json(text)); }
}  // namespace

void append_batch_head(std::string& out, std::int64_t rev, std::string_view client_id, std::string_view user_id,
                       std::string_view username, std::int64_t at) {
    out += "{\"rev\":" + std::to_string(rev) + ",\"client_id\":";
    append_string(out, client_id);
    out += ",\"user_id\":";
    append_string(out, user_id);
    out += ",\"username\":";
    append_string(out, username);
    out += ",\"at\":" + std::to_string(at) + ",\"ops\":";
}

std::string push_answer_head(const PushResult& r) { return "{\"rev\":" + std::to_string(r.rev) + ",\"batches\":["; }

std::string push_answer_tail(const PushResult& r) {
    std::string tail = "],\"conflicts\":";
    tail += answer_text(json_array(r.conflicts));
    tail += ",\"rejected\":";
    tail += answer_text(json_array(r.rejected));
    tail += '}';
    return tail;
}

// Written straight from the operations, whose values can be large: no second tree of them is
// built for the answer. The bytes equal ordered_json(r).dump().
std::string push_result_text(const PushResult& r) {
    std::string out = push_answer_head(r);
    for (std::size_t i = 0; i < r.batches.size(); ++i) {
        const RevBatch& b = r.batches[i];
        if (i) out += ',';
        append_batch_head(out, b.rev, b.client_id, b.user_id, b.username, b.at);
        out += ops::ops_text(b.ops);
        out += '}';
    }
    out += push_answer_tail(r);
    return out;
}

std::string rewritten_ops_text(std::string_view stored) {
    ordered_json list = ordered_json::array();
    for (const Op& op : ops::parse_ops(stored)) list.push_back(op);
    return answer_text(list);
}

void append_stored_batch(std::vector<http::BodyPiece>& out, std::string& run, std::int64_t rev,
                         std::string_view client_id, std::string_view user_id, std::string_view username,
                         std::int64_t at, const OpsText& ops) {
    append_batch_head(run, rev, client_id, user_id, username, at);
    const std::string& text = ops->text();
    if (!ops->written()) {
        run += rewritten_ops_text(text);
    } else if (text.size() >= kSharedPiece) {
        out.push_back(http::BodyPiece::take(std::move(run)));
        out.push_back(http::BodyPiece::keep(ops, text));
        run.clear();
    } else {
        run += text;
    }
    run += '}';
}

namespace {
std::string joined(std::vector<http::BodyPiece> pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.bytes().size();
    std::string out;
    out.reserve(n);
    for (const auto& p : pieces) out += p.bytes();
    return out;
}
}  // namespace

std::vector<http::BodyPiece> push_answer_pieces(PushWritten&& written) {
    const PushResult& r = written.result;
    std::vector<http::BodyPiece> out;
    std::string run = push_answer_head(r);
    for (std::size_t i = 0; i < r.batches.size(); ++i) {
        const RevBatch& b = r.batches[i];
        if (i) run += ',';
        if (i < written.texts.size()) {
            append_stored_batch(out, run, b.rev, b.client_id, b.user_id, b.username, b.at, written.texts[i]);
            continue;
        }
        append_new_batch(out, run, b, written);
    }
    run += push_answer_tail(r);
    out.push_back(http::BodyPiece::take(std::move(run)));
    return out;
}

void append_new_batch(std::vector<http::BodyPiece>& out, std::string& run, const RevBatch& b, PushWritten& written) {
    // Its stored text, moved in.
    append_batch_head(run, b.rev, b.client_id, b.user_id, b.username, b.at);
    if (written.ops_text) {
        out.push_back(http::BodyPiece::take(std::move(run)));
        out.push_back(http::BodyPiece::take(std::move(*written.ops_text)));
        written.ops_text.reset();
        run.clear();
    } else {
        run += ops::ops_text(b.ops);
    }
    run += '}';
}

std::string push_answer_text(PushWritten&& written) { return joined(push_answer_pieces(std::move(written))); }

void to_json(ordered_json& j, const PullResult& r) {
    j = ordered_json::object();
    j["head"] = r.head;
    j["batches"] = json_array(r.batches);
    j["more"] = r.more;
}

void to_json(ordered_json& j, const HistoryEntry& h) {
    j = ordered_json::object();
    j["rev"] = h.rev;
    j["at"] = h.at;
    j["username"] = h.username;
    j["client_id"] = h.client_id;
    j["op_count"] = h.op_count;
}

void to_json(ordered_json& j, const Version& v) {
    j = ordered_json::object();
    j["id"] = v.id;
    j["rev"] = v.rev;
    j["label"] = v.label;
    j["created_at"] = v.created_at;
    j["created_by"] = v.created_by;
}

// ---- schemas ----

openapi::Schema ProjectMeta::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("team_id", openapi::str())
        .req("name", openapi::str())
        .req("rev", openapi::int64())
        .req("created_at", openapi::int64())
        .req("updated_at", openapi::int64())
        .opt("updated_by", openapi::str_or_null());
}
void ProjectMeta::schemas(openapi::SchemaList& out) { out.emplace_back("ProjectMeta", compose()); }

openapi::Schema ProjectWithSnapshot::compose() {
    return openapi::object().req("meta", openapi::ref("ProjectMeta")).req("snapshot", openapi::object());
}
void ProjectWithSnapshot::schemas(openapi::SchemaList& out) {
    out.emplace_back("ProjectWithSnapshot", compose());
    ProjectMeta::schemas(out);
}

openapi::Schema CreateProjectReq::compose() {
    return openapi::object().req("name", openapi::str()).req("snapshot", openapi::object());
}
void CreateProjectReq::schemas(openapi::SchemaList& out) { out.emplace_back("CreateProjectReq", compose()); }

openapi::Schema RenameReq::compose() { return openapi::object().req("name", openapi::str()); }
void RenameReq::schemas(openapi::SchemaList& out) { out.emplace_back("RenameReq", compose()); }

openapi::Schema PushReq::compose() {
    return openapi::object()
        .req("client_id", openapi::str())
        .req("base_rev", openapi::int64())
        .req("ops", openapi::array(openapi::object()));
}
void PushReq::schemas(openapi::SchemaList& out) { out.emplace_back("PushReq", compose()); }

openapi::Schema RevBatch::compose() {
    return openapi::object()
        .req("rev", openapi::int64())
        .req("client_id", openapi::str())
        .req("user_id", openapi::str())
        .req("username", openapi::str())
        .req("at", openapi::int64())
        .req("ops", openapi::array(openapi::object()).desc("Ops as applied (see ROVER-ozudi.md §4.1)."));
}
void RevBatch::schemas(openapi::SchemaList& out) { out.emplace_back("RevBatch", compose()); }

openapi::Schema Conflict::compose() {
    return openapi::object()
        .req("index", openapi::integer().min(0))
        .req("path", openapi::array(openapi::str()))
        .req("rev", openapi::int64())
        .req("client_id", openapi::str())
        .req("username", openapi::str());
}
void Conflict::schemas(openapi::SchemaList& out) { out.emplace_back("Conflict", compose()); }

openapi::Schema Rejected::compose() {
    return openapi::object().req("index", openapi::integer().min(0)).req("reason", openapi::str());
}
void Rejected::schemas(openapi::SchemaList& out) { out.emplace_back("Rejected", compose()); }

openapi::Schema PushResult::compose() {
    return openapi::object()
        .req("rev", openapi::int64())
        .req("batches", openapi::array(openapi::ref("RevBatch")))
        .req("conflicts", openapi::array(openapi::ref("Conflict")))
        .req("rejected", openapi::array(openapi::ref("Rejected")));
}
void PushResult::schemas(openapi::SchemaList& out) {
    out.emplace_back("PushResult", compose());
    RevBatch::schemas(out);
    Conflict::schemas(out);
    Rejected::schemas(out);
}

openapi::Schema PullResult::compose() {
    return openapi::object()
        .req("head", openapi::int64())
        .req("batches", openapi::array(openapi::ref("RevBatch")))
        .req("more", openapi::boolean());
}
void PullResult::schemas(openapi::SchemaList& out) {
    out.emplace_back("PullResult", compose());
    RevBatch::schemas(out);
}

openapi::Schema HistoryEntry::compose() {
    return openapi::object()
        .req("rev", openapi::int64())
        .req("at", openapi::int64())
        .req("username", openapi::str())
        .req("client_id", openapi::str())
        .req("op_count", openapi::int64());
}
void HistoryEntry::schemas(openapi::SchemaList& out) { out.emplace_back("HistoryEntry", compose()); }

openapi::Schema StateAt::compose() { return openapi::object().req("rev", openapi::int64()).req("snapshot", openapi::object()); }
void StateAt::schemas(openapi::SchemaList& out) { out.emplace_back("StateAt", compose()); }

openapi::Schema Version::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("rev", openapi::int64())
        .req("label", openapi::str())
        .req("created_at", openapi::int64())
        .req("created_by", openapi::str());
}
void Version::schemas(openapi::SchemaList& out) { out.emplace_back("Version", compose()); }

openapi::Schema CreateVersionReq::compose() {
    return openapi::object().req("label", openapi::str()).opt("rev", openapi::int64_or_null());
}
void CreateVersionReq::schemas(openapi::SchemaList& out) { out.emplace_back("CreateVersionReq", compose()); }

openapi::Schema RestoreReq::compose() { return openapi::object().req("client_id", openapi::str()).req("rev", openapi::int64()); }
void RestoreReq::schemas(openapi::SchemaList& out) { out.emplace_back("RestoreReq", compose()); }

// ---- database steps ----

ProjectMeta meta(Tx& tx, std::string_view pid) {
    auto m = tx.row(kMetaSql, Params{pid}, map_meta);
    if (!m) throw ApiError::not_found();
    return std::move(*m);
}

std::vector<RevBatch> batches_between(Tx& tx, std::string_view pid, std::int64_t from, std::int64_t to) {
    if (to <= from) return {};
    struct Raw {
        RevBatch batch;
        std::string ops;
    };
    auto rows = tx.rows(kBatchesSql, Params{pid, from, to}, [](const Row& r) {
        return Raw{RevBatch{r.i64(0), r.text(1), r.text(2), r.text(3), r.i64(4), {}}, r.text(5)};
    });
    std::vector<RevBatch> out;
    out.reserve(rows.size());
    for (auto& raw : rows) {
        raw.batch.ops = ops::parse_ops(raw.ops);
        out.push_back(std::move(raw.batch));
    }
    return out;
}

bool sets_root(std::string_view ops_text) { return ops_text.starts_with(kRootSetPrefix); }

namespace {

// The revision of the newest snapshot at or below `rev`; 404 without one.
std::int64_t snapshot_rev_at(Tx& tx, std::string_view pid, std::int64_t rev) {
    auto found = tx.row(kSnapshotRevSql, Params{pid, rev}, [](const Row& r) { return r.i64(0); });
    if (!found) throw ApiError::not_found();
    return *found;
}

// Calls `each(rev, text)` for the operation lists after `snapshot` up to `rev`, newest first,
// down to the newest one that sets the whole document, or until `each` returns false; returns the
// revision of the one that sets the whole document, if it was reached.
template <class Each>
std::optional<std::int64_t> lists_back_to_root(Tx& tx, std::string_view pid, std::int64_t snapshot, std::int64_t rev,
                                               Each each) {
    std::optional<std::int64_t> root;
    if (rev <= snapshot) return root;
    const Params range{pid, snapshot + 1, rev};
    tx.query(kOpsTextsNewestFirstSql, &range, nullptr, [&](const Row& r) {
        const std::string_view text = r.text_view(1);
        const bool more = each(r.i64(0), text);
        if (!sets_root(text)) return more;
        root = r.i64(0);
        return false;
    });
    return root;
}

}  // namespace

StoredRead stored_read_start(Tx& tx, std::string_view pid, std::int64_t rev) {
    StoredRead read;
    read.pid = std::string(pid);
    read.snapshot_rev = snapshot_rev_at(tx, pid, rev);
    read.next = rev;
    return read;
}

void stored_read_step(Tx& tx, StoredRead& read) {
    if (read.done) return;
    if (!read.root) {
        std::uint64_t bytes = 0;
        auto keep = [&](std::int64_t at, std::string_view text) {
            read.newest_first.emplace_back(text);
            bytes += text.size();
            read.next = at - 1;
            return bytes < kListsApart;
        };
        read.root = lists_back_to_root(tx, read.pid, read.snapshot_rev, read.next, keep).has_value();
        // Stopped for the step's size with lists left: the next step goes on from there.
        if (!read.root && bytes >= kListsApart && read.next > read.snapshot_rev) return;
    }
    StoredState out;
    out.ops.reserve(read.newest_first.size());
    for (auto it = read.newest_first.rbegin(); it != read.newest_first.rend(); ++it) out.ops.push_back(std::move(*it));
    read.newest_first.clear();
    if (read.root) {
        // The first list replaces whatever it starts from.
        out.snapshot_rev = read.next;
        out.snapshot = "{}";
    } else {
        const Params at{read.pid, read.snapshot_rev};
        auto snap = tx.row(kSnapshotSql, at, [](const Row& r) { return std::pair{r.i64(0), r.text(1)}; });
        if (!snap || snap->first != read.snapshot_rev) throw ApiError::not_found();
        out.snapshot_rev = snap->first;
        out.snapshot = std::move(snap->second);
    }
    read.done = std::move(out);
}

StoredState stored_read_rest(Tx& tx, StoredRead read) {
    while (!read.done) stored_read_step(tx, read);
    return std::move(*read.done);
}

StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev) {
    // The steps of a read apart, all in this unit.
    return stored_read_rest(tx, stored_read_start(tx, pid, rev));
}

StoredCosts measure_costs(Tx& tx, std::string_view pid, std::int64_t rev) {
    auto cost_of = [](std::string_view text) { return TextCost{text.size(), jsonutil::tree_cost(text)}; };
    const std::int64_t snapshot = snapshot_rev_at(tx, pid, rev);
    // Measured where the connection holds them, without a copy.
    std::vector<std::pair<std::int64_t, TextCost>> newest_first;
    auto measure = [&](std::int64_t at, std::string_view text) {
        newest_first.emplace_back(at, cost_of(text));
        return true;
    };
    const std::optional<std::int64_t> root = lists_back_to_root(tx, pid, snapshot, rev, measure);
    StoredCosts out;
    if (root) {
        out.snapshot_rev = *root;
        out.snapshot = newest_first.back().second;
        out.from_list = true;
        newest_first.pop_back();
    } else {
        const Params at{pid, snapshot};
        tx.query(kSnapshotSql, &at, nullptr, [&](const Row& r) {
            out.snapshot_rev = r.i64(0);
            out.snapshot = cost_of(r.text_view(1));
            return false;
        });
    }
    // Each list at its revision's place: a missing revision reads as nothing.
    out.lists.resize(static_cast<std::size_t>(rev - out.snapshot_rev));
    for (const auto& [at, cost] : newest_first) out.lists[static_cast<std::size_t>(at - out.snapshot_rev - 1)] = cost;
    return out;
}

StoredCost stored_cost(Tx& tx, std::string_view pid, std::int64_t rev) {
    const StoredCosts costs = measure_costs(tx, pid, rev);
    return costs.up_to(rev);
}

StoredCost known_cost(Tx& tx, const HeadCache* heads, std::string_view pid, std::int64_t rev) {
    std::optional<StoredCosts> known = heads ? heads->stored_costs(pid) : std::nullopt;
    if (known && known->covers(rev)) {
        // Unless a newer snapshot at or below `rev` was stored meanwhile (a version's), which the
        // rebuild reads instead.
        // (A list that sets the whole document is read instead of any snapshot before it.)
        const std::int64_t newest = snapshot_rev_at(tx, pid, rev);
        if (known->from_list ? newest < known->snapshot_rev : newest == known->snapshot_rev) return known->up_to(rev);
    }
    StoredCosts measured = measure_costs(tx, pid, rev);
    const StoredCost cost = measured.up_to(rev);
    if (heads) heads->note_costs(pid, std::move(measured));
    return cost;
}

void charge_rebuild(Tx& tx, std::string_view pid, std::int64_t rev, Allowance* allowance, int copies,
                    const HeadCache* heads) {
    if (!allowance) return;
    // The texts, and what the replay holds at most: the trees they read into (each list of
    // operations read and applied in turn, its values moved into the document).
    const StoredCost cost = known_cost(tx, heads, pid, rev);
    allowance->need(cost.text + cost.tree + static_cast<std::uint64_t>(copies) * cost.text);
}

StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev, Allowance* allowance, int copies,
                         const HeadCache* heads) {
    charge_rebuild(tx, pid, rev, allowance, copies, heads);
    return stored_state(tx, pid, rev);
}

std::size_t stored_bytes(const StoredState& stored) {
    std::size_t n = stored.snapshot.size();
    for (const std::string& text : stored.ops) n += text.size();
    return n;
}

json replay(StoredState stored) {
    json state = jsonutil::parse_stored_or_throw(stored.snapshot);
    std::string().swap(stored.snapshot);
    for (auto& text : stored.ops) {
        std::vector<Op> list = ops::parse_ops(text);
        std::string().swap(text);
        // Moved in: a copy would hold every set value twice until the list goes.
        (void)ops::apply_ops_taking(state, list);
    }
    return state;
}

json state_at_rev(Tx& tx, std::string_view pid, std::int64_t rev) { return replay(stored_state(tx, pid, rev)); }

HeadRef shared_head(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev) {
    if (HeadRef cached = state.heads.share(pid, rev)) return cached;
    json document = state_at_rev(tx, pid, rev);
    const std::uint64_t size = jsonutil::document_size(document).total();
    return state.heads.offer(pid, rev, std::move(document), size);
}

ApiError document_too_large(const AppState& state) {
    return ApiError::quota_exceeded("project document too large: at most " +
                                    std::to_string(state.config->max_document_bytes) + " bytes");
}

PushBase push_base(std::int64_t rev, StoredState stored) {
    PushBase out;
    out.rev = rev;
    out.document = replay(std::move(stored));
    out.tree_bytes = json_tree_bytes(out.document);
    out.size = jsonutil::document_size(out.document);
    return out;
}

json head_state(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev) {
    return shared_head(tx, state, pid, rev)->document();
}

bool valid_client_id(std::string_view client_id) noexcept {
    if (client_id.empty() || client_id.size() > 64) return false;
    return std::all_of(client_id.begin(), client_id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> name_from_document(const json& document) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("name");
    if (it == document.end() || !it->is_string()) return std::nullopt;
    const std::string cleaned = unicode::remove_controls(it->get_ref<const std::string&>());
    // The first 120 characters (code points), then trimmed.
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < cleaned.size() && count < kNameMax; ++count) pos += unicode::decode(cleaned, pos).len;
    std::string name(unicode::trim_white_space(std::string_view(cleaned).substr(0, pos)));
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {
// Operations with their paths only: what the conflicts are found from.
std::vector<Op> paths_of(std::string_view stored) {
    if (auto out = written_op_paths(stored)) return std::move(*out);
    std::vector<Op> out;
    for (Op& op : ops::parse_ops(stored)) out.push_back(Op::del(op.path()));
    return out;
}

// The concurrent lists of (from, to] not in `known`, with their stored bytes, measured where
// they lie without reading them.
std::vector<std::pair<std::int64_t, std::uint64_t>> unknown_lists(Tx& tx, std::string_view pid, std::int64_t from,
                                                                  std::int64_t to, const KnownLists& known) {
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    const Params range{pid, from, to};
    tx.query("SELECT rev, rowid FROM revisions WHERE project_id = ?1 AND rev > ?2 AND rev <= ?3 ORDER BY rev", &range,
             nullptr, [&](const Row& r) {
                 if (!known.count(r.i64(0))) rows.emplace_back(r.i64(0), r.i64(1));
                 return true;
             });
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    out.reserve(rows.size());
    for (const auto& [rev, rowid] : rows) out.emplace_back(rev, tx.value_bytes("revisions", "ops", rowid).value_or(0));
    return out;
}

// What the paths of one operation list hold in memory: the operations and their segments.
std::uint64_t paths_bytes(const std::vector<Op>& paths) {
    std::uint64_t bytes = paths.capacity() * sizeof(Op);
    for (const Op& op : paths) {
        bytes += op.path().capacity() * sizeof(std::string);
        for (const std::string& seg : op.path())
            if (seg.capacity() > 15) bytes += seg.capacity() + 1;
    }
    return bytes;
}
// What the members or elements an operation's last segment names take of the document's size
// (jsonutil::DocumentSize), less the separator their parent saves when it has any: the
// difference of this before and after the operation is what it changed. Zero for the root and
// an order (which moves elements, never resizes them).
struct Region {
    std::int64_t text = 0;
    std::int64_t tree = 0;
};
Region region_of(json& document, const Op& op) {
    Region out;
    const auto& path = op.path();
    if (path.empty() || std::holds_alternative<Op::Order>(op.v)) return out;
    json* parent = &document;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        parent = ops::child_mut(*parent, path[i]);
        if (!parent) return out;
    }
    auto add = [&out](const jsonutil::DocumentSize& s) {
        out.text += static_cast<std::int64_t>(s.text);
        out.tree += static_cast<std::int64_t>(s.tree);
    };
    const ops::Segment seg = ops::parse_segment(path.back());
    if (seg.kind == ops::Segment::Kind::Key) {
        if (!parent->is_object()) return out;
        const auto& obj = parent->get_ref<const json::object_t&>();
        if (auto it = obj.find(seg.text); it != obj.end()) add(jsonutil::member_size(it->first, it->second));
        if (!obj.empty()) out.text -= 1;
        return out;
    }
    if (!parent->is_array()) return out;
    const auto& arr = parent->get_ref<const json::array_t&>();
    for (const json& e : arr) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id != e.end() && id->is_string() && id->get_ref<const std::string&>() == seg.text) add(jsonutil::element_size(e));
    }
    if (!arr.empty()) out.text -= 1;
    return out;
}

void grow(jsonutil::DocumentSize& size, const Region& before, const Region& after) {
    size.text = static_cast<std::uint64_t>(static_cast<std::int64_t>(size.text) + after.text - before.text);
    size.tree = static_cast<std::uint64_t>(static_cast<std::int64_t>(size.tree) + after.tree - before.tree);
}

// A periodic snapshot of a document whose text is at least this long is written by the caller,
// outside the connection's lock.
constexpr std::uint64_t kDeferredSnapshot = std::uint64_t{1} << 20;

// What a rebuild of `head` reads, as the head cache knows it, else measured: the last snapshot
// (written or due), and the operation lists after it.
struct SinceSnapshot {
    TextCost snapshot;
    TextCost lists;
};
SinceSnapshot since_snapshot(Tx& tx, const HeadCache& heads, std::string_view pid, std::int64_t head) {
    std::optional<StoredCosts> known = heads.stored_costs(pid);
    if (!known || !known->covers(head)) {
        known = measure_costs(tx, pid, head);
        heads.note_costs(pid, *known);
    }
    // Lists noted past the head were written by units that did not commit.
    return SinceSnapshot{known->snapshot_cost(), known->lists_since_snapshot(head)};
}

// Whether lists since the last snapshot that cost a rebuild `since` call for a snapshot of a
// document of `size` that the snapshot's `base` grew into: once they cost at least kSnapshotLists
// and the document's size, unless they mostly added to it (they cost less than twice what it grew
// by), when a snapshot would hold about what they hold and spare a rebuild little.
bool snapshot_due_by_size(const TextCost& base, const TextCost& since, const jsonutil::DocumentSize& size) {
    const std::uint64_t due =
        size.total() < kSmallRebuild ? kSmallRebuild : std::max<std::uint64_t>(kSnapshotLists, size.total());
    if (since.total() < due) return false;
    const std::uint64_t grown = size.total() - std::min(size.total(), base.total());
    return since.total() / 2 >= grown;
}


// The first operation replaces the whole document: what it was does not matter.
bool replaces_root(const std::vector<Op>& ops) {
    if (ops.empty()) return false;
    const auto* set = std::get_if<Op::Set>(&ops.front().v);
    return set && set->path.empty() && ops::validate(ops.front());
}
}  // namespace

std::optional<std::vector<Op>> written_op_paths(std::string_view stored) {
    auto paths = stored_ops::written_paths(stored);
    if (!paths) return std::nullopt;
    std::vector<Op> out;
    out.reserve(paths->size());
    for (auto& path : *paths) out.push_back(Op::del(std::move(path)));
    return out;
}

bool read_in_place(Tx& tx, std::string_view pid, std::int64_t rev, std::int64_t rowid,
                   const std::function<void(std::string_view)>& each) {
    bool found = false;
    const Params at{pid, rev};
    tx.query(kRevisionOpsSql, &at, nullptr, [&](const Row& r) {
        if (r.i64(0) != rowid) return false;
        found = true;
        each(r.text_view(1));
        return false;
    });
    return found;
}

std::optional<KnownList> know_written_list(const OpsText& text) {
    auto paths = written_op_paths(text->text());
    if (!paths) return std::nullopt;
    KnownList out;
    out.size = text->text().size();
    out.paths = std::move(*paths);
    if (out.size < kHeldText) out.text = text;
    return out;
}

KnownList know_list(OpsText text) {
    KnownList out;
    out.size = text->text().size();
    out.paths = paths_of(text->text());
    // A large text in the written form goes into the answer from where it lies: held here, every
    // concurrent list would stay in memory until the push is answered.
    if (out.size < kHeldText || !text->written()) out.text = std::move(text);
    return out;
}

PushWritten push_write(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                       std::string_view client_id, std::int64_t base_rev, std::vector<Op> ops, Allowance* allowance) {
    return std::move(*push_step(tx, state, pid, caller, client_id, base_rev, ops, allowance, nullptr, false).written);
}

namespace {
// The list's text around the document's: `[{"op":"set","path":[],"value":` and `}]`.
constexpr std::size_t kRootListFrame = 40;
}  // namespace

PreparedRoot prepare_root(json& document) {
    PreparedRoot out;
    // The document lent to the operation for its text, not copied.
    Op op = Op::set(ops::PathSegs{}, json());
    out.size = jsonutil::document_size(document);
    // Sized first: a text grown as it is written keeps up to twice its size, and holds its last
    // two sizes at once while it grows.
    out.text.reserve(out.size.text + kRootListFrame);
    std::get<Op::Set>(op.v).value.swap(document);
    try {
        out.text += '[';
        ops::append_op_text(out.text, op);
        out.text += ']';
    } catch (...) {
        std::get<Op::Set>(op.v).value.swap(document);
        throw;
    }
    std::get<Op::Set>(op.v).value.swap(document);
    out.tree_bytes = json_tree_bytes(document);
    jsonutil::TreeCost list;
    list.feed(out.text);
    out.list_tree = list.bytes();
    return out;
}

PushStep push_step(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                   std::string_view client_id, std::int64_t base_rev, std::vector<Op>& ops, Allowance* allowance,
                   PushBase* base, bool outside, PreparedRoot* root, const KnownLists* known) {
    if (!valid_client_id(client_id)) throw ApiError::bad(std::string(kClientIdMessage));
    if (ops.size() > kMaxPushOps) throw ApiError::bad("at most " + std::to_string(kMaxPushOps) + " ops per push");
    zd::auth::project_role(tx, pid, caller.user_id, ops.empty() ? Role::Viewer : Role::Editor);
    auto head_row = tx.row("SELECT rev FROM projects WHERE id = ?1", Params{pid}, [](const Row& r) { return r.i64(0); });
    if (!head_row) throw ApiError::not_found();
    const std::int64_t head = *head_row;
    if (base_rev < 0 || base_rev > head) throw ApiError::bad("base_rev is not a revision of this project");
    if (head - base_rev > kMaxBehind) throw ApiError::conflict("too far behind: reload the project");

    PushStep step;
    step.head = head;
    if (outside && known && !ops.empty() && head > base_rev) {
        // Large concurrent lists are read and parsed for their paths apart from this unit.
        std::vector<std::pair<std::int64_t, std::uint64_t>> unknown = unknown_lists(tx, pid, base_rev, head, *known);
        std::uint64_t bytes = 0;
        std::uint64_t largest = 0;
        for (const auto& [rev, size] : unknown) {
            bytes += size;
            largest = std::max(largest, size);
        }
        if (bytes >= kListsApart) {
            // Read a unit's worth at a time (one larger list alone), and let go once learnt.
            if (allowance) allowance->need(std::max(largest, kListsApart));
            step.lists_apart = std::move(unknown);
            return step;
        }
    }
    PushWritten& out = step.written.emplace();
    PushResult& result = out.result;
    result.rev = head;
    // The concurrent revisions go into the answer as their stored texts.
    // Without operations nothing is parsed: large texts are answered from where they lie.
    const std::uint64_t stream_from = outside && ops.empty() ? kStreamFrom : std::numeric_limits<std::uint64_t>::max();
    std::vector<PullBatchStored> concurrent =
        head > base_rev ? stored_batches(tx, &state.ops_texts, pid, base_rev, head, allowance, known, stream_from)
                        : std::vector<PullBatchStored>{};
    // What the caller learnt of a concurrent list outside the lock, if anything.
    auto known_of = [known](std::int64_t rev) -> const KnownList* {
        if (!known) return nullptr;
        auto it = known->find(rev);
        return it == known->end() ? nullptr : &it->second;
    };
    result.batches.reserve(concurrent.size() + 1);
    out.texts.reserve(concurrent.size());
    out.places.reserve(concurrent.size());
    for (auto& b : concurrent) {
        result.batches.push_back(RevBatch{b.rev, std::move(b.client_id), std::move(b.user_id), std::move(b.username), b.at, {}});
        out.texts.push_back(std::move(b.ops));
        out.places.push_back(b.place);
    }
    if (ops.empty()) return step;

    // Everything else this push builds is asked for before any of it is built, and before the
    // cached document is taken: a NeedMore leaves the cache as it was.
    std::optional<StoredCost> rebuild;
    const bool cached = state.heads.cached_rev(pid) == head;
    const bool fresh_root = replaces_root(ops);
    const bool based = !cached && base && base->rev == head;
    // The tree of each concurrent operation list, measured on its text; together, at most what
    // their paths keep.
    std::vector<std::uint64_t> list_trees;
    std::uint64_t all_trees = 0;
    if (allowance) {
        std::uint64_t largest = 0;
        for (std::size_t i = 0; i < out.texts.size(); ++i) {
            const KnownList* k = known_of(result.batches[i].rev);
            // A known list's paths were made outside: nothing of it is read here.
            list_trees.push_back(k ? 0 : jsonutil::tree_cost(out.texts[i]->text()));
            largest = std::max(largest, list_trees.back());
            all_trees += list_trees.back();
        }
        // One list at a time is read whole for its paths: its tree and its operations.
        std::uint64_t upfront = 2 * largest;
        if (!cached && !based) rebuild = known_cost(tx, &state.heads, pid, head);
        const std::uint64_t document = cached ? state.heads.bytes_of(pid)
                                       : based ? base->size.total()
                                               : rebuild->text + rebuild->tree;
        if (!cached && !fresh_root) upfront += document;
        // A periodic snapshot writes the document's text, at most about its tree.
        const std::int64_t every = std::max<std::int64_t>(1, state.config->snapshot_every);
        if ((head + 1) % every == 0) upfront += document;
        allowance->need(upfront, all_trees);
    }

    {
        // The paths learnt outside the lock, else made here.
        std::vector<std::vector<Op>> made;
        made.reserve(out.texts.size());
        std::vector<const std::vector<Op>*> paths;
        paths.reserve(out.texts.size());
        std::vector<ops::ConcurrentBatch> views;
        views.reserve(out.texts.size());
        // What the lists still to be read may keep, at most their trees.
        std::uint64_t later = all_trees;
        for (std::size_t i = 0; i < out.texts.size(); ++i) {
            if (const KnownList* k = known_of(result.batches[i].rev)) {
                paths.push_back(&k->paths);
            } else {
                made.push_back(paths_of(out.texts[i]->text()));
                paths.push_back(&made.back());
            }
            // The paths kept are measured as they are made: they are a small part of the list
            // they came from, which was charged while it was read.
            if (allowance) {
                later -= list_trees[i];
                allowance->need(paths_bytes(*paths.back()), later);
            }
            views.push_back(ops::ConcurrentBatch{result.batches[i].client_id, *paths.back()});
        }
        for (const auto& hit : ops::find_conflicts(std::span<const Op>(ops), client_id, std::span<const ops::ConcurrentBatch>(views))) {
            const RevBatch& b = result.batches[hit.batch];
            result.conflicts.push_back(Conflict{hit.index, (*paths[hit.batch])[hit.op].path(), b.rev, b.client_id, b.username});
        }
    }

    // The document before: none when the first operation replaces it; the cached one; the one
    // rebuilt outside the lock; else the stored texts go out to be rebuilt there, or (after as
    // many tries) it is rebuilt here.
    std::optional<HeadCache::Taken> taken;
    if (!fresh_root) taken = state.heads.take_sized(pid, head);
    const bool use_base = !fresh_root && !taken && base && base->rev == head;
    if (!fresh_root && !taken && !use_base) {
        if (cached && allowance) {
            // Let go by the cache since it was looked at: rebuilt, as asked for now.
            rebuild = known_cost(tx, &state.heads, pid, head);
            allowance->need(rebuild->text + rebuild->tree);
        }
        if (outside) {
            step.written.reset();
            step.rebuild = stored_state(tx, pid, head);
            return step;
        }
    }
    json document;
    // A unit that fails with the document in hand (or what it took out of it) frees them off the
    // database thread.
    const FreeIfThrown<json> document_guard(document);
    const FreeIfThrown<std::vector<json>> spare_guard(out.spare);
    // The cache's estimate follows the document: what the applied values add (a root set
    // replaces everything); a rebuilt document is measured when stored.
    std::optional<std::size_t> tree_bytes;
    // The document's size (text and tree), followed exactly through every operation.
    jsonutil::DocumentSize size;
    if (fresh_root) {
        document = json::object();
        size = jsonutil::document_size(document);
    } else if (taken) {
        document = std::move(taken->state);
        tree_bytes = taken->tree_bytes;
        if (taken->size) size = jsonutil::DocumentSize{taken->text_bound, taken->size - taken->text_bound};
        else size = jsonutil::document_size(document);
    } else if (use_base) {
        document = std::move(base->document);
        tree_bytes = base->tree_bytes;
        size = base->size;
    } else {
        document = state_at_rev(tx, pid, head);
        size = jsonutil::document_size(document);
    }
    // A replaced document's size is not known: the new one must fit.
    const std::uint64_t size_before = fresh_root ? 0 : size.total();

    // The values of applied sets move into the document; the stored text of each applied
    // operation is written as it applies, and is the only form the new revision keeps.
    std::string stored = "[";
    const std::size_t root_bytes = root ? root->text.size() : 0;
    std::size_t applied = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i == 0 && fresh_root && root) {
            // Written and measured outside the lock: the value only moves in.
            document = std::move(std::get<Op::Set>(ops[0].v).value);
            // The prepared list taken, not copied: SQLite builds its own copy of the row beside
            // it. Its `]` is written again below, within what it holds.
            stored = std::move(root->text);
            stored.pop_back();
            size = root->size;
            tree_bytes = root->tree_bytes;
            ++applied;
            continue;
        }
        if (!ops::validate(ops[i])) {
            result.rejected.push_back(Rejected{i, Reject::Invalid});
            continue;
        }
        // Measured before the value moves into the document.
        const std::optional<std::size_t> grown =
            tree_bytes ? std::optional<std::size_t>(grown_tree_bytes(*tree_bytes, ops[i], replaced_tree_bytes(document, ops[i])))
                       : std::nullopt;
        const Region before = region_of(document, ops[i]);
        const std::size_t mark = stored.size();
        if (applied) stored += ',';
        if (auto reject = ops::apply_op_into(document, ops[i], stored, &out.spare)) {
            stored.resize(mark);
            result.rejected.push_back(Rejected{i, *reject});
            continue;
        }
        if (ops[i].path().empty()) {
            if (std::holds_alternative<Op::Set>(ops[i].v)) size = jsonutil::document_size(document);
        } else {
            grow(size, before, region_of(document, ops[i]));
        }
        tree_bytes = grown;
        ++applied;
    }
    // What is left of them (rejected values) goes with the rest.
    for (Op& op : ops)
        if (auto* set = std::get_if<Op::Set>(&op.v); set && !set->value.is_null()) out.spare.push_back(std::move(set->value));
    std::vector<Op>().swap(ops);
    if (!document.is_object()) {
        // The entry left in place by a root set goes as a taken one does.
        if (fresh_root) state.heads.remove(pid);
        throw ApiError::bad(std::string(kRootMessage));
    }
    // Past the limit only when it grew: a document stored larger before may still shrink.
    if (applied && size.total() > state.config->max_document_bytes && size.total() > size_before)
        throw document_too_large(state);
    auto keep = [&](std::int64_t rev) {
        const std::size_t bytes = tree_bytes ? *tree_bytes : json_tree_bytes(document);
        if (bytes > state.heads.unused() + state.heads.bytes()) {
            // Larger than the whole cache: freed by the caller, not here on the database thread.
            state.heads.remove(pid);
            out.spare.push_back(std::move(document));
            return;
        }
        state.heads.put(pid, rev, std::move(document), bytes, size.text, size.total());
    };
    if (applied == 0) {
        keep(head);
        return step;
    }
    stored += ']';

    const std::int64_t next = head + 1;
    const std::int64_t now = db::now_ms();
    // What the new list costs a rebuild that reads it: measured outside the lock for a list of the
    // prepared root set alone.
    const bool root_alone = root && fresh_root && stored.size() == root_bytes;
    const TextCost list{stored.size(), root_alone ? root->list_tree : jsonutil::tree_cost(stored)};
    // The stored text is bound without a copy and kept for the answer.
    Params revision{pid, next, client_id, caller.user_id, now};
    revision.emplace_back(std::move(stored));
    tx.exec("INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            revision);
    stored = std::move(revision.back()).take_text();
    tx.exec("UPDATE projects SET rev = ?1, updated_at = ?2, updated_by = ?3 WHERE id = ?4",
            Params{next, now, caller.user_id, pid});
    if (auto name = name_from_document(document)) tx.exec("UPDATE projects SET name = ?1 WHERE id = ?2", Params{*name, pid});
    // A snapshot every `snapshot_every` revisions, and one once the lists since the last call for
    // it by their cost (snapshot_due_by_size). A list that sets the whole document (every
    // restore's) is where rebuilds start, as from a snapshot.
    const bool root_list = sets_root(stored);
    bool by_size = false;
    if (!root_list) {
        SinceSnapshot since = since_snapshot(tx, state.heads, pid, head);
        since.lists += list;
        by_size = snapshot_due_by_size(since.snapshot, since.lists, size);
    }
    state.heads.note_list(pid, next, list, root_list);
    const std::int64_t every = std::max<std::int64_t>(1, state.config->snapshot_every);
    const bool snapshot = next % every == 0 || by_size;
    if (snapshot && outside && size.text >= kDeferredSnapshot) {
        out.snapshot_due = next;
        state.heads.note_snapshot_due(pid, next);
    } else if (snapshot) {
        auto [text, cost] = with_cost(document_text(document, size.text));
        Params row{pid, next};
        row.emplace_back(std::move(text));
        tx.exec(kInsertSnapshotSql, row);
        state.heads.note_snapshot(pid, next, cost);
    }

    result.batches.push_back(RevBatch{next, std::string(client_id), caller.user_id, caller.username, now, {}});
    result.rev = next;
    out.ops_text = std::move(stored);
    keep(next);
    return step;
}

namespace {
PushResult with_ops(PushWritten written) {
    for (std::size_t i = 0; i < written.texts.size(); ++i) {
        if (!written.texts[i]) throw ApiError::internal("push: a concurrent text was left where it lies");
        written.result.batches[i].ops = ops::parse_ops(written.texts[i]->text());
    }
    if (written.ops_text) written.result.batches.back().ops = ops::parse_ops(*written.ops_text);
    return std::move(written.result);
}
}  // namespace

PushResult push_inner(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                      std::string_view client_id, std::int64_t base_rev, std::vector<Op> ops) {
    return with_ops(push_write(tx, state, pid, caller, client_id, base_rev, std::move(ops)));
}

ProjectMeta create_in(Tx& tx, std::string_view tid, const AuthUser& caller, std::string_view name,
                      std::string_view snapshot_text) {
    const Role role = zd::auth::team_role(tx, tid, caller.user_id);
    zd::auth::require_role(role, Role::Editor);
    const std::string id = zd::auth::new_id();
    const std::int64_t now = db::now_ms();
    tx.exec("INSERT INTO projects (id, team_id, name, rev, created_at, updated_at, updated_by) "
            "VALUES (?1, ?2, ?3, 0, ?4, ?4, ?5)",
            Params{id, tid, name, now, caller.user_id});
    tx.exec("INSERT INTO snapshots (project_id, rev, data) VALUES (?1, 0, ?2)", Params{id, snapshot_text});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = tid,
                                     .action = "project.create",
                                     .target = std::string_view(id),
                                     .ip = caller.ip,
                                     .detail = std::string(name)});
    return meta(tx, id);
}

std::vector<ProjectMeta> list_in(Tx& tx, std::string_view tid, std::string_view user_id) {
    zd::auth::team_role(tx, tid, user_id);
    return tx.rows(kListSql, Params{tid}, map_meta);
}

ProjectMeta rename_in(Tx& tx, std::string_view pid, const AuthUser& caller, std::string_view name) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    tx.exec("UPDATE projects SET name = ?1 WHERE id = ?2", Params{name, pid});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = std::string_view(access.team_id),
                                     .action = "project.rename",
                                     .target = pid,
                                     .ip = caller.ip,
                                     .detail = std::string(name)});
    return meta(tx, pid);
}

void delete_in(Tx& tx, std::string_view pid, const AuthUser& caller) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Admin);
    tx.exec("UPDATE projects SET deleted = 1 WHERE id = ?1", Params{pid});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = std::string_view(access.team_id),
                                     .action = "project.delete",
                                     .target = pid,
                                     .ip = caller.ip});
}

std::int64_t history_limit(std::optional<std::int64_t> limit) noexcept {
    if (!limit) return kHistoryDefault;
    return std::clamp<std::int64_t>(*limit, 1, kHistoryMax);
}

std::vector<StoredHistory> history_texts(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t before,
                                        std::int64_t limit, Allowance* allowance, std::uint64_t apart_from) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    if (allowance) {
        // The texts are read whole, to be counted outside the connection: measured where they lie
        // first.
        auto rows = tx.rows(kHistoryHeadsSql, Params{pid, before, limit}, [](const Row& r) {
            return StoredHistory{HistoryEntry{r.i64(0), r.i64(1), r.text(2), r.text(3), 0}, {}, StoredPlace{r.i64(4), 0}};
        });
        std::uint64_t bytes = 0;
        for (auto& row : rows) {
            row.place.size = tx.value_bytes("revisions", "ops", row.place.rowid).value_or(0);
            bytes += row.place.size;
        }
        if (bytes >= apart_from) {
            // Too much to hold at once: counted where they lie, a group at a time.
            std::uint64_t members = 0;
            for (const auto& r : rows) members += sizeof(StoredHistory) + r.entry.username.size() + r.entry.client_id.size();
            allowance->need(members);
            return rows;
        }
        allowance->need(bytes);
    }
    return tx.rows(kHistorySql, Params{pid, before, limit}, [](const Row& r) {
        return StoredHistory{HistoryEntry{r.i64(0), r.i64(1), r.text(2), r.text(3), 0}, r.text(4)};
    });
}

std::vector<HistoryEntry> history_counts(std::vector<StoredHistory> rows, OddTexts& odd) {
    std::vector<HistoryEntry> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto n = stored_ops::written_count(rows[i].ops)) rows[i].entry.op_count = static_cast<std::int64_t>(*n);
        else odd.emplace_back(i, std::move(rows[i].ops));
        std::string().swap(rows[i].ops);
        out.push_back(std::move(rows[i].entry));
    }
    return out;
}

void count_in_place(Tx& tx, std::string_view pid, const std::vector<StoredHistory*>& rows) {
    for (StoredHistory* row : rows) {
        bool odd = false;
        auto count = [&](std::string_view text) {
            if (auto n = stored_ops::written_count(text)) row->entry.op_count = static_cast<std::int64_t>(*n);
            else odd = true;
        };
        if (!read_in_place(tx, pid, row->entry.rev, row->place.rowid, count))
            throw ApiError::internal("history: revisions moved during the read");
        if (odd)
            row->entry.op_count = tx.row("SELECT json_array_length(ops) FROM revisions WHERE rowid = ?1",
                                         Params{row->place.rowid}, [](const Row& r) { return r.i64(0); })
                                      .value_or(0);
    }
}

void count_in_database(Tx& tx, std::vector<HistoryEntry>& entries, const OddTexts& odd) {
    for (const auto& [i, text] : odd)
        entries[i].op_count = tx.row("SELECT json_array_length(?1)", Params{text}, [](const Row& r) { return r.i64(0); }).value_or(0);
}

std::vector<HistoryEntry> history_in(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t before,
                                     std::int64_t limit) {
    OddTexts odd;
    auto entries = history_counts(history_texts(tx, pid, user_id, before, limit), odd);
    count_in_database(tx, entries, odd);
    return entries;
}

json state_in(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t rev) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    const ProjectMeta m = meta(tx, pid);
    if (rev < 0 || rev > m.rev) throw ApiError::not_found();
    return state_at_rev(tx, pid, rev);
}

StoredRead restore_start(Tx& tx, std::string_view pid, const AuthUser& caller, std::int64_t rev, Allowance* allowance,
                         const HeadCache* heads) {
    zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    const ProjectMeta m = meta(tx, pid);
    if (rev < 0 || rev > m.rev) throw ApiError::bad("rev out of range");
    // The document rebuilt, then its stored text and the answer's copy of it.
    charge_rebuild(tx, pid, rev, allowance, 2, heads);
    return stored_read_start(tx, pid, rev);
}

StoredState restore_texts(Tx& tx, std::string_view pid, const AuthUser& caller, std::int64_t rev, Allowance* allowance,
                          const HeadCache* heads) {
    return stored_read_rest(tx, restore_start(tx, pid, caller, rev, allowance, heads));
}

PushWritten restore_apply(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                          std::string_view client_id, std::int64_t rev, json document, Allowance* allowance,
                          bool outside, PreparedRoot* root) {
    // A restore refused here frees the document it brought off the database thread.
    const FreeIfThrown<json> document_guard(document);
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    const ProjectMeta m = meta(tx, pid);
    if (rev < 0 || rev > m.rev) throw ApiError::bad("rev out of range");
    std::vector<Op> list;
    const FreeIfThrown<std::vector<Op>> list_guard(list);
    list.push_back(Op::set(ops::PathSegs{}, std::move(document)));
    PushWritten written =
        std::move(*push_step(tx, state, pid, caller, client_id, m.rev, list, allowance, nullptr, outside, root).written);
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = std::string_view(access.team_id),
                                     .action = "project.restore",
                                     .target = pid,
                                     .ip = caller.ip,
                                     .detail = "to rev " + std::to_string(rev)});
    return written;
}

PushWritten restore_write(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                          std::string_view client_id, std::int64_t rev, Allowance* allowance) {
    json document = replay(restore_texts(tx, pid, caller, rev, allowance));
    return restore_apply(tx, state, pid, caller, client_id, rev, std::move(document), allowance);
}

PushResult restore_in(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                      std::string_view client_id, std::int64_t rev) {
    return with_ops(restore_write(tx, state, pid, caller, client_id, rev));
}

PullWindow pull_window(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t since) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    PullWindow w;
    w.head = meta(tx, pid).rev;
    w.from = std::max<std::int64_t>(since, 0);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // from + window, computed without overflow: near the top of the range the window reaches the head.
    const bool fits = w.from <= kMax - kPullWindow;
    w.to = fits ? std::min(w.from + kPullWindow, w.head) : w.head;
    w.more = fits && w.from + kPullWindow < w.head;
    return w;
}

std::vector<PullBatchStored> stored_batches(Tx& tx, const OpsTextCache* cache, std::string_view pid, std::int64_t from,
                                            std::int64_t to, Allowance* allowance, const KnownLists* known,
                                            std::uint64_t stream_from) {
    auto batches = tx.rows(kBatchHeadsSql, Params{pid, from, to}, [](const Row& r) {
        return PullBatchStored{r.i64(0), r.text(1), r.text(2), r.text(3), r.i64(4), nullptr, StoredPlace{r.i64(5), 0}};
    });
    if (cache) {
        std::vector<std::int64_t> revs;
        revs.reserve(batches.size());
        for (const auto& b : batches) revs.push_back(b.rev);
        std::vector<OpsText> found = cache->find(pid, revs);
        for (std::size_t i = 0; i < found.size(); ++i) batches[i].ops = std::move(found[i]);
    }
    // Texts the caller read before and holds: counted as the ones read here.
    std::uint64_t held = 0;
    // Known lists too large to hold are sent from where they lie.
    std::vector<bool> streamed(batches.size(), false);
    if (known) {
        for (std::size_t i = 0; i < batches.size(); ++i) {
            PullBatchStored& b = batches[i];
            if (b.ops) continue;
            if (auto it = known->find(b.rev); it != known->end()) {
                if (!it->second.text) {
                    b.place.size = it->second.size;
                    streamed[i] = true;
                    continue;
                }
                b.ops = it->second.text;
                held += b.ops->text().size();
            }
        }
    }
    // The members, and the texts to be read, measured where they lie before any is read.
    std::uint64_t members = held;
    std::uint64_t unread = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        PullBatchStored& b = batches[i];
        members += b.client_id.size() + b.user_id.size() + b.username.size() + 96 + sizeof(StoredOps);
        if (b.ops || streamed[i]) continue;
        b.place.size = tx.value_bytes("revisions", "ops", b.place.rowid).value_or(0);
        unread += b.place.size;
    }
    if (unread >= stream_from) {
        // None is read here: every text not in hand is checked and sent from where it lies.
        if (allowance) allowance->need(members);
        return batches;
    }
    if (allowance) allowance->need(members + unread);
    // The texts not cached, one statement per run of neighbouring batches; kept for the next reads.
    // Kept here, in the connection's order, so that a project deletion committed afterwards also
    // drops them.
    for (std::size_t first = 0; first < batches.size();) {
        if (batches[first].ops || streamed[first]) {
            ++first;
            continue;
        }
        std::size_t last = first;
        while (last + 1 < batches.size() && !batches[last + 1].ops && !streamed[last + 1]) ++last;
        std::size_t next = first;
        const Params params{pid, batches[first].rev, batches[last].rev};
        tx.query(kOpsTextsSql, &params, nullptr, [&](const Row& r) {
            PullBatchStored& b = batches[next++];
            if (b.rev != r.i64(0)) throw ApiError::internal("pull: revisions moved during the read");
            b.ops = std::make_shared<const StoredOps>(r.text_view(1));
            if (cache) cache->put(pid, b.rev, b.ops);
            return next <= last;
        });
        if (next != last + 1) throw ApiError::internal("pull: revisions moved during the read");
        first = last + 1;
    }
    return batches;
}

std::vector<OpsText> read_list_texts(Tx& tx, const OpsTextCache* cache, std::string_view pid,
                                     const std::vector<std::int64_t>& revs) {
    std::vector<OpsText> out = cache ? cache->find(pid, revs) : std::vector<OpsText>(revs.size());
    for (std::size_t i = 0; i < revs.size(); ++i) {
        if (out[i]) continue;
        const Params at{pid, revs[i], revs[i]};
        tx.query(kOpsTextsSql, &at, nullptr, [&](const Row& r) {
            out[i] = std::make_shared<const StoredOps>(r.text_view(1));
            if (cache) cache->put(pid, revs[i], out[i]);
            return false;
        });
    }
    return out;
}

PullParts pull_parts_read(Tx& tx, const OpsTextCache* cache, std::string_view pid, std::string_view user_id,
                          std::int64_t since, Allowance* allowance, std::uint64_t stream_from) {
    PullParts out;
    out.window = pull_window(tx, pid, user_id, since);
    const PullWindow& w = out.window;
    if (w.to <= w.from) return out;
    out.batches = stored_batches(tx, cache, pid, w.from, w.to, allowance, nullptr, stream_from);
    return out;
}

std::vector<http::BodyPiece> pull_answer_pieces(const PullParts& parts) {
    const PullWindow& w = parts.window;
    std::vector<http::BodyPiece> out;
    // The answer's own bytes gather in `run` between the shared texts.
    std::string run = pull_answer_head(w);
    for (std::size_t i = 0; i < parts.batches.size(); ++i) {
        const PullBatchStored& b = parts.batches[i];
        if (i) run += ',';
        append_stored_batch(out, run, b.rev, b.client_id, b.user_id, b.username, b.at, b.ops);
    }
    run += pull_answer_tail(w);
    out.push_back(http::BodyPiece::take(std::move(run)));
    return out;
}

std::string pull_answer_head(const PullWindow& w) { return "{\"head\":" + std::to_string(w.head) + ",\"batches\":["; }

std::string pull_answer_tail(const PullWindow& w) { return w.more ? "],\"more\":true}" : "],\"more\":false}"; }

std::size_t pull_answer_own(const PullParts& parts) {
    std::size_t own = 64;
    for (const auto& b : parts.batches) {
        const std::size_t text = b.ops->text().size();
        own += b.client_id.size() + b.user_id.size() + b.username.size() + 96;
        // Copied, or written again unless known to be in the written form.
        if (text < kSharedPiece || !b.ops->checked() || !b.ops->written()) own += text;
    }
    return own;
}

PullResult pull_read(Tx& tx, std::string_view pid, std::string_view user_id, std::int64_t since) {
    const PullWindow w = pull_window(tx, pid, user_id, since);
    return PullResult{w.head, batches_between(tx, pid, w.from, w.to), w.more};
}

HeadSource head_source(Tx& tx, const AppState& state, std::string_view pid, std::int64_t rev, bool at_head,
                       Allowance* allowance) {
    if (at_head) {
        if (HeadRef cached = state.heads.share(pid, rev)) {
            // A tree whose text is not written yet is written for the answer: charged here, before
            // the entry is held, so that the answer never waits for its charge holding a document
            // the cache may meanwhile let go (it would then be held uncounted).
            if (allowance && !cached->text_ready()) allowance->need(2 * cached->text_bound());
            return HeadSource{rev, true, std::move(cached), {}};
        }
    }
    return HeadSource{rev, at_head, nullptr, stored_state(tx, pid, rev, allowance, 1, &state.heads)};
}

namespace {
// A head rebuilt for readers. Cached as its text alone when the document has an exact one (no
// invalid UTF-8, which the answers replace): readers need nothing else, and the tree, about ten
// times the text, is freed at once.
HeadRef reader_head(const AppState& state, std::string_view pid, std::int64_t rev, json document) {
    std::optional<std::string> exact;
    try {
        exact = document.dump();
    } catch (const json::exception&) {
        // Invalid UTF-8 inside: the tree stays, and answers write it with replacements.
    }
    // A project deleted meanwhile is not cached again.
    const bool closed = state.hubs.is_closed(pid);
    // Its size goes with it: a push that takes it up needs it.
    const std::uint64_t size = jsonutil::document_size(document).total();
    if (exact) {
        json().swap(document);
        if (closed) return std::make_shared<const HeadDoc>(std::move(*exact));
        return state.heads.offer_text(pid, rev, std::move(*exact), size);
    }
    if (closed) return std::make_shared<const HeadDoc>(std::move(document), 0);
    return state.heads.offer(pid, rev, std::move(document), size);
}
}  // namespace

std::vector<http::BodyPiece> snapshot_answer_pieces(const AppState& state, std::string_view pid, std::string prefix,
                                                    HeadSource source) {
    std::vector<http::BodyPiece> out;
    if (!source.at_head) {
        // A past revision: written from the replayed tree, which is dropped afterwards.
        std::string document = answer_text(replay(std::move(*source.stored)));
        prefix.reserve(prefix.size() + document.size() + 1);
        prefix += document;
        prefix += '}';
        out.push_back(http::BodyPiece::take(std::move(prefix)));
        return out;
    }
    HeadRef doc = std::move(source.cached);
    if (!doc) doc = reader_head(state, pid, source.rev, replay(std::move(*source.stored)));
    const bool written = doc->text_ready();
    const std::string& text = doc->text();
    // The cache counts the text it now also holds.
    if (!written) state.heads.fit();
    if (text.size() < kSharedPiece) {
        prefix += text;
        prefix += '}';
        out.push_back(http::BodyPiece::take(std::move(prefix)));
        return out;
    }
    out.push_back(http::BodyPiece::take(std::move(prefix)));
    out.push_back(http::BodyPiece::keep(doc, text));
    out.push_back(http::BodyPiece::take("}"));
    return out;
}

}  // namespace zd::routes::projects
