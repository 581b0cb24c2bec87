/*
 * Carries chat messages for three kinds of conversation (team, project, item) from request to
 * storage to live listeners. The handlers at the end identify the caller, clean the input and run
 * one of the *_tx functions as a unit of database work; those check access through resolve or
 * check_access, write, and read the row back through map_msg. What the unit returns is published
 * on the bus only after it has finished, so a unit that throws announces nothing. Deleting and
 * hiding set flags on a row that stays, and map_msg withholds the text of such rows.
 */
#include "routes/chat.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "audit.hpp"
#include "auth.hpp"
#include "community/text.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "routes/community.hpp"
#include "unicode.hpp"

namespace zd::routes::chat {

using http::Ctx;
using http::Response;

namespace {

// Serves as the open upper bound when history is asked for without a cursor, and as the ceiling
// where mute_until would overflow.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// These endings are appended to kMsgSelect, so that text must name the messages table m and stop
// before its WHERE clause. They begin with a space to keep the joined SQL valid.
constexpr std::string_view kByIdEnd = " WHERE m.id = ?1";
constexpr std::string_view kNewerEnd =
    " WHERE m.scope = ?1 AND m.scope_id = ?2 AND m.created_at > ?3 ORDER BY m.created_at ASC LIMIT ?4";
// Descending order makes LIMIT keep the messages closest to the cursor; ascending order would
// return the oldest of the conversation instead. history turns the rows round afterwards.
constexpr std::string_view kOlderEnd =
    " WHERE m.scope = ?1 AND m.scope_id = ?2 AND m.created_at < ?3 ORDER BY m.created_at DESC LIMIT ?4";

// The joined statement is built on the first call, which C++ makes thread-safe for a local static,
// and the returned reference stays valid for later callers.
const std::string& by_id_sql() {
    static const std::string s = std::string(kMsgSelect) + std::string(kByIdEnd);
    return s;
}
const std::string& newer_sql() {
    static const std::string s = std::string(kMsgSelect) + std::string(kNewerEnd);
    return s;
}
const std::string& older_sql() {
    static const std::string s = std::string(kMsgSelect) + std::string(kOlderEnd);
    return s;
}

// Works on single bytes and accepts ASCII only. A byte of a multi-byte character is therefore no
// name character: it ends a name, and an '@' right after "é" still starts a mention.
bool is_name_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool is_anchor_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '@' || c == '_';
}

// Counts matches that do not overlap, since the search resumes behind the whole match. The needle
// must not be empty, or the position would never advance.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// A template so that the plain and the ordered JSON type share one field list; the to_json
// overloads below are what the library finds and calls.
template <class J>
void author_to_json(J& j, const MessageAuthor& a) {
    j = J::object();
    j["id"] = a.id;
    j["username"] = a.username;
    j["display_name"] = a.display_name;
    j["avatar_url"] = a.avatar_url ? J(*a.avatar_url) : J(nullptr);
}

// Writes the body as it stands in the message. Withholding the text of deleted or hidden messages
// is done earlier, in map_msg, so code that fills in body itself, as reports_tx does, decides what
// gets out.
template <class J>
void message_to_json(J& j, const Message& m) {
    j = J::object();
    j["id"] = m.id;
    j["scope"] = m.scope;
    j["scope_id"] = m.scope_id;
    if (m.author) {
        J a;
        author_to_json(a, *m.author);
        j["author"] = std::move(a);
    } else {
        j["author"] = nullptr;
    }
    j["body"] = m.body;
    j["anchor"] = m.anchor ? J(*m.anchor) : J(nullptr);
    j["reply_to"] = m.reply_to ? J(*m.reply_to) : J(nullptr);
    j["created_at"] = m.created_at;
    j["edited_at"] = m.edited_at ? J(*m.edited_at) : J(nullptr);
    j["deleted"] = m.deleted;
    j["hidden"] = m.hidden;
}

// Whether `user_id` can read the conversation, for deciding who is notified: a member of its
// team for team and project conversations; the item's author or an earlier commenter for items.
// Only "no access" means no; a database failure fails the post instead of silently dropping the
// notification.
bool can_see(Tx& tx, ChatScope scope, std::string_view scope_id, const ScopeInfo& info, std::string_view user_id) {
    if (scope == ChatScope::Item) {
        // The item's author needs no query. For others a single earlier row is enough, and a
        // deleted comment still counts because deletion keeps its row and author_id.
        if (info.item_author && *info.item_author == user_id) return true;
        return tx.row("SELECT 1 FROM messages WHERE scope = 'item' AND scope_id = ?1 AND author_id = ?2 LIMIT 1",
                      Params{scope_id, user_id}, [](const Row&) { return true; })
            .has_value();
    }
    try {
        // The role itself is not needed: returning at all means membership, and the exception is
        // the refusal. An absent team id becomes an empty string for the lookup.
        zd::auth::team_role(tx, info.team_id.value_or(std::string()), user_id);
        return true;
    } catch (const ApiError& e) {
        if (e.kind() == ApiError::Kind::Internal || e.kind() == ApiError::Kind::Unavailable) throw;
        return false;
    }
}

}  // namespace

// ---- records ----

std::string_view scope_name(ChatScope s) noexcept {
    switch (s) {
        case ChatScope::Team: return "team";
        case ChatScope::Project: return "project";
        case ChatScope::Item: return "item";
    }
    return "team";
}

// The inverse of scope_name, exact and case-sensitive. The same words are stored in the scope
// column, so changing one side alone would make existing rows unresolvable in check_access.
std::optional<ChatScope> parse_scope(std::string_view text) noexcept {
    if (text == "team") return ChatScope::Team;
    if (text == "project") return ChatScope::Project;
    if (text == "item") return ChatScope::Item;
    return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, const MessageAuthor& a) { author_to_json(j, a); }
void to_json(nlohmann::ordered_json& j, const Message& m) { message_to_json(j, m); }
void to_json(nlohmann::json& j, const MessageAuthor& a) { author_to_json(j, a); }
void to_json(nlohmann::json& j, const Message& m) { message_to_json(j, m); }

void to_json(nlohmann::ordered_json& j, const MessagePage& p) {
    j = nlohmann::ordered_json::object();
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : p.messages) list.push_back(m);
    j["messages"] = std::move(list);
    j["has_more"] = p.has_more;
}

void to_json(nlohmann::ordered_json& j, const MessageReport& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["message"] = r.message;
    j["reporter"] = r.reporter;
    j["reason"] = r.reason;
    j["detail"] = r.detail;
    j["created_at"] = r.created_at;
    j["resolved"] = r.resolved;
    j["resolution"] = r.resolution ? nlohmann::ordered_json(*r.resolution) : nlohmann::ordered_json(nullptr);
}

// ---- body rules ----

std::string clean_body(std::string_view text) {
    const std::string controlled = unicode::remove_controls(unicode::trim_white_space(text), true);
    std::string out;
    out.reserve(controlled.size());
    int feeds = 0;
    for (char c : controlled) {
        if (c == '\n') {
            // Keeps at most two line feeds in a row, that is one blank line: in "a\n\n\n\nb" the
            // third and fourth are skipped, which leaves "a\n\nb".
            if (++feeds >= 3) continue;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Any character but a line feed ends the run (continuation bytes belong to it).
            feeds = 0;
        }
        out.push_back(c);
    }
    // Length is measured in code points on the final text, so dropped line feeds do not count
    // against the limit, and a body that cleaning leaves empty is refused here.
    const std::size_t chars = unicode::count_code_points(out);
    if (chars < 1 || chars > kBodyMax) throw ApiError::bad("message must be 1-" + std::to_string(kBodyMax) + " characters");
    std::string lowered = out;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t links = count_occurrences(lowered, "http://") + count_occurrences(lowered, "https://");
    if (links > kLinksMax) throw ApiError::bad("at most " + std::to_string(kLinksMax) + " links per message");
    return out;
}

std::vector<std::string> mentions(std::string_view body) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '@') {
            ++i;
            continue;
        }
        // An '@' inside a word, as in a mail address, is not a mention.
        if (i > 0 && is_name_char(static_cast<unsigned char>(body[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < body.size() && is_name_char(static_cast<unsigned char>(body[end]))) ++end;
        std::string name(body.substr(i + 1, end - i - 1));
        // Moves on before any of the checks below can continue the loop. end is at least i + 1, so
        // even a lone '@' makes progress; in "@@bob" the first yields an empty name and the second
        // still finds "bob".
        i = end;
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (name.empty()) continue;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name.size() < kMentionMin || name.size() > kMentionMax) continue;
        if (names.size() >= kMentionsMax) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

// ---- access ----

ScopeInfo resolve(Tx& tx, const AppState& state, ChatScope scope, std::string_view scope_id, const MaybeUser& caller) {
    // Reads the title for the notifications. A missing row gives an empty title rather than an
    // error, because access is decided by the role lookups and not by this query.
    auto name_of = [&](std::string_view sql) {
        return tx.row(sql, Params{scope_id}, [](const Row& r) { return r.text(0); }).value_or(std::string());
    };
    switch (scope) {
        case ChatScope::Team: {
            // Team and project conversations refuse an anonymous caller before any query; only the
            // item case below accepts one.
            if (!caller) throw ApiError::unauthorized();
            const Role role = zd::auth::team_role(tx, scope_id, caller->user_id);
            ScopeInfo info;
            info.title = name_of("SELECT name FROM teams WHERE id = ?1");
            info.team_id = std::string(scope_id);
            info.role = static_cast<std::uint8_t>(role.value());
            return info;
        }
        case ChatScope::Project: {
            if (!caller) throw ApiError::unauthorized();
            // Viewer is the least role asked for. The team id that comes back is kept because
            // members, notifications and bus delivery of a project conversation all go by team.
            ProjectAccess access = zd::auth::project_role(tx, scope_id, caller->user_id, Role::Viewer);
            ScopeInfo info;
            info.title = name_of("SELECT name FROM projects WHERE id = ?1");
            info.team_id = std::move(access.team_id);
            info.role = static_cast<std::uint8_t>(access.role.value());
            return info;
        }
        case ChatScope::Item: {
            // The optional caller is passed on as it is, so visible_item decides for anonymous
            // readers too. Items fill in an author but neither a team id nor a role, which
            // delete_tx has to allow for.
            community::VisibleItem item = community::visible_item(tx, state, scope_id, caller);
            ScopeInfo info;
            info.title = std::move(item.name);
            info.item_author = std::move(item.author_id);
            return info;
        }
    }
    throw ApiError::not_found();
}

ScopeInfo check_access(Tx& tx, const AppState& state, const MsgRow& row, const AuthUser& caller) {
    // The scope comes from the stored row, not from the request, so a message id alone is enough
    // to check access to its conversation.
    const auto scope = parse_scope(row.message.scope);
    if (!scope) throw ApiError::not_found();
    // A server administrator skips resolve and so need not belong to the conversation. The title
    // and role are not filled in on this path, which is why delete_tx tests is_admin separately
    // from the role.
    if (caller.is_admin) {
        ScopeInfo info;
        info.team_id = row.team_id;
        if (*scope == ChatScope::Item)
            info.item_author = tx.row("SELECT author_id FROM community_items WHERE id = ?1", Params{row.message.scope_id},
                                      [](const Row& r) { return r.text(0); });
        return info;
    }
    return resolve(tx, state, *scope, row.message.scope_id, caller);
}

void require_can_post(Tx& tx, const AppState& state, std::string_view user_id) {
    struct PostState {
        std::optional<std::int64_t> muted_until;
        bool verified = false;
    };
    auto row = tx.row("SELECT muted_until, email_verified_at FROM users WHERE id = ?1 AND disabled = 0 AND deleted_at IS NULL",
                      Params{user_id}, [](const Row& r) { return PostState{r.opt_i64(0), r.opt_i64(1).has_value()}; });
    // A user who was disabled or deleted yields no row and is answered as unauthenticated, not as
    // forbidden.
    if (!row) throw ApiError::unauthorized();
    // The mute ends at the stored millisecond itself, since the comparison is strict, and a null
    // column means not muted. A muted user is told so before any word about an unverified address.
    if (row->muted_until && db::now_ms() < *row->muted_until) throw ApiError::coded("muted", "you are muted by a moderator");
    if (!row->verified && state.config->require_verified_email)
        throw ApiError::coded("email_unverified", "verify your email address first");
}

std::uint64_t minute_retry_after(std::uint32_t per_min) noexcept {
    // Roughly the seconds until one slot of the minute frees up, plus one: 20 per minute gives 60
    // / 20 + 1 = 4. The clamp keeps 0 from dividing by zero (it gives 61) and holds the result at
    // 2 or more for high limits.
    const std::uint32_t d = std::clamp<std::uint32_t>(per_min, 1, 60);
    return 60 / d + 1;
}

void rate_check(Tx& tx, const AppState& state, std::string_view author_id, std::int64_t now) {
    // Only whether the count reaches the limit matters, so counting stops there: a post costs at
    // most `limit` index steps however many messages the author wrote in the window.
    auto reaches = [&](std::int64_t since, std::int64_t limit) {
        // The count runs before the new row is inserted, so a limit of 5 lets the fifth message in
        // the window through and refuses the sixth. A limit of 0 refuses every post, as 0 >= 0
        // holds. Deleted messages still count, because their rows remain.
        return tx.row("SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE author_id = ?1 AND created_at > ?2 LIMIT ?3)",
                      Params{author_id, since, limit}, [](const Row& r) { return r.i64(0); })
                   .value_or(0) >= limit;
    };
    const auto& cfg = *state.config;
    // The windows are one minute and one hour in milliseconds. The shorter one is tested first, so
    // its smaller retry time is given when both are exhausted.
    if (reaches(now - 60000, cfg.chat_per_min)) throw ApiError::rate_limited(minute_retry_after(cfg.chat_per_min));
    if (reaches(now - 3600000, cfg.chat_per_hour)) throw ApiError::rate_limited(300);
}

// ---- message rows ----

MsgRow map_msg(const Row& r) {
    // The numbers below are column positions in kMsgSelect; adding or moving a column there means
    // changing them here, or fields are silently swapped.
    MsgRow out;
    Message& m = out.message;
    m.id = r.text(0);
    m.scope = r.text(1);
    m.scope_id = r.text(2);
    out.author_id = r.text(3);
    std::string username = r.text(4);
    std::string display_name;
    try {
        display_name = r.text(5);
    } catch (const ApiError&) {
        // The one column whose failure does not fail the read.
    }
    std::optional<std::string> avatar_sha = r.opt_text(6);
    // A non-null column 7 marks the account as gone. The message then carries no author for
    // clients, while out.author_id is still set, so ownership checks keep working.
    const bool author_gone = !r.is_null(7);
    out.stored_body = r.text(8);
    m.anchor = r.opt_text(9);
    m.reply_to = r.opt_text(10);
    m.created_at = r.i64(11);
    m.edited_at = r.opt_i64(12);
    m.deleted = r.i64(13) != 0;
    m.hidden = r.i64(14) != 0;
    out.team_id = r.opt_text(15);
    if (!author_gone) {
        MessageAuthor a;
        a.id = out.author_id;
        a.avatar_url = zd::auth::avatar_url(username, avatar_sha);
        a.username = std::move(username);
        a.display_name = std::move(display_name);
        m.author = std::move(a);
    }
    // The one place where removed text is withheld from readers. stored_body keeps what the row
    // holds, for moderators.
    if (!m.deleted && !m.hidden) m.body = out.stored_body;
    return out;
}

std::optional<MsgRow> find_msg(Tx& tx, std::string_view id) { return tx.row(by_id_sql(), Params{id}, map_msg); }

// For callers to whom a missing message is a 404; find_msg leaves the meaning of a missing row to
// its caller, as a reply target needs.
MsgRow load_msg(Tx& tx, std::string_view id) {
    auto row = find_msg(tx, id);
    if (!row) throw ApiError::not_found();
    return std::move(*row);
}

std::int64_t page_size(std::optional<std::int64_t> limit) noexcept {
    // No limit gives the default, while one out of range is pulled in rather than refused: 0 and
    // -5 both become 1. The lower bound also matters to SQLite, where a negative LIMIT means no
    // limit.
    if (!limit) return kPageDefault;
    return std::clamp<std::int64_t>(*limit, 1, kPageMax);
}

MessagePage history(Tx& tx, ChatScope scope, std::string_view scope_id, const HistoryQuery& q) {
    const std::int64_t limit = page_size(q.limit);
    MessagePage page;
    std::vector<MsgRow> rows;
    // When both cursors are given, after wins and before is ignored. Each query asks for one row
    // beyond the page: with a limit of 50, a 51st row shows that more exist without a second
    // count.
    if (q.after) {
        rows = tx.rows(newer_sql(), Params{scope_name(scope), scope_id, *q.after, limit + 1}, map_msg);
    } else {
        rows = tx.rows(older_sql(), Params{scope_name(scope), scope_id, q.before.value_or(kMaxI64), limit + 1}, map_msg);
    }
    page.has_more = static_cast<std::int64_t>(rows.size()) > limit;
    // The surplus row is the last in query order, the one furthest from the cursor, so it must go
    // before the reversal. Reversed first, a page of older messages would lose its newest entry
    // and keep the surplus one.
    if (page.has_more) rows.resize(static_cast<std::size_t>(limit));
    // Pages leave in ascending time order whichever cursor was used.
    if (!q.after) std::reverse(rows.begin(), rows.end());
    page.messages.reserve(rows.size());
    for (auto& r : rows) page.messages.push_back(std::move(r.message));
    return page;
}

// ---- posting ----

Posted post_tx(Tx& tx, const AppState& state, const AuthUser& caller, ChatScope scope, std::string_view scope_id,
               const PostReq& req) {
    // 1-2: access and poster.
    const ScopeInfo info = resolve(tx, state, scope, scope_id, caller);
    // From here to the rate limits nothing is written; each refusal throws, so the insert is
    // reached only when all the checks have passed.
    require_can_post(tx, state, caller.user_id);

    // 3: blocked community authors may not comment on items.
    if (scope == ChatScope::Item) {
        const auto blocked = tx.row("SELECT blocked FROM community_authors WHERE user_id = ?1", Params{caller.user_id},
                                    [](const Row& r) { return r.i64(0); });
        // Having no row in community_authors means not blocked.
        if (blocked && *blocked != 0) throw ApiError::forbidden("you are blocked from the community");
    }

    // 4: body.
    const std::string body = clean_body(req.body);

    // 5: anchor, project comments only.
    std::optional<std::string> anchor;
    // An anchor sent for a team or item conversation is ignored, not refused, and one of nothing
    // but white space counts as absent.
    if (scope == ChatScope::Project && req.anchor) {
        std::string_view a = unicode::trim_white_space(*req.anchor);
        if (!a.empty()) {
            if (a.size() > kAnchorMax ||
                !std::all_of(a.begin(), a.end(), [](char c) { return is_anchor_char(static_cast<unsigned char>(c)); }))
                throw ApiError::bad("invalid anchor");
            anchor = std::string(a);
        }
    }

    // 6: reply. Only a missing row is the client's fault; a failing read is an internal error.
    std::optional<std::string> reply_to;
    std::optional<std::string> replied_author;
    bool replied_deleted = false;
    // An empty string means no reply. The target must lie in this same conversation, or a reply
    // could point readers at a message they have no access to.
    if (req.reply_to && !req.reply_to->empty()) {
        auto replied = find_msg(tx, *req.reply_to);
        if (!replied) throw ApiError::bad("reply_to: no such message");
        if (replied->message.scope != scope_name(scope) || replied->message.scope_id != scope_id)
            throw ApiError::bad("reply_to: message of another conversation");
        reply_to = *req.reply_to;
        replied_author = replied->author_id;
        // Replying to a deleted message is allowed; the flag only suppresses the notification to
        // its author.
        replied_deleted = replied->message.deleted;
    }

    // 7: rate limits.
    rate_check(tx, state, caller.user_id, db::now_ms());

    // 8: a creation time past every message of the conversation.
    const auto last = tx.row("SELECT MAX(created_at) FROM messages WHERE scope = ?1 AND scope_id = ?2",
                             Params{scope_name(scope), scope_id}, [](const Row& r) { return r.opt_i64(0); })
                          .value_or(std::nullopt);
    // Keeps creation times strictly increasing within a conversation: if the last message has 1000
    // and the clock says 990 or 1000, this one gets 1001. history pages with strict < and > on
    // this column, so two messages sharing a time could fall between pages. MAX over no rows is
    // null, which leaves the clock time.
    const std::int64_t created_at = std::max(db::now_ms(), last ? *last + 1 : std::int64_t{1});

    // 9: insert.
    const std::string id = zd::auth::new_id();
    tx.exec(
        "INSERT INTO messages (id, scope, scope_id, team_id, author_id, body, anchor, reply_to, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        Params{id, scope_name(scope), scope_id, info.team_id, caller.user_id, body, anchor, reply_to, created_at});

    // 10: recipients, each with the highest rank that applies.
    struct Rank {
        int rank;
        std::string_view kind;
    };
    // Keyed by user id, so one post gives a user at most one notification.
    std::map<std::string, Rank> recipients;
    // Drops the poster and keeps the stronger reason: a project member (1) who is also replied to
    // (2) and mentioned (3) ends with the single kind "mention". Ranks only rise, so the order of
    // the calls does not matter. kind is stored as a view; the calls below pass literals, which
    // outlive the map.
    auto offer = [&](std::string user_id, int rank, std::string_view kind) {
        if (user_id == caller.user_id) return;
        auto [it, fresh] = recipients.try_emplace(std::move(user_id), Rank{rank, kind});
        if (!fresh && rank > it->second.rank) it->second = Rank{rank, kind};
    };
    // Team conversations have no rank 1 recipients: there only replies and mentions notify.
    if (scope == ChatScope::Project) {
        auto members = tx.rows("SELECT user_id FROM members WHERE team_id = ?1", Params{info.team_id.value_or(std::string())},
                               [](const Row& r) { return r.text(0); });
        for (auto& uid : members) offer(std::move(uid), 1, "project_comment");
    } else if (scope == ChatScope::Item && info.item_author) {
        offer(*info.item_author, 1, "item_comment");
    }
    // The replied author is told only while they can still read the conversation and their
    // account is enabled, like a mentioned user.
    if (replied_author && !replied_deleted && *replied_author != caller.user_id) {
        const bool enabled = tx.row("SELECT 1 FROM users WHERE id = ?1 AND disabled = 0", Params{*replied_author},
                                    [](const Row&) { return true; })
                                 .has_value();
        if (enabled && can_see(tx, scope, scope_id, info, *replied_author)) offer(*replied_author, 2, "reply");
    }
    for (const auto& name : mentions(body)) {
        // A name without an enabled account is skipped, and the text of the message is unaffected.
        // can_see keeps a mention from telling outsiders about a conversation they cannot read.
        auto uid = tx.row("SELECT id FROM users WHERE username = ?1 AND disabled = 0", Params{name},
                          [](const Row& r) { return r.text(0); });
        if (!uid || *uid == caller.user_id) continue;
        if (can_see(tx, scope, scope_id, info, *uid)) offer(std::move(*uid), 3, "mention");
    }

    // 11: notifications, ascending by user id.
    Posted posted;
    if (!recipients.empty()) {
        const std::string excerpt = notify::excerpt(body);
        for (const auto& [uid, r] : recipients) {
            // Only the rows are written inside the unit. What insert returns is collected for
            // deliver, which sends it once the unit is done.
            posted.pending.push_back(notify::insert(tx, NewNotification{.user_id = uid,
                                                                        .kind = r.kind,
                                                                        .actor_id = std::string_view(caller.user_id),
                                                                        .scope = scope_name(scope),
                                                                        .scope_id = scope_id,
                                                                        .message_id = std::string_view(id),
                                                                        .title = info.title,
                                                                        .excerpt = excerpt}));
        }
    }

    // 12: read back.
    posted.message = load_msg(tx, id).message;
    posted.team_id = info.team_id;
    return posted;
}

// ---- live delivery ----

Audience audience_of(std::string_view scope, std::string_view scope_id, const std::optional<std::string>& team_id) {
    // Items have a bus scope of their own. Project messages travel on the team's scope with the
    // project id beside it, and for a team conversation the scope id is the team id itself.
    if (scope == "item") return Audience{BusScope::item(std::string(scope_id)), std::nullopt};
    if (scope == "project" && team_id) return Audience{BusScope::team(*team_id), std::string(scope_id)};
    return Audience{BusScope::team(team_id ? *team_id : std::string(scope_id)), std::nullopt};
}

namespace {

void publish_message(const AppState& state, std::string_view type, const Message& m,
                     const std::optional<std::string>& team_id) {
    Audience target = audience_of(m.scope, m.scope_id, team_id);
    nlohmann::json payload = nlohmann::json::object();
    payload["type"] = type;
    payload["message"] = m;
    std::optional<std::string_view> project;
    // The view points into target.project, so target has to outlive the publish call; only its
    // scope is moved out below.
    if (target.project) project = *target.project;
    state.bus.publish(std::move(target.scope), project, std::nullopt, payload);
}

}  // namespace

Message deliver(const AppState& state, Posted posted) {
    // Call this after the database work has returned, or listeners could hear of a message that is
    // then rolled back. The message goes out before its notifications.
    publish_message(state, "message", posted.message, posted.team_id);
    notify::publish(state.bus, std::move(posted.pending));
    return std::move(posted.message);
}

void publish_update(const AppState& state, const Message& message, const std::optional<std::string>& team_id) {
    publish_message(state, "message_update", message, team_id);
}

// ---- endpoint bodies ----

boost::asio::awaitable<MessagePage> get_history(AppState& state, MaybeUser caller, ChatScope scope, std::string scope_id,
                                                HistoryQuery query) {
    // The closure owns its arguments, including a copy of the state, and depends on no reference
    // into this frame.
    auto work = [st = state, caller = std::move(caller), scope, scope_id = std::move(scope_id), query](Tx& tx) {
        // Called for its refusal alone; the result is not needed. It has to stay ahead of history,
        // which checks no access itself.
        resolve(tx, st, scope, scope_id, caller);
        return history(tx, scope, scope_id, query);
    };
    co_return co_await state.db.run(std::move(work));
}

boost::asio::awaitable<Message> post(AppState& state, AuthUser caller, ChatScope scope, std::string scope_id, PostReq req) {
    auto work = [st = state, caller = std::move(caller), scope, scope_id = std::move(scope_id), req = std::move(req)](Tx& tx) {
        return post_tx(tx, st, caller, scope, scope_id, req);
    };
    // If the work throws, this line throws as well and deliver is not reached.
    Posted posted = co_await state.db.run(std::move(work));
    co_return deliver(state, std::move(posted));
}

// ---- message and moderation steps ----

Changed edit_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid, std::string_view body) {
    const MsgRow row = load_msg(tx, mid);
    // Access comes before authorship, so someone who cannot read the conversation gets that
    // refusal and does not learn whether the message is theirs to edit. It also means an author
    // who has left the team can no longer edit.
    check_access(tx, state, row, caller);
    if (caller.user_id != row.author_id) throw ApiError::forbidden("only the author can edit a message");
    // Keeps an edit from putting new text into a row whose text was removed.
    if (row.message.deleted || row.message.hidden) throw ApiError::conflict("the message was removed");
    require_can_post(tx, state, caller.user_id);
    // body is stored as given: the caller must have passed it through clean_body, as the edit
    // handler does.
    tx.exec("UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3", Params{body, db::now_ms(), mid});
    return Changed{load_msg(tx, mid).message, row.team_id};
}

Changed delete_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid) {
    const MsgRow row = load_msg(tx, mid);
    const ScopeInfo info = check_access(tx, state, row, caller);
    const bool own = caller.user_id == row.author_id;
    // The author, a server administrator, a role of 2 or more, or the author of the item may
    // delete. The upper bound keeps kNoRole itself from counting as a high role.
    const bool allowed = own || caller.is_admin || (info.role >= 2 && info.role < kNoRole) ||
                         (info.item_author && *info.item_author == caller.user_id);
    if (!allowed) throw ApiError::forbidden("you cannot delete this message");
    // The text is erased for good but the row stays, so replies keep their target and the message
    // still appears in history, marked as deleted.
    tx.exec("UPDATE messages SET deleted = 1, body = '' WHERE id = ?1", Params{mid});
    // Deleting settles the reports still open; those resolved earlier keep their resolution and
    // resolver.
    tx.exec(
        "UPDATE message_reports SET resolved = 1, resolved_by = ?1, resolution = 'deleted' WHERE message_id = ?2 AND "
        "resolved = 0",
        Params{caller.user_id, mid});
    std::optional<std::string> detail;
    // The audit entry names the author only when somebody else deleted the message.
    if (!own) detail = "author " + row.author_id;
    std::optional<std::string_view> team;
    if (row.team_id) team = *row.team_id;
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = team,
                                     .action = "message.delete",
                                     .target = mid,
                                     .ip = caller.ip,
                                     .detail = std::move(detail)});
    return Changed{load_msg(tx, mid).message, row.team_id};
}

std::optional<Changed> report_tx(Tx& tx, const AppState& state, const AuthUser& caller, std::string_view mid,
                                 std::string_view reason, std::string_view detail) {
    const MsgRow row = load_msg(tx, mid);
    check_access(tx, state, row, caller);
    if (row.author_id == caller.user_id) throw ApiError::bad("you cannot report your own message");
    const std::int64_t cutoff = db::now_ms() - 3600000;
    const std::int64_t recent = tx.row("SELECT COUNT(*) FROM message_reports WHERE reporter_id = ?1 AND created_at > ?2",
                                       Params{caller.user_id, cutoff}, [](const Row& r) { return r.i64(0); })
                                    .value_or(0);
    // Counts the caller's reports of the past hour on any message; the new one is not among them
    // yet.
    if (recent >= static_cast<std::int64_t>(state.config->community_reports_per_hour)) throw ApiError::rate_limited(600);
    // A resolved report counts as well, so the same user cannot report a message again after it
    // was dismissed.
    const bool again = tx.row("SELECT 1 FROM message_reports WHERE message_id = ?1 AND reporter_id = ?2",
                              Params{mid, caller.user_id}, [](const Row&) { return true; })
                           .has_value();
    if (again) throw ApiError::conflict("you already reported this message");
    tx.exec(
        "INSERT INTO message_reports (id, message_id, reporter_id, reason, detail, created_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6)",
        Params{zd::auth::new_id(), mid, caller.user_id, reason, detail, db::now_ms()});
    std::optional<std::string_view> team;
    if (row.team_id) team = *row.team_id;
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = team,
                                     .action = "message.report",
                                     .target = mid,
                                     .ip = caller.ip,
                                     .detail = std::string(reason)});
    // Runs after the insert so that it includes the new report: with a threshold of 3, the third
    // reporter makes open 3 and the message is hidden. Reports already resolved do not count, so
    // after a dismissal the tally starts afresh.
    const std::int64_t open =
        tx.row("SELECT COUNT(DISTINCT reporter_id) FROM message_reports WHERE message_id = ?1 AND resolved = 0",
               Params{mid}, [](const Row& r) { return r.i64(0); })
            .value_or(0);
    // No value means the message did not change and there is nothing to publish, which also covers
    // one that was hidden already.
    if (open < static_cast<std::int64_t>(state.config->message_auto_hide_reports) || row.message.hidden)
        return std::nullopt;
    tx.exec("UPDATE messages SET hidden = 1 WHERE id = ?1", Params{mid});
    return Changed{load_msg(tx, mid).message, row.team_id};
}

std::vector<MessageReport> reports_tx(Tx& tx, bool all) {
    // With all set, ?1 = 1 holds for each row and resolved reports are listed too. The newest 500
    // at most are returned.
    auto reports = tx.rows(
        "SELECT r.id, r.message_id, u.username, r.reason, r.detail, r.created_at, r.resolved, r.resolution FROM "
        "message_reports r JOIN users u ON u.id = r.reporter_id WHERE (?1 = 1 OR r.resolved = 0) ORDER BY r.created_at "
        "DESC LIMIT 500",
        Params{all ? 1 : 0}, [](const Row& r) {
            MessageReport rep;
            rep.id = r.text(0);
            rep.message.id = r.text(1);  // the message id until the message is loaded
            rep.reporter = r.text(2);
            rep.reason = r.text(3);
            rep.detail = r.text(4);
            rep.created_at = r.i64(5);
            rep.resolved = r.i64(6) != 0;
            rep.resolution = r.opt_text(7);
            return rep;
        });
    for (auto& rep : reports) {
        MsgRow row = load_msg(tx, rep.message.id);
        // Moderators have to see what was reported, so the stored text replaces the body that
        // map_msg left out for a hidden message. A deleted message stays blank, as its stored text
        // was erased.
        row.message.body = std::move(row.stored_body);
        rep.message = std::move(row.message);
    }
    return reports;
}

Changed moderate_tx(Tx& tx, const AuthUser& caller, std::string_view mid, std::string_view action,
                    std::string_view reason) {
    const MsgRow row = load_msg(tx, mid);
    // The action must have been checked by the caller. "dismiss" matches no branch: the message
    // stays as it is and only its open reports are closed, with the action's name as their
    // resolution.
    if (action == "hide") {
        tx.exec("UPDATE messages SET hidden = 1 WHERE id = ?1", Params{mid});
    } else if (action == "unhide") {
        tx.exec("UPDATE messages SET hidden = 0 WHERE id = ?1", Params{mid});
    } else if (action == "delete") {
        tx.exec("UPDATE messages SET deleted = 1, body = '' WHERE id = ?1", Params{mid});
    }
    tx.exec("UPDATE message_reports SET resolved = 1, resolved_by = ?1, resolution = ?2 WHERE message_id = ?3 AND resolved = 0",
            Params{caller.user_id, action, mid});
    // Gives "hide: spam" with a reason and plain "hide" without one.
    std::string detail(action);
    if (!reason.empty()) detail += ": " + std::string(reason);
    std::optional<std::string_view> team;
    if (row.team_id) team = *row.team_id;
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = team,
                                     .action = "message.moderate",
                                     .target = mid,
                                     .ip = caller.ip,
                                     .detail = std::move(detail)});
    return Changed{load_msg(tx, mid).message, row.team_id};
}

std::optional<std::int64_t> mute_until(bool muted, std::optional<std::int64_t> minutes, std::int64_t now) {
    // No value clears the mute, while a mute without minutes lasts for good.
    if (!muted) return std::nullopt;
    if (!minutes) return kMutedForever;
    if (*minutes < 1) throw ApiError::bad("minutes must be positive");
    // Tests against the limit before multiplying, because signed overflow is undefined. Ten
    // minutes become 600000 ms; a number too large for the product becomes the maximum.
    const std::int64_t span = *minutes > kMaxI64 / 60000 ? kMaxI64 : *minutes * 60000;
    // Guards the addition the same way, by subtracting now from the maximum instead of adding
    // first.
    return span > kMaxI64 - now ? kMaxI64 : now + span;
}

void mute_tx(Tx& tx, const AuthUser& caller, std::string_view uid, std::optional<std::int64_t> until, bool muted,
             std::string_view reason) {
    // exec reports how many rows it changed, so 0 means that no such user exists. An empty until
    // writes null, which require_can_post reads as not muted.
    if (tx.exec("UPDATE users SET muted_until = ?1 WHERE id = ?2", Params{until, uid}) == 0) throw ApiError::not_found();
    std::string detail = muted ? "muted" : "unmuted";
    if (!reason.empty()) detail += " " + std::string(reason);
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .action = "admin.mute",
                                     .target = uid,
                                     .ip = caller.ip,
                                     .detail = std::move(detail)});
}

// ---- handlers ----

namespace {

boost::asio::awaitable<Response> history_handler(Ctx& ctx, ChatScope scope, std::string_view param, bool anonymous) {
    MaybeUser caller;
    // With anonymous set, a request without the header goes on with no caller, and resolve then
    // decides whether that is enough.
    if (anonymous) {
        caller = co_await maybe_user(ctx);
    } else {
        caller = co_await require_user(ctx);
    }
    // Copied into a string because the value is moved on into the database work.
    std::string scope_id(ctx.param(param));
    auto query = ctx.query<HistoryQuery>();
    MessagePage page = co_await get_history(ctx.state, std::move(caller), scope, std::move(scope_id), std::move(query));
    co_return Response::json(200, nlohmann::ordered_json(page));
}

boost::asio::awaitable<Response> post_handler(Ctx& ctx, ChatScope scope, std::string_view param) {
    AuthUser caller = co_await require_user(ctx);
    std::string scope_id(ctx.param(param));
    PostReq req = co_await ctx.json_body<PostReq>();
    Message m = co_await post(ctx.state, std::move(caller), scope, std::move(scope_id), std::move(req));
    co_return Response::json(201, nlohmann::ordered_json(m));
}

std::string cleaned_or_bad(std::string_view text, std::size_t max, bool multiline) {
    return zd::community::clean_text(text, max, multiline).value_or_bad();
}

}  // namespace

// Not a coroutine itself: it returns the handler's awaitable, which keeps a reference to ctx and a
// view of the parameter name. The name is a literal, so the view stays valid; ctx has to live
// until the awaitable finishes.
boost::asio::awaitable<Response> team_history(Ctx& ctx) { return history_handler(ctx, ChatScope::Team, "tid", false); }
boost::asio::awaitable<Response> team_post(Ctx& ctx) { return post_handler(ctx, ChatScope::Team, "tid"); }
boost::asio::awaitable<Response> project_history(Ctx& ctx) {
    return history_handler(ctx, ChatScope::Project, "pid", false);
}
boost::asio::awaitable<Response> project_post(Ctx& ctx) { return post_handler(ctx, ChatScope::Project, "pid"); }
boost::asio::awaitable<Response> item_history(Ctx& ctx) { return history_handler(ctx, ChatScope::Item, "id", true); }
boost::asio::awaitable<Response> item_post(Ctx& ctx) { return post_handler(ctx, ChatScope::Item, "id"); }

boost::asio::awaitable<Response> edit(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    std::string mid(ctx.param("mid"));
    const auto req = co_await ctx.json_body<EditReq>();
    // Cleaned before the database work, so a refused body costs no unit. edit_tx relies on this
    // call.
    std::string body = clean_body(req.body);
    auto work = [st = ctx.state, caller, mid, body](Tx& tx) { return edit_tx(tx, st, caller, mid, body); };
    Changed changed = co_await ctx.state.db.run(std::move(work));
    publish_update(ctx.state, changed.message, changed.team_id);
    co_return Response::json(200, nlohmann::ordered_json(changed.message));
}

boost::asio::awaitable<Response> delete_message(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    std::string mid(ctx.param("mid"));
    auto work = [st = ctx.state, caller, mid](Tx& tx) { return delete_tx(tx, st, caller, mid); };
    Changed changed = co_await ctx.state.db.run(std::move(work));
    // Listeners get a "message_update" whose message is marked deleted and has no text; the client
    // that asked gets just a 204.
    publish_update(ctx.state, changed.message, changed.team_id);
    co_return Response::empty(204);
}

boost::asio::awaitable<Response> report(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    std::string mid(ctx.param("mid"));
    const auto req = co_await ctx.json_body<ReportReq>();
    // The reason has to equal one of the listed words exactly; the refusal spells out the accepted
    // ones, joined by commas.
    if (std::find(std::begin(kReportReasons), std::end(kReportReasons), req.reason) == std::end(kReportReasons)) {
        std::string list;
        for (auto r : kReportReasons) {
            if (!list.empty()) list += ", ";
            list += r;
        }
        throw ApiError::bad("reason must be one of " + list);
    }
    std::string detail = cleaned_or_bad(req.detail, kReportDetailMax, true);
    auto work = [st = ctx.state, caller, mid, reason = req.reason, detail](Tx& tx) {
        return report_tx(tx, st, caller, mid, reason, detail);
    };
    std::optional<Changed> hidden = co_await ctx.state.db.run(std::move(work));
    // Published only when this report caused the message to be hidden. The answer is 201 either
    // way, so the reporter is not told which it was.
    if (hidden) publish_update(ctx.state, hidden->message, hidden->team_id);
    co_return Response::empty(201);
}

boost::asio::awaitable<Response> admin_reports(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    const auto query = ctx.query<ReportsQuery>();
    require_admin(caller);
    // Without the parameter only open reports are listed.
    const bool all = query.all.value_or(false);
    auto work = [all](Tx& tx) { return reports_tx(tx, all); };
    auto reports = co_await ctx.state.db.run(std::move(work));
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : reports) out.push_back(r);
    co_return Response::json(200, out);
}

boost::asio::awaitable<Response> moderate(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    std::string mid(ctx.param("mid"));
    const auto req = co_await ctx.json_body<ModerateReq>();
    require_admin(caller);
    // moderate_tx does not check the action again and would treat an unknown word like "dismiss",
    // so this test has to stay ahead of it.
    if (req.action != "hide" && req.action != "unhide" && req.action != "delete" && req.action != "dismiss")
        throw ApiError::bad("action must be hide, unhide, delete or dismiss");
    std::string reason = cleaned_or_bad(req.reason, kReasonMax, false);
    auto work = [caller, mid, action = req.action, reason](Tx& tx) { return moderate_tx(tx, caller, mid, action, reason); };
    Changed changed = co_await ctx.state.db.run(std::move(work));
    // Published for "dismiss" too, where the message is sent out unchanged.
    publish_update(ctx.state, changed.message, changed.team_id);
    co_return Response::json(200, nlohmann::ordered_json(changed.message));
}

boost::asio::awaitable<Response> mute(Ctx& ctx) {
    const AuthUser caller = co_await require_user(ctx);
    std::string uid(ctx.param("uid"));
    const auto req = co_await ctx.json_body<MuteReq>();
    require_admin(caller);
    // Worked out before the database work, so minutes below 1 are refused without a unit. When
    // unmuting, the minutes sent are disregarded.
    const auto until = mute_until(req.muted, req.muted ? req.minutes : std::nullopt, db::now_ms());
    std::string reason = cleaned_or_bad(req.reason, kReasonMax, false);
    auto work = [caller, uid, until, muted = req.muted, reason](Tx& tx) { mute_tx(tx, caller, uid, until, muted, reason); };
    co_await ctx.state.db.run(std::move(work));
    co_return Response::empty(204);
}

}  // namespace zd::routes::chat
