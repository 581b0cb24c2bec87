// The database schema as an ordered list of migrations.
//
// Migration i is one batch of SQL statements; after it has run, the database's user_version is
// i. Texts are never edited once released: a database at user_version k must upgrade to the
// same schema as a new file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zd::schema {

// user_version of a database whose schema is complete.
inline constexpr std::int64_t kVersion = 4;

// The migration texts, migration 1 first.
const std::array<std::string_view, 4>& migrations();

}  // namespace zd::schema
