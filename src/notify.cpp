/*
 * Stores a user's notifications, reads them back and pushes them out. insert works inside the
 * caller's transaction: it writes the row, trims the recipient's list, and returns a Pending that
 * owns all its text. The caller hands such values to publish once the transaction has committed,
 * since an event sent earlier could announce a row that is then rolled back. Both JSON flavours
 * share one template, so an HTTP answer and a live event carry the same fields.
 */
#include "notify.hpp"

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "events.hpp"
#include "unicode.hpp"

namespace zd {

namespace {

// A missing value becomes an explicit JSON null, so the key stays in the object instead of
// vanishing.
template <class J>
J opt_text(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
void actor_to_json(J& j, const Actor& a) {
    j = J::object();
    j["username"] = a.username;
    j["display_name"] = a.display_name;
}

// J is either the insertion-ordered or the name-sorted JSON type. For the ordered one the sequence
// of assignments below is the sequence of keys in the output, so moving a line changes the answer.
template <class J>
void notification_to_json(J& j, const Notification& n) {
    j = J::object();
    j["id"] = n.id;
    j["kind"] = n.kind;
    j["created_at"] = n.created_at;
    j["read_at"] = n.read_at ? J(*n.read_at) : J(nullptr);
    if (n.actor) {
        J a;
        actor_to_json(a, *n.actor);
        j["actor"] = std::move(a);
    } else {
        j["actor"] = nullptr;
    }
    j["scope"] = opt_text<J>(n.scope);
    j["scope_id"] = opt_text<J>(n.scope_id);
    j["message_id"] = opt_text<J>(n.message_id);
    j["title"] = n.title;
    j["excerpt"] = n.excerpt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Actor& a) { actor_to_json(j, a); }
void to_json(nlohmann::ordered_json& j, const Notification& n) { notification_to_json(j, n); }
void to_json(nlohmann::json& j, const Actor& a) { actor_to_json(j, a); }
void to_json(nlohmann::json& j, const Notification& n) { notification_to_json(j, n); }

namespace notify {

namespace {

std::optional<std::string> copy(const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

Pending insert(Tx& tx, const NewNotification& n) {
    const std::string id = auth::new_id();
    const std::int64_t now = db::now_ms();
    tx.exec(
        "INSERT INTO notifications (id, user_id, kind, actor_id, scope, scope_id, message_id, title, excerpt, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        Params{id, n.user_id, n.kind, n.actor_id, n.scope, n.scope_id, n.message_id, n.title, n.excerpt, now});
    // Runs after the insert so that the new row counts towards the limit: a user with 500 rows
    // briefly has 501, and one is deleted.
    tx.exec(
        "DELETE FROM notifications WHERE user_id = ?1 AND id NOT IN "
        "(SELECT id FROM notifications WHERE user_id = ?1 ORDER BY created_at DESC LIMIT 500)",
        Params{n.user_id});

    // Stays empty, and is later written as null, when no actor id was given or the lookup finds no
    // user.
    std::optional<Actor> actor;
    if (n.actor_id) {
        actor = tx.row("SELECT username, display_name FROM users WHERE id = ?1", Params{*n.actor_id},
                       [](const Row& r) { return Actor{r.text(0), r.text(1)}; });
    }

    Pending p;
    p.notification.id = id;
    p.notification.kind = std::string(n.kind);
    p.notification.created_at = now;
    p.notification.actor = std::move(actor);
    p.notification.scope = copy(n.scope);
    p.notification.scope_id = copy(n.scope_id);
    p.notification.message_id = copy(n.message_id);
    p.notification.title = std::string(n.title);
    p.notification.excerpt = std::string(n.excerpt);
    p.user_id = std::string(n.user_id);
    // Counted last and in the same transaction, so the number includes the new row and leaves out
    // unread rows the trim removed.
    p.unread = unread(tx, n.user_id);
    return p;
}

std::string excerpt(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool gap = false;
    std::size_t cut = std::string::npos;  // byte length after 139 characters
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode(text, pos);
        if (unicode::is_white_space(d.cp)) {
            // A blank is only remembered here and written once another character follows. That
            // drops trailing white space, and the check for empty output drops leading white
            // space.
            gap = !out.empty();
        } else {
            if (gap) {
                out += ' ';
                ++chars;
                if (chars == kExcerptMax - 1) cut = out.size();
                gap = false;
            }
            out.append(text.substr(pos, d.len));
            ++chars;
            if (chars == kExcerptMax - 1) cut = out.size();
        }
        pos += d.len;
    }
    // Exactly 140 characters pass unchanged. At 141 or more, cut has been set on the way past 139,
    // so the result is 139 characters plus the ellipsis, 140 in total. Cutting at a recorded byte
    // length never splits a multi-byte character.
    if (chars <= kExcerptMax) return out;
    out.resize(cut);
    out += "\u2026";
    return out;
}

std::int64_t unread(Tx& tx, std::string_view user_id) {
    auto n = tx.row("SELECT COUNT(*) FROM notifications WHERE user_id = ?1 AND read_at IS NULL", Params{user_id},
                    [](const Row& r) { return r.i64(0); });
    return n.value_or(0);
}

Notification map(const Row& row) {
    Notification n;
    n.id = row.text(0);
    n.kind = row.text(1);
    n.created_at = row.i64(2);
    n.read_at = row.opt_i64(3);
    // The username column decides whether there is an actor; the display name is read only when it
    // is not null.
    if (auto username = row.opt_text(4)) n.actor = Actor{std::move(*username), row.text(5)};
    n.scope = row.opt_text(6);
    n.scope_id = row.opt_text(7);
    n.message_id = row.opt_text(8);
    n.title = row.text(9);
    n.excerpt = row.text(10);
    return n;
}

// Takes the list by value because each user_id is moved out into its bus scope.
void publish(const Bus& bus, std::vector<Pending> pending) {
    for (auto& p : pending) {
        nlohmann::json event = nlohmann::json::object();
        nlohmann::json notification;
        to_json(notification, p.notification);
        event["notification"] = std::move(notification);
        event["type"] = "notification";
        event["unread"] = p.unread;
        bus.publish(BusScope::user(std::move(p.user_id)), std::nullopt, std::nullopt, event);
    }
}

}  // namespace notify
}  // namespace zd
