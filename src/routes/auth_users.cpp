/*
 * Creates an account as three rows, in users, teams and members, written through the caller's
 * transaction so that they commit or roll back together.
 */
#include "routes/auth.hpp"

#include "../auth.hpp"
#include "error.hpp"

namespace zd::routes::auth {

std::string insert_user(Tx& tx, std::string_view username, std::string_view display_name,
                        std::optional<std::string_view> email, std::string_view pw_hash, bool is_admin) {
    // Only the presence of a row counts. The name is bound as passed, without trimming or case
    // folding here.
    const bool taken = tx.row("SELECT 1 FROM users WHERE username = ?1", Params{username},
                              [](const Row&) { return true; })
                           .has_value();
    if (taken) throw ApiError::conflict("username is taken");
    // Read once, so the user and the team carry the same created_at.
    const std::int64_t now = db::now_ms();
    std::string user_id = zd::auth::new_id();
    tx.exec("INSERT INTO users (id, username, display_name, email, pw_hash, is_admin, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            Params{user_id, username, display_name, email, pw_hash, is_admin, now});
    const std::string team_id = zd::auth::new_id();
    tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, ?2, 1, ?3)",
            Params{team_id, display_name, now});
    // The teams row names no user, so this row alone ties the two ids together.
    tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{team_id, user_id});
    return user_id;
}

}  // namespace zd::routes::auth
