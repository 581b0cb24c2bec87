#include "routes/projects.hpp"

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
// The same rows' places, so that their texts can be measured before they are read.
constexpr std::string_view kHistoryRowsSql =
    "SELECT rowid FROM revisions WHERE project_id = ?1 AND rev < ?2 ORDER BY rev DESC LIMIT ?3";
constexpr std::string_view kVersionsSql =
    "SELECT v.id, v.rev, v.label, v.created_at, COALESCE(u.username, '') FROM versions v "
    "LEFT JOIN users u ON u.id = v.created_by WHERE v.project_id = ?1 ORDER BY v.rev DESC, v.created_at DESC";
constexpr std::string_view kInsertSnapshotSql =
    "INSERT OR IGNORE INTO snapshots (project_id, rev, data) VALUES (?1, ?2, ?3)";

constexpr std::string_view kClientIdMessage = "client_id must be 1-64 characters [A-Za-z0-9_-]";
constexpr std::string_view kRootMessage = "the project root must stay a JSON object";

ProjectMeta map_meta(const Row& r) {
    return ProjectMeta{r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4), r.i64(5), r.opt_text(6)};
}

// Compact text of a document; strict, so a text that cannot be written fails the transaction.
std::string document_text(const json& document) {
    try {
        return document.dump();
    } catch (const json::exception& e) {
        throw ApiError::json(e.what());
    }
}

template <class T>
ordered_json json_array(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// A record's answer text, invalid UTF-8 replaced as in every answer.
template <class J>
std::string answer_text(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

// The members of a batch before its operations, up to `"ops":`.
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

// The members of a push answer after its batches.
std::string push_answer_tail(const PushResult& r) {
    std::string tail = "],\"conflicts\":";
    tail += answer_text(json_array(r.conflicts));
    tail += ",\"rejected\":";
    tail += answer_text(json_array(r.rejected));
    tail += '}';
    return tail;
}
}  // namespace

// Written straight from the operations, whose values can be large: no second tree of them is
// built for the answer. The bytes equal ordered_json(r).dump().
std::string push_result_text(const PushResult& r) {
    std::string out = "{\"rev\":" + std::to_string(r.rev) + ",\"batches\":[";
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

namespace {
// A stored operation list not in the written form, written as the operations it reads as.
std::string rewritten_ops_text(std::string_view stored) {
    ordered_json list = ordered_json::array();
    for (const Op& op : ops::parse_ops(stored)) list.push_back(op);
    return answer_text(list);
}

// Appends a batch with its stored operation text to an answer in pieces, whose own bytes gather
// in `run` between the shared texts: a text in the written form goes in as it is (shared, not
// copied, when at least kSharedPiece long); any other is replaced by the operations it reads as.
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
    std::string run = "{\"rev\":" + std::to_string(r.rev) + ",\"batches\":[";
    for (std::size_t i = 0; i < r.batches.size(); ++i) {
        const RevBatch& b = r.batches[i];
        if (i) run += ',';
        if (i < written.texts.size()) {
            append_stored_batch(out, run, b.rev, b.client_id, b.user_id, b.username, b.at, written.texts[i]);
            continue;
        }
        // The new revision: its stored text, moved in.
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
    run += push_answer_tail(r);
    out.push_back(http::BodyPiece::take(std::move(run)));
    return out;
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
// down to the newest one that sets the whole document; returns that one's revision, if any.
template <class Each>
std::optional<std::int64_t> lists_back_to_root(Tx& tx, std::string_view pid, std::int64_t snapshot, std::int64_t rev,
                                               Each each) {
    std::optional<std::int64_t> root;
    if (rev <= snapshot) return root;
    const Params range{pid, snapshot + 1, rev};
    tx.query(kOpsTextsNewestFirstSql, &range, nullptr, [&](const Row& r) {
        const std::string_view text = r.text_view(1);
        each(r.i64(0), text);
        if (!sets_root(text)) return true;
        root = r.i64(0);
        return false;
    });
    return root;
}

}  // namespace

StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev) {
    const std::int64_t snapshot = snapshot_rev_at(tx, pid, rev);
    std::vector<std::string> newest_first;
    auto keep = [&newest_first](std::int64_t, std::string_view text) { newest_first.emplace_back(text); };
    const std::optional<std::int64_t> root = lists_back_to_root(tx, pid, snapshot, rev, keep);
    StoredState out;
    out.ops.reserve(newest_first.size());
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) out.ops.push_back(std::move(*it));
    if (root) {
        // The first list replaces whatever it starts from.
        out.snapshot_rev = *root - 1;
        out.snapshot = "{}";
        return out;
    }
    auto snap = tx.row(kSnapshotSql, Params{pid, rev}, [](const Row& r) { return std::pair{r.i64(0), r.text(1)}; });
    if (!snap) throw ApiError::not_found();
    out.snapshot_rev = snap->first;
    out.snapshot = std::move(snap->second);
    return out;
}

StoredCosts measure_costs(Tx& tx, std::string_view pid, std::int64_t rev) {
    auto cost_of = [](std::string_view text) { return TextCost{text.size(), jsonutil::tree_cost(text)}; };
    const std::int64_t snapshot = snapshot_rev_at(tx, pid, rev);
    // Measured where the connection holds them, without a copy.
    std::vector<std::pair<std::int64_t, TextCost>> newest_first;
    auto measure = [&](std::int64_t at, std::string_view text) { newest_first.emplace_back(at, cost_of(text)); };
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

StoredState stored_state(Tx& tx, std::string_view pid, std::int64_t rev, Allowance* allowance, int copies,
                         const HeadCache* heads) {
    if (allowance) {
        // The texts, and what the replay holds at most: the trees they read into (each list of
        // operations read and applied in turn, its values moved into the document).
        const StoredCost cost = known_cost(tx, heads, pid, rev);
        allowance->need(cost.text + cost.tree + static_cast<std::uint64_t>(copies) * cost.text);
    }
    return stored_state(tx, pid, rev);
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

// A document's text measured in one pass: its size, and what a rebuild reading it costs.
struct TextMeasure {
    jsonutil::DocumentSize size;
    TextCost cost;
};
TextMeasure measure_text(std::string_view text) {
    jsonutil::TreeCost tree;
    tree.feed(text);
    return TextMeasure{{text.size(), tree.tree_bytes()}, {text.size(), tree.bytes()}};
}

// A snapshot's text, with what a rebuild reading it costs.
std::pair<std::string, TextCost> with_cost(std::string text) {
    const TextCost cost = measure_text(text).cost;
    return {std::move(text), cost};
}

// The first operation replaces the whole document: what it was does not matter.
bool replaces_root(const std::vector<Op>& ops) {
    if (ops.empty()) return false;
    const auto* set = std::get_if<Op::Set>(&ops.front().v);
    return set && set->path.empty() && ops::validate(ops.front());
}
}  // namespace

KnownList know_list(OpsText text) {
    KnownList out;
    out.tree = jsonutil::tree_cost(text->text());
    out.paths = paths_of(text->text());
    out.text = std::move(text);
    return out;
}

PushWritten push_write(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                       std::string_view client_id, std::int64_t base_rev, std::vector<Op> ops, Allowance* allowance) {
    return std::move(*push_step(tx, state, pid, caller, client_id, base_rev, ops, allowance, nullptr, false).written);
}

PreparedRoot prepare_root(json& document) {
    PreparedRoot out;
    // The document lent to the operation for its text, not copied.
    Op op = Op::set(ops::PathSegs{}, json());
    std::get<Op::Set>(op.v).value.swap(document);
    try {
        ops::append_op_text(out.text, op);
    } catch (...) {
        std::get<Op::Set>(op.v).value.swap(document);
        throw;
    }
    std::get<Op::Set>(op.v).value.swap(document);
    out.size = jsonutil::document_size(document);
    out.tree_bytes = json_tree_bytes(document);
    jsonutil::TreeCost list;
    list.feed("[");
    list.feed(out.text);
    list.feed("]");
    out.list_tree = list.bytes();
    return out;
}

PushStep push_step(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                   std::string_view client_id, std::int64_t base_rev, std::vector<Op>& ops, Allowance* allowance,
                   PushBase* base, bool outside, const PreparedRoot* root, const KnownLists* known) {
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
        for (const auto& [rev, size] : unknown) bytes += size;
        if (bytes >= kListsApart) {
            // Held from their reading until the push is answered.
            if (allowance) allowance->need(bytes);
            step.lists_apart = std::move(unknown);
            return step;
        }
    }
    PushWritten& out = step.written.emplace();
    PushResult& result = out.result;
    result.rev = head;
    // The concurrent revisions go into the answer as their stored texts.
    std::vector<PullBatchStored> concurrent =
        head > base_rev ? stored_batches(tx, &state.ops_texts, pid, base_rev, head, allowance, known)
                        : std::vector<PullBatchStored>{};
    // What the caller learnt of a concurrent list outside the lock, if anything.
    auto known_of = [known](std::int64_t rev) -> const KnownList* {
        if (!known) return nullptr;
        auto it = known->find(rev);
        return it == known->end() ? nullptr : &it->second;
    };
    result.batches.reserve(concurrent.size() + 1);
    out.texts.reserve(concurrent.size());
    for (auto& b : concurrent) {
        result.batches.push_back(RevBatch{b.rev, std::move(b.client_id), std::move(b.user_id), std::move(b.username), b.at, {}});
        out.texts.push_back(std::move(b.ops));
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
            list_trees.push_back(k ? k->tree : jsonutil::tree_cost(out.texts[i]->text()));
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
    std::size_t applied = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i == 0 && fresh_root && root) {
            // Written and measured outside the lock: the value only moves in.
            document = std::move(std::get<Op::Set>(ops[0].v).value);
            stored += root->text;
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
    const bool root_alone = root && fresh_root && stored.size() == root->text.size() + 2;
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
        auto [text, cost] = with_cost(document_text(document));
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
    for (std::size_t i = 0; i < written.texts.size(); ++i) written.result.batches[i].ops = ops::parse_ops(written.texts[i]->text());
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
                                        std::int64_t limit, Allowance* allowance) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    if (allowance) {
        // The texts are read whole, to be counted outside the connection.
        std::uint64_t bytes = 0;
        const Params p{pid, before, limit};
        tx.query(kHistoryRowsSql, &p, nullptr, [&](const Row& r) {
            bytes += tx.value_bytes("revisions", "ops", r.i64(0)).value_or(0);
            return true;
        });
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

std::vector<Version> versions_in(Tx& tx, std::string_view pid, std::string_view user_id) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    return tx.rows(kVersionsSql, Params{pid},
                   [](const Row& r) { return Version{r.text(0), r.i64(1), r.text(2), r.i64(3), r.text(4)}; });
}

VersionSource version_source(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                             std::optional<std::int64_t> rev, Allowance* allowance) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    const ProjectMeta m = meta(tx, pid);
    const std::int64_t target = rev.value_or(m.rev);
    if (target < 0 || target > m.rev) throw ApiError::bad("rev out of range");
    VersionSource out{access.team_id, target, target == m.rev, nullptr, std::nullopt};
    if (out.at_head) out.cached = state.heads.share(pid, m.rev);
    if (out.cached) {
        // The cached document's text, copied (or written from its tree, at most its text bound).
        if (allowance) allowance->need(out.cached->bytes() + out.cached->text_bound());
    } else {
        out.stored = stored_state(tx, pid, target, allowance, 1, &state.heads);
    }
    return out;
}

std::string version_text(const AppState& state, std::string_view pid, VersionSource source, TextCost* cost) {
    std::string text;
    if (source.cached) {
        const HeadRef& head = source.cached;
        text = head->exact_text() ? *head->exact_text() : document_text(head->document());
    } else {
        json document = replay(std::move(*source.stored));
        text = document_text(document);
        if (source.at_head) {
            const std::uint64_t size = jsonutil::document_size(document).total();
            state.heads.offer(pid, source.rev, std::move(document), size);
        }
    }
    const TextMeasure measure = measure_text(text);
    if (measure.size.total() > state.config->max_document_bytes) throw document_too_large(state);
    if (cost) *cost = measure.cost;
    return text;
}

Version version_write(Tx& tx, std::string_view pid, const AuthUser& caller, std::string_view label, std::int64_t rev,
                     std::string text) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    meta(tx, pid);  // still live
    // Bound without a copy.
    Params snapshot{pid, rev};
    snapshot.emplace_back(std::move(text));
    tx.exec(kInsertSnapshotSql, snapshot);
    Version v{zd::auth::new_id(), rev, std::string(label), db::now_ms(), caller.username};
    tx.exec("INSERT INTO versions (id, project_id, rev, label, created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            Params{v.id, pid, v.rev, v.label, v.created_at, caller.user_id});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = std::string_view(access.team_id),
                                     .action = "project.version",
                                     .target = pid,
                                     .ip = caller.ip,
                                     .detail = std::to_string(rev) + ": " + v.label});
    return v;
}

Version create_version_in(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                          std::string_view label, std::optional<std::int64_t> rev, Allowance* allowance) {
    VersionSource source = version_source(tx, state, pid, caller, rev, allowance);
    const std::int64_t target = source.rev;
    return version_write(tx, pid, caller, label, target, version_text(state, pid, std::move(source)));
}

StoredState restore_texts(Tx& tx, std::string_view pid, const AuthUser& caller, std::int64_t rev, Allowance* allowance,
                          const HeadCache* heads) {
    zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    const ProjectMeta m = meta(tx, pid);
    if (rev < 0 || rev > m.rev) throw ApiError::bad("rev out of range");
    // The document rebuilt, then its stored text and the answer's copy of it.
    return stored_state(tx, pid, rev, allowance, 2, heads);
}

PushWritten restore_apply(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                          std::string_view client_id, std::int64_t rev, json document, Allowance* allowance,
                          bool outside, const PreparedRoot* root) {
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
                                            std::int64_t to, Allowance* allowance, const KnownLists* known) {
    std::vector<std::int64_t> rowids;
    auto batches = tx.rows(kBatchHeadsSql, Params{pid, from, to}, [&rowids](const Row& r) {
        rowids.push_back(r.i64(5));
        return PullBatchStored{r.i64(0), r.text(1), r.text(2), r.text(3), r.i64(4), nullptr};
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
    if (known) {
        for (auto& b : batches) {
            if (b.ops) continue;
            if (auto it = known->find(b.rev); it != known->end()) {
                b.ops = it->second.text;
                held += b.ops->text().size();
            }
        }
    }
    if (allowance) {
        // The members, and the texts to be read, measured where they lie before any is read.
        std::uint64_t bytes = held;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const PullBatchStored& b = batches[i];
            bytes += b.client_id.size() + b.user_id.size() + b.username.size() + 96 + sizeof(StoredOps);
            if (!b.ops) bytes += tx.value_bytes("revisions", "ops", rowids[i]).value_or(0);
        }
        allowance->need(bytes);
    }
    // The texts not cached, one statement per run of neighbouring batches; kept for the next reads.
    // Kept here, in the connection's order, so that a project deletion committed afterwards also
    // drops them.
    for (std::size_t first = 0; first < batches.size();) {
        if (batches[first].ops) {
            ++first;
            continue;
        }
        std::size_t last = first;
        while (last + 1 < batches.size() && !batches[last + 1].ops) ++last;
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
                          std::int64_t since, Allowance* allowance) {
    PullParts out;
    out.window = pull_window(tx, pid, user_id, since);
    const PullWindow& w = out.window;
    if (w.to <= w.from) return out;
    out.batches = stored_batches(tx, cache, pid, w.from, w.to, allowance);
    return out;
}

std::vector<http::BodyPiece> pull_answer_pieces(const PullParts& parts) {
    const PullWindow& w = parts.window;
    std::vector<http::BodyPiece> out;
    // The answer's own bytes gather in `run` between the shared texts.
    std::string run = "{\"head\":" + std::to_string(w.head) + ",\"batches\":[";
    for (std::size_t i = 0; i < parts.batches.size(); ++i) {
        const PullBatchStored& b = parts.batches[i];
        if (i) run += ',';
        append_stored_batch(out, run, b.rev, b.client_id, b.user_id, b.username, b.at, b.ops);
    }
    run += "],\"more\":";
    run += w.more ? "true" : "false";
    run += '}';
    out.push_back(http::BodyPiece::take(std::move(run)));
    return out;
}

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

// ---- handlers ----

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    auto work = [uid = user.user_id, tid](Tx& tx) { return list_in(tx, tid, uid); };
    auto rows = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(rows));
}

boost::asio::awaitable<Response> create(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const std::uint64_t limit = ctx.state.config->max_document_bytes;
    const http::ReceivedBody body = co_await ctx.json_received();
    // A body whose tree alone passes the limit holds no document that fits: refused unread.
    if (body.tree_cost() > limit) throw document_too_large(ctx.state);
    co_await ctx.charge(body.size() + body.tree_cost());
    // Read, written again and measured where the body is read: off the event loop when large.
    const AppState* st = &ctx.state;
    struct Read {
        std::string name;
        std::string text;
        StoredCosts costs;
    };
    auto read = [st, limit](std::string_view body_text) {
        auto req = http::read_json_text<CreateProjectReq>(body_text);
        std::string name = clean_name(req.name, kNameMax);
        if (!req.snapshot.is_object()) throw ApiError::bad("snapshot must be a JSON object");
        std::string text = document_text(req.snapshot);
        req.snapshot = json();
        const TextMeasure measure = measure_text(text);
        if (measure.size.total() > limit) throw document_too_large(*st);
        return Read{std::move(name), std::move(text), StoredCosts{0, measure.cost, {}, std::nullopt}};
    };
    Read got = co_await ctx.read_body<Read>(body, read);
    auto work = [user, tid, name = std::move(got.name), text = std::move(got.text)](Tx& tx) {
        return create_in(tx, tid, user, name, text);
    };
    ProjectMeta m = co_await ctx.state.db.run(std::move(work));
    // Its first rebuild reads the snapshot alone.
    ctx.state.heads.note_costs(m.id, std::move(got.costs));
    co_return Response::json(201, ordered_json(m));
}

namespace {

// Answers below this size are written where they are awaited; larger ones on the blocking pool,
// off the event loops.
constexpr std::size_t kInlineAnswer = std::size_t{64} << 10;

template <class F>
auto write_answer(std::size_t estimate, F write) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    if (estimate < kInlineAnswer) co_return write();
    co_return co_await run_blocking(std::move(write));
}

// Frees what large work left on the blocking pool, unless that takes no time: no event loop waits
// for it, and it is gone before the request's charge is.
boost::asio::awaitable<void> let_go(std::vector<json> values) {
    // Many small values together are no quick work either.
    constexpr std::size_t kFewValues = 16;
    if (values.size() <= kFewValues &&
        std::all_of(values.begin(), values.end(), [](const json& v) { return jsonutil::quick_to_free(v); }))
        co_return;
    co_await free_awaited(std::move(values));
}
boost::asio::awaitable<void> let_go(json value) {
    std::vector<json> one;
    one.push_back(std::move(value));
    co_await let_go(std::move(one));
}

// Writes the snapshot a push left to its caller: the document's text written on the blocking pool
// from the head cache's entry (or, let go meanwhile, from the stored texts), then stored in a unit
// of its own. `room`: what the push's charge no longer pays for (its body's text and tree, now
// freed or moved into the cached document).
boost::asio::awaitable<void> write_snapshot(Ctx& ctx, const std::string& pid, std::int64_t rev, std::uint64_t room) {
    const HeadCache& heads = ctx.state.heads;
    std::pair<std::string, TextCost> text;
    try {
        HeadRef doc = heads.share(pid, rev);
        // The push was charged for a periodic snapshot's text, not for one its lists called for:
        // that one is written in what the push's charge no longer pays for, or beside it.
        const std::int64_t every = std::max<std::int64_t>(1, ctx.state.config->snapshot_every);
        if (doc && rev % every != 0 && doc->text_bound() > room) {
            const std::uint64_t more = doc->text_bound();
            // Not held while this waits: the cache may let the document go meanwhile, and it would
            // then be held uncounted for as long as larger work keeps this waiting. (The push's
            // own texts, at most twice its body, stay uncounted while this waits.)
            doc.reset();
            co_await ctx.charge(ctx.req.charge.bytes() + more);
            doc = heads.share(pid, rev);
        }
        if (doc) {
            auto dump = [doc = std::move(doc)]() {
                return with_cost(doc->exact_text() ? *doc->exact_text() : document_text(doc->document()));
            };
            text = co_await run_blocking(std::move(dump));
        } else {
            const HeadCache* known = &heads;
            auto read = [pid, rev, known](Tx& tx, Allowance& allowance) {
                return stored_state(tx, pid, rev, &allowance, 1, known);
            };
            StoredState stored = co_await run_charged(ctx, std::move(read));
            auto dump = [stored = std::move(stored)]() mutable { return with_cost(document_text(replay(std::move(stored)))); };
            text = co_await run_blocking(std::move(dump));
        }
        auto insert = [pid, rev, text = std::move(text.first)](Tx& tx) mutable {
            Params snapshot{pid, rev};
            snapshot.emplace_back(std::move(text));
            tx.exec(kInsertSnapshotSql, snapshot);
        };
        co_await ctx.state.db.run(std::move(insert));
    } catch (...) {
        heads.note_snapshot_failed(pid, rev);
        throw;
    }
    heads.note_snapshot(pid, rev, text.second);
}

// About the size of the document's text.
std::size_t source_bytes(const HeadSource& source) {
    if (source.cached) return source.cached->text_bytes();
    std::size_t n = source.stored->snapshot.size();
    for (const auto& t : source.stored->ops) n += t.size();
    return n;
}

// The answer of GET project or state: `prefix`, the document, the closing brace. A cached text
// already written is shared as it is; anything else is built off the event loops, under the
// request's charge: a rebuilt document was charged with its texts, and the text of a cached tree
// is charged here before it is written (the writer may hold it twice while it grows).
boost::asio::awaitable<Response> snapshot_answer(Ctx& ctx, const std::string& pid, std::string prefix, HeadSource source) {
    const std::size_t estimate = source_bytes(source);
    const bool shares = source.cached && source.cached->text_ready();
    if (source.cached && !shares) co_await ctx.charge(2 * source.cached->text_bound());
    const AppState* st = &ctx.state;
    auto write = [st, pid, prefix = std::move(prefix), source = std::move(source)]() mutable {
        return snapshot_answer_pieces(*st, pid, std::move(prefix), std::move(source));
    };
    auto pieces = co_await write_answer(shares ? 0 : estimate, std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

}  // namespace

boost::asio::awaitable<Response> get_project(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const AppState* st = &ctx.state;
    auto work = [st, uid = user.user_id, pid](Tx& tx, Allowance& allowance) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        ProjectMeta m = meta(tx, pid);
        HeadSource source = head_source(tx, *st, pid, m.rev, true, &allowance);
        return std::pair<ProjectMeta, HeadSource>(std::move(m), std::move(source));
    };
    auto [m, source] = co_await run_charged(ctx, std::move(work));
    co_return co_await snapshot_answer(ctx, pid, "{\"meta\":" + answer_text(ordered_json(m)) + ",\"snapshot\":", std::move(source));
}

boost::asio::awaitable<Response> rename(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<RenameReq>();
    std::string name = clean_name(req.name, kNameMax);
    auto work = [user, pid, name](Tx& tx) { return rename_in(tx, pid, user, name); };
    ProjectMeta m = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(m));
}

boost::asio::awaitable<Response> delete_project(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    auto work = [user, pid](Tx& tx) { delete_in(tx, pid, user); };
    co_await ctx.state.db.run(std::move(work));
    // After the commit: drop the cached document and operation texts, then end every socket and
    // waiting pull.
    ctx.state.heads.forget(pid);
    ctx.state.ops_texts.remove(pid);
    ctx.state.hubs.close(pid);
    co_return Response::empty(204);
}

namespace {
// Reads the concurrent lists a try left apart, about kListsApart bytes a unit, and learns their
// trees and paths outside the lock, into `known`. The parse of one list at a time is charged
// beside what the request holds.
boost::asio::awaitable<void> learn_lists(Ctx& ctx, const std::string& pid,
                                         std::vector<std::pair<std::int64_t, std::uint64_t>> lists, KnownLists& known) {
    const OpsTextCache* cache = &ctx.state.ops_texts;
    const std::uint64_t charged = ctx.req.charge.bytes();
    std::uint64_t parsing = 0;
    for (std::size_t first = 0; first < lists.size();) {
        std::vector<std::int64_t> revs;
        std::uint64_t bytes = 0;
        std::size_t next = first;
        do {
            revs.push_back(lists[next].first);
            bytes += lists[next].second;
            ++next;
        } while (next < lists.size() && bytes + lists[next].second <= kListsApart);
        first = next;
        auto read = [cache, pid, revs](Tx& tx) { return read_list_texts(tx, cache, pid, revs); };
        std::vector<OpsText> texts = co_await ctx.state.db.run(std::move(read));
        auto measure = [&texts]() {
            std::uint64_t largest = 0;
            for (const OpsText& t : texts)
                if (t) largest = std::max(largest, jsonutil::tree_cost(t->text()));
            return largest;
        };
        const std::uint64_t largest = co_await run_blocking(std::move(measure));
        // One list is read whole at a time: its tree and its operations.
        if (2 * largest > parsing) {
            parsing = 2 * largest;
            co_await ctx.charge(charged + parsing);
        }
        auto learn = [texts = std::move(texts)]() mutable {
            std::vector<KnownList> out;
            out.reserve(texts.size());
            for (OpsText& t : texts) out.push_back(t ? know_list(std::move(t)) : KnownList{});
            return out;
        };
        std::vector<KnownList> learnt = co_await run_blocking(std::move(learn));
        // A revision gone meanwhile (its project deleted) is for the next try to find.
        for (std::size_t i = 0; i < learnt.size(); ++i)
            if (learnt[i].text) known.insert_or_assign(revs[i], std::move(learnt[i]));
    }
}
}  // namespace

boost::asio::awaitable<Response> push(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const http::ReceivedBody body = co_await ctx.json_received();
    // A body whose tree alone passes the limit cannot fit a document: refused unread.
    if (body.tree_cost() > ctx.state.config->max_document_bytes) throw document_too_large(ctx.state);
    // The text and its tree (whose values move into the document), the stored text of what
    // applies and the answer's copy of it.
    const std::uint64_t body_cost = body.size() + body.tree_cost() + 2 * body.size();
    const AppState* st = &ctx.state;
    const std::uint64_t floor = ctx.state.budget.floor();
    std::uint64_t beyond = 0;
    std::string client_id;
    std::int64_t base_rev = 0;
    std::vector<Op> ops;
    bool charged = false;
    // A head document neither cached nor rebuilt yet is rebuilt between two units, outside the
    // connection's lock; after as many tries, inside the last one.
    std::optional<PushBase> base;
    // Tries that left work outside the lock (a rebuild, or concurrent lists to learn).
    int rebuilds = 0;
    // Concurrent lists read and parsed for their paths between the tries.
    KnownLists known;
    std::optional<PushWritten> written;
    // A push that fails frees its operations and any rebuilt document off the event loop.
    const FreeIfThrown<std::vector<Op>> ops_guard(ops);
    const FreeIfThrown<std::optional<PushBase>> base_guard(base);
    const FreeIfThrown<KnownLists> known_guard(known);
    // What reading the body built is more than a moment's work to free.
    const bool large = body.tree_cost() >= (std::uint64_t{1} << 20);
    for (int tries = 1; !written;) {
        if (!charged) {
            // Whatever the last try held is gone before this waits.
            co_await ctx.charge(body_cost + beyond);
            // Its values live on in `ops` alone; read off the event loop when large.
            auto read = [](std::string_view text) { return http::read_json_text<PushReq>(text); };
            PushReq req = co_await ctx.read_body<PushReq>(body, read);
            client_id = std::move(req.client_id);
            base_rev = req.base_rev;
            ops = std::move(req.ops);
            charged = true;
        }
        const std::uint64_t held = tries > kChargedTries ? std::numeric_limits<std::uint64_t>::max()
                                                         : ctx.req.charge.bytes() - std::min(ctx.req.charge.bytes(), body_cost);
        PushBase* known_base = base ? &*base : nullptr;
        const bool outside = rebuilds < kChargedTries;
        // `ops` stay the handler's: a try that writes nothing leaves them for the next.
        auto work = [st, user, pid, client_id, base_rev, &ops, held, floor, known_base, outside, &known](Tx& tx) {
            Allowance allowance(held, floor);
            return push_step(tx, *st, pid, user, client_id, base_rev, ops, &allowance, known_base, outside, nullptr,
                             &known);
        };
        std::optional<PushStep> step;
        try {
            step = co_await ctx.state.db.run(std::move(work));
        } catch (const NeedMore& more) {
            beyond = more.bytes();
            ++tries;
            charged = false;
        }
        if (!charged) {
            // Read again once charged enough.
            if (large) co_await free_awaited(std::move(ops));
            ops.clear();
        }
        if (step && step->written) {
            written = std::move(step->written);
            continue;
        }
        if (step && !step->lists_apart.empty()) {
            ++rebuilds;
            co_await learn_lists(ctx, pid, std::move(step->lists_apart), known);
            continue;
        }
        // A document rebuilt before is stale or not enough now: freed off the event loop.
        if (base) co_await let_go(std::move(base->document));
        base.reset();
        if (!step) continue;
        ++rebuilds;
        auto rebuild = [head = step->head, stored = std::move(*step->rebuild)]() mutable {
            return push_base(head, std::move(stored));
        };
        step.reset();
        base = co_await run_blocking(std::move(rebuild));
    }
    // What the head cache could not keep, what the push replaced, and what was not used of a
    // rebuilt document.
    co_await let_go(std::exchange(written->spare, {}));
    if (base) co_await let_go(std::move(base->document));
    base.reset();
    // The paths learnt of large lists.
    if (!known.empty()) co_await free_awaited(std::exchange(known, {}));
    if (written->snapshot_due) co_await write_snapshot(ctx, pid, *written->snapshot_due, body.size() + body.tree_cost());
    const PushResult& result = written->result;
    if (!result.batches.empty()) {
        const RevBatch& last = result.batches.back();
        if (last.rev == result.rev && last.client_id == client_id && result.rev > base_rev)
            ctx.state.hubs.get(pid, result.rev)->publish_rev(result.rev, client_id);
    }
    auto write = [w = std::move(*written)]() mutable { return push_answer_pieces(std::move(w)); };
    auto pieces = co_await write_answer(body.size(), std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

boost::asio::awaitable<Response> pull(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<PullQuery>();
    auto first = [uid = user.user_id, pid](Tx& tx) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        return meta(tx, pid).rev;
    };
    const std::int64_t head = co_await ctx.state.db.run(std::move(first));
    const auto wait_time = pull_wait_time(query.wait);
    if (wait_time.count() > 0 && head <= query.since) {
        Hubs hubs = ctx.state.hubs;
        auto wait = pull_wait(std::move(hubs), pid, head, query.since, wait_time);
        // A connection asked to make room for another address's answers as if its wait had run out.
        if (ctx.req.room) co_await ctx.req.room->wait_for_time(std::move(wait));
        else co_await std::move(wait);
    }
    // Only the batch members and the texts not cached yet are read inside the connection; the
    // answer is written afterwards from the shared texts.
    const OpsTextCache* cache = &ctx.state.ops_texts;
    auto second = [cache, uid = user.user_id, pid, since = query.since](Tx& tx, Allowance& allowance) {
        return pull_parts_read(tx, cache, pid, uid, since, &allowance);
    };
    PullParts parts = co_await run_charged(ctx, std::move(second));
    // Only what the answer writes of its own is work worth the blocking pool.
    const std::size_t own = pull_answer_own(parts);
    auto write = [parts = std::move(parts)]() { return pull_answer_pieces(parts); };
    auto pieces = co_await write_answer(own, std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

boost::asio::awaitable<Response> history(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<HistoryQuery>();
    const std::int64_t before = query.before.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t limit = history_limit(query.limit);
    auto work = [uid = user.user_id, pid, before, limit](Tx& tx, Allowance& allowance) {
        return history_texts(tx, pid, uid, before, limit, &allowance);
    };
    std::vector<StoredHistory> rows = co_await run_charged(ctx, std::move(work));
    std::size_t estimate = 0;
    for (const auto& r : rows) estimate += r.ops.size();
    // The operations are counted off the database thread; texts in another form than the
    // written one are counted by the database as before.
    auto count = [rows = std::move(rows)]() mutable {
        OddTexts odd;
        auto entries = history_counts(std::move(rows), odd);
        return std::pair<std::vector<HistoryEntry>, OddTexts>(std::move(entries), std::move(odd));
    };
    auto counted = co_await write_answer(estimate, std::move(count));
    auto& [counted_entries, odd] = counted;
    std::vector<HistoryEntry> entries = std::move(counted_entries);
    if (!odd.empty()) {
        auto recount = [entries = std::move(entries), odd = std::move(odd)](Tx& tx) mutable {
            count_in_database(tx, entries, odd);
            return std::move(entries);
        };
        std::vector<HistoryEntry> recounted = co_await ctx.state.db.run(std::move(recount));
        co_return Response::json(200, json_array(recounted));
    }
    co_return Response::json(200, json_array(entries));
}

boost::asio::awaitable<Response> state_at(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<StateQuery>();
    const AppState* st = &ctx.state;
    auto work = [st, uid = user.user_id, pid, rev = query.rev](Tx& tx, Allowance& allowance) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        const ProjectMeta m = meta(tx, pid);
        if (rev < 0 || rev > m.rev) throw ApiError::not_found();
        return head_source(tx, *st, pid, rev, rev == m.rev, &allowance);
    };
    HeadSource source = co_await run_charged(ctx, std::move(work));
    co_return co_await snapshot_answer(ctx, pid, "{\"rev\":" + std::to_string(query.rev) + ",\"snapshot\":", std::move(source));
}

boost::asio::awaitable<Response> list_versions(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    auto work = [uid = user.user_id, pid](Tx& tx) { return versions_in(tx, pid, uid); };
    auto rows = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(rows));
}

boost::asio::awaitable<Response> create_version(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<CreateVersionReq>();
    std::string label = clean_name(req.label, kNameMax);
    const AppState* st = &ctx.state;
    // The document's text is written outside the connection's lock, between two units.
    auto first = [st, user, pid, rev = req.rev](Tx& tx, Allowance& allowance) {
        return version_source(tx, *st, pid, user, rev, &allowance);
    };
    VersionSource source = co_await run_charged(ctx, std::move(first));
    const std::int64_t target = source.rev;
    auto write = [st, pid, source = std::move(source)]() mutable {
        TextCost cost;
        std::string text = version_text(*st, pid, std::move(source), &cost);
        return std::pair<std::string, TextCost>(std::move(text), cost);
    };
    auto [text, cost] = co_await run_blocking(std::move(write));
    auto second = [user, pid, label, target, text = std::move(text)](Tx& tx) mutable {
        return version_write(tx, pid, user, label, target, std::move(text));
    };
    Version v = co_await ctx.state.db.run(std::move(second));
    ctx.state.heads.note_snapshot(pid, target, cost);
    co_return Response::json(201, ordered_json(v));
}

boost::asio::awaitable<Response> restore(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<RestoreReq>();
    const AppState* st = &ctx.state;
    // The document is replayed outside the connection's lock, between two units; the second
    // writes it at the head as it is then.
    auto first = [st, user, pid, rev = req.rev](Tx& tx, Allowance& allowance) {
        return restore_texts(tx, pid, user, rev, &allowance, &st->heads);
    };
    StoredState stored = co_await run_charged(ctx, std::move(first));
    auto rebuild = [stored = std::move(stored)]() mutable {
        json document = replay(std::move(stored));
        PreparedRoot root = prepare_root(document);
        return std::pair<json, PreparedRoot>(std::move(document), std::move(root));
    };
    auto [document, root] = co_await run_blocking(std::move(rebuild));
    auto second = [st, user, pid, client_id = req.client_id, rev = req.rev, document = std::move(document),
                   root = std::move(root)](Tx& tx) mutable {
        return restore_apply(tx, *st, pid, user, client_id, rev, std::move(document), nullptr, true, &root);
    };
    PushWritten written = co_await ctx.state.db.run(std::move(second));
    co_await let_go(std::exchange(written.spare, {}));
    if (written.snapshot_due) co_await write_snapshot(ctx, pid, *written.snapshot_due, 0);
    ctx.state.hubs.get(pid, written.result.rev)->publish_rev(written.result.rev, req.client_id);
    co_return Response::json_pieces(200, push_answer_pieces(std::move(written)));
}

// ---- API description ----

openapi::Operation path_list::operation() {
    return openapi::Operation("list").respond_array("200", "ProjectMeta").bearer_auth();
}
void path_list::schemas(openapi::SchemaList& out) { ProjectMeta::schemas(out); }

openapi::Operation path_create::operation() {
    return openapi::Operation("create")
        .json_body("CreateProjectReq")
        .respond_ref("201", "ProjectMeta")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
void path_create::schemas(openapi::SchemaList& out) {
    CreateProjectReq::schemas(out);
    ProjectMeta::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_get_project::operation() {
    return openapi::Operation("get_project")
        .respond_ref("200", "ProjectWithSnapshot")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_get_project::schemas(openapi::SchemaList& out) {
    ProjectWithSnapshot::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_rename::operation() {
    return openapi::Operation("rename").json_body("RenameReq").respond_ref("200", "ProjectMeta").bearer_auth();
}
void path_rename::schemas(openapi::SchemaList& out) {
    RenameReq::schemas(out);
    ProjectMeta::schemas(out);
}

openapi::Operation path_delete_project::operation() {
    return openapi::Operation("delete_project").respond("204").respond_ref("403", "ErrorBody").bearer_auth();
}
void path_delete_project::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_push::operation() {
    return openapi::Operation("push")
        .json_body("PushReq")
        .respond_ref("200", "PushResult")
        .respond_ref("409", "ErrorBody")
        .bearer_auth();
}
void path_push::schemas(openapi::SchemaList& out) {
    PushReq::schemas(out);
    PushResult::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_pull::operation() {
    return openapi::Operation("pull")
        .query("since", openapi::int64(), true)
        .query("wait", openapi::int64_or_null().min(0), false, "Long-poll seconds (0-30).")
        .respond_ref("200", "PullResult")
        .bearer_auth();
}
void path_pull::schemas(openapi::SchemaList& out) { PullResult::schemas(out); }

openapi::Operation path_history::operation() {
    return openapi::Operation("history")
        .query("limit", openapi::int64_or_null())
        .query("before", openapi::int64_or_null())
        .respond_array("200", "HistoryEntry")
        .bearer_auth();
}
void path_history::schemas(openapi::SchemaList& out) { HistoryEntry::schemas(out); }

openapi::Operation path_state_at::operation() {
    return openapi::Operation("state_at").query("rev", openapi::int64(), true).respond_ref("200", "StateAt").bearer_auth();
}
void path_state_at::schemas(openapi::SchemaList& out) { StateAt::schemas(out); }

openapi::Operation path_list_versions::operation() {
    return openapi::Operation("list_versions").respond_array("200", "Version").bearer_auth();
}
void path_list_versions::schemas(openapi::SchemaList& out) { Version::schemas(out); }

openapi::Operation path_create_version::operation() {
    return openapi::Operation("create_version")
        .json_body("CreateVersionReq")
        .respond_ref("201", "Version")
        .bearer_auth();
}
void path_create_version::schemas(openapi::SchemaList& out) {
    CreateVersionReq::schemas(out);
    Version::schemas(out);
}

openapi::Operation path_restore::operation() {
    return openapi::Operation("restore").json_body("RestoreReq").respond_ref("200", "PushResult").bearer_auth();
}
void path_restore::schemas(openapi::SchemaList& out) {
    RestoreReq::schemas(out);
    PushResult::schemas(out);
}

}  // namespace zd::routes::projects
