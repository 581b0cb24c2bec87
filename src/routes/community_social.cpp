/*
 * Runs the catalogue's social and moderation routes: reporting, moderating, liking, blocking
 * authors and editing author profiles. A handler collects the caller, path and body, checks that
 * the catalogue is enabled, validates text, and passes a lambda to the database, where a *_tx
 * function does the work in one transaction. Those functions share the item row: its status, its
 * counters and its pending version. Reports can hide an item and moderation can bring it back, and
 * both update the search index along with the status. Failures leave as ApiError exceptions, so a
 * step that throws never reaches the handler's answer. The path_* types at the end describe the
 * same routes for the API document.
 */
#include "routes/community_social.hpp"

#include <algorithm>
#include <utility>

#include "../auth.hpp"
#include "lib.hpp"
#include "audit.hpp"
#include "community/text.hpp"
#include "error.hpp"
#include "error_body.hpp"
#include "routes/community_publish.hpp"
#include "routes/community_read.hpp"

namespace zd::routes::community {

using http::Ctx;
using http::Response;
using nlohmann::ordered_json;

namespace {

// The first three limits are passed to clean_text, while the website limit is compared directly
// with the byte length of the trimmed address.
constexpr std::size_t kReportDetailMax = 2000;
constexpr std::size_t kReasonMax = 500;
constexpr std::size_t kBioMax = 2000;
constexpr std::size_t kWebsiteMax = 300;
// Stored as the item's status_reason, so an item hidden by the report threshold can be told apart
// from one a moderator hid.
constexpr const char* kAutoHidden = "hidden automatically after reports, awaiting review";

// Answers 404, not 403, so a switched-off catalogue looks like a route that does not exist.
// Handlers that need a signed-in caller run this after authentication, and the admin ones run it
// before the admin check.
void require_enabled(const AppState& state) {
    if (!state.config->community_enabled) throw ApiError::not_found();
}

// Multiline is on for report details and the bio, and off for moderation and block reasons, which
// are kept to a single line.
std::string clean_or_bad(std::string_view text, std::size_t max, bool multiline) {
    return zd::community::clean_text(text, max, multiline).value_or_bad();
}

// Reads the first column of the first row as an integer. A query that finds no row gives 0, so a
// missing row and a stored 0 look the same to the caller.
std::int64_t count_of(Tx& tx, std::string_view sql, const Params& p) {
    return tx.row(sql, p, [](const zd::Row& r) { return r.i64(0); }).value_or(0);
}

// The index row shares its rowid with the item row, so the lookup needs the item to be still
// present in community_items. For an unknown id the subquery gives NULL, which matches nothing,
// and the delete does nothing.
void drop_fts(Tx& tx, std::string_view item_id) {
    tx.exec("DELETE FROM community_fts WHERE rowid = (SELECT rowid FROM community_items WHERE id = ?1)", Params{item_id});
}

// A fixed ASCII set, independent of the locale and well defined for negative char values, which
// std::isspace is not when given a plain char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the argument, so the string behind it must outlive the result. A blank
// string shrinks to an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// None for a missing, null or blank website; 400 for one that is not an http(s) address.
std::optional<std::string> checked_website(const std::optional<std::string>& website) {
    if (!website) return std::nullopt;
    const std::string_view t = trim(*website);
    if (t.empty()) return std::nullopt;
    // The prefix comparison is case sensitive, so a scheme written in capitals is refused.
    const bool scheme = t.starts_with("https://") || t.starts_with("http://");
    // The length is taken after trimming: an address of exactly 300 bytes passes and one of 301
    // fails. Whitespace at the ends was already removed, so what any_of finds here lies inside the
    // address.
    if (!scheme || t.size() > kWebsiteMax || std::any_of(t.begin(), t.end(), is_space))
        throw ApiError::bad("website must be an http(s) URL");
    // Copies the trimmed view, so the result does not depend on the request's string.
    return std::string(t);
}

// Reads the links column leniently: text that cannot be parsed or does not have the expected shape
// becomes an empty list. One bad stored value therefore costs the author their links, not the
// whole profile answer.
std::vector<profiles::ProfileLink> parse_links(const std::string& text) {
    try {
        const auto doc = jsonutil::parse_strict(text, {jsonutil::kStoredDepth, true});
        return jsonutil::read<std::vector<profiles::ProfileLink>>(doc);
    } catch (const std::exception&) {
        return {};
    }
}

// Changes only A to Z, for example 'Q' (81 - 65 + 97 = 113) to 'q'. Bytes outside that range stay
// as they are, so UTF-8 sequences are not broken.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// ---- records ----

openapi::Schema ReportReq::compose() {
    // The schema describes reason as plain text. The allowed values are enforced by the report
    // handler against REPORT_REASONS, so a new reason has to be added there and in this
    // description.
    return openapi::object()
        .req("reason", openapi::str().desc("`spam`, `offensive`, `copyright`, `malware`, `broken` or `other`."))
        .opt("detail", openapi::str());
}

openapi::Schema ModerateReq::compose() {
    return openapi::object()
        .req("action", openapi::str().desc("`approve` / `unhide` (→ public), `hide` / `reject` (→ hidden), `delete`, "
                                           "`dismiss` (close the reports only)."))
        .opt("reason", openapi::str());
}

// The field names and their required or optional state have to match what to_json below writes,
// since nothing ties the two together at compile time.
openapi::Schema Report::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("item_id", openapi::str())
        .req("item_name", openapi::str())
        .req("item_status", openapi::str())
        .req("reporter", openapi::str())
        .req("reason", openapi::str())
        .req("detail", openapi::str())
        .req("created_at", openapi::int64())
        .req("resolved", openapi::boolean())
        .opt("resolution", openapi::str_or_null());
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
void to_json(ordered_json& j, const Report& r) {
    j = ordered_json::object();
    j["id"] = r.id;
    j["item_id"] = r.item_id;
    j["item_name"] = r.item_name;
    j["item_status"] = r.item_status;
    j["reporter"] = r.reporter;
    j["reason"] = r.reason;
    j["detail"] = r.detail;
    j["created_at"] = r.created_at;
    j["resolved"] = r.resolved;
    // The key is present even for an open report, with null as its value, so clients need not test
    // for its absence.
    j["resolution"] = r.resolution ? ordered_json(*r.resolution) : ordered_json(nullptr);
}

openapi::Schema LikeState::compose() {
    return openapi::object().req("likes", openapi::integer()).req("liked", openapi::boolean());
}

void to_json(ordered_json& j, const LikeState& s) {
    j = ordered_json::object();
    j["likes"] = s.likes;
    j["liked"] = s.liked;
}

openapi::Schema BlockReq::compose() {
    return openapi::object().req("blocked", openapi::boolean()).opt("reason", openapi::str());
}

openapi::Schema ProfileReq::compose() {
    return openapi::object().opt("bio", openapi::str()).opt("website", openapi::str_or_null());
}

openapi::Schema AuthorProfile::compose() {
    return openapi::object()
        .req("id", openapi::str())
        .req("username", openapi::str())
        .req("display_name", openapi::str())
        .req("bio", openapi::str())
        .opt("website", openapi::str_or_null())
        .opt("avatar_url", openapi::str_or_null().desc("Relative avatar URL (ROVER-ozudi §11.3)."))
        .opt("links", openapi::array(openapi::ref("ProfileLink")))
        .req("joined_at", openapi::int64())
        .req("items", openapi::int64())
        .req("likes", openapi::int64())
        .req("downloads", openapi::int64())
        .req("blocked", openapi::boolean());
}

// AuthorProfile refers to ProfileLink by name, so both are registered together; without the second
// entry that reference would point at nothing.
void AuthorProfile::schemas(openapi::SchemaList& out) {
    out.emplace_back("AuthorProfile", compose());
    out.emplace_back("ProfileLink", profiles::ProfileLink::compose());
}

void to_json(ordered_json& j, const AuthorProfile& p) {
    j = ordered_json::object();
    j["id"] = p.id;
    j["username"] = p.username;
    j["display_name"] = p.display_name;
    j["bio"] = p.bio;
    j["website"] = p.website ? ordered_json(*p.website) : ordered_json(nullptr);
    j["avatar_url"] = p.avatar_url ? ordered_json(*p.avatar_url) : ordered_json(nullptr);
    j["links"] = ordered_json(p.links);
    j["joined_at"] = p.joined_at;
    j["items"] = p.items;
    j["likes"] = p.likes;
    j["downloads"] = p.downloads;
    j["blocked"] = p.blocked;
}

// ---- database steps ----

void report_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, std::string_view reason,
               std::string_view detail, const Config& config) {
    // Loading the item on behalf of the caller comes first, so an item load_row refuses to this
    // caller ends the step before anything is counted or written.
    const Row row = load_row(tx, item_id, zd::auth::MaybeUser(caller));
    if (row.author_id == caller.user_id) throw ApiError::bad("you cannot report your own item");
    const std::int64_t now = db::now_ms();
    // A sliding window over the caller's reports on all items, not a fixed clock hour. With a
    // limit of 10, the eleventh report inside any 60 minutes is refused; a limit of 0 refuses
    // every report. The check precedes the insert, so a refused attempt leaves no row and does not
    // count towards the window.
    const std::int64_t recent = count_of(
        tx, "SELECT COUNT(*) FROM community_reports WHERE reporter_id = ?1 AND created_at > ?2",
        Params{caller.user_id, now - kHourMs});
    if (recent >= static_cast<std::int64_t>(config.community_reports_per_hour)) throw ApiError::rate_limited(600);
    const auto inserted = tx.exec(
        "INSERT OR IGNORE INTO community_reports (id, item_id, reporter_id, reason, detail, created_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6)",
        Params{auth::new_id(), item_id, caller.user_id, reason, detail, now});
    // OR IGNORE turns a uniqueness violation into zero changed rows, which is read here as a
    // repeated report. Throwing before the counter update keeps a repeat from raising the item's
    // report count.
    if (inserted == 0) throw ApiError::conflict("you already reported this item");
    tx.exec("UPDATE community_items SET reports = reports + 1 WHERE id = ?1", Params{item_id});
    // Counts unresolved reports, including the one just inserted, whereas the reports column grows
    // with each report and is not lowered by moderation. With a threshold of 3, two open reports
    // plus this one hide the item. Once a moderator resolves them the count starts again from
    // zero.
    const std::int64_t open =
        count_of(tx, "SELECT COUNT(*) FROM community_reports WHERE item_id = ?1 AND resolved = 0", Params{item_id});
    // Only a public item is hidden, so an item that is already hidden keeps its existing reason.
    if (open >= static_cast<std::int64_t>(config.community_auto_hide_reports) && row.item.status == "public") {
        tx.exec("UPDATE community_items SET status = 'hidden', status_reason = ?1 WHERE id = ?2",
                Params{kAutoHidden, item_id});
        drop_fts(tx, item_id);
    }
    // Written through the same transaction, so the audit entry is stored only if the report is.
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .action = "community.report",
                                     .target = item_id,
                                     .ip = caller.ip,
                                     .detail = std::string(reason)});
}

namespace {

// The published version is approved when it was waiting; the item becomes public again.
void publish_item(Tx& tx, std::string_view item_id) {
    tx.exec("UPDATE community_versions SET review = 'approved', review_reason = NULL WHERE item_id = ?1 AND review = "
            "'pending' AND version = (SELECT version FROM community_items WHERE id = ?1)",
            Params{item_id});
    // Comes after the version update and before the index update: fts_upsert gets only the id, so
    // the item row must already hold its new state. The pending_version column is left alone, so a
    // newer version that is waiting still has to be approved on its own.
    tx.exec("UPDATE community_items SET status = 'public', status_reason = NULL WHERE id = ?1", Params{item_id});
    fts_upsert(tx, item_id);
}

// Unlike reject_pending, this takes the whole item out of view and out of the search index. The
// version rows keep their review state. An empty reason is replaced by a standard text, so
// status_reason is never blank.
void hide_item(Tx& tx, std::string_view item_id, std::string_view reason) {
    const std::string why = reason.empty() ? std::string("hidden by a moderator") : std::string(reason);
    tx.exec("UPDATE community_items SET status = 'hidden', status_reason = ?1 WHERE id = ?2", Params{why, item_id});
    drop_fts(tx, item_id);
}

// Makes a waiting version the current one of an item that is already public. The item row holds
// copies of the version's name, preview and size, so these are copied over in the same statement
// that moves the version number; otherwise listings would show the old data beside the new number.
void approve_pending(Tx& tx, std::string_view item_id, std::int64_t version) {
    struct V {
        std::string name;
        std::optional<std::string> preview_sha, preview_json;
        std::int64_t size = 0;
    };
    auto v = tx.row("SELECT name, preview_sha, preview_json, size FROM community_versions WHERE item_id = ?1 AND "
                    "version = ?2",
                    Params{item_id, version},
                    [](const zd::Row& r) { return V{r.text(0), r.opt_text(1), r.opt_text(2), r.i64(3)}; });
    // Thrown before either update, so a pending number without a version row changes nothing.
    if (!v) throw ApiError::not_found();
    tx.exec("UPDATE community_versions SET review = 'approved', review_reason = NULL WHERE item_id = ?1 AND version = ?2",
            Params{item_id, version});
    tx.exec("UPDATE community_items SET version = ?1, name = ?2, preview_sha = ?3, preview_json = ?4, size = ?5, "
            "pending_version = NULL, updated_at = ?6 WHERE id = ?7",
            Params{version, v->name, v->preview_sha, v->preview_json, v->size, db::now_ms(), item_id});
    // The name may have changed with the version, so the index entry is rebuilt from the updated
    // row.
    fts_upsert(tx, item_id);
}

// The item stays public at its current version; only the waiting version is marked rejected and
// the item's pointer to it cleared. Status and search index need no change.
void reject_pending(Tx& tx, std::string_view item_id, std::int64_t version, std::string_view reason) {
    const std::string why = reason.empty() ? std::string("rejected by a moderator") : std::string(reason);
    tx.exec("UPDATE community_versions SET review = 'rejected', review_reason = ?1 WHERE item_id = ?2 AND version = ?3",
            Params{why, item_id, version});
    tx.exec("UPDATE community_items SET pending_version = NULL, updated_at = ?1 WHERE id = ?2",
            Params{db::now_ms(), item_id});
}

}  // namespace

// Applies one moderator action, closes the item's open reports, logs the action and returns the
// item as it stands afterwards. What approve and reject do depends on whether a public item has a
// version waiting.
CommunityItem moderate_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& admin, std::string_view action,
                          std::string_view reason) {
    const zd::auth::MaybeUser viewer(admin);
    const Row row = load_row(tx, item_id, viewer);
    // A waiting version counts only while the item is public. Take an item hidden at version 2
    // with version 3 waiting: the first approve makes version 2 public again, and a second one,
    // now seeing a public item, moves it to version 3.
    const std::optional<std::int64_t> pending =
        row.item.status == "public" ? row.raw_pending_version : std::optional<std::int64_t>();
    if (action == "approve") {
        if (pending) approve_pending(tx, item_id, *pending);
        else publish_item(tx, item_id);
    } else if (action == "unhide") {
        publish_item(tx, item_id);
    } else if (action == "hide") {
        hide_item(tx, item_id, reason);
    } else if (action == "reject") {
        if (pending) reject_pending(tx, item_id, *pending, reason);
        else hide_item(tx, item_id, reason);
    } else if (action == "delete") {
        soft_delete(tx, item_id);
    } else if (action != "dismiss") {
        // An unknown action stops here, before reports are closed or anything is logged. A dismiss
        // passes through without touching the item and goes on to close its reports.
        throw ApiError::bad("action must be approve, unhide, hide, reject, delete or dismiss");
    }
    // Runs for every accepted action, so hiding or approving an item also settles its open
    // reports. The action's name becomes the resolution, and reports settled earlier keep theirs.
    tx.exec("UPDATE community_reports SET resolved = 1, resolved_by = ?1, resolution = ?2 WHERE item_id = ?3 AND "
            "resolved = 0",
            Params{admin.user_id, action, item_id});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(admin.user_id),
                                     .action = "community.moderate",
                                     .target = item_id,
                                     .ip = admin.ip,
                                     .detail = std::string(action) + " " + std::string(reason)});
    // Loaded again because the row read at the start still holds the status and version from
    // before the action.
    return load_row(tx, item_id, viewer).item;
}

std::vector<Report> admin_reports_tx(Tx& tx, bool all) {
    // With all set, the first condition is true for every row; otherwise only unresolved reports
    // pass. The inner joins leave out a report whose item or reporter row no longer exists. The
    // selected columns must stay in the order in which the Report below is filled.
    return tx.rows(
        "SELECT r.id, r.item_id, i.name, i.status, u.username, r.reason, r.detail, r.created_at, r.resolved, "
        "r.resolution FROM community_reports r JOIN community_items i ON i.id = r.item_id JOIN users u ON u.id = "
        "r.reporter_id WHERE ?1 = 1 OR r.resolved = 0 ORDER BY r.created_at DESC LIMIT 500",
        Params{all ? 1 : 0}, [](const zd::Row& r) {
            return Report{r.text(0), r.text(1), r.text(2), r.text(3),   r.text(4),
                          r.text(5), r.text(6), r.i64(7),  r.i64(8) != 0, r.opt_text(9)};
        });
}

std::vector<CommunityItem> admin_queue_tx(Tx& tx, std::string_view admin_id) {
    // Built once and reused. Besides waiting and hidden items it selects public ones with a newer
    // version awaiting review, which the status alone would not reveal.
    static const std::string sql = std::string(ITEM_SELECT) +
                                   " WHERE i.status IN ('pending', 'hidden') OR (i.status = 'public' AND "
                                   "i.pending_version IS NOT NULL) ORDER BY i.updated_at DESC LIMIT 500";
    return tx.rows(sql, NamedParams{{":viewer", admin_id}}, [](const zd::Row& r) {
        Row row = map_row(r);
        // Copies the stored pending version into the outgoing item, so moderators can see which
        // version of a public item needs a decision.
        row.item.pending_version = row.raw_pending_version;
        return std::move(row.item);
    });
}

// Sets the like to the requested state instead of toggling it, so repeating a request is harmless.
// Both directions require a public item that belongs to someone else.
LikeState set_like_tx(Tx& tx, std::string_view item_id, const zd::auth::AuthUser& caller, bool liked) {
    const Row row = load_row(tx, item_id, zd::auth::MaybeUser(caller));
    if (row.item.status != "public") throw ApiError::bad("only public items can be liked");
    if (row.author_id == caller.user_id) throw ApiError::bad("you cannot like your own item");
    if (liked) {
        const auto added =
            tx.exec("INSERT OR IGNORE INTO community_likes (item_id, user_id, created_at) VALUES (?1, ?2, ?3)",
                    Params{item_id, caller.user_id, db::now_ms()});
        // The counter moves only when a row was really added. An item with 4 likes goes to 5 on
        // the first request; a repeat inserts nothing and leaves it at 5.
        if (added > 0) tx.exec("UPDATE community_items SET likes = likes + 1 WHERE id = ?1", Params{item_id});
    } else {
        const auto removed = tx.exec("DELETE FROM community_likes WHERE item_id = ?1 AND user_id = ?2",
                                     Params{item_id, caller.user_id});
        // The same rule for removal: unliking something never liked changes nothing. MAX keeps the
        // counter from going below zero.
        if (removed > 0) tx.exec("UPDATE community_items SET likes = MAX(likes - 1, 0) WHERE id = ?1", Params{item_id});
    }
    // Reads the count back inside the transaction, so it includes the change just made.
    return LikeState{count_of(tx, "SELECT likes FROM community_items WHERE id = ?1", Params{item_id}), liked};
}

// Records the block flag with its reason and logs it under the acting moderator. The author's item
// rows and index entries are not changed here.
void block_author_tx(Tx& tx, std::string_view uid, bool blocked, std::string_view reason, std::string_view caller_id,
                     std::string_view caller_ip) {
    if (!auth::load_user(tx, uid)) throw ApiError::not_found();
    // An upsert, because a user may have no community_authors row yet. On conflict only the block
    // columns and the timestamp are replaced, so an existing bio, website and links survive.
    // Unblocking also overwrites the stored reason.
    tx.exec("INSERT INTO community_authors (user_id, blocked, blocked_reason, updated_at) VALUES (?1, ?2, ?3, ?4) ON "
            "CONFLICT(user_id) DO UPDATE SET blocked = excluded.blocked, blocked_reason = excluded.blocked_reason, "
            "updated_at = excluded.updated_at",
            Params{uid, blocked ? 1 : 0, reason, db::now_ms()});
    audit::log(tx, audit::AuditEvent{.user_id = caller_id,
                                     .action = blocked ? "community.block" : "community.unblock",
                                     .target = uid,
                                     .ip = caller_ip,
                                     .detail = std::string(reason)});
}

// Builds the public profile of an enabled user, or answers 404. The left join and the COALESCE
// defaults let a user without a community_authors row still have a profile, with an empty bio and
// no links. A blocked author is still returned, with the flag set.
AuthorProfile author_profile(Tx& tx, std::string_view username) {
    // The totals cover public items only: public items with 3 and 4 likes and a hidden one with 10
    // give 7. SUM over no rows is NULL, hence the inner COALESCE. Usernames are compared exactly
    // as given, which is why the author handler lowers the case first.
    auto p = tx.row(
        "SELECT u.id, u.username, u.display_name, COALESCE(a.bio, ''), a.website, u.created_at, COALESCE(a.blocked, "
        "0), a.avatar_sha, COALESCE(a.links, '[]'), (SELECT COUNT(*) FROM community_items i WHERE i.author_id = u.id "
        "AND i.status = 'public'), (SELECT COALESCE(SUM(likes), 0) FROM community_items i WHERE i.author_id = u.id AND "
        "i.status = 'public'), (SELECT COALESCE(SUM(downloads), 0) FROM community_items i WHERE i.author_id = u.id AND "
        "i.status = 'public') FROM users u LEFT JOIN community_authors a ON a.user_id = u.id WHERE u.username = ?1 AND "
        "u.disabled = 0",
        Params{username}, [](const zd::Row& r) {
            // Columns are read by position, so a change to the select list has to be repeated in
            // these indexes.
            AuthorProfile p;
            p.id = r.text(0);
            p.username = r.text(1);
            p.display_name = r.text(2);
            p.bio = r.text(3);
            p.website = r.opt_text(4);
            p.joined_at = r.i64(5);
            p.blocked = r.i64(6) != 0;
            p.avatar_url = auth::avatar_url(p.username, r.opt_text(7));
            p.links = parse_links(r.text(8));
            p.items = r.i64(9);
            p.likes = r.i64(10);
            p.downloads = r.i64(11);
            return p;
        });
    if (!p) throw ApiError::not_found();
    return std::move(*p);
}

AuthorProfile author_tx(Tx& tx, std::string_view username) { return author_profile(tx, username); }

// Replaces bio and website together and keeps the first profile link in step with the website. A
// request without a website clears the stored one. The old value must be read before the upsert,
// which overwrites it.
AuthorProfile set_profile_tx(Tx& tx, std::string_view user_id, std::string_view username, std::string_view bio,
                             const std::optional<std::string>& website) {
    // The website stored before this write decides whether a request without one takes the first
    // link with it: only a link that mirrors the stored website goes, so a repeated request, or a
    // link the user added on the public profile, is left alone.
    const std::optional<std::string> before =
        tx.row("SELECT website FROM community_authors WHERE user_id = ?1", Params{user_id},
               [](const zd::Row& r) { return r.opt_text(0); })
            .value_or(std::nullopt);
    tx.exec("INSERT INTO community_authors (user_id, bio, website, updated_at) VALUES (?1, ?2, ?3, ?4) ON "
            "CONFLICT(user_id) DO UPDATE SET bio = excluded.bio, website = excluded.website, updated_at = "
            "excluded.updated_at",
            Params{user_id, bio, website, db::now_ms()});
    const std::string text = tx.row("SELECT links FROM community_authors WHERE user_id = ?1", Params{user_id},
                                    [](const zd::Row& r) { return r.text(0); })
                                 .value_or("");
    // A missing, empty or unreadable links value gives an empty list, which the next step handles
    // like an author without links.
    std::vector<profiles::ProfileLink> links = parse_links(text);
    bool changed = false;
    if (website) {
        // With no links yet, the website becomes the first one. Otherwise only the address of the
        // first link is replaced; its other data and the links after it stay.
        if (links.empty()) links.push_back(profiles::ProfileLink{"", *website});
        else links.front().url = *website;
        // Take a stored website A with links A and B. A request without a website removes A and
        // leaves B. Repeating it finds no stored website, so B is not removed as well.
        changed = true;
    } else if (!links.empty() && before && links.front().url == *before) {
        links.erase(links.begin());
        changed = true;
    }
    // Unchanged links are not written back, so the stored text stays exactly as it was.
    if (changed) {
        const auto cleaned = profiles::clean_links(links);
        tx.exec("UPDATE community_authors SET links = ?1 WHERE user_id = ?2",
                Params{profiles::links_text(cleaned), user_id});
    }
    // Reads the profile through the same transaction, so the answer already contains the new bio,
    // website and links.
    return author_profile(tx, username);
}

// ---- handlers ----

boost::asio::awaitable<Response> report(Ctx& ctx) {
    // Authentication comes before the body is read, so an anonymous request is turned away without
    // parsing its JSON.
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string id(ctx.param("id"));
    ReportReq req = co_await ctx.json_body<ReportReq>();
    require_enabled(ctx.state);
    // The error text is built from the same table that is searched, so the list in the message
    // cannot drift from the accepted values.
    if (std::find(REPORT_REASONS.begin(), REPORT_REASONS.end(), req.reason) == REPORT_REASONS.end()) {
        std::string text = "reason must be one of ";
        for (std::size_t i = 0; i < REPORT_REASONS.size(); ++i) {
            if (i) text += ", ";
            text += REPORT_REASONS[i];
        }
        throw ApiError::bad(std::move(text));
    }
    std::string detail = clean_or_bad(req.detail, kReportDetailMax, true);
    auto config = ctx.state.config;
    // The lambda holds its own copies of the inputs, so the database step does not refer back to
    // the request context.
    auto work = [config, id = std::move(id), user, reason = std::move(req.reason), detail = std::move(detail)](Tx& tx) {
        report_tx(tx, id, user, reason, detail, *config);
    };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(201);
}

boost::asio::awaitable<Response> moderate(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string id(ctx.param("id"));
    ModerateReq req = co_await ctx.json_body<ModerateReq>();
    require_enabled(ctx.state);
    // Admin rights are checked after the body has been parsed, so a malformed body is reported
    // before missing rights are. The action itself is validated later, in moderate_tx.
    require_admin(user);
    std::string reason = clean_or_bad(req.reason, kReasonMax, false);
    auto work = [id = std::move(id), user, action = std::move(req.action), reason = std::move(reason)](Tx& tx) {
        return moderate_tx(tx, id, user, action, reason);
    };
    CommunityItem item = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(item));
}

boost::asio::awaitable<Response> admin_reports(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    const ReportsQuery query = ctx.query<ReportsQuery>();
    require_enabled(ctx.state);
    require_admin(user);
    // Without the parameter only unresolved reports are listed.
    const bool all = query.all.value_or(false);
    auto work = [all](Tx& tx) { return admin_reports_tx(tx, all); };
    std::vector<Report> list = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(list));
}

boost::asio::awaitable<Response> admin_queue(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    require_enabled(ctx.state);
    require_admin(user);
    // The admin's id is needed because the item query binds a viewer, just as it does for ordinary
    // listings.
    auto work = [uid = user.user_id](Tx& tx) { return admin_queue_tx(tx, uid); };
    std::vector<CommunityItem> list = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(list));
}

// Shared body of like and unlike, which authenticate first. The caller and id are taken by value,
// so they live in this coroutine's frame across its suspension points.
boost::asio::awaitable<Response> set_like(Ctx& ctx, zd::auth::AuthUser caller, std::string id, bool liked) {
    require_enabled(ctx.state);
    auto work = [caller = std::move(caller), id = std::move(id), liked](Tx& tx) {
        return set_like_tx(tx, id, caller, liked);
    };
    LikeState state = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(state));
}

boost::asio::awaitable<Response> like(Ctx& ctx) {
    zd::auth::AuthUser user = co_await require_user(ctx);
    co_return co_await set_like(ctx, std::move(user), std::string(ctx.param("id")), true);
}

boost::asio::awaitable<Response> unlike(Ctx& ctx) {
    zd::auth::AuthUser user = co_await require_user(ctx);
    co_return co_await set_like(ctx, std::move(user), std::string(ctx.param("id")), false);
}

boost::asio::awaitable<Response> block_author(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    BlockReq req = co_await ctx.json_body<BlockReq>();
    require_enabled(ctx.state);
    require_admin(user);
    // Checked before the database is involved, so an admin cannot block their own account through
    // this route.
    if (uid == user.user_id) throw ApiError::bad("you cannot block yourself");
    std::string reason = clean_or_bad(req.reason, kReasonMax, false);
    auto work = [uid = std::move(uid), blocked = req.blocked, reason = std::move(reason), user](Tx& tx) {
        block_author_tx(tx, uid, blocked, reason, user.user_id, user.ip);
    };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(204);
}

// Needs no signed-in caller: profiles are public. The name is lowered because the lookup is an
// exact comparison, so differently cased spellings reach the same profile.
boost::asio::awaitable<Response> author(Ctx& ctx) {
    std::string name = lower_ascii(ctx.param("username"));
    require_enabled(ctx.state);
    auto work = [name = std::move(name)](Tx& tx) { return author_tx(tx, name); };
    AuthorProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

boost::asio::awaitable<Response> set_profile(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    ProfileReq req = co_await ctx.json_body<ProfileReq>();
    require_enabled(ctx.state);
    std::string bio = clean_or_bad(req.bio, kBioMax, true);
    std::optional<std::string> website = checked_website(req.website);
    // The user id and name come from the authenticated caller, not from the request, so callers
    // can edit only their own profile.
    auto work = [user, bio = std::move(bio), website = std::move(website)](Tx& tx) {
        return set_profile_tx(tx, user.user_id, user.username, bio, website);
    };
    AuthorProfile p = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(p));
}

// ---- API description ----

openapi::Operation path_report::operation() {
    // Names given to json_body and respond_ref are plain strings. Each must match an entry added
    // by the schemas function next to it, or the reference in the API document has no target.
    return std::move(openapi::Operation("report")
                         .json_body(kReportReqName)
                         .respond("201")
                         .respond_ref("409", "ErrorBody")
                         .respond_ref("429", "ErrorBody")
                         .bearer_auth());
}
void path_report::schemas(openapi::SchemaList& out) {
    out.emplace_back(std::string(kReportReqName), ReportReq::compose());
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_moderate::operation() {
    return std::move(openapi::Operation("moderate")
                         .json_body(kModerateReqName)
                         .respond_ref("200", "CommunityItem")
                         .respond_ref("403", "ErrorBody")
                         .bearer_auth());
}
void path_moderate::schemas(openapi::SchemaList& out) {
    out.emplace_back(std::string(kModerateReqName), ModerateReq::compose());
    CommunityItem::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_admin_reports::operation() {
    return std::move(openapi::Operation("admin_reports")
                         .query("all", openapi::boolean().or_null(), false, "Include resolved reports.")
                         .respond_array("200", "Report")
                         .respond_ref("403", "ErrorBody")
                         .bearer_auth());
}
void path_admin_reports::schemas(openapi::SchemaList& out) {
    out.emplace_back("Report", Report::compose());
    ErrorBody::schemas(out);
}

openapi::Operation path_admin_queue::operation() {
    return std::move(openapi::Operation("admin_queue")
                         .with_summary("Items awaiting review (`pending`) or hidden, newest first.")
                         .respond_array("200", "CommunityItem")
                         .respond_ref("403", "ErrorBody")
                         .bearer_auth());
}
void path_admin_queue::schemas(openapi::SchemaList& out) {
    CommunityItem::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_like::operation() {
    return std::move(openapi::Operation("like").respond_ref("200", "LikeState").bearer_auth());
}
// LikeState is registered here and again by path_unlike, so each route is complete on its own and
// a list filled from both holds the name twice.
void path_like::schemas(openapi::SchemaList& out) { out.emplace_back("LikeState", LikeState::compose()); }

openapi::Operation path_unlike::operation() {
    return std::move(openapi::Operation("unlike").respond_ref("200", "LikeState").bearer_auth());
}
void path_unlike::schemas(openapi::SchemaList& out) { out.emplace_back("LikeState", LikeState::compose()); }

openapi::Operation path_block_author::operation() {
    return std::move(openapi::Operation("block_author")
                         .with_summary("Block (or unblock) an author: a blocked author cannot publish and every item of "
                                       "theirs disappears from the\nlibrary (kept in the database for appeals).")
                         .json_body("BlockReq")
                         .respond("204")
                         .respond_ref("403", "ErrorBody")
                         .bearer_auth());
}
void path_block_author::schemas(openapi::SchemaList& out) {
    out.emplace_back("BlockReq", BlockReq::compose());
    ErrorBody::schemas(out);
}

// Has no bearer_auth, unlike the other operations here, in line with the handler, which asks for
// no user.
openapi::Operation path_author::operation() {
    return std::move(openapi::Operation("author").respond_ref("200", "AuthorProfile").respond_ref("404", "ErrorBody"));
}
void path_author::schemas(openapi::SchemaList& out) {
    AuthorProfile::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_set_profile::operation() {
    return std::move(openapi::Operation("set_profile")
                         .json_body("ProfileReq")
                         .respond_ref("200", "AuthorProfile")
                         .respond_ref("400", "ErrorBody")
                         .bearer_auth());
}
void path_set_profile::schemas(openapi::SchemaList& out) {
    out.emplace_back("ProfileReq", ProfileReq::compose());
    AuthorProfile::schemas(out);
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::community
