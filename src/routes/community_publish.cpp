/*
 * Serves the write side of the community library: publishing an item, adding a version, editing,
 * deleting and showing the author's quota. A handler authenticates, reads and cleans the body,
 * draws a thumbnail off the database thread where the kind has one, then hands one input record to
 * a transaction function. There the content is made canonical, checked against blobs and limits,
 * and written to the item, version, tag and search tables together. Large version rows are read
 * beforehand on the reading connection, and the limit check reuses those figures where the
 * versions are unchanged. The schema functions at the end describe the same routes.
 */
#include "routes/community_publish.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "audit.hpp"
#include "../auth.hpp"
#include "blocking.hpp"
#include "blobstore.hpp"
#include "community/canonical.hpp"
#include "community/text.hpp"
#include "community/thumbs.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/clean.hpp"

// ---- body readers ----

namespace {

using zd::jsonutil::Misfit;
using zd::jsonutil::Path;
using zd::jsonutil::PathSeg;

// The member's name is on the path while its value is read, so a Misfit thrown from any depth
// below reports the full place. The pop is reached only when the read succeeds; siblings then
// start again from the parent's path.
template <class M>
void read_member(const nlohmann::json& v, Path& path, const char* name, M& target) {
    path.push_back(PathSeg{name, std::nullopt});
    target = zd::jsonutil::read<M>(v, path);
    path.pop_back();
}

// The array counterpart of read_member: the path segment carries an index and an empty name.
template <class M>
void read_element(const nlohmann::json& v, Path& path, std::size_t i, M& target) {
    path.push_back(PathSeg{{}, i});
    target = zd::jsonutil::read<M>(v, path);
    path.pop_back();
}

// The path given is that of the enclosing object, since the absent field has no place of its own;
// the error is anchored at the end of that object.
[[noreturn]] void missing(const Path& path, const char* name) {
    throw Misfit(path, std::string("missing field `") + name + "`", Misfit::Anchor::End);
}

// Bounds are inclusive, and only the message for a short array uses `expected`. With 10 and 11 as
// bounds, 9 elements give "invalid length 9, expected ..." followed by that text, while 12 give
// "invalid length 12, expected fewer elements in array".
void check_length(const nlohmann::json& v, const Path& path, std::size_t min, std::size_t max,
                  std::string_view expected) {
    if (v.size() < min)
        throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(expected),
                     Misfit::Anchor::End);
    if (v.size() > max)
        throw Misfit(path, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array",
                     Misfit::Anchor::End);
}

}  // namespace

// Accepts the request either as an object or as an array holding the same fields by position. Both
// branches go through the fields in the same order, so keep them and the struct in step when a
// field is added. Any other JSON type ends in the invalid type error.
zd::routes::community::PublishReq zd::jsonutil::Reader<zd::routes::community::PublishReq>::read(const json& v,
                                                                                             Path& path) {
    zd::routes::community::PublishReq out;
    if (v.is_object()) {
        // Fields in declaration order: the first that is missing or does not fit is reported.
        auto field = [&](const char* name, auto& target, bool required) {
            auto it = v.find(name);
            if (it == v.end()) {
                // An absent optional field leaves the target at the default it has in a fresh
                // PublishReq. An absent required one throws at once, so later fields are not
                // looked at.
                if (required) missing(path, name);
                return;
            }
            read_member(*it, path, name, target);
        };
        field("kind", out.kind, true);
        field("name", out.name, true);
        field("summary", out.summary, false);
        field("description", out.description, false);
        field("license", out.license, true);
        field("tags", out.tags, false);
        // The item's content is copied as raw JSON without a typed reader, whatever its type. Its
        // form is judged later, in prepare, once the kind is known. The check sits between tags
        // and blobs to keep the reporting order.
        if (auto it = v.find("data"); it != v.end()) out.data = *it;
        else missing(path, "data");
        field("blobs", out.blobs, false);
        field("preview", out.preview, false);
        field("parent", out.parent, false);
        field("changelog", out.changelog, false);
        return out;
    }
    if (v.is_array()) {
        // Only the last element, the changelog, may be left out here. An array must therefore give
        // a value for summary, description, tags and the other fields that an object may omit.
        check_length(v, path, 10, 11, expected);
        read_element(v[0], path, 0, out.kind);
        read_element(v[1], path, 1, out.name);
        read_element(v[2], path, 2, out.summary);
        read_element(v[3], path, 3, out.description);
        read_element(v[4], path, 4, out.license);
        read_element(v[5], path, 5, out.tags);
        out.data = v[6];
        read_element(v[7], path, 7, out.blobs);
        read_element(v[8], path, 8, out.preview);
        read_element(v[9], path, 9, out.parent);
        if (v.size() == 11) read_element(v[10], path, 10, out.changelog);
        return out;
    }
    detail::invalid_type(path, v, expected);
}

// Only `data` is required. In the array form it comes first and the others may be cut off from the
// end: an array of 3 sets data, blobs and preview, and leaves name and changelog at their
// defaults.
zd::routes::community::NewVersionReq zd::jsonutil::Reader<zd::routes::community::NewVersionReq>::read(const json& v,
                                                                                                   Path& path) {
    zd::routes::community::NewVersionReq out;
    if (v.is_object()) {
        auto field = [&](const char* name, auto& target) {
            if (auto it = v.find(name); it != v.end()) read_member(*it, path, name, target);
        };
        if (auto it = v.find("data"); it != v.end()) out.data = *it;
        else missing(path, "data");
        field("blobs", out.blobs);
        field("preview", out.preview);
        field("name", out.name);
        field("changelog", out.changelog);
        return out;
    }
    if (v.is_array()) {
        check_length(v, path, 1, 5, expected);
        out.data = v[0];
        if (v.size() > 1) read_element(v[1], path, 1, out.blobs);
        if (v.size() > 2) read_element(v[2], path, 2, out.preview);
        if (v.size() > 3) read_element(v[3], path, 3, out.name);
        if (v.size() > 4) read_element(v[4], path, 4, out.changelog);
        return out;
    }
    detail::invalid_type(path, v, expected);
}

namespace zd::routes::community {

using http::Ctx;
using http::Rejection;
using http::Response;
using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Adds without wrapping. Two numbers can overflow only when they have the same sign, so the sign
// of `b` alone tells which limit to return: the maximum plus 1 stays the maximum. Sizes summed
// this way can hit a limit but can't turn negative and slip under the quota.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax64 : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Brings an unsigned size or setting into the signed range used for sums and SQL; a plain cast of
// a value above the maximum would come out negative.
std::int64_t capped(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax64) ? kMax64 : static_cast<std::int64_t>(v); }

// The text is built from the licence table on the first call and kept for the life of the process,
// so the returned reference stays valid and the list follows the table.
const std::string& license_message() {
    static const std::string text = [] {
        std::string out = "license must be one of ";
        bool first = true;
        for (const auto& l : zd::community::LICENSES) {
            if (!first) out += ", ";
            out += l.id;
            first = false;
        }
        return out;
    }();
    return text;
}

std::string clean_or_bad(std::string_view text, std::size_t max, bool multiline) {
    return zd::community::clean_text(text, max, multiline).value_or_bad();
}

// Returns the normalized list, or throws a bad request carrying the normalizer's own message. Both
// handlers that accept tags come through here, so set_tags can take its list as already
// normalized.
std::vector<std::string> tags_or_bad(const std::vector<std::string>& tags) {
    auto list = zd::community::normalize_tags(tags);
    if (!list.ok()) throw ApiError::bad(std::move(list.error));
    return std::move(list.tags);
}

// Gives the list as JSON array text, "[]" when empty. The same form is stored in columns and bound
// as one parameter for json_each, which lets a single statement insert any number of rows.
std::string json_text(const std::vector<std::string>& list) { return ordered_json(list).dump(); }

// A switched-off library answers as if the route did not exist.
void require_enabled(const AppState& state) {
    if (!state.config->community_enabled) throw ApiError::not_found();
}

// Draws the thumbnail of a palette or pattern in memory, on the blocking pool. Nothing is stored
// here: the transaction that stores the version writes the file.
boost::asio::awaitable<std::optional<DrawnThumb>> draw_thumb(std::string kind, const nlohmann::json& data) {
    // Other kinds have no drawn picture; prepare then uses the preview named in the request, if
    // there is one.
    if (kind != "palette" && kind != "pattern") co_return std::nullopt;
    // The kind is owned by the closure, but `data` is held by reference because it can be large.
    // The caller has to keep it alive and unmoved until the awaited result is back, which is why
    // the handlers move the data into their input record before calling.
    auto work = [kind = std::move(kind), &data]() -> std::optional<DrawnThumb> {
        auto png = zd::community::thumbs::draw(kind, data);
        if (!png) return std::nullopt;
        DrawnThumb t;
        // Hash and size are taken before the bytes are moved into the record, because the move
        // leaves the source without them. The transaction needs both before the file itself is
        // written.
        t.sha256 = crypto::sha256_hex(*png);
        t.size = static_cast<std::int64_t>(png->size());
        t.png = std::move(*png);
        return t;
    };
    co_return co_await run_blocking(std::move(work));
}

const char* const kBlockedMessage = "your account is blocked from publishing to the community library";

}  // namespace

// ---- records ----

void to_json(ordered_json& j, const Quota& q) {
    j = ordered_json::object();
    j["used_bytes"] = q.used_bytes;
    j["quota_bytes"] = q.quota_bytes;
    j["items"] = q.items;
    j["max_items"] = q.max_items;
    j["publishes_last_hour"] = q.publishes_last_hour;
    j["publish_per_hour"] = q.publish_per_hour;
    j["blocked"] = q.blocked;
}

openapi::Schema ParentReq::compose() {
    return openapi::object().req("id", openapi::str()).req("version", openapi::int64());
}

openapi::Schema PublishReq::compose() {
    openapi::Schema parent;
    // The parent is either null or a reference to ParentReq, written as a choice of two so that
    // the description can sit on the reference.
    parent.one_of = {openapi::of_type("null"), openapi::ref("ParentReq").desc("Remix/fork of this item version.")};
    return openapi::object()
        .req("kind", openapi::str())
        .req("name", openapi::str())
        .opt("summary", openapi::str())
        .opt("description", openapi::str())
        .req("license", openapi::str())
        .opt("tags", openapi::array(openapi::str()))
        .req("data", openapi::object())
        .opt("blobs", openapi::array(openapi::str())
                          .desc("sha256 of attached blobs (uploaded to one of the author's teams first, or already "
                                "public)."))
        .opt("preview", openapi::str_or_null().desc("sha256 of a preview image (png/jpeg/webp/gif); ignored for "
                                                    "patterns and palettes (server-rendered)."))
        .opt("parent", std::move(parent))
        .opt("changelog", openapi::str());
}

// PublishReq refers to ParentReq by name, so both have to be registered for the reference to
// resolve.
void PublishReq::schemas(openapi::SchemaList& out) {
    out.emplace_back("PublishReq", compose());
    out.emplace_back("ParentReq", ParentReq::compose());
}

openapi::Schema NewVersionReq::compose() {
    return openapi::object()
        .req("data", openapi::object())
        .opt("blobs", openapi::array(openapi::str()))
        .opt("preview", openapi::str_or_null())
        .opt("name", openapi::str_or_null())
        .opt("changelog", openapi::str());
}

// Every member is optional and may be null; patch_item changes only those that arrive with a
// value.
openapi::Schema PatchReq::compose() {
    return openapi::object()
        .opt("name", openapi::str_or_null())
        .opt("summary", openapi::str_or_null())
        .opt("description", openapi::str_or_null())
        .opt("license", openapi::str_or_null())
        .opt("tags", openapi::array(openapi::str()).or_null());
}

openapi::Schema Quota::compose() {
    return openapi::object()
        .req("used_bytes", openapi::int64())
        .req("quota_bytes", openapi::int64().min(0))
        .req("items", openapi::int64())
        .req("max_items", openapi::int32().min(0))
        .req("publishes_last_hour", openapi::int64())
        .req("publish_per_hour", openapi::int32().min(0))
        .req("blocked", openapi::boolean());
}

// ---- version preparation ----

BlobInfoMap check_blobs(Tx& tx, std::string_view user_id, const std::vector<std::string>& blobs) {
    // Returns size and content type for each listed blob, and throws at the first one the user may
    // not use. A blob is usable in two ways: it belongs to a team where the user is owner, admin
    // or editor, or it is already part of an approved version of a public item. The result is
    // keyed by hash, so a repeated entry appears once.
    BlobInfoMap out;
    if (blobs.empty()) return out;
    if (blobs.size() > kMaxBlobs) throw ApiError::bad("at most 64 blobs per item");
    auto yes = [](const zd::Row&) { return true; };
    for (const auto& sha : blobs) {
        // The form is checked before any query, so an ill-formed id gets its own message instead
        // of being reported as not uploaded.
        if (!BlobStore::is_blob_id(sha)) throw ApiError::bad("blob " + sha + " is not a sha256");
        bool usable = tx.row("SELECT 1 FROM team_blobs tb JOIN members m ON m.team_id = tb.team_id WHERE tb.sha256 = ?1 "
                             "AND m.user_id = ?2 AND m.role IN ('owner', 'admin', 'editor')",
                             Params{sha, user_id}, yes)
                          .has_value();
        // Asked only when no team of the user has the blob. Both conditions matter: the item must
        // be public now, and the version holding the blob must be approved, so a blob in a pending
        // version of a public item does not count through that version.
        if (!usable)
            usable = tx.row("SELECT 1 FROM community_blobs cb JOIN community_items i ON i.id = cb.item_id JOIN "
                            "community_versions v ON v.item_id = cb.item_id AND v.version = cb.version WHERE cb.sha256 = "
                            "?1 AND i.status = 'public' AND v.review = 'approved'",
                            Params{sha}, yes)
                         .has_value();
        if (!usable) throw ApiError::bad("blob " + sha + " is not uploaded to any of your teams");
        auto info = tx.row("SELECT size, content_type FROM blobs WHERE sha256 = ?1", Params{sha}, [](const zd::Row& r) {
            // A negative stored size is taken as 0; cast straight to unsigned it would become an
            // enormous number and spoil the size sums.
            const std::int64_t size = r.i64(0);
            return zd::community::validate::BlobInfo{size < 0 ? 0 : static_cast<std::uint64_t>(size), r.text(1)};
        });
        if (!info) throw ApiError::bad("blob " + sha + " is unknown");
        out.emplace(sha, std::move(*info));
    }
    return out;
}

// Turns the raw input into the values that insert_version and the item row store. It runs inside
// the transaction, so the blob rights it checks are those in force when the version is written.
// Besides reading, it may add the blob row of a drawn thumbnail. The resulting size covers the
// data text, the attached blobs and the preview, and is what check_limits is asked to admit.
Prepared prepare(Tx& tx, const Config& config, std::string_view user_id, const VersionInput& in) {
    Prepared p;
    auto canon = zd::community::canonical_json(in.data);
    if (!canon.ok()) throw ApiError::bad(std::move(canon.error));
    p.data = std::move(canon.text);
    // The limit applies to the canonical text, which is what gets stored, hashed and counted, and
    // not to the length of the request as sent.
    if (p.data.size() > config.community_max_json_bytes) throw ApiError::too_large();

    p.blobs = in.blobs;
    // Sorting brings equal hashes together so that unique can drop them. The list [b, a, b]
    // becomes [a, b]: each blob is counted and linked once, and the stored order does not depend
    // on the request.
    std::sort(p.blobs.begin(), p.blobs.end());
    p.blobs.erase(std::unique(p.blobs.begin(), p.blobs.end()), p.blobs.end());
    const BlobInfoMap infos = check_blobs(tx, user_id, p.blobs);

    // The validator gets the parsed data, the cleaned blob list and the blob sizes and types. Its
    // verdict also says whether a moderator has to approve the version and may supply a preview in
    // JSON.
    auto outcome = zd::community::validate::validate(in.kind, in.data, p.blobs, infos, config.community_plugin_review);
    if (!outcome.verdict) throw ApiError::bad(std::move(outcome.error));

    p.size = static_cast<std::int64_t>(p.data.size());
    for (const auto& [sha, info] : infos) p.size = sat_add(p.size, capped(info.size));

    // A drawn thumbnail takes precedence, and a preview named in the request is then ignored
    // without being checked. Only the blob's row is added here; the file follows in store_thumb. A
    // picture drawn before has the same hash, and its existing row is kept.
    if (in.thumb) {
        tx.exec("INSERT OR IGNORE INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, 'image/png', ?3)",
                Params{in.thumb->sha256, std::max<std::int64_t>(in.thumb->size, 0), db::now_ms()});
        p.size = sat_add(p.size, std::max<std::int64_t>(in.thumb->size, 0));
        p.preview_sha = in.thumb->sha256;
    } else if (in.preview) {
        // A preview image must pass the same usability check as an attached blob. The lookup with
        // `at` below can't fail, because check_blobs either returns an entry for the hash or
        // throws.
        const BlobInfoMap pinfo = check_blobs(tx, user_id, {*in.preview});
        const auto& info = pinfo.at(*in.preview);
        const std::string& ct = info.content_type;
        if (ct != "image/png" && ct != "image/jpeg" && ct != "image/webp" && ct != "image/gif")
            throw ApiError::bad("preview must be a png, jpeg, webp or gif image");
        if (info.size > config.community_max_preview_bytes)
            throw ApiError::bad("preview larger than " + std::to_string(config.community_max_preview_bytes) + " bytes");
        p.size = sat_add(p.size, capped(info.size));
        p.preview_sha = *in.preview;
    }

    p.sha256 = crypto::sha256_hex(p.data);
    // The validator's preview is stored in canonical form as well, apart from the image preview; a
    // version may have both, one or neither.
    if (outcome.verdict->preview) {
        auto preview = zd::community::canonical_json(*outcome.verdict->preview);
        if (!preview.ok()) throw ApiError::bad(std::move(preview.error));
        p.preview_json = std::move(preview.text);
    }
    p.needs_review = outcome.verdict->needs_review;
    return p;
}

// Writes the picture's file synchronously, inside the transaction that recorded its hash. The blob
// store computes the hash anew from the bytes; should it differ, the rows already written would
// name a file that is not there, so the throw keeps the transaction function from finishing.
void store_thumb(const AppState& state, const DrawnThumb& thumb) {
    const PutResult stored = state.blobs.put_bytes_sync(thumb.png);
    if (stored.sha != thumb.sha256) throw ApiError::internal("io: thumbnail stored under another hash");
}

// ---- catalogue write helpers ----

void insert_version(Tx& tx, std::string_view item_id, std::int64_t version, std::string_view name,
                    std::string_view changelog, const Prepared& p, std::string_view review) {
    // Keeps an item to one pending version: an earlier one gives way whether the new version is
    // pending or approved. This has to come before the insert, since afterwards the statement
    // would also mark the new pending row as superseded.
    tx.exec("UPDATE community_versions SET review = 'superseded' WHERE item_id = ?1 AND review = 'pending'",
            Params{item_id});
    tx.exec("INSERT INTO community_versions (item_id, version, name, changelog, data, blobs, preview_sha, size, sha256, "
            "created_at, review, preview_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            Params{item_id, version, name, changelog, p.data, json_text(p.blobs), p.preview_sha, p.size, p.sha256,
                   db::now_ms(), review, p.preview_json});
    // One link per blob, then one for the preview image, written by one statement.
    if (!p.blobs.empty() || p.preview_sha) {
        // A preview may also be among the attached blobs, so the list can name one hash twice; OR
        // IGNORE passes over a link that already exists. check_blobs reads these links to decide
        // which blobs are already public.
        std::vector<std::string> links = p.blobs;
        if (p.preview_sha) links.push_back(*p.preview_sha);
        tx.exec("INSERT OR IGNORE INTO community_blobs (sha256, item_id, version) SELECT value, ?2, ?3 FROM json_each(?1)",
                Params{json_text(links), item_id, version});
    }
}

// Replaces the whole tag set. Tags are kept twice, as rows in community_tags and as a JSON copy on
// the item, and both are written here so they agree. An empty list clears the rows and stores
// "[]". fts_upsert reads the rows, so it has to run after this.
void set_tags(Tx& tx, std::string_view item_id, const std::vector<std::string>& tags) {
    tx.exec("DELETE FROM community_tags WHERE item_id = ?1", Params{item_id});
    const std::string list = json_text(tags);
    if (!tags.empty())
        tx.exec("INSERT OR IGNORE INTO community_tags (item_id, tag) SELECT ?1, value FROM json_each(?2)",
                Params{item_id, list});
    tx.exec("UPDATE community_items SET tags = ?1 WHERE id = ?2", Params{list, item_id});
}

void fts_upsert(Tx& tx, std::string_view item_id) {
    // The old row goes by the item's rowid; the insert finds no row for a missing item.
    tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", Params{item_id});
    // The indexed text is collected from the tables as they are now, so items and tags must be
    // written first. The row takes the item's rowid, which links a search hit back to its item and
    // lets the delete above find the old entry.
    const auto inserted =
        tx.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) SELECT i.rowid, i.name, "
                "i.summary, i.description, (SELECT group_concat(tag, ' ') FROM community_tags WHERE item_id = i.id), "
                "u.username || ' ' || u.display_name FROM community_items i JOIN users u ON u.id = i.author_id WHERE i.id = ?1",
                Params{item_id});
    // No row is inserted when the item does not exist, nor when its author has no user row,
    // because the join needs both.
    if (inserted == 0) throw ApiError::not_found();
}

// Takes the item out of the search index but keeps its row and its versions. Those versions go on
// counting towards the author's bytes and hourly publishes, while the item count leaves deleted
// items out.
void soft_delete(Tx& tx, std::string_view item_id) {
    tx.exec("UPDATE community_items SET status = 'deleted', updated_at = ?1 WHERE id = ?2", Params{db::now_ms(), item_id});
    tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", Params{item_id});
}

// ---- limits and quota ----

bool author_blocked(Tx& tx, std::string_view user_id) {
    // An author without a row in community_authors is not blocked.
    auto b = tx.row("SELECT blocked FROM community_authors WHERE user_id = ?1", Params{user_id},
                    [](const zd::Row& r) { return r.i64(0); });
    return b && *b != 0;
}

// Sums every version of every item of the author, with no condition on status or review, so
// deleted items and superseded versions are included. Gives 0 for an author without versions.
std::int64_t used_bytes(Tx& tx, std::string_view user_id) {
    return tx
        .row("SELECT COALESCE(SUM(v.size), 0) FROM community_versions v JOIN community_items i ON i.id = v.item_id "
             "WHERE i.author_id = ?1",
             Params{user_id}, [](const zd::Row& r) { return r.i64(0); })
        .value_or(0);
}

namespace {

// Every figure of the gate and the quota endpoint.
struct Figures {
    bool blocked = false;
    bool user_exists = false;
    // Empty both for a user who has not verified and for a missing user row; `user_exists` tells
    // the two apart.
    std::optional<std::int64_t> verified_at;
    std::int64_t last_hour = 0;
    // Creation time of the earliest version still inside the window, empty when there is none.
    // check_limits derives from it when the next publish becomes possible.
    std::optional<std::int64_t> oldest_in_hour;
    std::int64_t items = 0;
    std::int64_t used_bytes = 0;

    // A version made at `at`, counted when it lies in the hour after `window_start`.
    void count_time(std::int64_t at, std::int64_t window_start) {
        // The start itself is outside, matching the `created_at > ?2` of the SQL figures. With a
        // window start of 1000, a version made at 1000 is skipped and one made at 1001 counts. The
        // two comparisons must stay alike, or the result would depend on whether versions were
        // read ahead.
        if (at <= window_start) return;
        ++last_hour;
        if (!oldest_in_hour || at < *oldest_in_hour) oldest_in_hour = at;
    }
};

// The account's figures: blocked, the user row's presence, its verification time and the items not
// deleted (four columns).
constexpr std::string_view kAccountFigures =
    "SELECT COALESCE((SELECT blocked FROM community_authors WHERE user_id = ?1), 0), EXISTS (SELECT 1 FROM users WHERE "
    "id = ?1), (SELECT email_verified_at FROM users WHERE id = ?1), (SELECT COUNT(*) FROM community_items WHERE "
    "author_id = ?1 AND status != 'deleted')";
// The versions' figures over the author's items (three columns, window start ?2), the statement's
// condition left open for more.
constexpr std::string_view kVersionFigures =
    "COALESCE(SUM(v.created_at > ?2), 0), MIN(CASE WHEN v.created_at > ?2 THEN v.created_at END), COALESCE(SUM(v.size), "
    "0) FROM community_items i JOIN community_versions v ON v.item_id = i.id WHERE i.author_id = ?1";

// Reads columns 0 to 3 in the order kAccountFigures selects them. In the combined statement the
// version figures follow from column 4, so a column added there shifts that offset too.
Figures account_figures(const zd::Row& r) {
    Figures f;
    f.blocked = r.i64(0) != 0;
    f.user_exists = r.i64(1) != 0;
    f.verified_at = r.opt_i64(2);
    f.items = r.i64(3);
    return f;
}

// Adds the three columns of kVersionFigures from `first` on.
void add_version_figures(Figures& f, const zd::Row& r, int first) {
    // Adds to what is there instead of assigning, because figures may already have counted the
    // items read ahead. The oldest time is null when no version lies in the window, and then the
    // earlier value stays.
    f.last_hour += r.i64(first);
    if (const auto oldest = r.opt_i64(first + 1); oldest && (!f.oldest_in_hour || *oldest < *f.oldest_in_hour))
        f.oldest_in_hour = oldest;
    f.used_bytes = sat_add(f.used_bytes, r.i64(first + 2));
}

// The author's figures. Without versions read before (`known`), in one statement and one pass over
// every version (a publish runs enough statements already; one more per figure would push the
// others out of the statement cache). With them, the account's come from one statement; for each
// item `known` holds, its count and highest number from the versions' key alone, and what was read
// when it is still the same; one pass over the versions of every other item.
Figures figures(Tx& tx, std::string_view user_id, std::int64_t window_start, const KnownVersions* known) {
    if (!known || known->empty()) {
        // Built once, so the statement's text is the same on every call and can be found again in
        // the statement cache.
        static const std::string all = std::string(kAccountFigures) + ", " + std::string(kVersionFigures);
        return tx
            .row(all, Params{user_id, window_start},
                 [](const zd::Row& r) {
                     Figures f = account_figures(r);
                     add_version_figures(f, r, 4);
                     return f;
                 })
            .value_or(Figures{});
    }
    Figures f = tx.row(kAccountFigures, Params{user_id}, account_figures).value_or(Figures{});
    nlohmann::json ids = nlohmann::json::array();
    // The ids travel as one JSON parameter, so the statement's text does not change with the
    // number of items.
    for (const auto& entry : *known) ids.push_back(entry.first);
    nlohmann::json same = nlohmann::json::array();
    const Params p{user_id, ids.dump()};
    tx.query("SELECT i.id, COUNT(v.version), COALESCE(MAX(v.version), 0) FROM community_items i JOIN "
             "community_versions v ON v.item_id = i.id WHERE i.author_id = ?1 AND i.id IN (SELECT value FROM "
             "json_each(?2)) GROUP BY i.id",
             &p, nullptr, [&](const zd::Row& r) {
                 const ItemVersions& k = known->at(r.text(0));
                 // Count and highest number together show whether the versions are still those
                 // read ahead. If 3 versions up to number 3 were read and a fourth has been added
                 // since, the query gives 4 and 4, the entry is passed over, and the last
                 // statement reads that item in full.
                 if (k.count != r.i64(1) || k.last != r.i64(2)) return true;
                 f.used_bytes = sat_add(f.used_bytes, k.bytes);
                 for (const std::int64_t at : k.times) f.count_time(at, window_start);
                 // `same` collects the items already counted, and the next statement excludes
                 // exactly these. Each item is thereby counted once, from memory or from the
                 // table; adding an id without its figures, or the reverse, would miss or double
                 // its bytes.
                 same.push_back(r.text(0));
                 return true;
             });
    static const std::string others =
        "SELECT " + std::string(kVersionFigures) + " AND i.id NOT IN (SELECT value FROM json_each(?3))";
    tx.row(others, Params{user_id, window_start, same.dump()}, [&f](const zd::Row& r) {
        add_version_figures(f, r, 0);
        // The row's figures go into `f` by reference, and the returned 0 is only a placeholder for
        // the mapped value.
        return 0;
    });
    return f;
}

}  // namespace

// Collects in one pass what figures needs of an item: the sum of sizes and the creation times,
// plus the count and highest number by which it later recognises that nothing has changed. All
// creation times are kept because the window's start is not known yet.
ItemVersions read_item_versions(Tx& tx, std::string_view item_id) {
    ItemVersions v;
    const Params p{item_id};
    tx.query("SELECT version, size, created_at FROM community_versions WHERE item_id = ?1", &p, nullptr,
             [&v](const zd::Row& r) {
                 ++v.count;
                 v.last = std::max(v.last, r.i64(0));
                 v.bytes = sat_add(v.bytes, r.i64(1));
                 v.times.push_back(r.i64(2));
                 return true;
             });
    return v;
}

// Throws at the first limit not met, in the order block, email, hourly rate, item count, storage.
// Publishing and adding a version both call it after prepare, which supplies `add_bytes`, and
// before the version is written. So the figures don't include the version being added.
void check_limits(Tx& tx, const Config& config, std::string_view user_id, std::int64_t add_bytes, bool new_item,
                  const KnownVersions* known) {
    const std::int64_t now = db::now_ms();
    const Figures f = figures(tx, user_id, now - kHourMs, known);
    if (f.blocked) throw ApiError::forbidden(kBlockedMessage);
    if (config.require_verified_email && (!f.user_exists || !f.verified_at))
        throw ApiError::coded("email_unverified", "verify your email address first");
    // Reaching the limit is enough to refuse: with 10 per hour and 10 versions in the window, the
    // next one is turned away. Versions of all items count, not just new items.
    if (f.last_hour >= static_cast<std::int64_t>(config.community_publish_per_hour)) {
        std::int64_t retry = 60;
        // The wait lasts until the oldest version leaves the window, in whole seconds and at least
        // 1: 45000 ms left give 45, and 400 ms would give 0 and are raised to 1. The default of 60
        // is used when nothing lies in the window, which happens with a limit of 0.
        if (f.oldest_in_hour) retry = std::max<std::int64_t>((*f.oldest_in_hour + kHourMs - now) / 1000, 1);
        throw ApiError::rate_limited(static_cast<std::uint64_t>(retry));
    }
    // A new version adds no item, so an author at the item limit can still update existing ones.
    if (new_item && f.items >= static_cast<std::int64_t>(config.community_max_items))
        throw ApiError::quota_exceeded("item limit reached (" + std::to_string(config.community_max_items) + " items)");
    const std::int64_t quota = capped(config.community_quota_bytes);
    // Filling the quota exactly is allowed. With 900 of 1000 bytes used, 100 more pass and 101 are
    // refused. The new version counts in full, since the older versions keep their bytes.
    if (sat_add(f.used_bytes, add_bytes) > quota)
        throw ApiError::quota_exceeded("storage quota exceeded (" + std::to_string(f.used_bytes) + " of " +
                                       std::to_string(quota) + " bytes used, this publish needs " +
                                       std::to_string(add_bytes) + ")");
}

namespace {
// How long one unit of read_versions_ahead may hold the reading connection, and the size of the
// items whose versions it reads.
constexpr auto kAheadSlice = std::chrono::milliseconds(20);
// 256 shifted by 10 is 262144 bytes. It is compared with the size on the item's row, which is that
// of the current version.
constexpr std::int64_t kAheadFrom = std::int64_t{256} << 10;

// Reads the author's large versions beside the writing connection, ahead of the unit that checks
// the limits (figures): `size` and `created_at` lie after each version's data in its row, so
// reading them passes over every version's data, up to 4 MB each. Beside a busy disk, pages that
// the page cache has dropped are read back from the disk, for seconds; waited for in that unit,
// every other unit would wait with it. Read here, item by item in short units, they are waited for
// on the reading connection, and the unit takes what was read for every item whose versions are
// still the same (ItemVersions), reading only the others. Items whose current version is small are
// left out: their rows take a page or two. Only a help: an item missing from what it returns is
// read by the unit.
//
// `long_unit`: the unit that follows is known to be long, and waits while the log has no room for
// it. The versions are read after that wait, so that what was read is as recent as it can be.
boost::asio::awaitable<KnownVersions> read_versions_ahead(Ctx& ctx, const std::string& user_id, bool long_unit) {
    KnownVersions known;
    // Any standard exception from the reads ends the work early without failing the request.
    try {
        auto list = [uid = user_id](Tx& tx) {
            return tx.rows("SELECT id FROM community_items WHERE author_id = ?1 AND size >= ?2", Params{uid, kAheadFrom},
                           [](const zd::Row& r) { return r.text(0); });
        };
        const std::vector<std::string> ids = co_await ctx.state.db.read(std::move(list), true);
        if (ids.empty()) co_return known;
        // Waited for without a place in the database's queue.
        if (long_unit) co_await ctx.state.db.room_for_long();
        for (std::size_t from = 0; from < ids.size();) {
            // `ids` and `known` are captured by reference; both live in this coroutine's frame,
            // which stays in place while the read is awaited. `from` is copied, so the closure
            // works from a fixed start until the returned index replaces it.
            auto some = [&ids, &known, from](Tx& tx) {
                const auto until = std::chrono::steady_clock::now() + kAheadSlice;
                std::size_t i = from;
                // The time is checked after an item, so each unit reads at least one and the outer
                // loop always moves on, even when a single item takes longer than the slice.
                do {
                    known.insert_or_assign(ids[i], read_item_versions(tx, ids[i]));
                } while (++i < ids.size() && std::chrono::steady_clock::now() < until);
                return i;
            };
            from = co_await ctx.state.db.read(std::move(some), true);
        }
    } catch (const std::exception&) {
    }
    // After a failure this holds the items read so far, possibly none. That is still usable:
    // figures compares each entry with the table and reads the items that are absent.
    co_return known;
}
}  // namespace

// ---- transactions ----

CommunityItem publish_tx(Tx& tx, const AppState& state, const PublishInput& in) {
    // Everything that can refuse the request comes before the item is inserted: content, limits,
    // then the parent's rules. After that come item, version, thumbnail, tags and search entry, in
    // an order where each step finds the rows it needs.
    const Config& config = *state.config;
    const zd::auth::MaybeUser viewer = in.caller;
    const std::string& uid = in.caller.user_id;
    const VersionInput version{in.data, in.blobs, in.preview, in.thumb ? &*in.thumb : nullptr, in.kind};
    const Prepared p = prepare(tx, config, uid, version);
    check_limits(tx, config, uid, p.size, true, &in.known);

    if (in.parent) {
        const Row parent = load_row(tx, in.parent->id, viewer);
        // A parent that is not public can be remixed by its own author only; to others it is
        // reported as not found.
        if (parent.item.status != "public" && parent.author_id != uid) throw ApiError::not_found();
        const std::string& pkind = parent.item.kind;
        if (pkind != in.kind) throw ApiError::bad("a remix of a " + pkind + " must be a " + pkind);
        // The upper bound is the item's current version, so a waiting one can't be named as
        // parent. For an item at version 3 with version 4 pending, 1 to 3 are accepted and 4 is
        // refused.
        if (in.parent->version < 1 || in.parent->version > parent.item.version)
            throw ApiError::bad("parent version does not exist");
        const zd::community::License* plicense = zd::community::license(parent.item.license);
        if (!plicense) throw ApiError::internal("unknown parent license");
        if (!zd::community::remix_license_ok(*plicense, *in.license))
            throw ApiError::bad("a remix of a " + std::string(plicense->id) + " item cannot be published as " +
                                std::string(in.license->id));
        // The parent's counter goes up in the same transaction that creates the remix, also when
        // the remix itself still waits for review.
        tx.exec("UPDATE community_items SET remixes = remixes + 1 WHERE id = ?1", Params{parent.item.id});
    }

    const std::string id = zd::auth::new_id();
    const std::int64_t now = db::now_ms();
    // An administrator's own item skips the review even when the validator asks for one. This
    // single flag sets both the item's status and the version's review state, so the two agree.
    const bool pending = p.needs_review && !in.caller.is_admin;
    const std::optional<std::string> parent_id = in.parent ? std::optional<std::string>(in.parent->id) : std::nullopt;
    const std::optional<std::int64_t> parent_version =
        in.parent ? std::optional<std::int64_t>(in.parent->version) : std::nullopt;
    tx.exec("INSERT INTO community_items (id, kind, author_id, name, summary, description, license, version, parent_id, "
            "parent_version, status, status_reason, preview_sha, preview_json, size, created_at, updated_at) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15)",
            Params{id, in.kind, uid, in.name, in.summary, in.description, in.license->id, parent_id, parent_version,
                   pending ? "pending" : "public",
                   pending ? SqlValue("awaiting review") : SqlValue(nullptr), p.preview_sha, p.preview_json, p.size, now});
    insert_version(tx, id, 1, in.name, in.changelog, p, pending ? "pending" : "approved");
    // The file is written only after the content, limit and parent checks, so a request they
    // refuse leaves no file behind.
    if (in.thumb) store_thumb(state, *in.thumb);
    set_tags(tx, id, in.tags);
    // Has to follow set_tags, because the index entry takes its tags from the rows written there.
    fts_upsert(tx, id);
    std::string detail = in.kind + " " + in.name;
    if (in.parent) detail += " (remix of " + in.parent->id + ")";
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(uid),
                                     .action = "community.publish",
                                     .target = std::string_view(id),
                                     .ip = in.caller.ip,
                                     .detail = std::move(detail)});
    // The item is read back through load_row, so the answer shows what was stored, in the form the
    // caller is allowed to see.
    return load_row(tx, id, viewer).item;
}

// A new version does not state its kind, so it is taken from the item, and the handler needs it
// before the version transaction in order to draw the thumbnail.
std::string new_version_kind_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller) {
    const zd::auth::MaybeUser viewer = caller;
    Row row = load_row(tx, item_id, viewer);
    // The version transaction refuses these too; refusing them here keeps a refused request from
    // drawing anything.
    if (row.author_id != caller.user_id) throw ApiError::forbidden("only the author can publish new versions");
    if (row.item.status == "hidden") throw ApiError::forbidden("this item is hidden by a moderator");
    if (author_blocked(tx, caller.user_id)) throw ApiError::forbidden(kBlockedMessage);
    return std::move(row.item.kind);
}

CommunityItem new_version_tx(Tx& tx, const AppState& state, const NewVersionInput& in) {
    const Config& config = *state.config;
    const zd::auth::MaybeUser viewer = in.caller;
    const std::string& uid = in.caller.user_id;
    // Loaded and checked again although new_version_kind_tx has just done so: the thumbnail is
    // drawn between the two transactions, and the item may have been hidden meanwhile. A block on
    // the author is found by check_limits.
    const Row row = load_row(tx, in.item_id, viewer);
    if (row.author_id != uid) throw ApiError::forbidden("only the author can publish new versions");
    if (row.item.status == "hidden") throw ApiError::forbidden("this item is hidden by a moderator");

    const VersionInput version{in.data, in.blobs, in.preview, in.thumb ? &*in.thumb : nullptr, row.item.kind};
    const Prepared p = prepare(tx, config, uid, version);
    check_limits(tx, config, uid, p.size, false, &in.known);

    // The item's own version number is not enough, since waiting and superseded versions may have
    // higher ones. For an item at version 3 whose version 4 is pending, the next is 5; going by
    // the item alone would give 4 a second time.
    const std::int64_t highest = tx.row("SELECT COALESCE(MAX(version), 0) FROM community_versions WHERE item_id = ?1",
                                        Params{in.item_id}, [](const zd::Row& r) { return r.i64(0); })
                                     .value_or(0);
    const std::int64_t next = std::max(highest, row.item.version) + 1;
    const std::string& name = in.name ? *in.name : row.item.name;
    const bool waits = p.needs_review && !in.caller.is_admin;
    const std::int64_t now = db::now_ms();

    // A public item stays as it is while the new version waits: its version, name, preview and
    // size still describe the approved one, and only pending_version points to the new row.
    if (waits && row.item.status == "public") {
        insert_version(tx, in.item_id, next, name, in.changelog, p, "pending");
        tx.exec("UPDATE community_items SET pending_version = ?1, updated_at = ?2 WHERE id = ?3",
                Params{next, now, in.item_id});
    } else {
        // Reached when no review is needed, or when the item is not public and so has no approved
        // version on show to protect. The item's row then moves to the new version at once.
        insert_version(tx, in.item_id, next, name, in.changelog, p, waits ? "pending" : "approved");
        // Without a review the status and its reason keep their present values. pending_version is
        // cleared below, as insert_version has marked any earlier pending version as superseded.
        const std::string status = waits ? std::string("pending") : row.item.status;
        const std::optional<std::string> reason =
            waits ? std::optional<std::string>("awaiting review") : row.item.status_reason;
        tx.exec("UPDATE community_items SET version = ?1, name = ?2, preview_sha = ?3, preview_json = ?4, size = ?5, "
                "updated_at = ?6, status = ?7, status_reason = ?8, pending_version = NULL WHERE id = ?9",
                Params{next, name, p.preview_sha, p.preview_json, p.size, now, status, reason, in.item_id});
    }
    if (in.thumb) store_thumb(state, *in.thumb);
    fts_upsert(tx, in.item_id);
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(uid),
                                     .action = "community.version",
                                     .target = std::string_view(in.item_id),
                                     .ip = in.caller.ip,
                                     .detail = "v" + std::to_string(next)});
    return load_row(tx, in.item_id, viewer).item;
}

// Each member present in the input gets its own update, and absent ones leave their column alone.
// The changes apply to the item directly, with no new version and no review. The update time moves
// even when the patch is empty.
CommunityItem patch_item_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, const PatchInput& in) {
    const zd::auth::MaybeUser viewer = caller;
    const Row row = load_row(tx, item_id, viewer);
    if (row.author_id != caller.user_id) throw ApiError::forbidden("only the author can edit an item");
    if (in.license) {
        if (row.item.parent) {
            // The query has no condition on status, so a parent that has since been hidden or
            // deleted still restricts the licences its remix can take.
            auto plicense = tx.row("SELECT license FROM community_items WHERE id = ?1", Params{row.item.parent->id},
                                   [](const zd::Row& r) { return r.text(0); });
            const zd::community::License* parent = plicense ? zd::community::license(*plicense) : nullptr;
            if (parent && !zd::community::remix_license_ok(*parent, *in.license))
                throw ApiError::bad("a remix of a " + std::string(parent->id) + " item cannot be licensed " +
                                    std::string(in.license->id));
        }
        tx.exec("UPDATE community_items SET license = ?1 WHERE id = ?2", Params{in.license->id, item_id});
    }
    if (in.name) tx.exec("UPDATE community_items SET name = ?1 WHERE id = ?2", Params{*in.name, item_id});
    if (in.summary) tx.exec("UPDATE community_items SET summary = ?1 WHERE id = ?2", Params{*in.summary, item_id});
    if (in.description)
        tx.exec("UPDATE community_items SET description = ?1 WHERE id = ?2", Params{*in.description, item_id});
    // An empty list that is present clears the tags, whereas an absent one keeps them.
    if (in.tags) set_tags(tx, item_id, *in.tags);
    tx.exec("UPDATE community_items SET updated_at = ?1 WHERE id = ?2", Params{db::now_ms(), item_id});
    // Runs last because the entry is rebuilt from the name, summary, description and tags written
    // above.
    fts_upsert(tx, item_id);
    return load_row(tx, item_id, viewer).item;
}

void delete_item_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller) {
    const zd::auth::MaybeUser viewer = caller;
    const Row row = load_row(tx, item_id, viewer);
    // Unlike editing, deleting is also open to administrators.
    if (row.author_id != caller.user_id && !caller.is_admin)
        throw ApiError::forbidden("only the author or an administrator can delete an item");
    soft_delete(tx, item_id);
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .action = "community.delete",
                                     .target = item_id,
                                     .ip = caller.ip});
}

Quota quota_tx(Tx& tx, const Config& config, std::string_view user_id, const KnownVersions* known) {
    // Uses the same figures and the same window as check_limits, so the quota shown to the author
    // is the one a publish is measured against.
    const Figures f = figures(tx, user_id, db::now_ms() - kHourMs, known);
    Quota q;
    q.used_bytes = f.used_bytes;
    q.quota_bytes = config.community_quota_bytes;
    q.items = f.items;
    q.max_items = config.community_max_items;
    q.publishes_last_hour = f.last_hour;
    q.publish_per_hour = config.community_publish_per_hour;
    q.blocked = f.blocked;
    return q;
}

// ---- handlers ----

boost::asio::awaitable<Response> publish(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::size_t text_size = 0;
    auto read = [&text_size](std::string_view text) {
        // Records the length of the text actually read. The declared content length may be absent,
        // in which case the wait below is skipped, so the later decisions about a long write rely
        // on this number.
        text_size = text.size();
        return http::read_json_text_keeping_last<PublishReq>(text, {"parent"});
    };
    // A large item is a large commit: it waits for room in the log before its body is charged.
    if (ctx.req.content_length.value_or(0) >= Db::kLongWrite) co_await ctx.state.db.room_for_long();
    PublishReq req = co_await ctx.json_body_read<PublishReq>(read);
    require_enabled(ctx.state);
    if (!zd::community::is_kind(req.kind)) throw ApiError::bad(zd::community::kind_message());
    PublishInput in;
    // The id is resolved to its licence entry here, and publish_tx uses the pointer without
    // testing it. An unknown id therefore has to be refused on the next line.
    in.license = zd::community::license(req.license);
    if (!in.license) throw ApiError::bad(license_message());
    in.name = clean_name(req.name, kNameMax);
    in.summary = clean_or_bad(req.summary, kSummaryMax, false);
    in.description = clean_or_bad(req.description, kDescriptionMax, true);
    in.changelog = clean_or_bad(req.changelog, kChangelogMax, true);
    in.tags = tags_or_bad(req.tags);
    in.caller = user;
    in.kind = std::move(req.kind);
    in.data = std::move(req.data);
    in.blobs = std::move(req.blobs);
    in.preview = std::move(req.preview);
    in.parent = std::move(req.parent);
    // `in.data` is passed by reference into the drawing, so `in` must not be moved before the
    // result has been awaited.
    auto drawing = draw_thumb(in.kind, in.data);
    in.thumb = co_await std::move(drawing);
    const AppState* state = &ctx.state;
    // Comes last before the transaction, after the drawing, to leave as little time as possible
    // for the versions to change and the entries to be discarded.
    in.known = co_await read_versions_ahead(ctx, user.user_id, text_size >= Db::kLongWrite);
    // The whole input moves into the closure, thumbnail and read-ahead figures included; `in` is
    // not to be used afterwards. The state is captured as a pointer, valid because this coroutine
    // waits for the transaction to end.
    auto work = [state, in = std::move(in)](Tx& tx) { return publish_tx(tx, *state, in); };
    // A large item is a large commit: it waits while the log has no room for one.
    CommunityItem item = co_await ctx.state.db.run(std::move(work), text_size >= Db::kLongWrite);
    co_return Response::json(201, ordered_json(item));
}

boost::asio::awaitable<Response> new_version(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    NewVersionInput in;
    in.item_id = std::string(ctx.param("id"));
    std::size_t text_size = 0;
    auto read = [&text_size](std::string_view text) {
        text_size = text.size();
        return http::read_json_text_keeping_last<NewVersionReq>(text, {"parent"});
    };
    // A large item is a large commit: it waits for room in the log before its body is charged.
    if (ctx.req.content_length.value_or(0) >= Db::kLongWrite) co_await ctx.state.db.room_for_long();
    NewVersionReq req = co_await ctx.json_body_read<NewVersionReq>(read);
    require_enabled(ctx.state);
    if (req.name) in.name = clean_name(*req.name, kNameMax);
    in.changelog = clean_or_bad(req.changelog, kChangelogMax, true);
    in.caller = user;
    auto kind_work = [id = in.item_id, user](Tx& tx) { return new_version_kind_tx(tx, id, user); };
    // Awaited before anything is drawn. A caller who is not the author, a hidden item or a blocked
    // account ends the request here.
    const std::string kind = co_await ctx.state.db.run(std::move(kind_work));
    in.data = std::move(req.data);
    in.blobs = std::move(req.blobs);
    in.preview = std::move(req.preview);
    auto drawing = draw_thumb(kind, in.data);
    in.thumb = co_await std::move(drawing);
    const AppState* state = &ctx.state;
    in.known = co_await read_versions_ahead(ctx, user.user_id, text_size >= Db::kLongWrite);
    auto work = [state, in = std::move(in)](Tx& tx) { return new_version_tx(tx, *state, in); };
    CommunityItem item = co_await ctx.state.db.run(std::move(work), text_size >= Db::kLongWrite);
    co_return Response::json(200, ordered_json(item));
}

boost::asio::awaitable<Response> patch_item(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string id(ctx.param("id"));
    PatchReq req = co_await ctx.json_body<PatchReq>();
    require_enabled(ctx.state);
    PatchInput in;
    // Only members that were sent are cleaned and set, so the transaction can tell "not sent" from
    // "set to empty".
    if (req.name) in.name = clean_name(*req.name, kNameMax);
    if (req.summary) in.summary = clean_or_bad(*req.summary, kSummaryMax, false);
    if (req.description) in.description = clean_or_bad(*req.description, kDescriptionMax, true);
    if (req.tags) in.tags = tags_or_bad(*req.tags);
    if (req.license) {
        in.license = zd::community::license(*req.license);
        if (!in.license) throw ApiError::bad("unknown license");
    }
    auto work = [id = std::move(id), user, in = std::move(in)](Tx& tx) { return patch_item_tx(tx, id, user, in); };
    CommunityItem item = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(item));
}

boost::asio::awaitable<Response> delete_item(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string id(ctx.param("id"));
    require_enabled(ctx.state);
    auto work = [id = std::move(id), user](Tx& tx) { delete_item_tx(tx, id, user); };
    co_await ctx.state.db.run(std::move(work));
    // The transaction returns nothing to show, so success is an empty 204.
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> quota(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    require_enabled(ctx.state);
    auto config = ctx.state.config;
    // The figures sum the author's versions just as a publish does, so the large ones are read
    // ahead here too. Nothing is written afterwards, hence no wait for room in the log.
    KnownVersions known = co_await read_versions_ahead(ctx, user.user_id, false);
    auto work = [config, uid = user.user_id, known = std::move(known)](Tx& tx) { return quota_tx(tx, *config, uid, &known); };
    // Only reads: beside the writing connection, as the read ahead's short units were.
    Quota q = co_await ctx.state.db.read(std::move(work), true);
    co_return Response::json(200, ordered_json(q));
}

// ---- API description ----

namespace {
// Adds the error schema once per error response of a route, so the number passed should match the
// ErrorBody references in its operation: 4 for publish (400, 403, 413 and 429) and 2 for a new
// version (403 and 429).
void error_bodies(openapi::SchemaList& out, int times) {
    for (int i = 0; i < times; ++i) ErrorBody::schemas(out);
}
}  // namespace

openapi::Operation path_publish::operation() {
    return std::move(openapi::Operation("publish")
                         .json_body("PublishReq")
                         .respond_ref("201", "CommunityItem")
                         .respond_ref("400", "ErrorBody")
                         .respond_ref("403", "ErrorBody")
                         .respond_ref("413", "ErrorBody")
                         .respond_ref("429", "ErrorBody")
                         .bearer_auth());
}
// Registers the types that the operation above refers to by name: the request, the answer, then
// the error bodies. A reference added to the operation needs its schema added here.
void path_publish::schemas(openapi::SchemaList& out) {
    PublishReq::schemas(out);
    CommunityItem::schemas(out);
    error_bodies(out, 4);
}

openapi::Operation path_new_version::operation() {
    return std::move(openapi::Operation("new_version")
                         .json_body("NewVersionReq")
                         .respond_ref("200", "CommunityItem")
                         .respond_ref("403", "ErrorBody")
                         .respond_ref("429", "ErrorBody")
                         .bearer_auth());
}
void path_new_version::schemas(openapi::SchemaList& out) {
    out.emplace_back("NewVersionReq", NewVersionReq::compose());
    CommunityItem::schemas(out);
    error_bodies(out, 2);
}

openapi::Operation path_patch_item::operation() {
    return std::move(openapi::Operation("patch_item")
                         .json_body("PatchReq")
                         .respond_ref("200", "CommunityItem")
                         .respond_ref("403", "ErrorBody")
                         .bearer_auth());
}
void path_patch_item::schemas(openapi::SchemaList& out) {
    out.emplace_back("PatchReq", PatchReq::compose());
    CommunityItem::schemas(out);
    error_bodies(out, 1);
}

openapi::Operation path_delete_item::operation() {
    return std::move(openapi::Operation("delete_item").respond("204").respond_ref("403", "ErrorBody").bearer_auth());
}
// Success has no body, so the error is the only schema this route refers to.
void path_delete_item::schemas(openapi::SchemaList& out) { error_bodies(out, 1); }

openapi::Operation path_quota::operation() {
    return std::move(openapi::Operation("quota").respond_ref("200", "Quota").bearer_auth());
}
void path_quota::schemas(openapi::SchemaList& out) { out.emplace_back("Quota", Quota::compose()); }

}  // namespace zd::routes::community
