/*
 * Checks what the migrations build and how opening a file runs them, by comparing SQLite's own
 * catalog with hand-written tables of columns, indexes and creation order. Two routes lead into a
 * database: Raw talks to SQLite directly and leaves a file at an old or odd version, then Db::open
 * takes over the same path. Raw sits in an inner block there, so its connection is closed before
 * Db opens the file. The expected tables and literal counts describe version 4 and must grow with
 * a new migration. Further tests insert rows to see checks, defaults, foreign keys, id allocation
 * and full-text matching at work.
 */
#include "schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db.hpp"
#include "support/tempdb.hpp"

namespace fs = std::filesystem;
using zd::ApiError;
using zd::Db;
using zd::Params;
using zd::Row;
using zd::Tx;
using zd::test::count;

namespace {

// A raw connection for building fixture files the way older versions of the server left them.
class Raw {
public:
    // The path may also be ":memory:", which SQLite takes as a private database that vanishes with
    // this connection.
    explicit Raw(const fs::path& p) {
        if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        // SQLite keeps this setting per connection and has it off in a stock build. Without it,
        // fixture rows could point at parents that do not exist.
        exec("PRAGMA foreign_keys = ON");
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open, which is why
    // column() finalizes its statement before it returns.
    ~Raw() { sqlite3_close(db_); }
    // sqlite3_exec runs all statements of the text in turn and stops at the first error, so a
    // whole migration fits in one call. No transaction is opened here: statements that ran before
    // a failing one stay applied unless the text itself says otherwise.
    void exec(std::string_view sql) {
        char* err = nullptr;
        // A string_view need not end in a NUL, which sqlite3_exec relies on, hence the copy.
        if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string what = err ? err : "?";
            // The message was allocated by SQLite, so it is copied into what first and then
            // released with SQLite's own function.
            sqlite3_free(err);
            throw std::runtime_error(what + " in: " + std::string(sql.substr(0, 80)));
        }
    }
    // Applies migrations 1..k by hand and records k.
    void migrate_to(int k) {
        // Migration n sits at index n - 1: migrate_to(2) runs elements 0 and 1, migrate_to(0) runs
        // none. Counting starts at the first migration on each call, so the database must not hold
        // their tables yet, and k must not exceed the size of the list.
        for (int i = 0; i < k; ++i) exec(zd::schema::migrations()[i]);
        exec("PRAGMA user_version = " + std::to_string(k));
    }
    // Returns the first column of each row as text. An SQL NULL becomes the word "NULL", the same
    // convention as in texts() below, so results from both can be compared with the same kind of
    // literal.
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            // The pointer from sqlite3_column_text is valid just until the next step or the
            // finalize, so the text is copied into the vector at once.
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no database file.
class SchemaTest : public ::testing::Test {
protected:
    // Joins the path without creating anything. Calls with the same name in one test give the same
    // file, which is how a database prepared by Raw reaches Db::open.
    fs::path file(const std::string& name = "zd-revev.sqlite3") const { return dir_ / name; }

    // Must stay declared before dir_: members are initialized in declaration order, and dir_ reads
    // tmp_.path().
    zd::test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

// Db counterpart of Raw::column, with bound parameters. Since it reads column 0 alone, queries
// that check several values join them with || into one text. Joining with NULL gives NULL for the
// whole text, so such queries wrap nullable columns in coalesce or quote.
std::vector<std::string> texts(Db& db, const std::string& sql, const Params& p = {}) {
    return db.run_sync([&](Tx& tx) {
        return tx.rows(sql, p, [](const Row& r) { return r.opt_text(0).value_or("NULL"); });
    });
}
// Ordinary tables: neither SQLite's own nor the full-text table and its shadow tables.
const char* kOrdinaryTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
    "AND name NOT LIKE 'community_fts%' ORDER BY name";
// The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql, so
// this condition leaves just those written as CREATE INDEX.
const char* kNamedIndexes = "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name";
// The whole schema as stored, to compare databases that reached version 4 by different paths.
const char* kWholeSchema = "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') "
                           "FROM sqlite_master ORDER BY type, name";

// Columns of every table at version 4, in order.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"users", {"id", "username", "display_name", "email", "pw_hash", "is_admin", "disabled", "created_at",
               "email_verified_at", "muted_until", "deleted_at", "last_seen_at"}},
    {"sessions", {"id", "user_id", "access_hash", "access_exp", "refresh_hash", "refresh_exp", "prev_refresh_hash",
                  "revoked", "created_at", "ip"}},
    {"teams", {"id", "name", "personal", "created_at"}},
    {"members", {"team_id", "user_id", "role"}},
    {"projects", {"id", "team_id", "name", "rev", "created_at", "updated_at", "updated_by", "deleted"}},
    {"revisions", {"project_id", "rev", "client_id", "user_id", "at", "ops"}},
    {"snapshots", {"project_id", "rev", "data"}},
    {"versions", {"id", "project_id", "rev", "label", "created_at", "created_by"}},
    {"blobs", {"sha256", "size", "content_type", "created_at"}},
    {"team_blobs", {"team_id", "sha256", "created_at", "created_by"}},
    {"library_items", {"id", "team_id", "kind", "name", "version", "updated_at", "updated_by", "deleted"}},
    {"library_versions", {"item_id", "version", "name", "data", "blobs", "created_at", "created_by"}},
    {"shares", {"id", "team_id", "sha256", "file_name", "size", "expires_at", "pw_hash", "max_downloads", "downloads",
                "revoked", "project_id", "created_at", "created_by"}},
    {"audit", {"id", "at", "user_id", "team_id", "action", "target", "ip", "detail"}},
    {"community_authors", {"user_id", "bio", "website", "blocked", "blocked_reason", "updated_at", "links", "avatar_sha"}},
    {"community_items", {"id", "kind", "author_id", "name", "summary", "description", "license", "tags", "version",
                         "parent_id", "parent_version", "status", "status_reason", "likes", "downloads", "remixes",
                         "reports", "preview_sha", "preview_json", "size", "created_at", "updated_at",
                         "pending_version"}},
    {"community_versions", {"item_id", "version", "name", "changelog", "data", "blobs", "preview_sha", "size", "sha256",
                            "created_at", "review", "review_reason", "preview_json"}},
    {"community_tags", {"item_id", "tag"}},
    {"community_likes", {"item_id", "user_id", "created_at"}},
    {"community_downloads", {"item_id", "who", "day", "at"}},
    {"community_reports", {"id", "item_id", "reporter_id", "reason", "detail", "created_at", "resolved", "resolved_by",
                           "resolution"}},
    {"community_blobs", {"sha256", "item_id", "version"}},
    {"email_tokens", {"id", "hash", "kind", "user_id", "email", "team_id", "role", "note", "created_at", "created_by",
                      "expires_at", "used_at", "used_by"}},
    {"mail_outbox", {"id", "kind", "user_id", "to_addr", "subject", "body_text", "created_at", "next_at", "attempts",
                     "sent_at", "last_error"}},
    {"user_settings", {"user_id", "email_digest", "locale", "last_digest_at"}},
    {"messages", {"id", "scope", "scope_id", "team_id", "author_id", "body", "anchor", "reply_to", "created_at",
                  "edited_at", "deleted", "hidden"}},
    {"message_reports", {"id", "message_id", "reporter_id", "reason", "detail", "created_at", "resolved", "resolved_by",
                         "resolution"}},
    {"notifications", {"id", "user_id", "kind", "actor_id", "scope", "scope_id", "message_id", "title", "excerpt",
                       "created_at", "read_at", "emailed_at"}},
};

// Index name -> "table(col,col)"; the partial index carries its condition.
const std::map<std::string, std::string> kIndexes = {
    {"sessions_prev", "sessions(prev_refresh_hash)"},
    {"members_user", "members(user_id)"},
    {"projects_team", "projects(team_id)"},
    {"versions_project", "versions(project_id)"},
    {"library_team", "library_items(team_id,kind)"},
    {"shares_team", "shares(team_id)"},
    {"audit_team", "audit(team_id,id)"},
    {"community_items_list", "community_items(status,kind,created_at)"},
    {"community_items_author", "community_items(author_id)"},
    {"community_items_parent", "community_items(parent_id)"},
    {"community_versions_created", "community_versions(created_at)"},
    {"community_tags_tag", "community_tags(tag)"},
    {"community_reports_open", "community_reports(resolved,created_at)"},
    {"community_reports_reporter", "community_reports(reporter_id,created_at)"},
    {"community_blobs_item", "community_blobs(item_id)"},
    {"community_items_pending", "community_items(pending_version) partial"},
    {"email_tokens_user", "email_tokens(user_id,kind)"},
    {"mail_outbox_due", "mail_outbox(sent_at,next_at)"},
    {"messages_scope", "messages(scope,scope_id,created_at)"},
    {"messages_author", "messages(author_id,created_at)"},
    {"message_reports_open", "message_reports(resolved,created_at)"},
    {"notifications_user", "notifications(user_id,created_at)"},
    {"notifications_pending", "notifications(read_at,emailed_at,created_at)"},
};

// Objects each migration adds, in the order its statements create them.
const std::vector<std::vector<std::string>> kCreatedBy = {
    {"users", "sessions", "sessions_prev", "teams", "members", "members_user", "projects", "projects_team", "revisions",
     "snapshots", "versions", "versions_project", "blobs", "team_blobs", "library_items", "library_team",
     "library_versions", "shares", "shares_team", "audit", "audit_team"},
    {"community_authors", "community_items", "community_items_list", "community_items_author",
     "community_items_parent", "community_versions", "community_versions_created", "community_tags",
     "community_tags_tag", "community_likes", "community_downloads", "community_reports", "community_reports_open",
     "community_reports_reporter", "community_blobs", "community_blobs_item", "community_fts"},
    {"community_items_pending"},
    {"email_tokens", "email_tokens_user", "mail_outbox", "mail_outbox_due", "user_settings", "messages",
     "messages_scope", "messages_author", "message_reports", "message_reports_open", "notifications",
     "notifications_user", "notifications_pending"},
};

// Splits a migration text into its statements with SQLite's own parser.
std::vector<std::string> statements(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        current += c;
        // sqlite3_complete tells whether the text ends in a semicolon that really closes a
        // statement, not one inside a string, a comment or a trigger body. In "CREATE TABLE a(x
        // DEFAULT ';');" the quoted semicolon does not split the text. Testing for ';' first
        // avoids rescanning the growing piece at each character.
        if (c == ';' && sqlite3_complete(current.c_str())) {
            out.push_back(current);
            current.clear();
        }
    }
    // What remains after the last semicolon may be blank space only. Anything else would be a
    // statement that the count in the caller misses. The cast is needed because isspace is
    // undefined for negative char values.
    for (char c : current) EXPECT_TRUE(std::isspace(static_cast<unsigned char>(c))) << "trailing text: " << current;
    return out;
}

// Needs migration 1 and names no column that migration 4 adds, so it works on files at version 2
// and 3. Run it before inserting rows that refer to u1, as Raw enforces foreign keys. Bob has a
// NULL email so that an upgrade is checked with both a value and a NULL.
void fill_users(Raw& raw) {
    raw.exec(
        "INSERT INTO users (id, username, display_name, email, pw_hash, created_at) VALUES "
        "('u1', 'ann', 'Ann', 'ann@example.com', 'h', 1), ('u2', 'bob', 'Bob', NULL, 'h', 2)");
}

}  // namespace

// Opening a path where no file exists creates the database and takes it through the full list of
// migrations.
TEST_F(SchemaTest, NewFileGetsTheWholeSchema) {
    Db db = Db::open(file());
    EXPECT_EQ(db.user_version(), zd::schema::kVersion);
    // The literal pins the constant, so raising the version fails here until the expectations have
    // been looked at too.
    EXPECT_EQ(zd::schema::kVersion, 4);

    auto tables = texts(db, kOrdinaryTables);
    EXPECT_EQ(tables.size(), 28u);
    std::vector<std::string> want;
    // A std::map yields its keys in byte order, the same order that ORDER BY name gives, so the
    // two lists can be compared without sorting.
    for (const auto& [name, cols] : kColumns) want.push_back(name);
    EXPECT_EQ(tables, want);

    auto indexes = texts(db, kNamedIndexes);
    EXPECT_EQ(indexes.size(), 23u);
    std::vector<std::string> want_idx;
    for (const auto& [name, shape] : kIndexes) want_idx.push_back(name);
    EXPECT_EQ(indexes, want_idx);

    // rfind with position 0 tests for a prefix: it returns 0 when the text starts this way and
    // npos otherwise. at(0) throws if the table is missing, which fails the test instead of
    // reading past the end.
    EXPECT_EQ(texts(db, "SELECT sql FROM sqlite_master WHERE name = 'community_fts'").at(0).rfind(
                  "CREATE VIRTUAL TABLE community_fts USING fts5(", 0),
              0u);
    // SQLite creates sqlite_sequence once a table uses AUTOINCREMENT; the filter in
    // kOrdinaryTables hides it from the list above.
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
}

TEST_F(SchemaTest, ColumnsInOrder) {
    Db db = Db::open(file());
    for (const auto& [table, cols] : kColumns) {
        SCOPED_TRACE(table);
        // cid is the position of the column. ALTER TABLE ADD COLUMN appends, so a column such as
        // email_verified_at, which migration 4 adds, has to come after the original ones in
        // kColumns.
        EXPECT_EQ(texts(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table}), cols);
    }
    // The full-text table is not part of kColumns, so its columns are checked on their own.
    // table_info leaves out the hidden columns that FTS5 adds.
    auto fts = texts(db, "SELECT name FROM pragma_table_info('community_fts') ORDER BY cid");
    EXPECT_EQ(fts, (std::vector<std::string>{"name", "summary", "description", "tags", "author"}));
}

TEST_F(SchemaTest, IndexColumnsInOrder) {
    Db db = Db::open(file());
    for (const auto& [name, shape] : kIndexes) {
        SCOPED_TRACE(name);
        auto table = texts(db, "SELECT tbl_name FROM sqlite_master WHERE name = ?1", {name});
        // ASSERT ends the test here if the index is missing, because table[0] is read below.
        ASSERT_EQ(table.size(), 1u);
        auto cols = texts(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {name});
        // Rebuilds the notation of kIndexes from the catalog. For audit_team the table is audit
        // and the columns are team_id and id, which gives "audit(team_id,id)".
        std::string got = table[0] + "(";
        for (std::size_t i = 0; i < cols.size(); ++i) got += (i ? "," : "") + cols[i];
        got += ")";
        // count returns the number the query selects, not how many rows it has. partial is 1 for
        // an index with a WHERE clause, as expected for community_items_pending.
        if (count(db, "SELECT partial FROM pragma_index_list(?1) WHERE name = ?2", {table[0], name})) got += " partial";
        EXPECT_EQ(got, shape);
        // No named index is unique; uniqueness rests on table constraints, whose automatic indexes
        // are not listed in kIndexes. The column name is quoted because UNIQUE is a keyword.
        EXPECT_EQ(count(db, "SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2", {table[0], name}), 0);
    }
}

TEST_F(SchemaTest, ForeignKeysAndDeleteActions) {
    Db db = Db::open(file());
    // table.column -> referenced table(column) and delete action, for every reference of the schema.
    const std::map<std::string, std::string> want = {
        {"sessions.user_id", "users(id) CASCADE"},
        {"members.team_id", "teams(id) CASCADE"},
        {"members.user_id", "users(id) CASCADE"},
        {"projects.team_id", "teams(id) CASCADE"},
        {"revisions.project_id", "projects(id) CASCADE"},
        {"snapshots.project_id", "projects(id) CASCADE"},
        {"versions.project_id", "projects(id) CASCADE"},
        {"team_blobs.team_id", "teams(id) CASCADE"},
        {"team_blobs.sha256", "blobs(sha256) NO ACTION"},
        {"library_items.team_id", "teams(id) CASCADE"},
        {"library_versions.item_id", "library_items(id) CASCADE"},
        {"shares.team_id", "teams(id) CASCADE"},
        {"shares.sha256", "blobs(sha256) NO ACTION"},
        {"community_authors.user_id", "users(id) CASCADE"},
        {"community_items.author_id", "users(id) NO ACTION"},
        {"community_versions.item_id", "community_items(id) CASCADE"},
        {"community_tags.item_id", "community_items(id) CASCADE"},
        {"community_likes.item_id", "community_items(id) CASCADE"},
        {"community_likes.user_id", "users(id) CASCADE"},
        {"community_downloads.item_id", "community_items(id) CASCADE"},
        {"community_reports.item_id", "community_items(id) CASCADE"},
        {"community_reports.reporter_id", "users(id) CASCADE"},
        {"community_blobs.sha256", "blobs(sha256) NO ACTION"},
        {"community_blobs.item_id", "community_items(id) CASCADE"},
        {"email_tokens.user_id", "users(id) CASCADE"},
        {"user_settings.user_id", "users(id) CASCADE"},
        {"messages.author_id", "users(id) NO ACTION"},
        {"message_reports.message_id", "messages(id) CASCADE"},
        {"message_reports.reporter_id", "users(id) CASCADE"},
        {"notifications.user_id", "users(id) CASCADE"},
    };
    std::map<std::string, std::string> got;
    for (const auto& [table, cols] : kColumns) {
        // from, table and to are SQL keywords and need the quotes. A reference declared without a
        // target column has a NULL "to", which would turn the whole text into NULL, so the
        // comparison also wants that column spelled out.
        auto rows = texts(db,
                          "SELECT \"from\" || ' ' || \"table\" || '(' || \"to\" || ') ' || on_delete "
                          "FROM pragma_foreign_key_list(?1)",
                          {table});
        for (const auto& r : rows) {
            // Split at the first space only, since "NO ACTION" holds another one. "sha256
            // blobs(sha256) NO ACTION" from shares becomes the key "shares.sha256" with the value
            // "blobs(sha256) NO ACTION".
            auto sp = r.find(' ');
            got[table + "." + r.substr(0, sp)] = r.substr(sp + 1);
        }
    }
    // Comparing whole maps reports a reference that is missing as well as one that was added
    // without being listed.
    EXPECT_EQ(got, want);
}

TEST_F(SchemaTest, MigrationsAddTheirObjectsInOrder) {
    const auto& migrations = zd::schema::migrations();
    // Statements per migration, not objects. The first two match the sizes of their kCreatedBy
    // lists (21 and 17). Migration 3 has 6 statements for one new object and migration 4 has 19
    // for 13, as the others create nothing new in the catalog.
    const std::size_t counts[] = {21, 17, 6, 19};
    Raw raw(":memory:");
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        SCOPED_TRACE("migration " + std::to_string(i + 1));
        EXPECT_EQ(statements(migrations[i]).size(), counts[i]);
        // New catalog rows get higher rowids than the existing ones, so the highest one before the
        // migration separates old objects from new. On an empty database max() is NULL, which
        // column() returns as "NULL" and the next line turns into 0.
        auto before = raw.column("SELECT max(rowid) FROM sqlite_master");
        std::int64_t since = before[0] == "NULL" ? 0 : std::stoll(before[0]);
        raw.exec(migrations[i]);
        // The pattern with the trailing underscore drops the shadow tables of community_fts but
        // keeps community_fts itself, which kCreatedBy lists. Automatic indexes fall under
        // sqlite_%.
        auto added = raw.column(
            "SELECT name FROM sqlite_master WHERE rowid > " + std::to_string(since) +
            " AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'community_fts_%' ORDER BY rowid");
        EXPECT_EQ(added, kCreatedBy[i]);
    }
    // Nothing skips an object that exists already: running a migration twice fails.
    for (const auto& text : migrations) EXPECT_THROW(raw.exec(text), std::runtime_error);
}

TEST_F(SchemaTest, UpgradeFromEveryEarlierVersionMatchesANewFile) {
    Db fresh = Db::open(file("fresh.sqlite3"));
    auto want = texts(fresh, kWholeSchema);
    // Versions 1 to 3 are real earlier states, 0 is an empty file, and -5 stands for a negative
    // number, which has to be treated like 0.
    for (int k : {0, 1, 2, 3, -5}) {
        SCOPED_TRACE("from user_version " + std::to_string(k));
        // Adding 10 keeps the minus sign out of the name and the names distinct: -5 gives v5, 0
        // gives v10 and 3 gives v13.
        auto path = file("v" + std::to_string(k + 10) + ".sqlite3");
        {
            Raw raw(path);
            // For -5 this runs no migration and records 0; the next line then overwrites the
            // version with the negative number.
            raw.migrate_to(std::max(k, 0));
            if (k < 0) raw.exec("PRAGMA user_version = " + std::to_string(k));
        }
        Db db = Db::open(path);
        EXPECT_EQ(db.user_version(), 4);
        // Compares the stored SQL text as well as the names, so an upgraded file must match a new
        // one down to the wording of its CREATE statements.
        EXPECT_EQ(texts(db, kWholeSchema), want);
    }
}

// Version 7 lies above the known 4, so no migration may run and the number must not be lowered.
// The open still succeeds.
TEST_F(SchemaTest, LaterVersionIsLeftAlone) {
    {
        Raw raw(file());
        raw.exec("CREATE TABLE future (x)");
        raw.exec("PRAGMA user_version = 7");
    }
    Db db = Db::open(file());
    EXPECT_EQ(db.user_version(), 7);
    EXPECT_EQ(texts(db, kOrdinaryTables), std::vector<std::string>{"future"});
    // Shows that such a database can still be written to; a refused insert would throw and fail
    // the test.
    db.run_sync([](Tx& tx) { tx.exec("INSERT INTO future (x) VALUES (1)"); });
}

TEST_F(SchemaTest, ExistingTablesAtVersionZeroFailTheOpen) {
    {
        Raw raw(file());
        raw.migrate_to(1);
        // The tables of migration 1 stay while the version claims an empty file, so the open runs
        // migration 1 again and stops at its first table, users.
        raw.exec("PRAGMA user_version = 0");
    }
    try {
        Db::open(file());
        // FAIL returns from the test body rather than throwing, so the handler below does not
        // swallow it.
        FAIL() << "opened";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.detail(), "db: table users already exists");
    }
    Raw raw(file());
    // The failed open must leave the version at 0 and must not go on to migration 2, which would
    // have created community_items.
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"0"});
    EXPECT_TRUE(raw.column("SELECT name FROM sqlite_master WHERE name = 'community_items'").empty());
}

TEST_F(SchemaTest, FailedMigrationKeepsTheEarlierOnes) {
    {
        Raw raw(file());
        // Starting at version 1 makes the open run migrations 2 and 3 successfully before number 4
        // meets the table created below.
        raw.migrate_to(1);
        // Something in the way of migration 4 only.
        raw.exec("CREATE TABLE email_tokens (x)");
    }
    try {
        Db::open(file());
        FAIL() << "opened";
    } catch (const ApiError& e) {
        // Only the prefix is fixed here; the full detail is printed if it does not match.
        EXPECT_EQ(e.detail().rfind("db: ", 0), 0u) << e.detail();
    }
    Raw raw(file());
    // The version is recorded per migration, so 2 and 3 remain in force after 4 fails. The index
    // checked next comes from migration 3.
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_FALSE(raw.column("SELECT name FROM sqlite_master WHERE name = 'community_items_pending'").empty());
    // Migration 4 was rolled back as a whole, its added columns included.
    EXPECT_TRUE(raw.column("SELECT name FROM pragma_table_info('users') WHERE name = 'email_verified_at'").empty());
    // mail_outbox is created after email_tokens in migration 4, so it must be absent as well.
    EXPECT_TRUE(raw.column("SELECT name FROM sqlite_master WHERE name = 'mail_outbox'").empty());
}

TEST_F(SchemaTest, MigrationThreeMarksOnlyTheCurrentVersionOfPendingItems) {
    {
        Raw raw(file());
        // At version 2 the versions have no review column yet, so the rows below are inserted
        // without one and migration 3 has to fill it in.
        raw.migrate_to(2);
        fill_users(raw);
        const char* item =
            "INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, updated_at) "
            "VALUES ('{id}', 'kit', 'u1', 'N', 'MIT', {v}, '{status}', 1, 1)";
        // Adds one item and its versions 1 to v; the item goes first because the versions refer to
        // it. The numbers 4, 3 and 8 are the lengths of the placeholders {id}, {v} and {status},
        // so they must change along with them.
        auto insert_item = [&](const std::string& id, int v, const std::string& status) {
            std::string sql = item;
            sql.replace(sql.find("{id}"), 4, id);
            sql.replace(sql.find("{v}"), 3, std::to_string(v));
            sql.replace(sql.find("{status}"), 8, status);
            raw.exec(sql);
            for (int i = 1; i <= v; ++i)
                raw.exec("INSERT INTO community_versions (item_id, version, name, data, blobs, size, sha256, created_at) "
                         "VALUES ('" + id + "', " + std::to_string(i) + ", 'N', '{}', '[]', 1, 'x', 1)");
        };
        insert_item("pending", 3, "pending");
        insert_item("hidden", 2, "hidden");
        insert_item("public", 2, "public");
    }
    Db db = Db::open(file());
    auto reviews = texts(db,
                         "SELECT item_id || ' ' || version || ' ' || review FROM community_versions "
                         "ORDER BY item_id, version");
    // The item with status pending is at version 3, so just that row becomes pending and its
    // versions 1 and 2 count as approved. Hidden and public items have all versions approved.
    EXPECT_EQ(reviews, (std::vector<std::string>{"hidden 1 approved", "hidden 2 approved", "pending 1 approved",
                                                 "pending 2 approved", "pending 3 pending", "public 1 approved",
                                                 "public 2 approved"}));
    // pending_version stays NULL even for the pending item, whose version under review is its
    // current one.
    EXPECT_EQ(count(db, "SELECT count(*) FROM community_items WHERE pending_version IS NOT NULL"), 0);
    // Later rows default to approved; the check refuses unknown reviews.
    db.run_sync([](Tx& tx) {
        tx.exec("INSERT INTO community_versions (item_id, version, name, data, blobs, size, sha256, created_at) "
                "VALUES ('public', 3, 'N', '{}', '[]', 1, 'x', 1)");
    });
    EXPECT_EQ(texts(db, "SELECT review FROM community_versions WHERE item_id = 'public' AND version = 3"),
              std::vector<std::string>{"approved"});
    // The statement touches all rows, but the CHECK constraint rejects it and the error arrives as
    // an ApiError.
    EXPECT_THROW(db.run_sync([](Tx& tx) { tx.exec("UPDATE community_versions SET review = 'maybe'"); }), ApiError);
}

TEST_F(SchemaTest, MigrationFourKeepsDataAndAddsNullColumns) {
    {
        Raw raw(file());
        raw.migrate_to(3);
        fill_users(raw);
        raw.exec("INSERT INTO community_authors (user_id, bio, updated_at) VALUES ('u1', 'hi', 5)");
        raw.exec("INSERT INTO teams (id, name, created_at) VALUES ('t1', 'T', 1)");
        raw.exec("INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'owner')");
    }
    Db db = Db::open(file());
    // quote turns a NULL into the text NULL, so the four new columns can be joined and seen. Ann
    // gives u1, ann, her address and four times NULL; Bob's missing email shows as a dash.
    EXPECT_EQ(texts(db,
                    "SELECT id || username || coalesce(email, '-') || quote(email_verified_at) || quote(muted_until) "
                    "|| quote(deleted_at) || quote(last_seen_at) FROM users ORDER BY id"),
              (std::vector<std::string>{"u1annann@example.comNULLNULLNULLNULL", "u2bob-NULLNULLNULLNULL"}));
    // The author row existed before the upgrade, so links must take its default [] there, while
    // avatar_sha stays NULL.
    EXPECT_EQ(texts(db, "SELECT bio || links || quote(avatar_sha) FROM community_authors"),
              std::vector<std::string>{"hi[]NULL"});
    // members refers to users and teams with CASCADE. A migration that dropped and rebuilt one of
    // those tables with foreign keys on would empty it, so the surviving row is counted.
    EXPECT_EQ(count(db, "SELECT count(*) FROM members"), 1);
}

TEST_F(SchemaTest, ChecksAndDefaults) {
    Db db = Db::open(file());
    db.run_sync([](Tx& tx) {
        tx.exec("INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES ('u1', 'a', 'A', 'h', 1)");
        tx.exec("INSERT INTO teams (id, name, created_at) VALUES ('t1', 'T', 1)");
    });
    struct Case {
        const char* sql;
        bool ok;
    };
    // The cases share one database and run in order. The first two roles differ from 'owner' by a
    // trailing space or a capital, so the check is exact. The refused user_settings rows must
    // leave nothing behind, because the last case inserts u1 again. The sessions case fails on a
    // missing user, which shows that Db enforces foreign keys too.
    const Case cases[] = {
        {"INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'owner ')", false},
        {"INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'Owner')", false},
        {"INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'viewer')", true},
        {"INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES ('u2', 'a', 'B', 'h', 1)", false},
        {"INSERT INTO user_settings (user_id, locale) VALUES ('u1', 'de')", false},
        {"INSERT INTO user_settings (user_id, email_digest) VALUES ('u1', 'weekly')", false},
        {"INSERT INTO email_tokens (id, hash, kind, created_at, expires_at) VALUES ('e', 'h', 'login', 1, 2)", false},
        {"INSERT INTO messages (id, scope, scope_id, author_id, body, created_at) VALUES ('m', 'dm', 's', 'u1', 'b', 1)",
         false},
        {"INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, updated_at) "
         "VALUES ('i', 'k', 'u1', 'n', 'l', 1, 'draft', 1, 1)",
         false},
        {"INSERT INTO sessions (id, user_id, access_hash, access_exp, refresh_hash, refresh_exp, created_at) "
         "VALUES ('s', 'nobody', 'a', 1, 'r', 1, 1)",
         false},
        {"INSERT INTO user_settings (user_id) VALUES ('u1')", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        if (c.ok) {
            EXPECT_NO_THROW(db.run_sync([&](Tx& tx) { tx.exec(c.sql); }));
        } else {
            EXPECT_THROW(db.run_sync([&](Tx& tx) { tx.exec(c.sql); }), ApiError);
        }
    }
    // Exactly one row may exist, the one inserted with just a user_id, so its other values are the
    // column defaults.
    EXPECT_EQ(texts(db, "SELECT email_digest || ' ' || locale || ' ' || quote(last_digest_at) FROM user_settings"),
              std::vector<std::string>{"daily en NULL"});
}

TEST_F(SchemaTest, TeamDeletionCascadesAndAuthorsCannotBeDeleted) {
    Db db = Db::open(file());
    db.run_sync([](Tx& tx) {
        // Parents come before their children, since foreign keys are checked while the rows go in.
        for (const char* sql : {
                 "INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES ('u1', 'a', 'A', 'h', 1)",
                 "INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES ('u2', 'b', 'B', 'h', 1)",
                 "INSERT INTO users (id, username, display_name, pw_hash, created_at) VALUES ('u3', 'c', 'C', 'h', 1)",
                 "INSERT INTO teams (id, name, created_at) VALUES ('t1', 'T', 1)",
                 "INSERT INTO members (team_id, user_id, role) VALUES ('t1', 'u1', 'owner')",
                 "INSERT INTO projects (id, team_id, name, created_at, updated_at) VALUES ('p1', 't1', 'P', 1, 1)",
                 "INSERT INTO revisions (project_id, rev, client_id, user_id, at, ops) VALUES ('p1', 1, 'c', 'u1', 1, '[]')",
                 "INSERT INTO snapshots (project_id, rev, data) VALUES ('p1', 1, '{}')",
                 "INSERT INTO versions (id, project_id, rev, label, created_at, created_by) VALUES ('v1', 'p1', 1, 'l', 1, 'u1')",
                 "INSERT INTO blobs (sha256, size, content_type, created_at) VALUES ('s1', 1, 'x', 1)",
                 "INSERT INTO team_blobs (team_id, sha256, created_at, created_by) VALUES ('t1', 's1', 1, 'u1')",
                 "INSERT INTO library_items (id, team_id, kind, name, version, updated_at, updated_by) "
                 "VALUES ('l1', 't1', 'k', 'n', 1, 1, 'u1')",
                 "INSERT INTO library_versions (item_id, version, name, data, blobs, created_at, created_by) "
                 "VALUES ('l1', 1, 'n', '{}', '[]', 1, 'u1')",
                 "INSERT INTO shares (id, team_id, sha256, file_name, size, expires_at, created_at, created_by) "
                 "VALUES ('sh', 't1', 's1', 'f', 1, 9, 1, 'u1')",
                 "INSERT INTO community_items (id, kind, author_id, name, license, version, status, created_at, "
                 "updated_at) VALUES ('i1', 'k', 'u2', 'n', 'l', 1, 'public', 1, 1)",
                 "INSERT INTO messages (id, scope, scope_id, author_id, body, created_at) "
                 "VALUES ('m1', 'team', 't1', 'u3', 'hi', 1)",
             })
            tx.exec(sql);
        // The result counts the team row alone; rows removed by cascades are not included.
        EXPECT_EQ(tx.exec("DELETE FROM teams WHERE id = 't1'"), 1u);
    });
    for (const char* table :
         {"members", "projects", "revisions", "snapshots", "versions", "team_blobs", "library_items", "library_versions",
          "shares"}) {
        SCOPED_TRACE(table);
        // A table name cannot be a bound parameter, so it is joined into the text. revisions,
        // snapshots and versions hang on projects, and library_versions on library_items, so they
        // vanish through a second cascade.
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), 0);
    }
    // Cascades run from the referenced row to those that refer to it, so removing team_blobs and
    // shares leaves the blob in place.
    EXPECT_EQ(count(db, "SELECT count(*) FROM blobs"), 1);
    // u2 owns a community item and u3 wrote a message, both through references with NO ACTION. The
    // message outlives its team because scope_id is no foreign key, so it still blocks u3.
    for (const char* user : {"u2", "u3"}) {
        SCOPED_TRACE(user);
        EXPECT_THROW(db.run_sync([&](Tx& tx) { tx.exec("DELETE FROM users WHERE id = ?1", {user}); }), ApiError);
    }
    // u1 is named in several created_by and updated_by columns, but those are not foreign keys, so
    // nothing prevents the deletion.
    EXPECT_EQ(db.run_sync([](Tx& tx) { return tx.exec("DELETE FROM users WHERE id = 'u1'"); }), 1u);
}

TEST_F(SchemaTest, AutoincrementIdsAreNeverReused) {
    Db db = Db::open(file());
    for (const char* table : {"audit", "mail_outbox"}) {
        SCOPED_TRACE(table);
        std::string insert = std::string(table) == "audit"
                                 ? "INSERT INTO audit (at, action) VALUES (1, 'x.y')"
                                 : "INSERT INTO mail_outbox (kind, to_addr, subject, body_text, created_at, next_at) "
                                   "VALUES ('k', 'a@b', 's', 'b', 1, 1)";
        auto ids = db.run_sync([&](Tx& tx) {
            tx.exec(insert);
            tx.exec(insert);
            auto second = tx.last_insert_rowid();
            // Without AUTOINCREMENT an emptied table would start again at 1. Here the inserts get
            // 1 and 2, and the one after the deletion gets 3, so ids holds 2 and 3.
            tx.exec(std::string("DELETE FROM ") + table);
            tx.exec(insert);
            return std::make_pair(second, tx.last_insert_rowid());
        });
        EXPECT_EQ(ids.second, ids.first + 1);
    }
}

TEST_F(SchemaTest, FullTextIgnoresDiacritics) {
    Db db = Db::open(file());
    db.run_sync([](Tx& tx) {
        // The row has accents in name, summary and author, and the searches below cover both plain
        // and accented spellings. The rowid 7 is set by hand so that the last check can recognize
        // it.
        tx.exec("INSERT INTO community_fts (rowid, name, summary, description, tags, author) "
                "VALUES (7, 'Café Chair', 'Việt ǖber', 'd', 'wood oak', 'žofie Žofie K')");
    });
    // "viet" and "uber" need the second diacritics mode: letters with two marks keep them otherwise.
    for (const char* q : {"cafe", "CAFÉ", "zofie", "oak", "chair", "viet", "uber"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(count(db, "SELECT count(*) FROM community_fts WHERE community_fts MATCH ?1", {q}), 1);
    }
    // The query selects the rowid, so count returns 7 here. bm25 gives better matches lower
    // values, so ascending order puts the best one first.
    EXPECT_EQ(count(db, "SELECT rowid FROM community_fts WHERE community_fts MATCH 'cafe' ORDER BY bm25(community_fts)"),
              7);
}
