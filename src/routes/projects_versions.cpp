// The project routes' versions: the list, and a version's document written from the cached head or
// rebuilt from the stored texts, then stored as a snapshot beside its row.
#include "routes/projects.hpp"
#include "routes/projects_texts.hpp"

#include "audit.hpp"
#include "auth.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "log.hpp"

namespace zd::routes::projects {

using nlohmann::json;
using zd::auth::AuthUser;

namespace {
constexpr std::string_view kVersionsSql =
    "SELECT v.id, v.rev, v.label, v.created_at, COALESCE(u.username, '') FROM versions v "
    "LEFT JOIN users u ON u.id = v.created_by WHERE v.project_id = ?1 ORDER BY v.rev DESC, v.created_at DESC";
}  // namespace

std::vector<Version> versions_in(Tx& tx, std::string_view pid, std::string_view user_id) {
    zd::auth::project_role(tx, pid, user_id, Role::Viewer);
    return tx.rows(kVersionsSql, Params{pid},
                   [](const Row& r) { return Version{r.text(0), r.i64(1), r.text(2), r.i64(3), r.text(4)}; });
}

VersionSource version_source(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                             std::optional<std::int64_t> rev, Allowance* allowance) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    const ProjectMeta m = meta(tx, pid);
    const std::int64_t target = rev.value_or(m.rev);
    if (target < 0 || target > m.rev) throw ApiError::bad("rev out of range");
    VersionSource out{access.team_id, target, target == m.rev, nullptr, std::nullopt, std::nullopt};
    if (out.at_head) out.cached = state.heads.share(pid, m.rev);
    // The text stored is copied once more by SQLite, which builds the whole row in its own memory
    // before writing it: for a large document as large as the text itself.
    if (out.cached) {
        // The cached document's text, copied (or written from its tree, at most its text bound),
        // and the row. Charged for the entry too, which it holds while the cache may let it go;
        // room made for the charge keeps the entry, or the version would rebuild what it holds.
        if (allowance) {
            allowance->keep(std::string(pid), out.cached->bytes());
            allowance->need(out.cached->bytes() + 2 * out.cached->text_bound());
        }
    } else {
        charge_rebuild(tx, pid, target, allowance, 2, &state.heads);
        out.reading = stored_read_start(tx, pid, target);
    }
    return out;
}

std::string version_text(const AppState& state, std::string_view pid, VersionSource source, TextCost* cost) {
    log::get("zd_revev::routes::projects")
        ->debug("version of {} at {}: {}", pid, source.rev, source.cached ? "the cached head" : "rebuilt from its stored texts");
    std::string text;
    if (source.cached) {
        const HeadRef& head = source.cached;
        // Sized by the entry's bound of its text (what the version was charged for), rather than
        // measured first: a large string of the tree is otherwise read twice.
        text = head->exact_text() ? *head->exact_text() : document_text(head->document(), head->text_bound());
    } else {
        json document = replay(std::move(*source.stored));
        text = document_text(document);
        if (source.at_head) {
            const std::uint64_t size = jsonutil::document_size(document).total();
            // Its text's size goes with it: the next version is charged for that text, not for the
            // document's size (its tree too), which would call for room the caches cannot give
            // without letting it go again.
            state.heads.offer(pid, source.rev, std::move(document), size, text.size());
        }
    }
    const TextMeasure measure = measure_text(text);
    if (measure.size.total() > state.config->max_document_bytes) throw document_too_large(state);
    if (cost) *cost = measure.cost;
    return text;
}

Version version_write(Tx& tx, std::string_view pid, const AuthUser& caller, std::string_view label, std::int64_t rev,
                     std::string text) {
    const ProjectAccess access = zd::auth::project_role(tx, pid, caller.user_id, Role::Editor);
    meta(tx, pid);  // still live
    // Bound without a copy.
    Params snapshot{pid, rev};
    snapshot.emplace_back(std::move(text));
    tx.exec(kInsertSnapshotSql, snapshot);
    Version v{zd::auth::new_id(), rev, std::string(label), db::now_ms(), caller.username};
    tx.exec("INSERT INTO versions (id, project_id, rev, label, created_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            Params{v.id, pid, v.rev, v.label, v.created_at, caller.user_id});
    audit::log(tx, audit::AuditEvent{.user_id = std::string_view(caller.user_id),
                                     .team_id = std::string_view(access.team_id),
                                     .action = "project.version",
                                     .target = pid,
                                     .ip = caller.ip,
                                     .detail = std::to_string(rev) + ": " + v.label});
    return v;
}

Version create_version_in(Tx& tx, const AppState& state, std::string_view pid, const AuthUser& caller,
                          std::string_view label, std::optional<std::int64_t> rev, Allowance* allowance) {
    VersionSource source = version_source(tx, state, pid, caller, rev, allowance);
    if (source.reading) source.stored = stored_read_rest(tx, std::move(*source.reading));
    const std::int64_t target = source.rev;
    return version_write(tx, pid, caller, label, target, version_text(state, pid, std::move(source)));
}

}  // namespace zd::routes::projects
