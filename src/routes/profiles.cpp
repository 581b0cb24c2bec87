/*
 * Turns user accounts and their community rows into public profile JSON, and applies the owner's
 * edits and avatar changes. Handlers settle the caller first, clean or check the input outside the
 * database, then run one unit of work on a Tx. The profile and edit handlers all end in load, so a
 * change answers with the profile as read back in the same unit. Links are cleaned on the way in,
 * stored as JSON text and read leniently on the way out, with the older website column as
 * fallback. The avatar image itself lives in the blob store, and the rows hold only its hash.
 */
#include "routes/profiles.hpp"

#include <span>
#include <utility>

#include "blobstore.hpp"
#include "community/text.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "routes/blobs.hpp"
#include "routes/caller.hpp"
#include "routes/clean.hpp"
#include "security.hpp"
#include "sniff.hpp"
#include "unicode.hpp"

namespace zd::routes::profiles {

using http::Ctx;
using http::Response;
using nlohmann::ordered_json;

namespace {

// The host part of a url: after the first "://" up to the next "://" (or the end), cut before the
// first '/', '?' or '#'. A user name and a port stay in it.
std::string_view after_scheme(std::string_view url) {
    // Text without a scheme comes back whole, so an older website value stored as a bare host
    // still gives a usable label.
    const auto start = url.find("://");
    if (start == std::string_view::npos) return url;
    std::string_view rest = url.substr(start + 3);
    const auto next = rest.find("://");
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    return rest;
}

std::string host_of(std::string_view url) {
    std::string_view rest = after_scheme(url);
    const auto cut = rest.find_first_of("/?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    return std::string(rest);
}

// Works on code points, not bytes. Quotes and angle brackets are refused because they can end an
// HTML attribute or tag; the second range covers DEL and the C1 controls.
bool forbidden_in_url(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'<' || c == U'>' ||
           unicode::is_white_space(c);
}

bool url_ok(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (url.size() < kUrlMinBytes || url.size() > kUrlMaxBytes) return false;
    // Steps by whole characters: the bytes C2 85 decode to U+0085 and are refused as a control,
    // while malformed UTF-8 fails on its status before the length is used.
    for (std::size_t pos = 0; pos < url.size();) {
        const auto d = unicode::decode(url, pos);
        if (d.status != unicode::Decoded::Status::Ok || forbidden_in_url(d.cp)) return false;
        pos += d.len;
    }
    return true;
}

// The link list of a stored text: a JSON array of links, each with both members once; anything
// else reads as no links.
std::vector<ProfileLink> read_stored_links(const std::string& text) {
    // A damaged list must not make the whole profile unreadable; load sees an empty result and
    // falls back to the website column.
    try {
        const auto doc = jsonutil::parse_strict(text, {jsonutil::kStoredDepth, true});
        return jsonutil::read<std::vector<ProfileLink>>(doc);
    } catch (const std::exception&) {
        return {};
    }
}

// The one link shown for an older row that has only a website: labelled without its scheme and
// without trailing slashes, path kept.
ProfileLink website_link(const std::string& website) {
    std::string_view label = after_scheme(website);
    while (!label.empty() && label.back() == '/') label.remove_suffix(1);
    return ProfileLink{std::string(label), website};
}

// Keeps line breaks and other controls out of a response header; a tab, bytes from 0x80 up and the
// empty string pass.
bool valid_header_value(std::string_view v) {
    // Unsigned on purpose: with a signed char, bytes from 0x80 up would be negative and count as
    // controls.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

}  // namespace

// ---- records ----

void to_json(ordered_json& j, const ProfileLink& l) {
    // ordered_json keeps insertion order, so the order of the assignments here is the member order
    // in answers and in the stored link text.
    j = ordered_json::object();
    j["label"] = l.label;
    j["url"] = l.url;
}

void to_json(ordered_json& j, const ProfileStats& s) {
    j = ordered_json::object();
    j["items"] = s.items;
    j["likes"] = s.likes;
    j["downloads"] = s.downloads;
}

void to_json(ordered_json& j, const PublicProfile& p) {
    j = ordered_json::object();
    j["id"] = p.id;
    j["username"] = p.username;
    j["display_name"] = p.display_name;
    // The member is written as null when there is no avatar, so clients find the key either way.
    j["avatar_url"] = p.avatar_url ? ordered_json(*p.avatar_url) : ordered_json(nullptr);
    j["bio"] = p.bio;
    // Built as an array from the start, so a user without links gets [] and not null.
    ordered_json links = ordered_json::array();
    for (const auto& l : p.links) links.push_back(ordered_json(l));
    j["links"] = std::move(links);
    j["joined_at"] = p.joined_at;
    j["stats"] = ordered_json(p.stats);
    ordered_json items = ordered_json::array();
    for (const auto& i : p.items) items.push_back(ordered_json(i));
    j["items"] = std::move(items);
}

// Repeats the members of to_json by hand, so a member added to one has to be added to the other.
// Plain nlohmann::json sorts its keys, so the order differs from the API answer.
nlohmann::json PublicProfile::to_value() const {
    nlohmann::json v = nlohmann::json::object();
    v["id"] = id;
    v["username"] = username;
    v["display_name"] = display_name;
    v["avatar_url"] = avatar_url ? nlohmann::json(*avatar_url) : nlohmann::json(nullptr);
    v["bio"] = bio;
    v["links"] = nlohmann::json::array();
    // A braced list of pairs that start with a string becomes a JSON object, so each link is
    // pushed as one object with two members.
    for (const auto& l : links) v["links"].push_back({{"label", l.label}, {"url", l.url}});
    v["joined_at"] = joined_at;
    v["stats"] = {{"items", stats.items}, {"likes", stats.likes}, {"downloads", stats.downloads}};
    v["items"] = nlohmann::json::array();
    for (const auto& i : items) v["items"].push_back(i.to_value());
    return v;
}

openapi::Schema ProfileLink::compose() {
    return openapi::object().req("label", openapi::str()).req("url", openapi::str());
}

openapi::Schema ProfileStats::compose() {
    return openapi::object().req("items", openapi::int64()).req("likes", openapi::int64()).req("downloads", openapi::int64());
}

// Has to agree with to_json above; the figure 24 in the items description is typed by hand and
// must follow kProfileItems.
openapi::Schema PublicProfile::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("username", openapi::str())
        .req("display_name", openapi::str())
        .opt("avatar_url", openapi::str_or_null())
        .req("bio", openapi::str())
        .req("links", openapi::array(openapi::ref("ProfileLink")))
        .req("joined_at", openapi::int64())
        .req("stats", openapi::ref("ProfileStats"))
        .req("items", openapi::array(openapi::ref("CommunityItem")).desc("Up to 24 newest public community items."));
}

// Adds an entry for each schema that compose names through ref, so that those references resolve.
void PublicProfile::schemas(openapi::SchemaList& out) {
    out.emplace_back("PublicProfile", compose());
    out.emplace_back("ProfileLink", ProfileLink::compose());
    out.emplace_back("ProfileStats", ProfileStats::compose());
    community::CommunityItem::schemas(out);
}

openapi::Schema ProfileUpdate::compose() {
    // Null is admitted for the list as for the two texts, since null and absent both mean no
    // change.
    openapi::Schema links = openapi::array(openapi::ref("ProfileLink")).or_null();
    return openapi::object()
        .opt("display_name", openapi::str_or_null())
        .opt("bio", openapi::str_or_null())
        .opt("links", std::move(links));
}

void ProfileUpdate::schemas(openapi::SchemaList& out) {
    out.emplace_back("ProfileUpdate", compose());
    out.emplace_back("ProfileLink", ProfileLink::compose());
}

// ---- links ----

std::vector<ProfileLink> clean_links(const std::vector<ProfileLink>& links) {
    // Checked on the raw count before any link is looked at, so a sixth link is refused even if it
    // is a duplicate.
    if (links.size() > kMaxLinks) throw ApiError::bad("at most " + std::to_string(kMaxLinks) + " links");
    std::vector<ProfileLink> out;
    out.reserve(links.size());
    for (const auto& link : links) {
        // A view into link.url, which is copied into the result only after it has passed.
        const std::string_view url = unicode::trim_white_space(link.url);
        if (!url_ok(url)) throw ApiError::bad(std::string(kBadLink));
        std::string label = zd::community::clean_text(link.label, kLabelMax, false).value_or_bad();
        // Tested after cleaning, so a label that cleaning empties gets the host as well as one
        // that was sent empty.
        if (label.empty()) label = host_of(url);
        out.push_back(ProfileLink{std::move(label), std::string(url)});
    }
    return out;
}

// Writes the form read_stored_links reads back. dump throws on invalid UTF-8, so pass links that
// went through clean_links.
std::string links_text(const std::vector<ProfileLink>& links) {
    ordered_json arr = ordered_json::array();
    for (const auto& l : links) arr.push_back(ordered_json(l));
    return arr.dump();
}

// The edits that follow are plain UPDATEs, which would change nothing for a user who has no row
// yet.
void ensure_author_row(Tx& tx, std::string_view user_id) {
    tx.exec("INSERT OR IGNORE INTO community_authors (user_id, updated_at) VALUES (?1, ?2)", Params{user_id, db::now_ms()});
}

// ---- loading ----

PublicProfile load(Tx& tx, std::string_view username, std::optional<std::string_view> viewer) {
    // Holds, beside the profile, the columns that steer how it is completed but are not shown
    // themselves.
    struct Found {
        PublicProfile p;
        std::string links_text;
        std::optional<std::string> website, avatar_sha;
        bool blocked = false;
    };
    // The LEFT JOIN keeps users who never got an author row, and COALESCE fills in their defaults.
    // SUM over no rows is NULL, hence the COALESCE around the sums too.
    auto found = tx.row(
        "SELECT u.id, u.username, u.display_name, COALESCE(a.bio, ''), COALESCE(a.links, '[]'), a.website, "
        "a.avatar_sha, u.created_at, (SELECT COUNT(*) FROM community_items i WHERE i.author_id = u.id AND i.status = "
        "'public'), (SELECT COALESCE(SUM(likes), 0) FROM community_items i WHERE i.author_id = u.id AND i.status = "
        "'public'), (SELECT COALESCE(SUM(downloads), 0) FROM community_items i WHERE i.author_id = u.id AND i.status = "
        "'public'), COALESCE(a.blocked, 0) FROM users u LEFT JOIN community_authors a ON a.user_id = u.id WHERE "
        "u.username = ?1 AND u.disabled = 0 AND u.deleted_at IS NULL",
        Params{username}, [](const zd::Row& r) {
            // The indexes 0 to 11 follow the SELECT list; a column inserted in the middle shifts
            // every later one.
            Found f;
            f.p.id = r.text(0);
            f.p.username = r.text(1);
            f.p.display_name = r.text(2);
            f.p.bio = r.text(3);
            f.links_text = r.text(4);
            f.website = r.opt_text(5);
            f.avatar_sha = r.opt_text(6);
            f.p.joined_at = r.i64(7);
            f.p.stats = ProfileStats{r.i64(8), r.i64(9), r.i64(10)};
            f.blocked = r.i64(11) != 0;
            return f;
        });
    // Unknown, disabled and deleted accounts give the same answer, so it does not tell them apart.
    if (!found) throw ApiError::not_found();
    PublicProfile p = std::move(found->p);
    p.links = read_stored_links(found->links_text);
    // Applies only when no link could be read, so a readable, non-empty list wins over the website
    // column.
    if (p.links.empty() && found->website) p.links.push_back(website_link(*found->website));
    // A blocked author keeps the rest of the profile, but the item list stays empty.
    if (!found->blocked) p.items = community::public_items_of(tx, p.id, viewer, kProfileItems);
    // The first 8 characters of the hash serve as a version: a new image gives a new address, so a
    // copy cached under the old one is not shown for it.
    if (found->avatar_sha && found->avatar_sha->size() >= 8)
        p.avatar_url = "/api/users/" + p.username + "/avatar?v=" + found->avatar_sha->substr(0, 8);
    return p;
}

// Needs no database, so a bad value is refused before a unit of work starts. An absent member
// stays absent; an empty link list is a value and clears the stored one.
CleanUpdate clean_update(const ProfileUpdate& body) {
    CleanUpdate out;
    if (body.display_name) out.display_name = clean_name(*body.display_name, kDisplayNameMax);
    if (body.bio) out.bio = zd::community::clean_text(*body.bio, kBioMax, true).value_or_bad();
    if (body.links) out.links = clean_links(*body.links);
    return out;
}

// All writes share the caller's Tx. user_id and username must belong to the same account, because
// the writes go by id and the final load by name.
PublicProfile update_in(Tx& tx, std::string_view user_id, std::string_view username, const CleanUpdate& update) {
    if (update.display_name) {
        tx.exec("UPDATE users SET display_name = ?1 WHERE id = ?2", Params{*update.display_name, user_id});
        // The personal team carries its owner's display name, so both change together; teams where
        // the user is not the owner, or that are not personal, are left alone.
        tx.exec("UPDATE teams SET name = ?1 WHERE personal = 1 AND id IN (SELECT team_id FROM members WHERE user_id = ?2 "
                "AND role = 'owner')",
                Params{*update.display_name, user_id});
    }
    ensure_author_row(tx, user_id);
    if (update.bio)
        tx.exec("UPDATE community_authors SET bio = ?1, updated_at = ?2 WHERE user_id = ?3",
                Params{*update.bio, db::now_ms(), user_id});
    if (update.links) {
        // The website column mirrors the first link. It stays unset for an empty list, otherwise
        // load would bring a removed link back through its fallback.
        std::optional<std::string> website;
        if (!update.links->empty()) website = update.links->front().url;
        tx.exec("UPDATE community_authors SET links = ?1, website = ?2, updated_at = ?3 WHERE user_id = ?4",
                Params{links_text(*update.links), website, db::now_ms(), user_id});
    }
    return load(tx, username, user_id);
}

// ---- handlers ----

boost::asio::awaitable<Response> get_profile(Ctx& ctx) {
    // Signing in is optional here; the viewer's id is only passed on to the item query.
    const zd::auth::MaybeUser caller = co_await maybe_user(ctx);
    std::string username(ctx.param("username"));
    std::optional<std::string> viewer;
    if (caller) viewer = caller->user_id;
    // The work captures its own strings, and the views that load takes point into them.
    auto work = [username, viewer](Tx& tx) { return load(tx, username, viewer); };
    PublicProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

boost::asio::awaitable<Response> my_profile(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    // The owner is also the viewer, under the name and id of the signed-in account.
    auto work = [name = user.username, uid = user.user_id](Tx& tx) { return load(tx, name, std::string_view(uid)); };
    PublicProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

boost::asio::awaitable<Response> update_profile(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    // Read after the caller is known, so an anonymous request is turned away before its body is
    // parsed.
    const auto body = co_await ctx.json_body<ProfileUpdate>();
    CleanUpdate update = clean_update(body);
    auto work = [uid = user.user_id, name = user.username, update = std::move(update)](Tx& tx) {
        return update_in(tx, uid, name, update);
    };
    PublicProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

boost::asio::awaitable<Response> put_avatar(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string bytes = co_await ctx.body_bytes();
    // Exactly 1048576 bytes still pass; the route limit lies 1024 bytes higher, so a slightly
    // larger body gets this error.
    if (bytes.size() > kAvatarMax) throw ApiError::too_large();
    // A view of at most the first 4096 bytes. It points into bytes, so it must not be used once
    // they are moved into the blob store.
    const auto head = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                    std::min<std::size_t>(bytes.size(), 4096));
    // The type is found from the content itself; what the request declares is not consulted here.
    const auto type = sniff::sniff(head);
    if (!type || type->size() < 6 || !type->starts_with("image/")) throw ApiError::unsupported_media();

    // The file is in place before any row refers to it.
    PutResult put = co_await ctx.state.blobs.put_bytes(std::move(bytes));

    // Blob row, author row and reference are written in one unit, in that order. The same image
    // uploaded again meets its existing blob row, and the insert is ignored.
    auto work = [uid = user.user_id, name = user.username, put](Tx& tx) {
        tx.exec("INSERT OR IGNORE INTO blobs (sha256, size, content_type, created_at) VALUES (?1, ?2, ?3, ?4)",
                Params{put.sha, static_cast<std::int64_t>(put.size), put.content_type, db::now_ms()});
        ensure_author_row(tx, uid);
        tx.exec("UPDATE community_authors SET avatar_sha = ?1, updated_at = ?2 WHERE user_id = ?3",
                Params{put.sha, db::now_ms(), uid});
        return load(tx, name, std::string_view(uid));
    };
    PublicProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

// Clears only the reference; the blob row and file are not touched here. Without an author row the
// UPDATE matches nothing and the profile is still answered.
boost::asio::awaitable<Response> delete_avatar(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    auto work = [uid = user.user_id, name = user.username](Tx& tx) {
        tx.exec("UPDATE community_authors SET avatar_sha = NULL, updated_at = ?1 WHERE user_id = ?2",
                Params{db::now_ms(), uid});
        return load(tx, name, std::string_view(uid));
    };
    PublicProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

boost::asio::awaitable<Response> get_avatar(Ctx& ctx) {
    std::string username(ctx.param("username"));
    // Lowers ASCII letters only, because the query compares the name exactly.
    for (char& c : username)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto work = [username](Tx& tx) {
        // Inner joins: a user without an avatar, or a hash without a blob row, gives no row and so
        // the same 404 as an unknown user.
        return tx.row(
            "SELECT a.avatar_sha, b.content_type FROM users u JOIN community_authors a ON a.user_id = u.id JOIN blobs b "
            "ON b.sha256 = a.avatar_sha WHERE u.username = ?1 AND u.disabled = 0 AND u.deleted_at IS NULL",
            Params{username}, [](const zd::Row& r) { return std::pair{r.text(0), r.text(1)}; });
    };
    auto found = co_await ctx.state.db.run(std::move(work));
    if (!found) throw ApiError::not_found();
    const auto& [sha, content_type] = *found;
    // The hash becomes a file path only once it is known to be one.
    if (!BlobStore::is_blob_id(sha)) throw ApiError::not_found();
    // The stored type is checked again before it becomes a header, so only an image type without
    // control characters is sent.
    if (content_type.size() < 6 || !content_type.starts_with("image/") || !valid_header_value(content_type))
        throw ApiError::not_found();
    // The headers are set after the file response is built, so these values are the ones that
    // stand.
    Response r = blobs::file_response(ctx.state.blobs, sha);
    r.headers.set("content-type", content_type);
    r.headers.set("content-disposition", "inline");
    // One day (86400 seconds), in shared caches too; the version in avatar_url lets a replaced
    // image show sooner.
    r.headers.set("cache-control", kAvatarCache);
    r.headers.set("x-content-sha256", sha);
    co_return r;
}

// ---- API description ----

openapi::Operation path_get_profile::operation() {
    return openapi::Operation("get_profile").respond_ref("200", "PublicProfile").respond_ref("404", "ErrorBody");
}
// Lists the schemas that operation refers to; a new respond_ref there needs its schema here.
void path_get_profile::schemas(openapi::SchemaList& out) {
    PublicProfile::schemas(out);
    ErrorBody::schemas(out);
}

// The success answer has only a description, since its body is an image and not a JSON record.
openapi::Operation path_get_avatar::operation() {
    return openapi::Operation("get_avatar").respond("200", "The avatar image").respond_ref("404", "ErrorBody");
}
void path_get_avatar::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_my_profile::operation() {
    return openapi::Operation("my_profile").respond_ref("200", "PublicProfile").bearer_auth();
}
void path_my_profile::schemas(openapi::SchemaList& out) { PublicProfile::schemas(out); }

// Describes the body as ProfileUpdate and the answer as PublicProfile, matching update_profile;
// 400 covers values that clean_update refuses.
openapi::Operation path_update_profile::operation() {
    return openapi::Operation("update_profile")
        .json_body("ProfileUpdate")
        .respond_ref("200", "PublicProfile")
        .respond_ref("400", "ErrorBody")
        .bearer_auth();
}
void path_update_profile::schemas(openapi::SchemaList& out) {
    ProfileUpdate::schemas(out);
    PublicProfile::schemas(out);
    ErrorBody::schemas(out);
}

// 413 and 415 match the size and type checks in put_avatar; the 1 MiB in the text is typed by hand
// and must follow kAvatarMax.
openapi::Operation path_put_avatar::operation() {
    return openapi::Operation("put_avatar")
        .bytes_body("image/png", "PNG, JPEG, WebP or GIF, at most 1 MiB")
        .respond_ref("200", "PublicProfile")
        .respond_ref("413", "ErrorBody")
        .respond_ref("415", "ErrorBody")
        .bearer_auth();
}
void path_put_avatar::schemas(openapi::SchemaList& out) {
    PublicProfile::schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

// Answers the whole profile like the other edits, so a client can refresh from it without a second
// request.
openapi::Operation path_delete_avatar::operation() {
    return openapi::Operation("delete_avatar").respond_ref("200", "PublicProfile").bearer_auth();
}
void path_delete_avatar::schemas(openapi::SchemaList& out) { PublicProfile::schemas(out); }

}  // namespace zd::routes::profiles
