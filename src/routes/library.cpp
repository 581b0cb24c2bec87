/*
 * Serves a team's shared items over HTTP on top of two tables: library_items holds the current
 * head of an item, library_versions one row per numbered version. A handler authenticates, copies
 * the path parameters, and passes a unit of work to the database; bodies go through clean_publish
 * or clean_version before that unit starts. Inside the transaction the role is checked first, then
 * blobs, then the rows and the audit entry are written, and load reads the summary back for the
 * answer. Since load looks at no role, a new caller has to check membership itself before using
 * it. The API description at the end must stay in step with the to_json functions and the request
 * readers.
 */
#include "routes/charged.hpp"
#include "routes/library.hpp"

#include <utility>

#include "audit.hpp"
#include "../auth.hpp"
#include "blobstore.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/caller.hpp"
#include "routes/clean.hpp"

// Turns a publish body into a record while keeping `path` at the value being read, so a Misfit can
// name the spot. Members other than the four known ones are passed over unread.
zd::routes::library::PublishReq zd::jsonutil::Reader<zd::routes::library::PublishReq>::read(const json& v, Path& path) {
    using zd::routes::library::PublishReq;
    PublishReq out;
    // Push and pop bracket the nested read. If that read throws, the pop is skipped and `path`
    // still ends in the failing member.
    auto member = [&](const char* name, const json& value, auto& target) {
        using M = std::remove_cvref_t<decltype(target)>;
        path.push_back(PathSeg{name, std::nullopt});
        target = jsonutil::read<M>(value, path);
        path.pop_back();
    };
    // The array counterpart of `member`: the segment carries an index in place of a name.
    auto element = [&](std::size_t i, auto& target) {
        using M = std::remove_cvref_t<decltype(target)>;
        path.push_back(PathSeg{{}, i});
        target = jsonutil::read<M>(v[i], path);
        path.pop_back();
    };
    if (v.is_object()) {
        // Presence is checked for the three names before a value is read. A body of {"name": 1} is
        // therefore refused for the missing `kind`, not for the type of `name`.
        for (const char* name : {"kind", "name", "data"})
            if (!v.contains(name)) throw Misfit(path, std::string("missing field `") + name + "`", Misfit::Anchor::End);
        member("kind", v.at("kind"), out.kind);
        member("name", v.at("name"), out.name);
        // Taken as it is, whatever its JSON type; clean_publish refuses a non-object later with
        // the kNotObject message.
        out.data = v.at("data");
        // Absent means no blobs; null is no list and is refused like any other non-list.
        if (auto it = v.find("blobs"); it != v.end()) member("blobs", *it, out.blobs);
        return out;
    }
    if (v.is_array()) {
        // Three or four elements pass. Two give "invalid length 2, expected struct PublishReq with
        // 4 elements"; five give the "fewer elements" wording below.
        if (v.size() < 3)
            throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(expected),
                         Misfit::Anchor::End);
        if (v.size() > 4)
            throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array",
                         Misfit::Anchor::End);
        element(0, out.kind);
        element(1, out.name);
        out.data = v[2];
        // With three elements `blobs` stays empty, the same result as an object without that
        // member.
        if (v.size() == 4) element(3, out.blobs);
        return out;
    }
    // Strings, numbers, booleans and null end here. No return follows, so this call has to throw.
    detail::invalid_type(path, v, expected);
}

namespace zd::routes::library {

using http::Ctx;
using http::Rejection;
using http::Response;
using nlohmann::ordered_json;

namespace {

// Starting from an explicit array makes an empty list come out as [] and not as null.
template <class T>
ordered_json json_array(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(ordered_json(item));
    return out;
}

// An exact, case-sensitive comparison: "rig" passes, "Rig" does not.
bool is_kind(std::string_view kind) {
    for (auto k : KINDS)
        if (k == kind) return true;
    return false;
}

// Built from KINDS so that a new kind shows up in the refusal too. It now reads "kind must be one
// of pattern, picture, palette, rig, profile".
std::string kinds_message() {
    std::string out = "kind must be one of ";
    bool first = true;
    for (auto k : KINDS) {
        if (!first) out += ", ";
        out += k;
        first = false;
    }
    return out;
}

// The compact text of a document, members of every object in ascending key order.
std::string data_text(const nlohmann::json& data) {
    if (!data.is_object()) throw ApiError::bad(std::string(kNotObject));
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an ApiError.
    try {
        return data.dump();
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::json(e.what());
    }
}

// Reads back the text that check_blobs produced. The catch covers text that parses but is no list
// of strings, such as {} or [1].
std::vector<std::string> read_blob_list(const std::string& text) {
    const nlohmann::json doc = jsonutil::parse_stored_or_throw(text);
    try {
        return doc.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::json(e.what());
    }
}

// For the writing steps, which need a minimum role. Reading steps call team_role alone, because
// membership in whatever role is enough there.
void require_member_role(Tx& tx, std::string_view team_id, std::string_view user_id, Role min) {
    const Role role = auth::team_role(tx, team_id, user_id);
    zd::auth::require_role(role, min);
}

}  // namespace

// ---- records ----

void to_json(ordered_json& j, const LibraryItem& i) {
    // ordered_json keeps insertion order, so the order of these assignments is the member order
    // clients receive.
    j = ordered_json::object();
    j["id"] = i.id;
    j["team_id"] = i.team_id;
    j["kind"] = i.kind;
    j["name"] = i.name;
    j["version"] = i.version;
    j["updated_at"] = i.updated_at;
    j["updated_by"] = i.updated_by;
    j["blobs"] = i.blobs;
}

void to_json(ordered_json& j, const LibraryItemFull& f) {
    // Must come before `data` is set: the item's to_json replaces `j` with a fresh object and
    // would drop a member added earlier.
    to_json(j, f.item);
    j["data"] = ordered_json(f.data);
}

void to_json(ordered_json& j, const VersionInfo& v) {
    j = ordered_json::object();
    j["version"] = v.version;
    j["created_at"] = v.created_at;
    j["created_by"] = v.created_by;
}

// Mirrors to_json for LibraryItem. The eight members are written unconditionally, hence required;
// a member added there belongs here as well.
openapi::Schema LibraryItem::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("team_id", openapi::str())
        .req("kind", openapi::str())
        .req("name", openapi::str())
        .req("version", openapi::int64())
        .req("updated_at", openapi::int64())
        .req("updated_by", openapi::str())
        .req("blobs", openapi::array(openapi::str()));
}

openapi::Schema LibraryItemFull::compose() {
    // all_of describes the flat form: the item's own members with `data` beside them, not an item
    // nested inside.
    return openapi::all_of({openapi::ref("LibraryItem"), openapi::object().req("data", openapi::object())});
}

// Registers LibraryItem too, because the composed schema refers to it by name and the reference
// would otherwise point nowhere.
void LibraryItemFull::schemas(openapi::SchemaList& out) {
    out.emplace_back("LibraryItemFull", compose());
    out.emplace_back("LibraryItem", LibraryItem::compose());
}

openapi::Schema VersionInfo::compose() {
    return openapi::object()
        .req("version", openapi::int64())
        .req("created_at", openapi::int64())
        .req("created_by", openapi::str());
}

// `blobs` is optional but not nullable, matching the reader, which refuses null.
openapi::Schema PublishReq::compose() {
    return openapi::object()
        .req("kind", openapi::str())
        .req("name", openapi::str())
        .req("data", openapi::object())
        .opt("blobs", openapi::array(openapi::str()));
}

// Unlike in publishing, null is allowed for `name` and `blobs` here and means the same as leaving
// them out.
openapi::Schema NewVersionReq::compose() {
    return openapi::object()
        .req("data", openapi::object())
        .opt("name", openapi::str_or_null())
        .opt("blobs", openapi::array(openapi::str()).or_null());
}

// ---- database steps ----

LibraryItemFull load(Tx& tx, std::string_view team_id, std::string_view item_id, std::optional<std::int64_t> version,
                     Allowance* allowance, bool data) {
    struct Head {
        std::string kind;
        std::int64_t version;
    };
    // This query alone ties the item to the team and rules out deleted items. The version query
    // below filters by item id and number only, so it must not run without this one having found a
    // row.
    auto head = tx.row("SELECT kind, version FROM library_items WHERE id = ?1 AND team_id = ?2 AND deleted = 0",
                       Params{item_id, team_id}, [](const zd::Row& r) { return Head{r.text(0), r.i64(1)}; });
    if (!head) throw ApiError::not_found();
    // An explicit number is not range-checked. Numbering starts at 1, so 0 or a negative number
    // finds no row and ends in the second 404.
    const std::int64_t wanted = version.value_or(head->version);
    struct Stored {
        std::string name, data, blobs;
        std::int64_t created_at;
        std::string author;
    };
    // Name, blobs, time and author come from the version row, so an older version shows the name
    // it had then, even after a rename. The LEFT JOIN keeps versions whose author has no users
    // row.
    auto stored = tx.row(
        "SELECT lv.name, lv.data, lv.blobs, lv.created_at, COALESCE(u.username, '') FROM library_versions lv LEFT JOIN "
        "users u ON u.id = lv.created_by WHERE lv.item_id = ?1 AND lv.version = ?2",
        Params{item_id, wanted},
        [&](const zd::Row& r) {
            // Stays empty when `data` is false, which spares callers that want only the summary
            // the copy of a possibly large document.
            std::string text;
            if (data) {
                // Measured where it lies, before it is copied.
                if (allowance) allowance->need(stored_json_answer_cost(r.text_view(1)));
                text = r.text(1);
            }
            return Stored{r.text(0), std::move(text), r.text(2), r.i64(3), r.text(4)};
        });
    if (!stored) throw ApiError::not_found();
    LibraryItemFull out;
    // Parsed even without `data`, so an unreadable blob list fails a summary read as well.
    out.item.blobs = read_blob_list(stored->blobs);
    if (data) out.data = jsonutil::parse_stored_or_throw(stored->data);
    out.item.id = std::string(item_id);
    out.item.team_id = std::string(team_id);
    out.item.kind = std::move(head->kind);
    out.item.name = std::move(stored->name);
    out.item.version = wanted;
    // The version's creation time. For the current version it equals updated_at in library_items,
    // since both writing steps store one `now` in the two rows.
    out.item.updated_at = stored->created_at;
    out.item.updated_by = std::move(stored->author);
    return out;
}

std::string check_blobs(Tx& tx, std::string_view team_id, const std::vector<std::string>& blobs) {
    // Counted before the loop, which bounds the lookups below to one per entry, at most 64.
    if (blobs.size() > kMaxBlobs) throw ApiError::bad("at most " + std::to_string(kMaxBlobs) + " blobs per item");
    for (const auto& sha : blobs) {
        // The shape test comes first and short-circuits, so a malformed id causes no query. The
        // lookup includes the team: a blob uploaded only to another team is refused like an
        // unknown one.
        const bool linked =
            BlobStore::is_blob_id(sha) &&
            tx.row("SELECT 1 FROM team_blobs WHERE team_id = ?1 AND sha256 = ?2", Params{team_id, sha},
                   [](const zd::Row&) { return true; })
                .has_value();
        if (!linked) throw ApiError::bad("blob " + sha + " is not uploaded to this team");
    }
    // An empty list becomes "[]", which read_blob_list accepts, so the stored column always holds
    // an array.
    return ordered_json(blobs).dump();
}

std::vector<LibraryItem> list_in(Tx& tx, std::string_view team_id, std::string_view user_id,
                                 const std::optional<std::string>& kind) {
    // The role itself is dropped; the call is here for its refusal of callers who may not read
    // this team.
    auth::team_role(tx, team_id, user_id);
    struct Raw {
        LibraryItem item;
        std::string blobs;
    };
    // A null ?2 switches the kind filter off, while an unknown kind gives an empty list, not an
    // error. The inner JOIN takes the blobs of the current version, so an item whose head names a
    // version without a row would vanish from the list.
    auto rows = tx.rows(
        "SELECT i.id, i.kind, i.name, i.version, i.updated_at, COALESCE(u.username, ''), lv.blobs FROM library_items i "
        "LEFT JOIN users u ON u.id = i.updated_by JOIN library_versions lv ON lv.item_id = i.id AND lv.version = "
        "i.version WHERE i.team_id = ?1 AND i.deleted = 0 AND (?2 IS NULL OR i.kind = ?2) ORDER BY i.kind, i.name",
        Params{team_id, kind}, [&](const zd::Row& r) {
            Raw raw;
            raw.item.id = r.text(0);
            raw.item.team_id = std::string(team_id);
            raw.item.kind = r.text(1);
            raw.item.name = r.text(2);
            raw.item.version = r.i64(3);
            raw.item.updated_at = r.i64(4);
            raw.item.updated_by = r.text(5);
            raw.blobs = r.text(6);
            return raw;
        });
    std::vector<LibraryItem> out;
    out.reserve(rows.size());
    // The blob texts are parsed after the query has finished; one that does not read fails the
    // whole list.
    for (auto& raw : rows) {
        raw.item.blobs = read_blob_list(raw.blobs);
        out.push_back(std::move(raw.item));
    }
    return out;
}

std::vector<VersionInfo> versions_in(Tx& tx, std::string_view team_id, std::string_view user_id,
                                     std::string_view item_id) {
    auth::team_role(tx, team_id, user_id);
    // Called for its 404 only. The query below knows nothing of team or deletion, so without this
    // line it would list versions of foreign and deleted items.
    load(tx, team_id, item_id, std::nullopt, nullptr, false);
    return tx.rows(
        "SELECT lv.version, lv.created_at, COALESCE(u.username, '') FROM library_versions lv LEFT JOIN users u ON u.id = "
        "lv.created_by WHERE lv.item_id = ?1 ORDER BY lv.version DESC",
        Params{item_id}, [](const zd::Row& r) { return VersionInfo{r.i64(0), r.i64(1), r.text(2)}; });
}

// The order of checks decides which error a body with several mistakes gets: kind, then data, then
// name. Blobs are just copied, since checking them needs the transaction in publish_in.
CleanPublish clean_publish(const PublishReq& req) {
    if (!is_kind(req.kind)) throw ApiError::bad(kinds_message());
    if (!req.data.is_object()) throw ApiError::bad(std::string(kNotObject));
    CleanPublish out;
    out.name = clean_name(req.name, kNameMax);
    out.kind = req.kind;
    out.data_text = data_text(req.data);
    out.blobs = req.blobs;
    return out;
}

CleanVersion clean_version(const NewVersionReq& req) {
    if (!req.data.is_object()) throw ApiError::bad(std::string(kNotObject));
    CleanVersion out;
    // An absent name stays absent here; new_version_in fills it from the current version, which is
    // known only inside the transaction.
    if (req.name) out.name = clean_name(*req.name, kNameMax);
    out.data_text = data_text(req.data);
    out.blobs = req.blobs;
    return out;
}

LibraryItem publish_in(Tx& tx, std::string_view team_id, std::string_view user_id, std::string_view ip,
                       const CleanPublish& req) {
    require_member_role(tx, team_id, user_id, Role::Editor);
    // Done before the inserts, so a bad blob is refused before a row is written.
    const std::string blobs = check_blobs(tx, team_id, req.blobs);
    const std::string id = auth::new_id();
    const std::int64_t now = db::now_ms();
    // The head and its version 1 are written as a pair with the same name and `now`. load and
    // list_in need both rows: a head alone would answer 404 in load.
    tx.exec("INSERT INTO library_items (id, team_id, kind, name, version, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, "
            "1, ?5, ?6)",
            Params{id, team_id, req.kind, req.name, now, user_id});
    tx.exec("INSERT INTO library_versions (item_id, version, name, data, blobs, created_at, created_by) VALUES (?1, 1, "
            "?2, ?3, ?4, ?5, ?6)",
            Params{id, req.name, req.data_text, blobs, now, user_id});
    // Logged through the same transaction as the rows, so entry and item are kept or rolled back
    // together.
    audit::log(tx, audit::AuditEvent{.user_id = user_id,
                                     .team_id = team_id,
                                     .action = "library.publish",
                                     .target = std::string_view(id),
                                     .ip = ip,
                                     .detail = req.kind + " " + req.name});
    // Read back and not assembled from the arguments, because updated_by must be a username and
    // only the user id is at hand.
    return load(tx, team_id, id, std::nullopt, nullptr, false).item;
}

LibraryItem new_version_in(Tx& tx, std::string_view team_id, std::string_view item_id, std::string_view user_id,
                           std::string_view ip, const CleanVersion& req) {
    require_member_role(tx, team_id, user_id, Role::Editor);
    // Gives the number, name and blobs to build on, and refuses foreign, missing or deleted items
    // before anything is written.
    const LibraryItemFull current = load(tx, team_id, item_id, std::nullopt, nullptr, false);
    // A list carried over from the current version is checked again like a new one, so it is
    // refused if one of its blobs is no longer linked to the team.
    const std::string blobs = check_blobs(tx, team_id, req.blobs ? *req.blobs : current.item.blobs);
    const std::string name = req.name.value_or(current.item.name);
    // With the head at version 3, row 4 is inserted and the head then moved to 4. Earlier rows are
    // left untouched.
    const std::int64_t next = current.item.version + 1;
    const std::int64_t now = db::now_ms();
    tx.exec("INSERT INTO library_versions (item_id, version, name, data, blobs, created_at, created_by) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6, ?7)",
            Params{item_id, next, name, req.data_text, blobs, now, user_id});
    // Filtering by id alone is enough because load has already matched the item to the team. The
    // name is copied to the head so that list_in can sort by it.
    tx.exec("UPDATE library_items SET version = ?1, name = ?2, updated_at = ?3, updated_by = ?4 WHERE id = ?5",
            Params{next, name, now, user_id, item_id});
    audit::log(tx, audit::AuditEvent{.user_id = user_id,
                                     .team_id = team_id,
                                     .action = "library.version",
                                     .target = item_id,
                                     .ip = ip,
                                     .detail = "v" + std::to_string(next)});
    return load(tx, team_id, item_id, std::nullopt, nullptr, false).item;
}

void delete_in(Tx& tx, std::string_view team_id, std::string_view item_id, std::string_view user_id,
               std::string_view ip) {
    require_member_role(tx, team_id, user_id, Role::Admin);
    // The conditions sit in the UPDATE itself, so zero changed rows covers missing, foreign and
    // already deleted items. A second delete thus gets 404 and leaves no audit entry.
    const auto changed =
        tx.exec("UPDATE library_items SET deleted = 1 WHERE id = ?1 AND team_id = ?2 AND deleted = 0", Params{item_id, team_id});
    if (changed == 0) throw ApiError::not_found();
    audit::log(tx, audit::AuditEvent{
                       .user_id = user_id, .team_id = team_id, .action = "library.delete", .target = item_id, .ip = ip});
}

// ---- handlers ----

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const auto query = ctx.query<KindQuery>();
    // The captures are copies, so the unit of work holds no reference to this coroutine's locals
    // or to the request.
    auto work = [uid = user.user_id, tid, kind = query.kind](Tx& tx) { return list_in(tx, tid, uid, kind); };
    auto items = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(items));
}

boost::asio::awaitable<Response> get_item(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string iid(ctx.param("iid"));
    // run_charged supplies the allowance that load asks before copying the document. The role
    // check comes first, so a caller without access is refused before the item is looked up.
    auto work = [uid = user.user_id, tid, iid](Tx& tx, Allowance& allowance) {
        auth::team_role(tx, tid, uid);
        return load(tx, tid, iid, std::nullopt, &allowance);
    };
    LibraryItemFull full = co_await run_charged(ctx, std::move(work));
    co_return Response::json(200, ordered_json(full));
}

boost::asio::awaitable<Response> versions(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string iid(ctx.param("iid"));
    auto work = [uid = user.user_id, tid, iid](Tx& tx) { return versions_in(tx, tid, uid, iid); };
    auto list = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(list));
}

boost::asio::awaitable<Response> get_version(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string iid(ctx.param("iid"));
    const std::int64_t v = ctx.param_i64("v");
    auto work = [uid = user.user_id, tid, iid, v](Tx& tx, Allowance& allowance) {
        auth::team_role(tx, tid, uid);
        // Passing `v` selects that version even when it is not the current one: with the head at
        // 5, asking for 2 returns the document, name and author of version 2.
        return load(tx, tid, iid, v, &allowance);
    };
    LibraryItemFull full = co_await run_charged(ctx, std::move(work));
    co_return Response::json(200, ordered_json(full));
}

boost::asio::awaitable<Response> publish(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    // A large item is a large commit: it waits for room in the log before its body is charged.
    if (ctx.req.content_length.value_or(0) >= Db::kLongWrite) co_await ctx.state.db.room_for_long();
    auto read = [](std::string_view text) { return http::read_json_text_keeping_last<PublishReq>(text); };
    PublishReq raw = co_await ctx.json_body_read<PublishReq>(read);
    // Runs outside the transaction, so a body refused here never reaches the database.
    CleanPublish req = clean_publish(raw);
    // A large item is a large commit: it waits while the log has no room for one.
    const bool long_unit = req.data_text.size() >= Db::kLongWrite;
    // Moves `req` away, so long_unit has to be computed above this line.
    auto work = [uid = user.user_id, ip = user.ip, tid, req = std::move(req)](Tx& tx) {
        return publish_in(tx, tid, uid, ip, req);
    };
    LibraryItem item = co_await ctx.state.db.run(std::move(work), long_unit);
    co_return Response::json(201, ordered_json(item));
}

boost::asio::awaitable<Response> new_version(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string iid(ctx.param("iid"));
    // A request without a content length counts as 0 and skips this wait; long_unit below still
    // judges it by its actual data.
    if (ctx.req.content_length.value_or(0) >= Db::kLongWrite) co_await ctx.state.db.room_for_long();
    auto read = [](std::string_view text) { return http::read_json_text_keeping_last<NewVersionReq>(text); };
    NewVersionReq raw = co_await ctx.json_body_read<NewVersionReq>(read);
    CleanVersion req = clean_version(raw);
    // Measured on the compact text that will be stored, which can be shorter than the body as
    // sent, for instance when that was indented.
    const bool long_unit = req.data_text.size() >= Db::kLongWrite;
    auto work = [uid = user.user_id, ip = user.ip, tid, iid, req = std::move(req)](Tx& tx) {
        return new_version_in(tx, tid, iid, uid, ip, req);
    };
    LibraryItem item = co_await ctx.state.db.run(std::move(work), long_unit);
    co_return Response::json(200, ordered_json(item));
}

boost::asio::awaitable<Response> delete_item(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    std::string iid(ctx.param("iid"));
    auto work = [uid = user.user_id, ip = user.ip, tid, iid](Tx& tx) { delete_in(tx, tid, iid, uid, ip); };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(204);
}

// ---- API description ----

openapi::Operation path_list::operation() {
    return openapi::Operation("list").query("kind", openapi::str_or_null()).respond_array("200", "LibraryItem").bearer_auth();
}
void path_list::schemas(openapi::SchemaList& out) { out.emplace_back("LibraryItem", LibraryItem::compose()); }

openapi::Operation path_publish::operation() {
    // Each component named here must be registered in the matching schemas function below, or the
    // reference in the description does not resolve.
    return openapi::Operation("publish")
        .json_body(kPublishReqName)
        .respond_ref("201", "LibraryItem")
        .respond_ref("400", "ErrorBody")
        .bearer_auth();
}
void path_publish::schemas(openapi::SchemaList& out) {
    // Registered under the prefixed name that json_body uses above; the bare name belongs to the
    // catalogue's own body.
    out.emplace_back(std::string(kPublishReqName), PublishReq::compose());
    out.emplace_back("LibraryItem", LibraryItem::compose());
    ErrorBody::schemas(out);
}

openapi::Operation path_get_item::operation() {
    return openapi::Operation("get_item").respond_ref("200", "LibraryItemFull").bearer_auth();
}
void path_get_item::schemas(openapi::SchemaList& out) { LibraryItemFull::schemas(out); }

openapi::Operation path_versions::operation() {
    return openapi::Operation("versions").respond_array("200", "VersionInfo").bearer_auth();
}
void path_versions::schemas(openapi::SchemaList& out) { out.emplace_back("VersionInfo", VersionInfo::compose()); }

openapi::Operation path_get_version::operation() {
    openapi::Operation op("get_version");
    // Declared by hand to give `v` its integer type in the description, matching param_i64 in the
    // handler.
    op.parameters.push_back(openapi::Parameter{"v", "path", std::nullopt, true, openapi::int64()});
    return std::move(op.respond_ref("200", "LibraryItemFull").bearer_auth());
}
void path_get_version::schemas(openapi::SchemaList& out) { LibraryItemFull::schemas(out); }

openapi::Operation path_new_version::operation() {
    return openapi::Operation("new_version").json_body(kNewVersionReqName).respond_ref("200", "LibraryItem").bearer_auth();
}
void path_new_version::schemas(openapi::SchemaList& out) {
    out.emplace_back(std::string(kNewVersionReqName), NewVersionReq::compose());
    out.emplace_back("LibraryItem", LibraryItem::compose());
}

openapi::Operation path_delete_item::operation() { return openapi::Operation("delete_item").respond("204").bearer_auth(); }
// Empty because the 204 answer has no body and the operation refers to no component.
void path_delete_item::schemas(openapi::SchemaList&) {}

}  // namespace zd::routes::library
