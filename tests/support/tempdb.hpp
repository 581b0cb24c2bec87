// A fresh database in a temporary directory, for tests that work on tables directly.
//
//   zd::test::TempDb t;
//   t.add_user("u1", "anna");
//   EXPECT_EQ(t.count("SELECT COUNT(*) FROM users"), 1);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db.hpp"
#include "support/server.hpp"

namespace zd::test {

// The first column of the first row as an integer; throws when the query yields no row, so that
// a missing row fails the test instead of reading an empty value.
std::int64_t count(Db& db, const std::string& sql, const Params& p = {});

// Inserts a user row as the tests need one: password hash "x", not an administrator.
void add_user(Db& db, const std::string& id, const std::string& username, const std::string& display_name,
              const std::optional<std::string>& email = std::nullopt, std::int64_t created_at = 1);

struct TempDb {
    TempDir tmp;
    std::filesystem::path dir = tmp.path();
    // Opened (and migrated) as "t.sqlite3" in `dir`; closed before the directory is removed.
    Db db = Db::open(dir / "t.sqlite3");

    std::int64_t count(const std::string& sql, const Params& p = {}) { return test::count(db, sql, p); }
    void add_user(const std::string& id, const std::string& username, const std::string& display_name,
                  const std::optional<std::string>& email = std::nullopt, std::int64_t created_at = 1) {
        test::add_user(db, id, username, display_name, email, created_at);
    }
};

}  // namespace zd::test
