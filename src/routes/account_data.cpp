/*
 * Builds the export of a user's data and carries out the deletion of an account. An export begins
 * with one charged transaction that gathers the document with empty project snapshots; after its
 * commit a writer frames that document over two temporary files, and project states are read,
 * rebuilt and written one at a time until the files are joined into the response body. Project
 * states are matched to their entries by position, so the order fixed in the first transaction has
 * to be kept to the end. Deletion runs as one transaction that checks, erases or blanks rows and
 * renames the user, and what lives outside it, hubs, caches and leftover team rows, is dealt with
 * after the commit.
 */
#include "routes/account_data.hpp"

#include "routes/account.hpp"
#include "routes/account_sweep.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "../auth.hpp"
#include "audit.hpp"
#include "blocking.hpp"
#include "config.hpp"
#include "error_body.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "routes/auth.hpp"
#include "routes/caller.hpp"
#include "routes/charged.hpp"
#include "routes/profiles.hpp"
#include "routes/projects.hpp"
#include "unicode.hpp"

namespace zd::routes::account {

using http::Ctx;
using http::Response;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("zd_revev::routes::account"); }

// The decision rests on the exported member name, not on the content: a message whose body happens
// to be {"a":1} still goes out as a string, while a "tags" column goes out as a tree.
bool parses_as_json(std::string_view name) {
    if (name == "data" || name == "tags" || name == "blobs" || name == "links") return true;
    return name.size() >= 5 && name.ends_with("_json");
}

// The loop variable is unsigned char because a plain char may be negative, and its shifted value
// would then index outside the digit table. Byte 0xAF gives index 10 and index 15, so "af".
std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

// Row has no reader for a value of unknown type, so the query is wrapped to hand every column
// over together with its storage class; reals come as round-trip text.
std::string typed_sql(std::string_view sql, std::size_t columns) {
    // For two columns this gives q(c0, c1) and four result columns: typeof(c0), value of c0,
    // typeof(c1), value of c1. Column i therefore has its type at 2i and its value at 2i + 1,
    // which json_rows and cell rely on. Naming the columns here also lets the inner query return
    // literals or columns without a usable name.
    std::string names;
    std::string select;
    for (std::size_t i = 0; i < columns; ++i) {
        const std::string c = "c" + std::to_string(i);
        if (i) {
            names += ", ";
            select += ", ";
        }
        names += c;
        // The "!" flag lifts SQLite's limit of 16 significant digits, so that 17 digits are really
        // printed and strtod gets the same double back.
        select += "typeof(" + c + "), CASE WHEN typeof(" + c + ") = 'real' THEN printf('%!.17g', " + c + ") ELSE " +
                  c + " END";
    }
    return "WITH q(" + names + ") AS (" + std::string(sql) + ") SELECT " + select + " FROM q";
}

// `col` is the column of the storage class and the value stands right after it. The class is
// tested before the value is read, so a NULL never reaches a typed reader.
nlohmann::json cell(const Row& r, int col, std::string_view name) {
    const std::string type = r.text(col);
    if (type == "null") return nullptr;
    if (type == "integer") return r.i64(col + 1);
    if (type == "real") {
        const double v = std::strtod(r.text(col + 1).c_str(), nullptr);
        // JSON has no infinity or NaN, so such a value becomes null.
        if (!std::isfinite(v)) return nullptr;
        return v;
    }
    if (type == "blob") return hex_of(r.bytes(col + 1));
    std::string text = r.text(col + 1);
    if (parses_as_json(name)) {
        // Parsing without exceptions gives a discarded value on bad input. The text is then
        // exported as a plain string, so one malformed row neither loses its content nor stops the
        // export.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    }
    return text;
}

// A row of the project list as read in the first transaction; `rev` is the revision whose state is
// exported later.
struct OwnedProject {
    std::string id;
    std::string name;
    std::int64_t rev = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// First column of the result as text, for queries with a single parameter ?1.
std::vector<std::string> texts(Tx& tx, std::string_view sql, std::string_view param) {
    return tx.rows(sql, Params{param}, [](const Row& r) { return r.text(0); });
}

// Starting from an explicit array makes an empty result "[]"; a default-constructed value would be
// null.
nlohmann::json array_of(std::vector<nlohmann::json> rows) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
}

}  // namespace

openapi::Schema DeleteMeReq::compose() {
    return openapi::object().req("password", openapi::str()).req("confirm_username", openapi::str());
}

// `names` are matched to the selected columns by position, and their number must equal the number
// of columns, since it sizes the column list of the wrapping query. With an allowance the query
// runs twice: one pass adds up what the rows will take, and the second builds them once that
// amount is charged. Without one the rows are built uncharged.
std::vector<nlohmann::json> json_rows(Tx& tx, std::string_view sql, std::string_view user_id,
                                      std::initializer_list<std::string_view> names, Allowance* allowance) {
    const std::vector<std::string_view> list(names);
    const std::string typed = typed_sql(sql, list.size());
    if (allowance) {
        // Each row an object of one member per column; texts as strings, or as the trees they
        // read into for the columns that hold JSON.
        std::uint64_t bytes = 0;
        const Params p{user_id};
        tx.query(typed, &p, nullptr, [&](const Row& r) {
            // An estimate for the object and its members. A row of two plain texts of 100 and 50
            // bytes counts 64 + 256 for the structure and 200 + 100 for the texts, 620 in all.
            bytes += 64 + 128 * list.size();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const int col = static_cast<int>(2 * i + 1);
                const std::string_view type = r.text_view(col - 1);
                // Blobs go out as hexadecimal text, twice their size; numbers take no more room.
                if (type == "blob") bytes += 3 * r.bytes(col).size();
                if (type != "text") continue;
                const std::string_view text = r.text_view(col);
                bytes += parses_as_json(list[i]) ? text.size() + jsonutil::tree_cost(text) : 2 * text.size();
            }
            return true;
        });
        // The charge has to come before the second pass, which is the one that allocates the
        // trees.
        allowance->need(bytes);
    }
    return tx.rows(typed, Params{user_id}, [&](const Row& r) {
        nlohmann::json obj = nlohmann::json::object();
        for (std::size_t i = 0; i < list.size(); ++i)
            obj[std::string(list[i])] = cell(r, static_cast<int>(2 * i), list[i]);
        return obj;
    });
}

// Collects the whole document except the project states, which are only noted in `projects` by id
// and revision. Throws 404 when the user cannot be loaded. The members may be set in any order,
// because nlohmann::json keeps object keys sorted and the file follows that sorting.
ExportParts export_parts(Tx& tx, const AppState& state, std::string_view user_id, Allowance* allowance) {
    auto user = zd::auth::load_user(tx, user_id);
    if (!user) throw ApiError::not_found();

    // Stays null in the export when the load below throws.
    nlohmann::json profile = nullptr;
    try {
        profile = profiles::load(tx, user->username, std::nullopt).to_value();
    } catch (const ApiError&) {
        // A profile that cannot be shown (a disabled account, say) is simply left out.
    }

    ExportParts out;
    nlohmann::json& doc = out.doc;
    doc = nlohmann::json::object();
    {
        const Settings settings = load_settings(tx, user_id);
        doc["settings"] = {{"email_digest", settings.email_digest}, {"locale", settings.locale}};
    }
    doc["teams"] = array_of(json_rows(
        tx, "SELECT t.id, t.name, t.personal, m.role, t.created_at FROM members m JOIN teams t ON t.id = m.team_id "
            "WHERE m.user_id = ?1",
        user_id, {"id", "name", "personal", "role", "created_at"}, allowance));
    // The output names are the ones listed, not those of the table: refresh_exp goes out as
    // refresh_expires_at.
    doc["sessions"] = array_of(json_rows(
        tx, "SELECT created_at, ip, revoked, refresh_exp FROM sessions WHERE user_id = ?1 ORDER BY created_at", user_id,
        {"created_at", "ip", "revoked", "refresh_expires_at"}, allowance));

    // Restricted to undeleted projects of personal teams the user owns. Projects of shared teams
    // are not listed, even when the user owns the team.
    const auto owned = tx.rows(
        "SELECT p.id, p.name, p.rev, p.created_at, p.updated_at FROM projects p JOIN teams t ON t.id = p.team_id "
        "JOIN members m ON m.team_id = t.id WHERE m.user_id = ?1 AND m.role = 'owner' AND t.personal = 1 "
        "AND p.deleted = 0",
        Params{user_id},
        [](const Row& r) { return OwnedProject{r.text(0), r.text(1), r.i64(2), r.i64(3), r.i64(4)}; });
    nlohmann::json projects = nlohmann::json::array();
    // The id list and the JSON array grow in the same pass, so index i means the same project in
    // both; export_tx and ExportWriter::project depend on it.
    for (const auto& p : owned) {
        // Its state is read and rebuilt later, on its own.
        out.projects.push_back(ExportProject{p.id, p.rev});
        nlohmann::json entry = nlohmann::json::object();
        entry["created_at"] = p.created_at;
        entry["id"] = p.id;
        entry["name"] = p.name;
        entry["rev"] = p.rev;
        // A placeholder that must be present: ExportWriter::project puts the state in where it
        // meets this name, and would write no state without it.
        entry["snapshot"] = nullptr;
        entry["updated_at"] = p.updated_at;
        projects.push_back(std::move(entry));
    }
    doc["projects"] = std::move(projects);

    doc["messages"] = array_of(json_rows(tx,
                                         "SELECT id, scope, scope_id, body, anchor, reply_to, created_at, edited_at, "
                                         "deleted, hidden FROM messages WHERE author_id = ?1 ORDER BY created_at",
                                         user_id,
                                         {"id", "scope", "scope_id", "body", "anchor", "reply_to", "created_at",
                                          "edited_at", "deleted", "hidden"},
                                         allowance));
    doc["notifications"] = array_of(json_rows(
        tx,
        "SELECT id, kind, scope, scope_id, message_id, title, excerpt, created_at, read_at FROM notifications "
        "WHERE user_id = ?1 ORDER BY created_at",
        user_id, {"id", "kind", "scope", "scope_id", "message_id", "title", "excerpt", "created_at", "read_at"}, allowance));
    doc["community_items"] = array_of(json_rows(
        tx,
        "SELECT id, kind, name, summary, description, license, tags, version, status, likes, downloads, created_at, "
        "updated_at FROM community_items WHERE author_id = ?1 ORDER BY created_at",
        user_id,
        {"id", "kind", "name", "summary", "description", "license", "tags", "version", "status", "likes", "downloads",
         "created_at", "updated_at"},
        allowance));
    doc["community_versions"] = array_of(json_rows(
        tx,
        "SELECT v.item_id, v.version, v.name, v.changelog, v.data, v.blobs, v.sha256, v.created_at "
        "FROM community_versions v JOIN community_items i ON i.id = v.item_id WHERE i.author_id = ?1 "
        "ORDER BY v.item_id, v.version",
        user_id, {"item_id", "version", "name", "changelog", "data", "blobs", "sha256", "created_at"}, allowance));
    doc["likes"] = array_of(json_rows(tx, "SELECT item_id, created_at FROM community_likes WHERE user_id = ?1", user_id,
                                      {"item_id", "created_at"}, allowance));
    // The literal in the first column tells the two kinds of report apart once they are merged.
    // Both halves use ?1, so the user id is bound once.
    doc["reports"] = array_of(json_rows(
        tx,
        "SELECT 'item', item_id, reason, detail, created_at FROM community_reports WHERE reporter_id = ?1 "
        "UNION ALL SELECT 'message', message_id, reason, detail, created_at FROM message_reports "
        "WHERE reporter_id = ?1",
        user_id, {"target_type", "target_id", "reason", "detail", "created_at"}, allowance));
    // Sorted by descending id before the limit, so a longer history keeps its newest 5000 entries.
    doc["audit"] = array_of(json_rows(
        tx, "SELECT at, action, target, ip, detail FROM audit WHERE user_id = ?1 ORDER BY id DESC LIMIT 5000", user_id,
        {"at", "action", "target", "ip", "detail"}, allowance));
    // Lists the hashes only; the contents of the blobs are not part of the document. DISTINCT
    // folds a blob the user added to several teams into one entry.
    nlohmann::json blobs = nlohmann::json::array();
    for (auto& sha : texts(tx, "SELECT DISTINCT sha256 FROM team_blobs WHERE created_by = ?1", user_id))
        blobs.push_back(std::move(sha));
    doc["uploaded_blobs"] = std::move(blobs);

    doc["format"] = kExportFormat;
    doc["format_version"] = kExportFormatVersion;
    doc["exported_at"] = db::now_ms();
    doc["server"] = state.config->public_url;
    doc["account"] = nlohmann::json(*user);
    doc["profile"] = std::move(profile);
    return out;
}

// Does just the database part, so that export_me can end the transaction before the costly rebuild
// in export_snapshot. Only ApiError is turned into an absent state; other exceptions reach the
// caller.
std::optional<projects::StoredState> export_state(Tx& tx, const ExportProject& project, Allowance* allowance,
                                                  const HeadCache* heads) {
    try {
        // Its text goes to the file as it is written: no copy of it.
        return projects::stored_state(tx, project.id, project.rev, allowance, 0, heads);
    } catch (const ApiError&) {
        // No snapshot at or below the revision: the project is exported without its state.
        return std::nullopt;
    }
}

// Needs no transaction and can run on another thread. It consumes the stored state, and null in
// gives null out, so a project without a state keeps a null snapshot.
nlohmann::json export_snapshot(std::optional<projects::StoredState> stored) {
    if (!stored) return nullptr;
    try {
        return projects::replay(std::move(*stored));
    } catch (const ApiError&) {
        // A stored text that does not read: the project is exported without its state.
        return nullptr;
    }
}

// The same document built within the caller's transaction, with all the states in memory at once
// and nothing charged. export_me takes the piecewise way instead.
nlohmann::json export_tx(Tx& tx, const AppState& state, std::string_view user_id) {
    ExportParts parts = export_parts(tx, state, user_id);
    auto& list = parts.doc["projects"];
    for (std::size_t i = 0; i < parts.projects.size(); ++i)
        list[i]["snapshot"] = export_snapshot(export_state(tx, parts.projects[i]));
    return std::move(parts.doc);
}

namespace {
using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// The writer's indentation: two spaces a level, as dump(2).
constexpr unsigned kIndent = 2;
}  // namespace

// Hands what the serializer makes to a temporary file a piece at a time.
struct ExportSink : nlohmann::detail::output_adapter_protocol<char> {
    // The file is held by reference and must outlive the sink. Nothing is flushed on destruction,
    // so whoever writes has to call flush() at the end or lose the last piece.
    explicit ExportSink(TempFile& file) : file(file) { piece.reserve(kPiece); }
    void write_character(char c) override {
        piece.push_back(c);
        if (piece.size() >= kPiece) flush();
    }
    void write_characters(const char* s, std::size_t n) override {
        // The append comes before the size test, so a piece may exceed 64 KiB: 65,000 bytes
        // waiting plus a run of 2,000 go out together as 67,000.
        piece.append(s, n);
        if (piece.size() >= kPiece) flush();
    }
    // `n` spaces: a line's indentation.
    void indent(unsigned n) {
        piece.append(n, ' ');
        if (piece.size() >= kPiece) flush();
    }
    void flush() {
        file.append(piece);
        piece.clear();
    }
    static constexpr std::size_t kPiece = 64 * 1024;
    TempFile& file;
    std::string piece;
};

namespace {
// Writes `value` at `indent` as dump(2) writes it at that depth; the writer's failures as
// write_export's.
void write_value(const std::shared_ptr<ExportSink>& out, const nlohmann::json& value, unsigned indent) {
    try {
        // The strict handler throws on text that is not valid UTF-8 instead of replacing it, and
        // the catch below turns that into an ApiError.
        Serializer s(out, ' ', nlohmann::json::error_handler_t::strict);
        s.dump(value, true, false, kIndent, indent);
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::json(e.what());
    }
}

// A member's start: its indentation and its name (the document's own names need no escapes).
void write_name(ExportSink& out, std::string_view name, unsigned indent) {
    out.indent(indent);
    out.write_character('"');
    out.write_characters(name.data(), name.size());
    out.write_characters("\": ", 3);
}
}  // namespace

// The simple form, for a document that is complete in memory: one sink, one file, one final flush.
void write_export(const nlohmann::json& document, TempFile& file) {
    auto out = std::make_shared<ExportSink>(file);
    write_value(out, document, 0);
    out->flush();
}

// Uses the same indentation, escaping and error handling as write_export, but returns the text as
// one string.
std::string export_text(const nlohmann::json& document) {
    try {
        return document.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::json(e.what());
    }
}

// The first file is shared because finish() hands it out as the result; the second belongs to the
// writer and only parks the members that sort after "projects".
ExportWriter::ExportWriter(const std::filesystem::path& dir, DiskHold head, DiskHold tail)
    : head_(std::make_shared<TempFile>(dir, std::move(head))),
      tail_(dir, std::move(tail)),
      head_out_(std::make_shared<ExportSink>(*head_)),
      tail_out_(std::make_shared<ExportSink>(tail_)) {}

ExportWriter::~ExportWriter() = default;

// Called once, before project(). Because keys are sorted, "reports", "server", "sessions",
// "settings", "teams" and "uploaded_blobs" come after "projects" and would have to wait for the
// states; writing them to the second file lets the document's memory go at once.
void ExportWriter::frame(nlohmann::json document) {
    // The object as the serializer writes it, member by member; the project entries are left
    // for project(), and what follows them goes to the second file.
    head_out_->write_characters("{\n", 2);
    // Points at the sink in use. After the switch below, the comma that follows the project array
    // and the final brace land in the second file too.
    const std::shared_ptr<ExportSink>* out = &head_out_;
    std::size_t left = document.size();
    for (auto& [name, value] : document.items()) {
        write_name(**out, name, kIndent);
        // An empty list is written as "[]" like other values. Then there is no switch, the first
        // file receives the complete document, and finish() expects no project() calls.
        if (name == "projects" && !value.empty()) {
            (*out)->write_characters("[\n", 2);
            entries_ = std::move(value);
            out = &tail_out_;
            (*out)->write_character('\n');
            (*out)->indent(kIndent);
            (*out)->write_character(']');
        } else {
            write_value(*out, value, kIndent);
            // Frees a member as soon as its text is written, so memory shrinks while the files
            // grow.
            value = nullptr;
        }
        if (--left) (*out)->write_characters(",\n", 2);
    }
    (*out)->write_characters("\n}", 2);
    head_out_->flush();
    tail_out_->flush();
}

// Writes the next entry of the project list with `state` as its snapshot. Calls must follow
// frame() and come once per project in list order, since nothing here checks that a state belongs
// to its entry.
void ExportWriter::project(const nlohmann::json& state) {
    const unsigned indent = 2 * kIndent;
    if (next_ >= entries_.size()) throw ApiError::internal("export: more project states than projects");
    ExportSink& out = *head_out_;
    // The separator is written before an entry, not after it, so the last one is not followed by a
    // comma. Braces stand at 4 spaces and members at 6.
    if (next_) out.write_characters(",\n", 2);
    out.indent(indent);
    out.write_characters("{\n", 2);
    nlohmann::json& entry = entries_[next_++];
    std::size_t left = entry.size();
    for (const auto& [name, value] : entry.items()) {
        write_name(out, name, indent + kIndent);
        write_value(head_out_, name == "snapshot" ? state : value, indent + kIndent);
        if (--left) out.write_characters(",\n", 2);
    }
    out.write_character('\n');
    out.indent(indent);
    out.write_character('}');
    out.flush();
    // Drops the entry's content but leaves its null in the array, so size() stays the number of
    // projects and the checks against next_ still hold.
    entry = nullptr;
}

// Joins the two files and hands out the first. The count is checked beforehand, so a skipped
// project raises an error instead of giving a shorter list.
std::shared_ptr<TempFile> ExportWriter::finish() {
    if (next_ != entries_.size()) throw ApiError::internal("export: a project state is missing");
    // The members after the projects, copied over a piece at a time.
    for (std::uint64_t at = 0; at < tail_.size(); at += ExportSink::kPiece)
        head_->append(tail_.read(at, ExportSink::kPiece));
    tail_ = TempFile();
    return head_;
}

std::string export_file_name(std::string_view username, std::int64_t now_ms) {
    using namespace std::chrono;
    // Negative times are raised to 0, so the earliest date is 1970-01-01. The date is in UTC: for
    // user "eva" at 1700000000000 the name ends in "eva-2023-11-14.json".
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(std::max<std::int64_t>(now_ms, 0))));
    const year_month_day ymd(day);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return "zendrofax-export-" + std::string(username) + "-" + date + ".json";
}

// Picks the user name a deleted account is left with. Only ASCII letters and digits of the id are
// used: "a1b2-c3d4-e5f6" gives "deleted-a1b2c3d4", and if another user has that,
// "deleted-a1b2c3d4e".
std::string tombstone_name(Tx& tx, std::string_view user_id) {
    std::string chars;
    for (char c : user_id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) chars.push_back(c);
    // Eight characters make the usual name; each collision takes one more, so a deletion never
    // fails on the unique user name (the whole id is unique, and too long for a chosen name).
    for (std::size_t n = std::min<std::size_t>(8, chars.size());; ++n) {
        std::string name = "deleted-" + chars.substr(0, n);
        // Ends the loop at the latest when the characters run out; an id with eight or fewer of
        // them returns here without a query.
        if (n >= chars.size()) return name;
        const bool taken = tx.row("SELECT 1 FROM users WHERE username = ?1 AND id <> ?2", Params{name, user_id},
                                  [](const Row&) { return true; })
                               .has_value();
        if (!taken) return name;
    }
}

// The database side of a deletion, run inside the caller's transaction. Reads that depend on
// memberships and likes come before those rows are deleted. The result names the teams and
// projects that finish_deletion has to handle after the commit.
DeletedAccount delete_account_tx(Tx& tx, std::string_view user_id, std::string_view actor_id, std::string_view ip) {
    const Params uid{user_id};
    auto mark = tx.row("SELECT deleted_at FROM users WHERE id = ?1", uid, [](const Row& r) { return r.opt_i64(0); });
    // The outer optional is empty when there is no such user, the inner one when the account is
    // not deleted. A missing user and an account already deleted both give 404.
    if (!mark || *mark) throw ApiError::not_found();

    // A shared team blocks the deletion when the user is its single owner and others would stay
    // behind. Three members with one owner block; with two owners they do not, and a team of the
    // user alone goes away with the account. This runs before any write.
    const auto blocking = texts(
        tx,
        "SELECT t.name FROM teams t JOIN members m ON m.team_id = t.id AND m.user_id = ?1 AND m.role = 'owner' "
        "WHERE t.personal = 0 AND (SELECT COUNT(*) FROM members o WHERE o.team_id = t.id AND o.role = 'owner') = 1 "
        "AND (SELECT COUNT(*) FROM members x WHERE x.team_id = t.id) > 1",
        user_id);
    if (!blocking.empty()) {
        std::string names;
        for (const auto& n : blocking) names += (names.empty() ? "" : ", ") + n;
        throw ApiError::conflict(std::string(kTransferFirst) + names);
    }

    DeletedAccount out;
    // Must be read before the memberships are deleted below, as the count would no longer find the
    // user. Personal teams are included when the user is their sole member.
    out.team_ids = texts(tx,
                         "SELECT m.team_id FROM members m WHERE m.user_id = ?1 AND "
                         "(SELECT COUNT(*) FROM members x WHERE x.team_id = m.team_id) = 1",
                         user_id);
    for (const auto& team : out.team_ids) {
        // Takes projects already marked deleted as well, so their cached entries are dropped too.
        for (auto& pid : texts(tx, "SELECT id FROM projects WHERE team_id = ?1", team))
            out.project_ids.push_back(std::move(pid));
        tx.exec("DELETE FROM messages WHERE team_id = ?1", Params{team});
        // Unreachable from this commit on: no member (the memberships go below), its projects
        // deleted, its share links gone. The rest of its rows go in later transactions
        // (account_sweep.hpp).
        tx.exec("UPDATE projects SET deleted = 1 WHERE team_id = ?1", Params{team});
        tx.exec("DELETE FROM shares WHERE team_id = ?1", Params{team});
    }

    tx.exec("DELETE FROM members WHERE user_id = ?1", uid);
    tx.exec("DELETE FROM sessions WHERE user_id = ?1", uid);
    tx.exec("DELETE FROM email_tokens WHERE user_id = ?1", uid);
    tx.exec("DELETE FROM notifications WHERE user_id = ?1", uid);
    tx.exec("DELETE FROM user_settings WHERE user_id = ?1", uid);
    tx.exec("DELETE FROM message_reports WHERE reporter_id = ?1", uid);
    tx.exec("DELETE FROM community_reports WHERE reporter_id = ?1", uid);
    // Has to precede the deletion of the likes, which the subquery uses to find the items. MAX
    // keeps a counter from going below zero.
    tx.exec("UPDATE community_items SET likes = MAX(0, likes - 1) "
            "WHERE id IN (SELECT item_id FROM community_likes WHERE user_id = ?1)",
            uid);
    tx.exec("DELETE FROM community_likes WHERE user_id = ?1", uid);

    // The search rows are found by the rowid of their item. The item rows themselves stay, so they
    // can still be looked up here.
    for (std::int64_t rowid :
         tx.rows("SELECT rowid FROM community_items WHERE author_id = ?1", uid, [](const Row& r) { return r.i64(0); }))
        tx.exec("DELETE FROM community_fts WHERE rowid = ?1", Params{rowid});
    // author_id is left in place by the updates below, so this condition keeps matching. Version
    // and item rows are blanked and kept, while blob and tag rows are removed.
    constexpr std::string_view kMine = "item_id IN (SELECT id FROM community_items WHERE author_id = ?1)";
    tx.exec("UPDATE community_versions SET name = '(deleted)', data = '{}', blobs = '[]', changelog = '', "
            "preview_json = NULL, preview_sha = NULL WHERE " +
                std::string(kMine),
            uid);
    tx.exec("DELETE FROM community_blobs WHERE " + std::string(kMine), uid);
    tx.exec("DELETE FROM community_tags WHERE " + std::string(kMine), uid);
    tx.exec("UPDATE community_items SET status = 'deleted', status_reason = 'account deleted', name = '(deleted)', "
            "summary = '', description = '', tags = '[]', preview_sha = NULL, preview_json = NULL, "
            "pending_version = NULL WHERE author_id = ?1",
            uid);
    tx.exec("DELETE FROM community_authors WHERE user_id = ?1", uid);

    // Messages in teams that live on keep their rows, so a reply still has a row to refer to; only
    // the text goes.
    tx.exec("UPDATE messages SET body = '', deleted = 1 WHERE author_id = ?1", uid);
    // Reaches only rows that exist by now. The deletion's own audit row is written further down
    // and has its address left out there instead.
    tx.exec("UPDATE audit SET ip = NULL WHERE user_id = ?1", uid);

    const std::string name = tombstone_name(tx, user_id);
    // The user row is kept, so ids that refer to it still resolve. deleted_at is what the check at
    // the top reads, so a second deletion ends in 404.
    tx.exec("UPDATE users SET username = ?1, display_name = 'Deleted user', email = NULL, email_verified_at = NULL, "
            "pw_hash = '!', disabled = 1, is_admin = 0, muted_until = NULL, deleted_at = ?2 WHERE id = ?3",
            Params{name, db::now_ms(), user_id});

    // A self-deletion keeps no address of the user, not even in its own audit row.
    const bool self = actor_id == user_id;
    audit::log(tx, audit::AuditEvent{
                       .user_id = actor_id, .action = "account.delete", .target = user_id, .ip = self ? "" : ip});
    return out;
}

// To be awaited after the deletion has committed: it closes the hubs first, then sweeps the
// remaining team rows in batches bounded by the configured size.
boost::asio::awaitable<void> finish_deletion(const AppState& state, const DeletedAccount& deleted) {
    close_hubs(state, deleted.project_ids);
    co_await sweep_teams(state.db, deleted.team_ids, state.config->delete_batch_bytes);
}

// Forgets the cached head and operation texts of each project and closes its hub. Nothing is read
// from the database here.
void close_hubs(const AppState& state, const std::vector<std::string>& project_ids) {
    for (const auto& pid : project_ids) {
        state.heads.remove(pid);
        state.ops_texts.remove(pid);
        state.hubs.close(pid);
    }
}

boost::asio::awaitable<Response> export_me(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    const AppState* st = &ctx.state;
    // The audit row is written in the transaction that reads the data, so both are committed
    // together.
    auto first = [st, uid = user.user_id, ip = user.ip](Tx& tx, Allowance& allowance) {
        ExportParts parts = export_parts(tx, *st, uid, &allowance);
        audit::log(tx, audit::AuditEvent{.user_id = std::string_view(uid), .action = "account.export", .ip = ip});
        return parts;
    };
    ExportParts parts = co_await run_charged(ctx, std::move(first));
    // Written after the commit, so the connection is not held meanwhile, and on the blocking
    // pool: megabytes of text would stall every other connection of this event loop. The text goes
    // to a temporary file as it is written, never whole into memory. Each project's state is read,
    // rebuilt and written on its own, under a charge for it alone, once what came before is freed.
    std::shared_ptr<TempFile> file;
    try {
        // Like a body or an upload, the export's files take from its client's share of the disk.
        const std::string client = http::budget_client(ctx.req, ctx.state.config->trust_proxy);
        auto frame = [dir = ctx.state.blobs.tmp_dir(), head = ctx.state.blobs.space().hold(client, 0),
                      tail = ctx.state.blobs.space().hold(client, 0), doc = std::move(parts.doc)]() mutable {
            auto writer = std::make_shared<ExportWriter>(dir, std::move(head), std::move(tail));
            writer->frame(std::move(doc));
            return writer;
        };
        auto framing = run_blocking(std::move(frame));
        std::shared_ptr<ExportWriter> writer = co_await std::move(framing);
        // Half of the whole memory budget. With a budget of 1000 MB, a project that needed 500 MB
        // or more has its memory handed back right after it is written.
        const std::uint64_t large = ctx.state.budget.total() / 2;
        for (const ExportProject& project : parts.projects) {
            // Reads at the revision noted in the first transaction, so a project edited meanwhile
            // still gets a snapshot matching the `rev` in its entry. The needed amount is returned
            // along with the state because the trim decision is made after the transaction.
            auto read = [&project, heads = &ctx.state.heads](Tx& tx, Allowance& allowance) {
                auto stored = export_state(tx, project, &allowance, heads);
                return std::pair(std::move(stored), allowance.needed());
            };
            auto [stored, needed] = co_await run_charged(ctx, std::move(read));
            auto write = [writer, stored = std::move(stored), trim = needed >= large]() mutable {
                writer->project(export_snapshot(std::move(stored)));
                // The charge goes on for the next project: what this one built goes back now,
                // before the next builds beside it.
                if (trim) trim_memory_now();
            };
            auto writing = run_blocking(std::move(write));
            co_await std::move(writing);
        }
        auto finish = [writer] { return writer->finish(); };
        auto finishing = run_blocking(std::move(finish));
        file = co_await std::move(finishing);
    } catch (const DiskRefused& e) {
        throw http::Rejection(507, std::string(e.text()));
    } catch (const std::system_error& e) {
        // A full disk is reported as 507, like a refused hold above; other system errors become an
        // I/O ApiError.
        if (disk_full(e)) throw http::Rejection(507, std::string(http::kDiskFull));
        throw ApiError::io(e.what());
    }
    Response r = Response::empty(200);
    r.headers.set("content-type", "application/json");
    // The size is read before the pointer is moved from, which braces guarantee by evaluating
    // their elements from left to right.
    r.file = http::FileBody{{}, file->size(), std::move(file)};
    r.headers.set("content-disposition",
                  "attachment; filename=\"" + export_file_name(user.username, db::now_ms()) + "\"");
    co_return r;
}

boost::asio::awaitable<Response> delete_me(Ctx& ctx) {
    const zd::auth::AuthUser user = co_await require_user(ctx);
    DeleteMeReq req = co_await ctx.json_body<DeleteMeReq>();
    // Trimmed and lowered in ASCII only, so " Eva " confirms the user name "eva". The name is
    // compared before the password is verified, so a mistyped one costs no hashing.
    std::string confirm(unicode::trim_white_space(req.confirm_username));
    for (char& c : confirm)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (confirm != user.username) throw ApiError::bad(std::string(kConfirmMismatch));

    auto read = [uid = user.user_id](Tx& tx) {
        return tx.row("SELECT pw_hash FROM users WHERE id = ?1", Params{uid}, [](const Row& r) { return r.text(0); });
    };
    std::optional<std::string> stored = co_await ctx.state.db.run(std::move(read));
    // A user row that is gone gives the same 401 as a wrong password.
    if (!stored) throw ApiError::unauthorized();
    auto verifying = routes::auth::verify_blocking(ctx, std::move(req.password), std::move(*stored));
    const bool matched = co_await std::move(verifying);
    if (!matched) throw ApiError::unauthorized();

    // Actor and target are the same id, which makes this a self-deletion whose audit row carries
    // no address. An account deleted since the password check is caught by the transaction itself
    // and gives 404.
    auto work = [uid = user.user_id, ip = user.ip](Tx& tx) { return delete_account_tx(tx, uid, uid, ip); };
    DeletedAccount deleted = co_await ctx.state.db.run(std::move(work));
    co_await finish_deletion(ctx.state, deleted);
    logger()->info("account deleted user={} projects={}", user.user_id, deleted.project_ids.size());
    co_return Response::empty(204);
}

openapi::Operation path_export::operation() {
    return openapi::Operation("export")
        .respond("200", "JSON attachment with every personal datum (GDPR art. 15/20)")
        .bearer_auth();
}
// Empty because the operation above refers to no named schema.
void path_export::schemas(openapi::SchemaList&) {}

openapi::Operation path_delete_me::operation() {
    return openapi::Operation("delete_me")
        .json_body("DeleteMeReq")
        .respond("204")
        .respond_ref("401", "ErrorBody")
        .respond_ref("409", "ErrorBody")
        .bearer_auth();
}
// Registers the two schemas the operation refers to by name, so that its references resolve.
void path_delete_me::schemas(openapi::SchemaList& out) {
    out.emplace_back("DeleteMeReq", DeleteMeReq::compose());
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::account
