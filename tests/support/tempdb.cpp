/*
 * Runs single statements on a test database, each inside its own run_sync() call.
 */
#include "support/tempdb.hpp"

#include <stdexcept>

namespace zd::test {

std::int64_t count(Db& db, const std::string& sql, const Params& p) {
    auto value = db.run_sync([&](Tx& tx) { return tx.row(sql, p, [](const Row& r) { return r.i64(0); }); });
    // COUNT(*) over an empty table still yields a row and returns 0; only a result without rows
    // throws.
    if (!value) throw std::runtime_error("no row from: " + sql);
    return *value;
}

void add_user(Db& db, const std::string& id, const std::string& username, const std::string& display_name,
              const std::optional<std::string>& email, std::int64_t created_at) {
    db.run_sync([&](Tx& tx) {
        // Params fill ?1 to ?5 by position, so their order must follow the column list.
        tx.exec("INSERT INTO users (id, username, display_name, email, pw_hash, is_admin, created_at) "
                "VALUES (?1, ?2, ?3, ?4, 'x', 0, ?5)",
                Params{id, username, display_name, email, created_at});
    });
}

}  // namespace zd::test
