// The account's own data: the personal data export (GET /api/me/export) and account deletion
// (DELETE /api/me; the administrator's deletion shares delete_account_tx).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "http/request.hpp"
#include "jsonutil.hpp"
#include "openapi.hpp"
#include "routes/projects.hpp"
#include "temp_file.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::account {

inline constexpr std::string_view kExportFormat = "zendrofax-cloud-export";
inline constexpr std::int64_t kExportFormatVersion = 1;
inline constexpr std::string_view kConfirmMismatch = "confirm_username does not match";
inline constexpr std::string_view kTransferFirst = "transfer ownership of these teams first: ";

// The body of DELETE /api/me.
struct DeleteMeReq {
    std::string password;
    std::string confirm_username;

    static constexpr std::string_view json_name = "DeleteMeReq";
    static auto fields() {
        return std::tuple{jsonutil::field("password", &DeleteMeReq::password),
                          jsonutil::field("confirm_username", &DeleteMeReq::confirm_username)};
    }
    static openapi::Schema compose();
};

// Runs `sql` with the user id as ?1 and turns each row into an object whose members are `names`
// in column order. Values keep their storage class: NULL as null, integers and finite reals as
// numbers (other reals null), blobs as lowercase hex, texts as strings, except that a text under
// "data", "tags", "blobs", "links" or a name ending in "_json" is embedded as the JSON it holds
// when it parses. A name list longer than the row fails (internal "db: ...").
// With `allowance`, what the rows cost as trees is measured in a first pass over them and asked
// of it before they are built.
std::vector<nlohmann::json> json_rows(Tx& tx, std::string_view sql, std::string_view user_id,
                                      std::initializer_list<std::string_view> names, Allowance* allowance = nullptr);

// The export is read in parts so that no more than one project's state is ever built at once:
// first every member of the document with each project's "snapshot" null (export_parts), then each
// project's stored texts in a unit of its own, rebuilt and written to the file one after the other.
struct ExportProject {
    std::string id;
    std::int64_t rev = 0;
};
struct ExportParts {
    nlohmann::json doc;
    // Whose states fill doc["projects"], in its order.
    std::vector<ExportProject> projects;
};
// Read inside the caller's transaction; writes nothing. 404 when the user row is missing; the
// profile is null when it cannot be built. What it reads and builds (the rows as trees) is asked
// of `allowance` first (none: no limit).
ExportParts export_parts(Tx& tx, const AppState& state, std::string_view user_id, Allowance* allowance = nullptr);
// The stored texts of one project's state (none when no snapshot lies at or below its revision),
// the texts and their trees asked of `allowance` first (their cost as known_cost finds it).
std::optional<projects::StoredState> export_state(Tx& tx, const ExportProject& project, Allowance* allowance = nullptr,
                                                  const HeadCache* heads = nullptr);
// The state rebuilt from them; null when there are none or they do not read.
nlohmann::json export_snapshot(std::optional<projects::StoredState> stored);

// The whole export document in one transaction, every state built at once (what the file
// holds, for comparison).
nlohmann::json export_tx(Tx& tx, const AppState& state, std::string_view user_id);

// The document as written to the file: two-space indentation, keys sorted at every depth, no
// trailing newline. Internal "json: ..." when it cannot be written (text that is not UTF-8).
std::string export_text(const nlohmann::json& document);
// The same text written into `file` as it is made, never whole in memory.
void write_export(const nlohmann::json& document, TempFile& file);

// Writes export_text's bytes of a document given in parts, each part freed by the caller once
// written: first the document with its project entries (their snapshots null), then each entry
// with its state, in order. The members after "projects" wait in a second file until the end.
// Throws as write_export, and std::system_error when a file cannot be written.
struct ExportSink;
class ExportWriter {
public:
    // The export's two files count against its client's share of the disk through `head` and
    // `tail` (empty holds: not counted).
    explicit ExportWriter(const std::filesystem::path& dir, DiskHold head = {}, DiskHold tail = {});
    ~ExportWriter();
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;
    // Every member but the project entries; keeps those (small) for project().
    void frame(nlohmann::json document);
    // The next project's entry with `state` as its "snapshot".
    void project(const nlohmann::json& state);
    // The whole text (after every project).
    std::shared_ptr<TempFile> finish();

private:
    std::shared_ptr<TempFile> head_;
    TempFile tail_;
    std::shared_ptr<ExportSink> head_out_, tail_out_;
    nlohmann::json entries_;
    std::size_t next_ = 0;
};

// "zendrofax-export-<username>-YYYY-MM-DD.json" for the UTC date of `now_ms`.
std::string export_file_name(std::string_view username, std::int64_t now_ms);

// The tombstone user name of a deleted account: "deleted-" and the first eight letters or digits
// of the id. When another account already holds that name (an earlier tombstone with the same
// start, or somebody who chose it), further letters or digits of the id are added one at a time
// until the name is free, up to the whole id.
std::string tombstone_name(Tx& tx, std::string_view user_id);

// What an account deletion's first transaction left to do after it commits.
struct DeletedAccount {
    // The projects of its solo teams, for close_hubs.
    std::vector<std::string> project_ids;
    // Its solo teams, now without members, whose rows are still to be removed.
    std::vector<std::string> team_ids;
};

// Deletes the account `user_id` on behalf of `actor_id` (itself, or an administrator) inside the
// caller's transaction: 404 for a missing or deleted account, 409 while it is the only owner of
// shared teams with other members; otherwise hides its solo teams (no member left, their projects
// deleted, their share links and messages gone), removes its private rows, blanks its public
// content and messages, turns the row into a tombstone and audits "account.delete". The solo
// teams' remaining rows are for finish_deletion after the commit. Checks no permission of the
// actor.
DeletedAccount delete_account_tx(Tx& tx, std::string_view user_id, std::string_view actor_id, std::string_view ip);

// After delete_account_tx committed: close_hubs for its projects, then the rows of its solo teams
// removed in short transactions (account_sweep.hpp). The deletion is complete when it returns.
boost::asio::awaitable<void> finish_deletion(const AppState& state, const DeletedAccount& deleted);

// After a deletion committed: the projects' cached documents and operation texts go, every live
// hub of the projects learns that its project is gone
// (its websockets and waiting pulls end) and leaves the registry. Never fails.
void close_hubs(const AppState& state, const std::vector<std::string>& project_ids);

// GET /api/me/export (`export` itself is a C++ keyword).
boost::asio::awaitable<http::Response> export_me(http::Ctx& ctx);
// DELETE /api/me
boost::asio::awaitable<http::Response> delete_me(http::Ctx& ctx);

struct path_export {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};
struct path_delete_me {
    static openapi::Operation operation();
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd::routes::account
