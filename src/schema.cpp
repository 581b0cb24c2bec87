/*
 * Holds the SQLite schema as four batches of SQL text and hands them out in order; nothing here
 * opens a database or runs a statement. Each batch builds on tables from earlier ones: the second
 * references users and blobs from the first, the third alters the community tables of the second,
 * and the fourth alters both users and community_authors. The batches contain no transaction
 * statements and do not set user_version, so atomicity and version tracking rest with the code
 * that runs them. SQLite enforces the REFERENCES and ON DELETE CASCADE clauses only on connections
 * with foreign_keys switched on, which no batch does. The second batch also needs an SQLite build
 * with FTS5.
 */
#include "schema.hpp"

namespace zd::schema {

namespace {

// Accounts, sessions, teams, projects with their history, blobs, the team library, share links
// and the audit log.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE users (
    id           TEXT PRIMARY KEY,
    username     TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    email        TEXT,
    pw_hash      TEXT NOT NULL,
    is_admin     INTEGER NOT NULL DEFAULT 0,
    disabled     INTEGER NOT NULL DEFAULT 0,
    created_at   INTEGER NOT NULL
);
CREATE TABLE sessions (
    id                TEXT PRIMARY KEY,
    user_id           TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    access_hash       TEXT NOT NULL UNIQUE,
    access_exp        INTEGER NOT NULL,
    refresh_hash      TEXT NOT NULL UNIQUE,
    refresh_exp       INTEGER NOT NULL,
    prev_refresh_hash TEXT,
    revoked           INTEGER NOT NULL DEFAULT 0,
    created_at        INTEGER NOT NULL,
    ip                TEXT
);
CREATE INDEX sessions_prev ON sessions(prev_refresh_hash);
CREATE TABLE teams (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    personal   INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE members (
    team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role    TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'editor', 'viewer')),
    PRIMARY KEY (team_id, user_id)
);
CREATE INDEX members_user ON members(user_id);
CREATE TABLE projects (
    id         TEXT PRIMARY KEY,
    team_id    TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    rev        INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    updated_by TEXT,
    deleted    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX projects_team ON projects(team_id);
CREATE TABLE revisions (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    rev        INTEGER NOT NULL,
    client_id  TEXT NOT NULL,
    user_id    TEXT NOT NULL,
    at         INTEGER NOT NULL,
    ops        TEXT NOT NULL,
    PRIMARY KEY (project_id, rev)
);
CREATE TABLE snapshots (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    rev        INTEGER NOT NULL,
    data       TEXT NOT NULL,
    PRIMARY KEY (project_id, rev)
);
CREATE TABLE versions (
    id         TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    rev        INTEGER NOT NULL,
    label      TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    created_by TEXT NOT NULL
);
CREATE INDEX versions_project ON versions(project_id);
CREATE TABLE blobs (
    sha256       TEXT PRIMARY KEY,
    size         INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    created_at   INTEGER NOT NULL
);
CREATE TABLE team_blobs (
    team_id    TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    sha256     TEXT NOT NULL REFERENCES blobs(sha256),
    created_at INTEGER NOT NULL,
    created_by TEXT NOT NULL,
    PRIMARY KEY (team_id, sha256)
);
CREATE TABLE library_items (
    id         TEXT PRIMARY KEY,
    team_id    TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    kind       TEXT NOT NULL,
    name       TEXT NOT NULL,
    version    INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    updated_by TEXT NOT NULL,
    deleted    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX library_team ON library_items(team_id, kind);
CREATE TABLE library_versions (
    item_id    TEXT NOT NULL REFERENCES library_items(id) ON DELETE CASCADE,
    version    INTEGER NOT NULL,
    name       TEXT NOT NULL,
    data       TEXT NOT NULL,
    blobs      TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    created_by TEXT NOT NULL,
    PRIMARY KEY (item_id, version)
);
CREATE TABLE shares (
    id            TEXT PRIMARY KEY,
    team_id       TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
    sha256        TEXT NOT NULL REFERENCES blobs(sha256),
    file_name     TEXT NOT NULL,
    size          INTEGER NOT NULL,
    expires_at    INTEGER NOT NULL,
    pw_hash       TEXT,
    max_downloads INTEGER,
    downloads     INTEGER NOT NULL DEFAULT 0,
    revoked       INTEGER NOT NULL DEFAULT 0,
    project_id    TEXT,
    created_at    INTEGER NOT NULL,
    created_by    TEXT NOT NULL
);
CREATE INDEX shares_team ON shares(team_id);
CREATE TABLE audit (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    at      INTEGER NOT NULL,
    user_id TEXT,
    team_id TEXT,
    action  TEXT NOT NULL,
    target  TEXT,
    ip      TEXT,
    detail  TEXT
);
CREATE INDEX audit_team ON audit(team_id, id);
)sql";

// The community catalogue: author profiles, items with their versions, tags, likes, downloads,
// reports, blob references and the full-text index.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE community_authors (
    user_id        TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    bio            TEXT NOT NULL DEFAULT '',
    website        TEXT,
    blocked        INTEGER NOT NULL DEFAULT 0,
    blocked_reason TEXT,
    updated_at     INTEGER NOT NULL
);
CREATE TABLE community_items (
    id             TEXT PRIMARY KEY,
    kind           TEXT NOT NULL,
    author_id      TEXT NOT NULL REFERENCES users(id),
    name           TEXT NOT NULL,
    summary        TEXT NOT NULL DEFAULT '',
    description    TEXT NOT NULL DEFAULT '',
    license        TEXT NOT NULL,
    tags           TEXT NOT NULL DEFAULT '[]',
    version        INTEGER NOT NULL,
    parent_id      TEXT,
    parent_version INTEGER,
    status         TEXT NOT NULL CHECK (status IN ('public', 'pending', 'hidden', 'deleted')),
    status_reason  TEXT,
    likes          INTEGER NOT NULL DEFAULT 0,
    downloads      INTEGER NOT NULL DEFAULT 0,
    remixes        INTEGER NOT NULL DEFAULT 0,
    reports        INTEGER NOT NULL DEFAULT 0,
    preview_sha    TEXT,
    preview_json   TEXT,
    size           INTEGER NOT NULL DEFAULT 0,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL
);
CREATE INDEX community_items_list ON community_items(status, kind, created_at);
CREATE INDEX community_items_author ON community_items(author_id);
CREATE INDEX community_items_parent ON community_items(parent_id);
CREATE TABLE community_versions (
    item_id     TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    version     INTEGER NOT NULL,
    name        TEXT NOT NULL,
    changelog   TEXT NOT NULL DEFAULT '',
    data        TEXT NOT NULL,
    blobs       TEXT NOT NULL,
    preview_sha TEXT,
    size        INTEGER NOT NULL,
    sha256      TEXT NOT NULL,
    created_at  INTEGER NOT NULL,
    PRIMARY KEY (item_id, version)
);
CREATE INDEX community_versions_created ON community_versions(created_at);
CREATE TABLE community_tags (
    item_id TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    tag     TEXT NOT NULL,
    PRIMARY KEY (item_id, tag)
);
CREATE INDEX community_tags_tag ON community_tags(tag);
CREATE TABLE community_likes (
    item_id    TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    user_id    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (item_id, user_id)
);
CREATE TABLE community_downloads (
    item_id TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    who     TEXT NOT NULL,
    day     INTEGER NOT NULL,
    at      INTEGER NOT NULL,
    PRIMARY KEY (item_id, who, day)
);
CREATE TABLE community_reports (
    id          TEXT PRIMARY KEY,
    item_id     TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    reporter_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    reason      TEXT NOT NULL,
    detail      TEXT NOT NULL DEFAULT '',
    created_at  INTEGER NOT NULL,
    resolved    INTEGER NOT NULL DEFAULT 0,
    resolved_by TEXT,
    resolution  TEXT,
    UNIQUE (item_id, reporter_id)
);
CREATE INDEX community_reports_open ON community_reports(resolved, created_at);
CREATE INDEX community_reports_reporter ON community_reports(reporter_id, created_at);
CREATE TABLE community_blobs (
    sha256  TEXT NOT NULL REFERENCES blobs(sha256),
    item_id TEXT NOT NULL REFERENCES community_items(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    PRIMARY KEY (sha256, item_id, version)
);
CREATE INDEX community_blobs_item ON community_blobs(item_id);
CREATE VIRTUAL TABLE community_fts USING fts5(
    name, summary, description, tags, author,
    tokenize = 'unicode61 remove_diacritics 2'
);
)sql";

// Review of catalogue versions. Versions already waiting as the current version of a pending
// item become "pending"; everything else published before review existed counts as approved.
constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE community_versions ADD COLUMN review TEXT NOT NULL DEFAULT 'approved'
    CHECK (review IN ('approved', 'pending', 'rejected', 'superseded'));
ALTER TABLE community_versions ADD COLUMN review_reason TEXT;
ALTER TABLE community_versions ADD COLUMN preview_json TEXT;
ALTER TABLE community_items ADD COLUMN pending_version INTEGER;
UPDATE community_versions SET review = 'pending'
    WHERE EXISTS (SELECT 1 FROM community_items i
                  WHERE i.id = community_versions.item_id
                    AND i.status = 'pending'
                    AND i.version = community_versions.version);
CREATE INDEX community_items_pending ON community_items(pending_version)
    WHERE pending_version IS NOT NULL;
)sql";

// Account life cycle, e-mail tokens and outbox, settings, chat and notifications.
constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE users ADD COLUMN email_verified_at INTEGER;
ALTER TABLE users ADD COLUMN muted_until INTEGER;
ALTER TABLE users ADD COLUMN deleted_at INTEGER;
ALTER TABLE users ADD COLUMN last_seen_at INTEGER;
ALTER TABLE community_authors ADD COLUMN links TEXT NOT NULL DEFAULT '[]';
ALTER TABLE community_authors ADD COLUMN avatar_sha TEXT;
CREATE TABLE email_tokens (
    id         TEXT PRIMARY KEY,
    hash       TEXT NOT NULL UNIQUE,
    kind       TEXT NOT NULL CHECK (kind IN ('verify', 'reset', 'invite')),
    user_id    TEXT REFERENCES users(id) ON DELETE CASCADE,
    email      TEXT,
    team_id    TEXT,
    role       TEXT,
    note       TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    created_by TEXT,
    expires_at INTEGER NOT NULL,
    used_at    INTEGER,
    used_by    TEXT
);
CREATE INDEX email_tokens_user ON email_tokens(user_id, kind);
CREATE TABLE mail_outbox (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    kind       TEXT NOT NULL,
    user_id    TEXT,
    to_addr    TEXT NOT NULL,
    subject    TEXT NOT NULL,
    body_text  TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    next_at    INTEGER NOT NULL,
    attempts   INTEGER NOT NULL DEFAULT 0,
    sent_at    INTEGER,
    last_error TEXT
);
CREATE INDEX mail_outbox_due ON mail_outbox(sent_at, next_at);
CREATE TABLE user_settings (
    user_id        TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    email_digest   TEXT NOT NULL DEFAULT 'daily' CHECK (email_digest IN ('off', 'hourly', 'daily')),
    locale         TEXT NOT NULL DEFAULT 'en' CHECK (locale IN ('en', 'cs')),
    last_digest_at INTEGER
);
CREATE TABLE messages (
    id         TEXT PRIMARY KEY,
    scope      TEXT NOT NULL CHECK (scope IN ('team', 'project', 'item')),
    scope_id   TEXT NOT NULL,
    team_id    TEXT,
    author_id  TEXT NOT NULL REFERENCES users(id),
    body       TEXT NOT NULL,
    anchor     TEXT,
    reply_to   TEXT,
    created_at INTEGER NOT NULL,
    edited_at  INTEGER,
    deleted    INTEGER NOT NULL DEFAULT 0,
    hidden     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_scope ON messages(scope, scope_id, created_at);
CREATE INDEX messages_author ON messages(author_id, created_at);
CREATE TABLE message_reports (
    id          TEXT PRIMARY KEY,
    message_id  TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    reporter_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    reason      TEXT NOT NULL,
    detail      TEXT NOT NULL DEFAULT '',
    created_at  INTEGER NOT NULL,
    resolved    INTEGER NOT NULL DEFAULT 0,
    resolved_by TEXT,
    resolution  TEXT,
    UNIQUE (message_id, reporter_id)
);
CREATE INDEX message_reports_open ON message_reports(resolved, created_at);
CREATE TABLE notifications (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind       TEXT NOT NULL,
    actor_id   TEXT,
    scope      TEXT,
    scope_id   TEXT,
    message_id TEXT,
    title      TEXT NOT NULL DEFAULT '',
    excerpt    TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    read_at    INTEGER,
    emailed_at INTEGER
);
CREATE INDEX notifications_user ON notifications(user_id, created_at);
CREATE INDEX notifications_pending ON notifications(read_at, emailed_at, created_at);
)sql";

// The position in this array is the migration number minus one, so a database at user_version 2
// still needs elements 2 and 3, which are kMigration3 and kMigration4. Each batch must run exactly
// once, because the CREATE statements have no IF NOT EXISTS and a repeated ADD COLUMN fails on the
// duplicate name. A further migration goes at the end, and the array size here, in the accessor
// and in the header must grow together with kVersion. Surplus entries fail to compile, but a size
// larger than the list would compile and leave an empty batch at the end.
const std::array<std::string_view, 4> kMigrations = {kMigration1, kMigration2, kMigration3, kMigration4};

}  // namespace

// Returns a reference to the one array rather than a copy, and the views in it point at string
// literals, so both stay valid for the whole run of the program. The array is built from constant
// expressions, so it is already filled in when other static initialisers run. Each view covers its
// whole literal, which means a terminating zero follows the text even though size() does not count
// it; a C interface that expects a terminated string can therefore take data() directly.
const std::array<std::string_view, 4>& migrations() { return kMigrations; }

}  // namespace zd::schema
