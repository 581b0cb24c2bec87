/*
 * Answers catalogue listings from an in-memory view of the columns they filter and sort by, and
 * reads from the database just the full rows of the page. row_changed notes written rows, and
 * sync, which the listing entry points call first, reads them again. A listing then runs through
 * resolve, matches, walk and page. Generation counters tell whether kept searches, walks, pages
 * and tag clouds are still current. A listing without search text or tag can be split: take copies
 * the view, walk works on that copy alone, and finish starts over through list if the view has
 * changed meanwhile.
 */
#include "routes/community_listing.hpp"

#include <algorithm>
#include <utility>

#include "community/catalog.hpp"
#include "error.hpp"

namespace zd::routes::community {

namespace {

// More changed item rows than this are read again as a whole table.
constexpr std::size_t kMaxDirty = 20000;
// Full-text and tag matches kept.
constexpr std::size_t kSearches = 16;
// Changed full-text rows remembered for the searches kept.
constexpr std::size_t kMaxFtsLog = 4096;

// The relevance weights of the columns (name, summary, description, tags, author), as the listing
// has always ranked by them.
#define ZD_FTS_WEIGHTS "10.0, 4.0, 1.0, 6.0, 2.0"
// The last argument of zd_bm25_parts picks the result: 0 gives the row's own score inputs, read by
// fts::parse_row, and 1 the table-wide totals, read by fts::parse_totals. The weights must be the
// same in all three queries.
constexpr std::string_view kScoredAll =
    "SELECT rowid, zd_bm25_parts(community_fts, " ZD_FTS_WEIGHTS ", 0) FROM community_fts WHERE community_fts MATCH ?1";
constexpr std::string_view kScoredOne =
    "SELECT rowid, zd_bm25_parts(community_fts, " ZD_FTS_WEIGHTS ", 0) FROM community_fts WHERE community_fts MATCH ?1 "
    "AND rowid = ?2";
constexpr std::string_view kTotalsAt =
    "SELECT zd_bm25_parts(community_fts, " ZD_FTS_WEIGHTS ", 1) FROM community_fts WHERE community_fts MATCH ?1 AND "
    "rowid = ?2";
#undef ZD_FTS_WEIGHTS
constexpr std::string_view kTextAll = "SELECT rowid FROM community_fts WHERE community_fts MATCH ?1";
constexpr std::string_view kTextOne = "SELECT rowid FROM community_fts WHERE community_fts MATCH ?1 AND rowid = ?2";

// read_users reads these columns by position and appends its own WHERE. The left join keeps users
// without a community_authors row, and COALESCE counts them as not blocked.
constexpr std::string_view kUserSelect =
    "SELECT u.rowid, u.id, u.username, u.disabled = 0 AND COALESCE(a.blocked, 0) = 0 FROM users u LEFT JOIN "
    "community_authors a ON a.user_id = u.id";
constexpr std::string_view kItemSelect =
    "SELECT rowid, status, kind, license, author_id, created_at, likes, downloads, remixes FROM community_items";

// A value of SQLite's arithmetic: an integer until an operation overflows, then a real.
struct Num {
    // Selects which of the two fields below holds the value; the other one is left at 0.
    bool is_real = false;
    std::int64_t i = 0;
    double r = 0;
    double real() const { return is_real ? r : static_cast<double>(i); }
};
Num integer(std::int64_t v) { return Num{false, v, 0}; }
Num real(double v) { return Num{true, 0, v}; }
// Integer while both sides are integers and the sum fits. 9223372036854775807 + 1 does not fit and
// becomes the real 9223372036854775808.0; sub and mul follow the same pattern.
Num add(Num a, Num b) {
    std::int64_t out;
    if (!a.is_real && !b.is_real && !__builtin_add_overflow(a.i, b.i, &out)) return integer(out);
    return real(a.real() + b.real());
}
Num sub(Num a, Num b) {
    std::int64_t out;
    if (!a.is_real && !b.is_real && !__builtin_sub_overflow(a.i, b.i, &out)) return integer(out);
    return real(a.real() - b.real());
}
Num mul(Num a, Num b) {
    std::int64_t out;
    if (!a.is_real && !b.is_real && !__builtin_mul_overflow(a.i, b.i, &out)) return integer(out);
    return real(a.real() * b.real());
}

// (likes * 3 + downloads + remixes * 5) * 1.0 / ((now - created_at) / 86400000.0 + 2.0) as SQLite
// computes it; none where SQLite's answer is NULL (a zero divisor).
std::optional<double> popularity(std::int64_t likes, std::int64_t downloads, std::int64_t remixes,
                                 std::int64_t created_at, std::int64_t now) {
    // With 10 likes, 20 downloads and 2 remixes the sum is 30 + 20 + 10 = 60. One day after
    // creation the divisor is 1 + 2 = 3, which gives 20.
    const Num sum = add(add(mul(integer(likes), integer(3)), integer(downloads)), mul(integer(remixes), integer(5)));
    const double top = sum.real() * 1.0;
    const double age = sub(integer(now), integer(created_at)).real() / 86400000.0;
    // Becomes zero when created_at lies exactly two days, 172800000 ms, after now.
    const double divisor = age + 2.0;
    if (divisor == 0.0) return std::nullopt;
    const double v = top / divisor;
    if (v != v) return std::nullopt;
    return v;
}

}  // namespace

// Only notes what changed and reads nothing; the rows are read at the next sync. Several writes to
// one row before that cost a single read, because sync removes duplicates.
void CatalogView::row_changed(std::string_view table, std::int64_t rowid) {
    const bool items = table == "community_items", users = table == "users", authors = table == "community_authors",
               tags = table == "community_tags";
    // The full-text table's own rows live in its shadow tables (content, docsize, data), which
    // every insert, update and delete of the full-text table writes.
    const bool text = table.starts_with("community_fts_");
    // Every table a page's rows are read from (the viewer's likes included): kept pages are then
    // never answered again.
    if (items || users || authors || table == "community_likes") ++page_gen_;
    if (!items && !users && !authors && !tags && !text) return;
    changed_in_tx_ = true;
    if (text) {
        ++fts_gen_;
        // The docsize table has one row for each full-text row under the same row id, so its
        // changes name the changed texts. The other shadow tables only raise the generation.
        if (table == "community_fts_docsize") {
            if (fts_log_.size() >= kMaxFtsLog) {
                // fts_log_base_ is the running position of the log's first element, so positions
                // go on counting when the log is emptied. After 4096 changes the next one moves
                // the base from 0 to 4096: a search current up to 4000 has lost entries and is
                // read whole, one current up to 4096 can still catch up.
                fts_log_base_ += fts_log_.size();
                fts_log_.clear();
            }
            fts_log_.push_back(rowid);
        }
        return;
    }
    if (tags) ++tag_gen_;
    // A full read is due anyway, and load_all raises the cloud generation itself, so nothing more
    // needs noting.
    if (stale_) return;
    if (items) {
        dirty_items_.push_back(rowid);
        if (dirty_items_.size() > kMaxDirty) stale_ = true;
    } else if (users) {
        dirty_users_.push_back(rowid);
        if (dirty_users_.size() > kMaxDirty) stale_ = true;
    } else if (authors) {
        dirty_authors_.push_back(rowid);
        if (dirty_authors_.size() > kMaxDirty) stale_ = true;
    } else {
        tags_changed_ = true;
    }
}

// The noted rows stay noted; only the two flags about the open transaction are reset.
void CatalogView::committed() { changed_in_tx_ = read_uncommitted_ = false; }

// Rows read after a write of the rolled-back transaction may be gone or back as they were. Rows
// only noted as changed are read again anyway; a rollback after reads of committed rows alone (a
// 404 inside a unit of work) costs nothing.
void CatalogView::rolled_back() {
    // The full read that follows also clears the kept searches, so matches found among uncommitted
    // rows go with it.
    if (read_uncommitted_) stale_ = true;
    ++page_gen_;
    changed_in_tx_ = read_uncommitted_ = false;
}

// Statuses, kinds and licenses share one table of names, so entries and filters compare as
// numbers. Names are not removed, not even by load_all, and an index therefore keeps its meaning.
std::uint32_t CatalogView::name_index(const std::string& name) {
    auto [it, added] = name_of_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(name);
    return it->second;
}

std::optional<std::uint32_t> CatalogView::find_name(const std::optional<std::string>& name) const {
    if (!name) return std::nullopt;
    auto it = name_of_.find(*name);
    // A name no row carries matches nothing.
    return it == name_of_.end() ? UINT32_MAX : it->second;
}

std::uint32_t CatalogView::user_index(const std::string& id) {
    auto [it, added] = user_of_id_.try_emplace(id, static_cast<std::uint32_t>(users_.size()));
    // An id not seen before gets a placeholder that is neither present nor listed. An item can
    // refer to its author this way before set_user fills the record in, and walk skips its items
    // until then.
    if (added) {
        users_.push_back(User{id, {}, false, false});
        ++view_gen_;
    }
    return it->second;
}

void CatalogView::set_user(std::int64_t rowid, const std::string& id, std::string username, bool listed) {
    const std::uint32_t u = user_index(id);
    auto [it, added] = user_of_rowid_.try_emplace(rowid, u);
    // The row now carries another user id, so the user it stood for before is marked as gone.
    if (!added && it->second != u) {
        lose_user(it->second);
        it->second = u;
    }
    ++view_gen_;
    User& user = users_.mut(u);
    if (!user.present || user.listed != listed) ++cloud_gen_;
    user.present = true;
    user.listed = listed;
    user.username = std::move(username);
}

void CatalogView::put_entry(const Entry& e) {
    ++view_gen_;
    auto [it, added] = slot_of_.try_emplace(e.rowid, static_cast<std::uint32_t>(entries_.size()));
    if (added) {
        entries_.push_back(e);
        // Tag matches and clouds both depend on which items exist, so a new item outdates them as
        // well.
        ++cloud_gen_;
        ++tag_gen_;
        return;
    }
    const Entry& old = entries_[it->second];
    // Compared before the entry is overwritten. A change of likes or downloads alone leaves the
    // tag clouds current.
    if (old.status != e.status || old.kind != e.kind || old.author != e.author) ++cloud_gen_;
    entries_.mut(it->second) = e;
}

void CatalogView::drop_entry(std::int64_t rowid) {
    auto it = slot_of_.find(rowid);
    if (it == slot_of_.end()) return;
    ++view_gen_;
    const std::uint32_t slot = it->second;
    slot_of_.erase(it);
    // The last entry fills the gap, so removal does not shift the others: dropping slot 1 of 5
    // moves slot 4 into it and corrects its slot_of_ value. Entries are thus not strictly in row
    // id order, and walk must not rely on it.
    if (slot + 1 != entries_.size()) {
        const Entry last = entries_.back();
        entries_.mut(slot) = last;
        slot_of_[entries_[slot].rowid] = slot;
    }
    entries_.pop_back();
    ++cloud_gen_;
    ++tag_gen_;
}

std::size_t CatalogView::read_items(Tx& tx, std::string_view where, const Params& p) {
    // The count tells the caller whether the row is still there; refresh_item drops the entry on
    // 0.
    std::size_t n = 0;
    tx.query(std::string(kItemSelect) + std::string(where), &p, nullptr, [&](const zd::Row& r) {
        Entry e;
        e.rowid = r.i64(0);
        e.status = name_index(r.text(1));
        e.kind = name_index(r.text(2));
        e.license = name_index(r.text(3));
        e.author = user_index(r.text(4));
        e.created_at = r.i64(5);
        e.likes = r.i64(6);
        e.downloads = r.i64(7);
        e.remixes = r.i64(8);
        put_entry(e);
        ++n;
        return true;
    });
    return n;
}

std::size_t CatalogView::read_users(Tx& tx, std::string_view where, const Params& p) {
    std::size_t n = 0;
    tx.query(std::string(kUserSelect) + std::string(where), &p, nullptr, [&](const zd::Row& r) {
        set_user(r.i64(0), r.text(1), r.text(2), r.i64(3) != 0);
        ++n;
        return true;
    });
    return n;
}

// The record stays in users_ because entries refer to it by index. Marking it not present makes
// walk skip that user's items.
void CatalogView::lose_user(std::uint32_t u) {
    if (users_[u].present) ++cloud_gen_;
    ++view_gen_;
    users_.mut(u).present = false;
}

void CatalogView::load_all(Tx& tx) {
    // Entries hold indexes into users_, so both are emptied together with their look-up maps. Kept
    // walks and pages need no clearing here, because the raised view_gen_ already rules them out.
    searches_.clear();
    ++view_gen_;
    entries_.clear();
    slot_of_.clear();
    users_.clear();
    user_of_id_.clear();
    user_of_rowid_.clear();
    author_row_user_.clear();
    ++cloud_gen_;
    read_users(tx, "", Params{});
    // Remembers the user behind each author row, since a deleted row can no longer say whose it
    // was.
    tx.query("SELECT rowid, user_id FROM community_authors", nullptr, nullptr, [&](const zd::Row& r) {
        author_row_user_[r.i64(0)] = r.text(1);
        return true;
    });
    read_items(tx, "", Params{});
}

void CatalogView::refresh_item(Tx& tx, std::int64_t rowid) {
    if (!read_items(tx, " WHERE rowid = ?1", Params{rowid})) drop_entry(rowid);
}

void CatalogView::refresh_user_row(Tx& tx, std::int64_t rowid) {
    if (read_users(tx, " WHERE u.rowid = ?1", Params{rowid})) return;
    auto it = user_of_rowid_.find(rowid);
    if (it == user_of_rowid_.end()) return;
    lose_user(it->second);
    user_of_rowid_.erase(it);
}

void CatalogView::refresh_user_id(Tx& tx, const std::string& id) {
    if (read_users(tx, " WHERE u.id = ?1", Params{id})) return;
    if (auto it = user_of_id_.find(id); it != user_of_id_.end()) lose_user(it->second);
}

void CatalogView::sync(Tx& tx) {
    // Another connection's commit changes data_version; this connection's own never do.
    const std::int64_t version =
        tx.row("PRAGMA data_version", Params{}, [](const zd::Row& r) { return r.i64(0); }).value_or(-1);
    // Writes of other connections do not pass through row_changed, so nothing tells which rows
    // they touched and the whole view is read again.
    if (version != data_version_) {
        stale_ = true;
        ++page_gen_;
    }
    data_version_ = version;
    if (changed_in_tx_) read_uncommitted_ = true;
    if (stale_) {
        // The full read covers whatever was noted, so the lists can go.
        dirty_items_.clear();
        dirty_users_.clear();
        dirty_authors_.clear();
        tags_changed_ = false;
        // Cleared first: a failing read leaves the view stale, not half read.
        load_all(tx);
        stale_ = false;
        return;
    }
    // A tag change alters no entry; the clouds only have to be computed again.
    if (tags_changed_) ++cloud_gen_;
    tags_changed_ = false;
    // Each list is taken before it is worked through, so a failure part way leaves the rest to
    // a full read (stale_) rather than forgotten.
    auto take = [](std::vector<std::int64_t>& v) {
        std::vector<std::int64_t> out;
        out.swap(v);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    if (dirty_users_.empty() && dirty_authors_.empty() && dirty_items_.empty()) return;
    stale_ = true;
    for (std::int64_t rowid : take(dirty_authors_)) {
        // Holds the user the row belonged to and the one it belongs to now. If it moved from user
        // a to user b, the listed flag of both may have changed.
        std::vector<std::string> affected;
        if (auto it = author_row_user_.find(rowid); it != author_row_user_.end()) {
            affected.push_back(it->second);
            author_row_user_.erase(it);
        }
        const Params p{rowid};
        tx.query("SELECT user_id FROM community_authors WHERE rowid = ?1", &p, nullptr, [&](const zd::Row& r) {
            author_row_user_[rowid] = r.text(0);
            affected.push_back(r.text(0));
            return false;
        });
        for (const auto& id : affected) refresh_user_id(tx, id);
    }
    for (std::int64_t rowid : take(dirty_users_)) refresh_user_row(tx, rowid);
    for (std::int64_t rowid : take(dirty_items_)) refresh_item(tx, rowid);
    stale_ = false;
}

namespace {
std::unique_ptr<fts::RowParts> row_parts(const zd::Row& r, int col) {
    auto parts = fts::parse_row(r.bytes(col));
    if (!parts) throw ApiError::db("malformed full-text parts");
    return std::make_unique<fts::RowParts>(*parts);
}
}  // namespace

// Every row's score again from the table's current totals, read at any row that matches.
void CatalogView::rescore(Tx& tx, const std::string& text, Search& s) {
    // The totals can only be read at a matching row, so without matches there is nothing to read
    // and nothing to score.
    if (s.matches.empty()) return;
    const Params p{text, s.matches.begin()->first};
    auto totals = tx.row(kTotalsAt, p, [](const zd::Row& r) { return fts::parse_totals(r.bytes(0)); });
    if (!totals || !*totals) throw ApiError::db("full-text totals missing");
    const fts::Scorer scorer(**totals);
    // The parts kept in each hit allow a new score without reading the row again.
    for (auto& [rowid, hit] : s.matches) hit.score = scorer.score(*hit.parts);
}

// Reads again only the full-text rows changed since the search was last current: a row's match
// and its own bm25 inputs depend on that row alone.
void CatalogView::catch_up(Tx& tx, Match what, const std::string& text, Search& s) {
    // s.logged counts from the start of the whole log, so the base is taken off: logged 4100 with
    // base 4096 skips four entries. The caller has checked that logged is not below the base.
    std::vector<std::int64_t> changed(fts_log_.begin() + static_cast<std::ptrdiff_t>(s.logged - fts_log_base_),
                                      fts_log_.end());
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (std::int64_t rowid : changed) {
        // Erased first, so a row that no longer matches returns nothing below and stays out.
        s.matches.erase(rowid);
        const Params p{text, rowid};
        if (what == Match::scored) {
            tx.query(kScoredOne, &p, nullptr, [&](const zd::Row& r) {
                s.matches[r.i64(0)] = Hit{0.0, row_parts(r, 1)};
                return true;
            });
        } else {
            tx.query(kTextOne, &p, nullptr, [&](const zd::Row& r) {
                s.matches[r.i64(0)] = Hit{};
                return true;
            });
        }
    }
    // One changed row shifts the table totals, and with them the scores of rows that did not
    // change.
    if (what == Match::scored) rescore(tx, text, s);
}

const CatalogView::Matches& CatalogView::matches(Tx& tx, Match what, const std::string& text) {
    const std::uint64_t gen = what == Match::tag ? tag_gen_ : fts_gen_;
    const std::uint64_t logged = fts_log_base_ + fts_log_.size();
    // The number in front keeps the same word apart as a scored search, a plain text search and a
    // tag.
    const std::string key = std::to_string(static_cast<int>(what)) + text;
    if (auto it = searches_.find(key); it != searches_.end()) {
        Search& s = it->second;
        s.used = ++search_clock_;
        if (s.gen == gen) return s.matches;
        // Tag changes are not logged by row, so an outdated tag search is read whole, as is a text
        // search older than the log.
        if (what != Match::tag && s.logged >= fts_log_base_) {
            try {
                catch_up(tx, what, text, s);
            } catch (...) {
                // Half brought up to date: read again whole next time.
                searches_.erase(it);
                throw;
            }
            s.gen = gen;
            s.logged = logged;
            return s.matches;
        }
    }
    // Filled apart from searches_, so a query that throws leaves no half-read search behind.
    Search fresh;
    fresh.gen = gen;
    fresh.logged = logged;
    fresh.used = ++search_clock_;
    const Params p{text};
    switch (what) {
        case Match::scored:
            tx.query(kScoredAll, &p, nullptr, [&](const zd::Row& r) {
                fresh.matches.emplace(r.i64(0), Hit{0.0, row_parts(r, 1)});
                return true;
            });
            rescore(tx, text, fresh);
            break;
        case Match::text:
            tx.query(kTextAll, &p, nullptr, [&](const zd::Row& r) {
                fresh.matches.emplace(r.i64(0), Hit{});
                return true;
            });
            break;
        case Match::tag:
            tx.query("SELECT i.rowid FROM community_tags ct JOIN community_items i ON i.id = ct.item_id WHERE "
                     "ct.tag = ?1",
                     &p, nullptr, [&](const zd::Row& r) {
                         fresh.matches.emplace(r.i64(0), Hit{});
                         return true;
                     });
            break;
    }
    // The least recently used entry makes room.
    if (searches_.size() >= kSearches && !searches_.count(key)) {
        auto oldest = searches_.begin();
        for (auto it = searches_.begin(); it != searches_.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        searches_.erase(oldest);
    }
    Search& slot = searches_[key];
    slot = std::move(fresh);
    return slot.matches;
}

CatalogView::Filters CatalogView::resolve(const ListRequest& req) const {
    Filters f;
    f.kind = find_name(req.kind);
    f.license = find_name(req.license);
    f.public_status = find_name(std::string("public"));
    f.deleted_status = find_name(std::string("deleted"));
    // walk dereferences f.viewer whenever mine is set, so it gets a value here even for an unknown
    // viewer: UINT32_MAX, which equals no entry's author.
    if (req.mine) {
        auto it = user_of_id_.find(req.viewer);
        f.viewer = it == user_of_id_.end() ? UINT32_MAX : it->second;
    }
    return f;
}

CatalogView::Walked CatalogView::walk(const ListRequest& req, const Filters& f, const Chunked<Entry>& entries,
                                      const Chunked<User>& users, const Matches* text, const Matches* tagged,
                                      const std::unordered_map<std::int64_t, std::uint32_t>* slot_of) {
    // Relevance without a search text has no scores to sort by and falls back, like an unknown
    // sort name, to order 0, newest first.
    const bool relevance = req.sort == "relevance" && req.q;
    const int order = req.sort == "top" ? 1 : req.sort == "downloads" ? 2 : req.sort == "popular" ? 3 : 0;

    // The row id breaks the last ties, so the order is total and neighbouring pages neither repeat
    // nor skip an item.
    auto tail = [](const Candidate& a, const Candidate& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.rowid > b.rowid;
    };
    auto before = [&](const Candidate& a, const Candidate& b) {
        if (relevance) {
            // Smaller comes first: SQLite's bm25 gives the better match the lower value.
            if (a.score != b.score) return a.score < b.score;
        } else if (order == 1 || order == 2) {
            if (a.first != b.first) return a.first > b.first;
            if (a.second != b.second) return a.second > b.second;
        } else if (order == 3) {
            // NULL sorts last in a descending order.
            if (a.has_score != b.has_score) return a.has_score;
            if (a.has_score && a.score != b.score) return a.score > b.score;
        }
        return tail(a, b);
    };

    // The first offset + limit candidates in order, kept as a heap whose top is the last of them,
    // and the number of all candidates.
    const auto keep = static_cast<std::size_t>(req.offset + req.limit);
    Walked out;
    std::vector<Candidate>& best = out.best;
    // Bounded by the number of entries, so a deep page does not reserve room for rows that do not
    // exist.
    best.reserve(std::min(keep, entries.size()) + 1);
    std::int64_t total = 0;
    auto consider = [&](const Entry& e) {
        const User& u = users[e.author];
        if (!u.present) return;
        // The viewer's own listing takes any status but deleted and does not ask whether the
        // author is listed; other listings need a public item of a listed author.
        if (req.mine) {
            if (e.author != *f.viewer || e.status == *f.deleted_status) return;
        } else if (e.status != *f.public_status || !u.listed) {
            return;
        }
        if (f.kind && e.kind != *f.kind) return;
        if (f.license && e.license != *f.license) return;
        if (req.author && u.username != *req.author) return;
        if (tagged && !tagged->count(e.rowid)) return;
        Candidate c{e.rowid, e.created_at, 0, 0, 0.0, false};
        if (text) {
            auto it = text->find(e.rowid);
            if (it == text->end()) return;
            if (relevance) c.score = it->second.score, c.has_score = true;
        }
        if (!relevance) {
            if (order == 1) c.first = e.likes, c.second = e.downloads;
            if (order == 2) c.first = e.downloads, c.second = e.downloads;
            if (order == 3) {
                const auto s = popularity(e.likes, e.downloads, e.remixes, e.created_at, req.now);
                c.has_score = s.has_value();
                c.score = s.value_or(0.0);
            }
        }
        // Counted before the heap decides, so total covers matches beyond the page too.
        ++total;
        // With two places and newest first, created_at 5, 9, 7 goes like this: 5 and 9 fill the
        // heap with 5 on top, then 7 comes before 5 and replaces it. The result is 9, 7 with a
        // total of 3.
        if (best.size() < keep) {
            best.push_back(c);
            std::push_heap(best.begin(), best.end(), before);
        } else if (before(c, best.front())) {
            std::pop_heap(best.begin(), best.end(), before);
            best.back() = c;
            std::push_heap(best.begin(), best.end(), before);
        }
    };
    // Walk the smallest set that bounds the answer; the whole view newest row first, which for
    // the usual orders soon leaves most rows behind the heap's top.
    if (text && text->size() < entries.size()) {
        // Matches whose row is not in the view are passed over. slot_of may be null only when
        // neither text nor tagged is given.
        for (const auto& [rowid, score] : *text)
            if (auto it = slot_of->find(rowid); it != slot_of->end()) consider(entries[it->second]);
    } else if (tagged && tagged->size() < entries.size()) {
        for (const auto& [rowid, unused] : *tagged)
            if (auto it = slot_of->find(rowid); it != slot_of->end()) consider(entries[it->second]);
    } else {
        for (std::size_t i = entries.size(); i-- > 0;) consider(entries[i]);
    }
    std::sort_heap(best.begin(), best.end(), before);
    out.total = total;
    return out;
}

ItemPage CatalogView::page(Tx& tx, const ListRequest& req, const Walked& walked) {
    ItemPage page;
    page.total = walked.total;
    page.offset = req.offset;
    page.limit = req.limit;
    static const std::string sql = std::string(ITEM_SELECT) + " WHERE i.rowid = :rowid";
    // The walk holds the pages before this one too, so reading starts at offset: of 45 candidates,
    // offset 40 yields 5 items. An offset past the end gives no items but still the total.
    for (std::size_t i = static_cast<std::size_t>(req.offset); i < walked.best.size(); ++i) {
        auto row = tx.row(sql, NamedParams{{":viewer", req.viewer}, {":rowid", walked.best[i].rowid}}, map_row);
        if (row) page.items.push_back(std::move(row->item));
    }
    return page;
}

ItemPage CatalogView::list(Tx& tx, const ListRequest& req) {
    sync(tx);
    const Filters f = resolve(req);
    const auto key = walk_key(req, f);
    // A kept walk saves the searching and sorting; the rows are still read for this viewer.
    if (key) {
        if (auto kept = kept_walk(*key)) return keep_page(req, *key, page(tx, req, *kept));
    }
    const bool relevance = req.sort == "relevance" && req.q;
    // The row ids the full-text and tag filters allow, with their bm25 values for relevance. The
    // second look-up cannot evict the first: that one is the most recently used.
    const Matches* text = req.q ? &matches(tx, relevance ? Match::scored : Match::text, *req.q) : nullptr;
    const Matches* tagged = req.tag ? &matches(tx, Match::tag, *req.tag) : nullptr;
    Walked walked = walk(req, f, entries_, users_, text, tagged, &slot_of_);
    if (!key) return page(tx, req, walked);
    return keep_page(req, *key, page(tx, req, *keep_walk(*key, std::move(walked))));
}

// None means that the walk is not to be kept. The popular order depends on req.now, so its ranking
// can differ from one request to the next without any change in the data.
std::optional<CatalogView::WalkKey> CatalogView::walk_key(const ListRequest& req, const Filters& f) const {
    // Deep pages are asked for rarely, and their walks are long lists.
    if (req.sort == "popular" || req.offset + req.limit > kKeptWalkDepth) return std::nullopt;
    // Only the sum of offset and limit counts, so offset 0 with limit 20 and offset 10 with limit
    // 10 share one walk. Text and tag generations enter only where the request uses them.
    return WalkKey{req.mine,  f,        req.author, req.q, req.tag, req.sort, req.offset + req.limit,
                   req.q ? fts_gen_ : 0, req.tag ? tag_gen_ : 0};
}

std::shared_ptr<const CatalogView::Walked> CatalogView::kept_walk(const WalkKey& key) const {
    for (const auto& kept : walks_)
        if (kept.gen == view_gen_ && kept.key == key) return kept.walked;
    return nullptr;
}

std::shared_ptr<const CatalogView::Walked> CatalogView::keep_walk(const WalkKey& key, Walked walked) {
    // Shared ownership lets the caller go on using the walk after it has been dropped from walks_.
    auto kept = std::make_shared<const Walked>(std::move(walked));
    std::erase_if(walks_, [&](const KeptWalk& w) { return w.gen != view_gen_ || w.key == key; });
    if (walks_.size() >= kKeptWalks) walks_.erase(walks_.begin());
    walks_.push_back(KeptWalk{view_gen_, key, kept});
    return kept;
}

ItemPage CatalogView::keep_page(const ListRequest& req, const WalkKey& key, ItemPage page) {
    // A page also depends on the viewer, through liked_by_me and the author's own pending version,
    // while a walk can serve different viewers.
    PageKey page_key{key, req.offset, req.limit, req.viewer};
    std::erase_if(pages_, [&](const KeptPage& p) {
        return p.view_gen != view_gen_ || p.page_gen != page_gen_ || p.key == page_key;
    });
    if (pages_.size() >= kKeptPages) pages_.erase(pages_.begin());
    pages_.push_back(KeptPage{view_gen_, page_gen_, std::move(page_key), std::make_shared<const ItemPage>(page)});
    return page;
}

std::shared_ptr<const CatalogView::Taken> CatalogView::take(Tx& tx, const ListRequest& req) {
    // Text and tag filters need queries of their own, so such a request is not split and the
    // caller uses list.
    if (req.q || req.tag) return nullptr;
    sync(tx);
    // Copies the entries and users, so later changes to the view do not reach a walk in progress.
    Taken taken{view_gen_, resolve(req), entries_, users_, nullptr};
    if (auto key = walk_key(req, taken.filters)) taken.walked = kept_walk(*key);
    return std::make_shared<const Taken>(std::move(taken));
}

CatalogView::Walked CatalogView::walk(const ListRequest& req, const Taken& taken) {
    return walk(req, taken.filters, taken.entries, taken.users, nullptr, nullptr, nullptr);
}

ItemPage CatalogView::finish(Tx& tx, const ListRequest& req, const Taken& taken, Walked walked) {
    sync(tx);
    // A change in between: the walk answered for a view this transaction no longer sees.
    if (view_gen_ != taken.gen) return list(tx, req);
    const auto key = walk_key(req, taken.filters);
    if (!key) return page(tx, req, walked);
    // A walk already kept at take wins, and the one passed in is then ignored.
    const auto kept = taken.walked ? taken.walked : keep_walk(*key, std::move(walked));
    return keep_page(req, *key, page(tx, req, *kept));
}

// Hands back a finished page without reading its rows, so both generations must match: view_gen_
// for the order and page_gen_ for the rows' content, likes included.
std::shared_ptr<const ItemPage> CatalogView::recall(Tx& tx, const ListRequest& req) {
    sync(tx);
    const auto key = walk_key(req, resolve(req));
    if (!key) return nullptr;
    const PageKey page_key{*key, req.offset, req.limit, req.viewer};
    for (const auto& p : pages_)
        if (p.view_gen == view_gen_ && p.page_gen == page_gen_ && p.key == page_key) return p.page;
    return nullptr;
}

ListStart start_list_tx(Tx& tx, const ListRequest& req) {
    auto& view = tx.view<CatalogView>();
    ListStart start;
    // The start carries either the copied view, for a walk and finish_list_tx to follow, or the
    // finished page.
    start.taken = view.take(tx, req);
    if (!start.taken) start.page = view.list(tx, req);
    return start;
}

ListStart first_list_tx(Tx& tx, const ListRequest& req) {
    if (auto kept = tx.view<CatalogView>().recall(tx, req)) {
        ListStart start;
        start.kept = std::move(kept);
        return start;
    }
    return start_list_tx(tx, req);
}

ItemPage finish_list_tx(Tx& tx, const ListRequest& req, const CatalogView::Taken& taken, CatalogView::Walked walked) {
    return tx.view<CatalogView>().finish(tx, req, taken, std::move(walked));
}

std::vector<TagCount> CatalogView::tags(Tx& tx, const std::optional<std::string>& kind,
                                        std::vector<TagCount> (*compute)(Tx&, const std::optional<std::string>&)) {
    sync(tx);
    // Only the kinds there are get a cloud kept, so no query can grow the view.
    if (kind && !zd::community::is_kind(*kind)) return compute(tx, kind);
    Cloud* cloud = nullptr;
    if (kind) {
        cloud = &clouds_[*kind];
    } else {
        if (!cloud_all_) cloud_all_.emplace();
        cloud = &*cloud_all_;
    }
    // Generation 0 is never current: the first sync bumps it.
    if (cloud->gen != cloud_gen_) {
        // The generation is set after the tags, so a compute that throws leaves the cloud marked
        // as outdated.
        cloud->tags = compute(tx, kind);
        cloud->gen = cloud_gen_;
    }
    return cloud->tags;
}

}  // namespace zd::routes::community
