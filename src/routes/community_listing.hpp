// The catalogue listing and tag cloud at scale.
//
// A listing used to order and count every visible item inside SQLite, fetching each row's wide
// columns on the way: hundreds of milliseconds at 100 000 items, all of it holding the one
// connection. CatalogView keeps beside the connection the few columns the listing filters and
// orders by (status, kind, licence, author, creation time, likes, downloads, remixes, and each
// user's username and whether the catalogue lists them), so a listing filters, counts and orders
// in memory and reads the wide columns of its page's rows only. The full-text and tag filters
// still ask SQLite for their row ids, keeping the last ones asked for. A kept full-text search
// keeps each matching row's own bm25 inputs (src/fts_parts.hpp): a write to the full-text table
// makes it ask again for the changed rows only and for the table's totals, and score every row
// here, rather than have SQLite score every matching row again.
//
// The view learns from the connection which rows changed (Tx::view, SQLite's update hook) and
// reads those rows again before it answers; a rollback of a transaction in which it read rows
// after a write, or a commit by another connection (PRAGMA data_version), makes it read
// everything again. The order is the one the statements
// gave: popularity uses the same arithmetic as SQLite, integer overflow and division by zero
// included, and full-text relevance is bm25's arithmetic on SQLite's own inputs, bit for bit.
//
// Even in memory the walk over 100 000 items holds the connection for most of a millisecond, so a
// listing without full-text or tag filters takes the view (shared chunks, a write copies only the
// chunk it changes) and its generation in one short transaction, walks it off the connection, and
// in a second one reads its page's rows if the generation is unchanged, else lists in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.hpp"
#include "fts_parts.hpp"
#include "routes/community.hpp"
#include "routes/community_read.hpp"

namespace zd::routes::community {

// A vector kept in shared fixed-size chunks: a copy shares them, and a write copies only the chunk
// it touches while a copy holds it. A listing walks such a copy outside the connection's lock.
template <class T>
class Chunked {
public:
    std::size_t size() const { return size_; }
    const T& operator[](std::size_t i) const { return (*chunks_[i >> kShift])[i & kMask]; }
    T& mut(std::size_t i) { return (*own(i >> kShift))[i & kMask]; }
    const T& back() const { return (*this)[size_ - 1]; }
    void push_back(const T& v) {
        if ((size_ & kMask) == 0) {
            chunks_.push_back(std::make_shared<std::vector<T>>());
            chunks_.back()->reserve(kMask + 1);
        }
        own(chunks_.size() - 1)->push_back(v);
        ++size_;
    }
    void pop_back() {
        own(chunks_.size() - 1)->pop_back();
        if ((--size_ & kMask) == 0) chunks_.pop_back();
    }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

private:
    static constexpr std::size_t kShift = 12, kMask = (std::size_t{1} << kShift) - 1;
    std::vector<T>* own(std::size_t c) {
        auto& chunk = chunks_[c];
        if (chunk.use_count() > 1) {
            auto copy = std::make_shared<std::vector<T>>();
            copy->reserve(kMask + 1);
            copy->assign(chunk->begin(), chunk->end());
            chunk = std::move(copy);
        } else {
            // The last walker's reads happen before this write.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return chunk.get();
    }
    std::vector<std::shared_ptr<std::vector<T>>> chunks_;
    std::size_t size_ = 0;
};

class CatalogView final : public ChangeListener {
public:
    void row_changed(std::string_view table, std::int64_t rowid) override;
    void committed() override;
    void rolled_back() override;

    // The listing's page and total, as list_tx answers them.
    ItemPage list(Tx& tx, const ListRequest& req);

    struct Entry {
        std::int64_t rowid = 0;
        std::int64_t created_at = 0;
        std::int64_t likes = 0;
        std::int64_t downloads = 0;
        std::int64_t remixes = 0;
        std::uint32_t author = 0;  // index into users_
        std::uint32_t kind = 0;    // indexes into names_
        std::uint32_t license = 0;
        std::uint32_t status = 0;
    };
    struct User {
        std::string id;
        std::string username;
        // A users row with this id exists; items of an author without one are never listed.
        bool present = false;
        // disabled = 0 and not blocked in the catalogue.
        bool listed = false;
    };
    // A request's filters as indexes into the view's names and users.
    struct Filters {
        std::optional<std::uint32_t> kind, license, public_status, deleted_status, viewer;
        bool operator==(const Filters&) const = default;
    };
    struct Candidate {
        std::int64_t rowid;
        std::int64_t created_at;
        std::int64_t first;   // likes (top) or downloads (downloads)
        std::int64_t second;  // downloads (top and downloads)
        double score;         // popularity or bm25
        bool has_score;
    };
    // The first offset + limit candidates in order, and the number of all candidates.
    struct Walked {
        std::vector<Candidate> best;
        std::int64_t total = 0;
    };
    // The view as one transaction saw it, to be walked outside the connection's lock.
    struct Taken {
        std::uint64_t gen = 0;
        Filters filters;
        Chunked<Entry> entries;
        Chunked<User> users;
        // The walk of an equal request over this same view, when one was kept: then there is
        // nothing to walk.
        std::shared_ptr<const Walked> walked;
    };
    // A listing in two short transactions: take() shares the view (none for full-text and tag
    // filters, which list() answers in place), walk() runs without the connection, and finish()
    // reads the page's rows, or lists again in place when the view changed in between.
    std::shared_ptr<const Taken> take(Tx& tx, const ListRequest& req);
    static Walked walk(const ListRequest& req, const Taken& taken);
    ItemPage finish(Tx& tx, const ListRequest& req, const Taken& taken, Walked walked);
    // The page an equal request was answered with, when nothing it was read from changed since.
    std::shared_ptr<const ItemPage> recall(Tx& tx, const ListRequest& req);
    // Bumped by every change of the entries or users.
    std::uint64_t generation() const { return view_gen_; }
    // The tag cloud of `kind`: computed by `compute` and kept until a write changes the tags,
    // an item's status, kind or author, or whether the catalogue lists an author.
    std::vector<TagCount> tags(Tx& tx, const std::optional<std::string>& kind,
                               std::vector<TagCount> (*compute)(Tx&, const std::optional<std::string>&));

private:
    void sync(Tx& tx);
    void load_all(Tx& tx);
    void refresh_item(Tx& tx, std::int64_t rowid);
    void refresh_user_row(Tx& tx, std::int64_t rowid);
    void refresh_user_id(Tx& tx, const std::string& id);
    // Read the rows of the item or user query with `where` appended; the number read.
    std::size_t read_items(Tx& tx, std::string_view where, const Params& p);
    std::size_t read_users(Tx& tx, std::string_view where, const Params& p);
    void set_user(std::int64_t rowid, const std::string& id, std::string username, bool listed);
    void lose_user(std::uint32_t user);
    std::uint32_t user_index(const std::string& id);
    std::uint32_t name_index(const std::string& name);
    std::optional<std::uint32_t> find_name(const std::optional<std::string>& name) const;
    void put_entry(const Entry& e);
    void drop_entry(std::int64_t rowid);
    Filters resolve(const ListRequest& req) const;
    ItemPage page(Tx& tx, const ListRequest& req, const Walked& walked);
    // What a walk's result depends on besides the view: equal keys over one generation walk alike.
    // A full-text or tag filter's rows are those of the full-text or tag generation named.
    struct WalkKey {
        bool mine = false;
        Filters filters;
        std::optional<std::string> author, q, tag;
        std::string sort;
        std::int64_t keep = 0;
        std::uint64_t fts_gen = 0, tag_gen = 0;
        bool operator==(const WalkKey&) const = default;
    };
    // None for orders that depend on the time of the request, and for deep pages.
    std::optional<WalkKey> walk_key(const ListRequest& req, const Filters& f) const;
    std::shared_ptr<const Walked> kept_walk(const WalkKey& key) const;
    std::shared_ptr<const Walked> keep_walk(const WalkKey& key, Walked walked);
    // The page, kept for an equal request by the same viewer.
    ItemPage keep_page(const ListRequest& req, const WalkKey& key, ItemPage page);

    // Set while the view must be read again as a whole.
    bool stale_ = true;
    // The open transaction changed watched rows; the view read rows after such a change (which
    // a rollback would take back).
    bool changed_in_tx_ = false;
    bool read_uncommitted_ = false;
    std::int64_t data_version_ = -1;
    std::vector<std::int64_t> dirty_items_, dirty_users_, dirty_authors_;
    // Bumped by every change that can move the tag cloud.
    std::uint64_t cloud_gen_ = 0;
    bool tags_changed_ = false;

    std::uint64_t view_gen_ = 0;
    // The latest walks over the current generation, oldest first: clients that ask for the same
    // page again and again (the catalogue's front page) walk once per change of the view.
    struct KeptWalk {
        std::uint64_t gen = 0;
        WalkKey key;
        std::shared_ptr<const Walked> walked;
    };
    static constexpr std::size_t kKeptWalks = 16;
    static constexpr std::int64_t kKeptWalkDepth = 1000;
    std::vector<KeptWalk> walks_;
    // The latest pages answered from kept walks, for the viewer that asked: answered again while
    // neither the view nor any table their rows are read from changed.
    struct PageKey {
        WalkKey walk;
        std::int64_t offset = 0;
        std::int64_t limit = 0;
        std::string viewer;
        bool operator==(const PageKey&) const = default;
    };
    struct KeptPage {
        std::uint64_t view_gen = 0;
        std::uint64_t page_gen = 0;
        PageKey key;
        std::shared_ptr<const ItemPage> page;
    };
    static constexpr std::size_t kKeptPages = 16;
    std::vector<KeptPage> pages_;
    // Bumped by every change of a row a page is read from, a rollback, and another connection's
    // commit.
    std::uint64_t page_gen_ = 0;
    Chunked<Entry> entries_;
    std::unordered_map<std::int64_t, std::uint32_t> slot_of_;  // item rowid -> index into entries_
    Chunked<User> users_;
    std::unordered_map<std::string, std::uint32_t> user_of_id_;
    std::unordered_map<std::int64_t, std::uint32_t> user_of_rowid_;
    std::unordered_map<std::int64_t, std::string> author_row_user_;  // community_authors rowid -> user id
    std::vector<std::string> names_;  // kinds, licences and statuses
    std::unordered_map<std::string, std::uint32_t> name_of_;

    // The rows a full-text search matches, with their bm25 values when scored (else 0) and the
    // inputs those values are made of; or the rows of the items with a tag. A tag look-up is kept
    // until a tag row changes or an item comes or goes. A search is brought up to date through the
    // log of changed full-text rows: only those rows are asked for again, and scored searches take
    // the table's new totals and score every row again here (bm25 depends on every row's
    // statistics), which costs far less than SQLite scoring every row.
    struct Hit {
        double score = 0;
        // Relevance searches only: the text and tag look-ups stay small.
        std::unique_ptr<fts::RowParts> parts;
    };
    using Matches = std::unordered_map<std::int64_t, Hit>;
    enum class Match { text, scored, tag };
    const Matches& matches(Tx& tx, Match what, const std::string& text);
    // The walk of list(); text and tagged (full-text and tag matches) with slot_of, or none.
    static Walked walk(const ListRequest& req, const Filters& f, const Chunked<Entry>& entries,
                       const Chunked<User>& users, const Matches* text, const Matches* tagged,
                       const std::unordered_map<std::int64_t, std::uint32_t>* slot_of);
    struct Search {
        std::uint64_t gen = 0;
        std::uint64_t used = 0;
        // The position in the full-text log up to which the rows are current.
        std::uint64_t logged = 0;
        Matches matches;
    };
    void catch_up(Tx& tx, Match what, const std::string& text, Search& s);
    void rescore(Tx& tx, const std::string& text, Search& s);
    std::unordered_map<std::string, Search> searches_;
    std::uint64_t fts_gen_ = 0;
    // The full-text rows changed (their rowids, as the size table reports them), from position
    // fts_log_base_ on; cut when long, and a search that fell behind the cut is read again whole.
    std::vector<std::int64_t> fts_log_;
    std::uint64_t fts_log_base_ = 0;
    std::uint64_t tag_gen_ = 0;
    std::uint64_t search_clock_ = 0;

    struct Cloud {
        std::uint64_t gen = 0;
        std::vector<TagCount> tags;
    };
    std::unordered_map<std::string, Cloud> clouds_;  // by kind, "" for every kind
    std::optional<Cloud> cloud_all_;
};

// The listing's first transaction: the page when answered in place, else the view to walk.
struct ListStart {
    std::optional<ItemPage> page;
    std::shared_ptr<const CatalogView::Taken> taken;
    // The page kept from an equal request (first_list_tx only).
    std::shared_ptr<const ItemPage> kept;
};
ListStart start_list_tx(Tx& tx, const ListRequest& req);
// The same, or first the page kept from an equal request when nothing it was read from changed.
ListStart first_list_tx(Tx& tx, const ListRequest& req);
ItemPage finish_list_tx(Tx& tx, const ListRequest& req, const CatalogView::Taken& taken, CatalogView::Walked walked);

}  // namespace zd::routes::community
