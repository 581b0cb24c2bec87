// The account's own data: the personal data export (GET /api/me/export) and account deletion
// (DELETE /api/me; the administrator's deletion shares delete_account_tx).
#pragma once

#include <cstdint>
#include <initializer_list>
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

// The export document of the user, read inside the caller's transaction; writes nothing.
// 404 when the user row is missing. The profile and each project state are null when they
// cannot be built.
nlohmann::json export_tx(Tx& tx, const AppState& state, std::string_view user_id);
// The same in two steps, the project states rebuilt outside the transaction: export_read leaves
// every "snapshot" null and hands the stored texts over (one per project, in order, none when no
// snapshot lies at or below its head); fill_export_states replays them into the document.
using ExportStates = std::vector<std::optional<projects::StoredState>>;
// What it reads and builds (the rows as trees, the stored texts and their trees) is asked of
// `allowance` first (none: no limit).
nlohmann::json export_read(Tx& tx, const AppState& state, std::string_view user_id, ExportStates& states,
                           Allowance* allowance = nullptr);
void fill_export_states(nlohmann::json& doc, ExportStates states);

// The document as written to the file: two-space indentation, keys sorted at every depth, no
// trailing newline. Internal "json: ..." when it cannot be written (text that is not UTF-8).
std::string export_text(const nlohmann::json& document);
// The same text written into `file` as it is made, never whole in memory.
void write_export(const nlohmann::json& document, TempFile& file);

// "zendrofax-export-<username>-YYYY-MM-DD.json" for the UTC date of `now_ms`.
std::string export_file_name(std::string_view username, std::int64_t now_ms);

// The tombstone user name of a deleted account: "deleted-" and the first eight letters or digits
// of the id. When another account already holds that name (an earlier tombstone with the same
// start, or somebody who chose it), further letters or digits of the id are added one at a time
// until the name is free, up to the whole id.
std::string tombstone_name(Tx& tx, std::string_view user_id);

// Deletes the account `user_id` on behalf of `actor_id` (itself, or an administrator) inside the
// caller's transaction: 404 for a missing or deleted account, 409 while it is the only owner of
// shared teams with other members; otherwise removes its solo teams (with their projects), its
// private rows, blanks its public content and messages, turns the row into a tombstone and
// audits "account.delete". Returns the ids of the projects of the removed teams, for
// close_hubs after the commit. Checks no permission of the actor.
std::vector<std::string> delete_account_tx(Tx& tx, std::string_view user_id, std::string_view actor_id,
                                           std::string_view ip);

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
