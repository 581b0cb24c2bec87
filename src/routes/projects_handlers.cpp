// The project routes' handlers and their place in the API description.
#include "routes/projects.hpp"
#include "routes/projects_texts.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "audit.hpp"
#include "auth.hpp"
#include "blocking.hpp"
#include "dispose.hpp"
#include "error_body.hpp"
#include "http/make_room.hpp"
#include "hub.hpp"
#include "lib.hpp"
#include "memory_budget.hpp"
#include "routes/charged.hpp"
#include "routes/clean.hpp"
#include "stored_ops.hpp"
#include "unicode.hpp"

namespace zd::routes::projects {

using http::Ctx;
using http::Response;
using nlohmann::json;
using nlohmann::ordered_json;
using zd::auth::AuthUser;

// ---- handlers ----

boost::asio::awaitable<Response> list(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    auto work = [uid = user.user_id, tid](Tx& tx) { return list_in(tx, tid, uid); };
    auto rows = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(rows));
}

boost::asio::awaitable<Response> create(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string tid(ctx.param("tid"));
    const std::uint64_t limit = ctx.state.config->max_document_bytes;
    const http::ReceivedBody body = co_await ctx.json_received();
    // A body whose tree alone passes the limit holds no document that fits: refused unread.
    if (body.tree_cost() > limit) throw document_too_large(ctx.state);
    // A large snapshot is a large commit: it waits for room in the log before it is charged.
    if (body.size() >= Db::kLongWrite) co_await ctx.state.db.room_for_long();
    co_await ctx.charge(body.size() + body.tree_cost());
    // Read, written again and measured where the body is read: off the event loop when large.
    const AppState* st = &ctx.state;
    struct Read {
        std::string name;
        std::string text;
        StoredCosts costs;
    };
    auto read = [st, limit](std::string_view body_text) {
        auto req = http::read_json_text<CreateProjectReq>(body_text);
        std::string name = clean_name(req.name, kNameMax);
        if (!req.snapshot.is_object()) throw ApiError::bad("snapshot must be a JSON object");
        std::string text = document_text(req.snapshot);
        req.snapshot = json();
        const TextMeasure measure = measure_text(text);
        if (measure.size.total() > limit) throw document_too_large(*st);
        return Read{std::move(name), std::move(text), StoredCosts{0, measure.cost, {}, std::nullopt}};
    };
    Read got = co_await ctx.read_body<Read>(body, read);
    // A large snapshot is a large commit: it waits while the log has no room for one.
    const bool long_unit = got.text.size() >= Db::kLongWrite;
    auto work = [user, tid, name = std::move(got.name), text = std::move(got.text)](Tx& tx) {
        return create_in(tx, tid, user, name, text);
    };
    ProjectMeta m = co_await ctx.state.db.run(std::move(work), long_unit);
    // Its first rebuild reads the snapshot alone.
    ctx.state.heads.note_costs(m.id, std::move(got.costs));
    co_return Response::json(201, ordered_json(m));
}

namespace {

// Answers below this size are written where they are awaited; larger ones on the blocking pool,
// off the event loops.
constexpr std::size_t kInlineAnswer = std::size_t{64} << 10;

template <class F>
auto write_answer(std::size_t estimate, F write) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    if (estimate < kInlineAnswer) co_return write();
    co_return co_await run_blocking(std::move(write));
}

// Frees what large work left on the blocking pool, unless that takes no time: no event loop waits
// for it, and it is gone before the request's charge is.
boost::asio::awaitable<void> let_go(std::vector<json> values) {
    // Many small values together are no quick work either.
    constexpr std::size_t kFewValues = 16;
    if (values.size() <= kFewValues &&
        std::all_of(values.begin(), values.end(), [](const json& v) { return jsonutil::quick_to_free(v); }))
        co_return;
    co_await free_awaited(std::move(values));
}
boost::asio::awaitable<void> let_go(json value) {
    std::vector<json> one;
    one.push_back(std::move(value));
    co_await let_go(std::move(one));
}

// Writes the snapshot a push left to its caller: the document's text written on the blocking pool
// from the head cache's entry (or, let go meanwhile, from the stored texts), then stored in a unit
// of its own. `room`: what the push's charge no longer pays for (its body's text and tree, now
// freed or moved into the cached document).
boost::asio::awaitable<void> write_snapshot(Ctx& ctx, const std::string& pid, std::int64_t rev, std::uint64_t room) {
    const HeadCache& heads = ctx.state.heads;
    std::pair<std::string, TextCost> text;
    try {
        for (bool written = false; !written;) {
            HeadRef doc = heads.share(pid, rev);
            // A large document's snapshot is a large commit, whichever push made it due: it waits
            // for room in the log before its text is charged and written, and starts again should
            // the room be gone as it writes (room_for_long, run_long).
            if ((!doc || doc->text_bound() >= Db::kLongWrite) && !ctx.state.db.long_may_start()) {
                doc.reset();
                // The push's charge (for the text to write, and what its rebuild held) is given back
                // while this waits and taken again after: the document is in the head cache, which
                // counts itself, or read again below.
                const std::uint64_t held = ctx.req.charge.bytes();
                ctx.req.charge.release();
                co_await ctx.state.db.room_for_long();
                co_await ctx.charge(held);
                doc = heads.share(pid, rev);
            }
            // The push was charged for a periodic snapshot's text, not for one its lists called
            // for: that one is written in what the push's charge no longer pays for, or beside it.
            const std::int64_t every = std::max<std::int64_t>(1, ctx.state.config->snapshot_every);
            if (doc && rev % every != 0 && doc->text_bound() > room) {
                const std::uint64_t more = doc->text_bound();
                // Not held while this waits: the cache may let the document go meanwhile, and it
                // would then be held uncounted for as long as larger work keeps this waiting. (The
                // push's own texts, at most twice its body, stay uncounted while this waits.)
                doc.reset();
                co_await ctx.charge(ctx.req.charge.bytes() + more);
                doc = heads.share(pid, rev);
            }
            if (doc) {
                auto dump = [doc = std::move(doc)]() {
                    return with_cost(doc->exact_text() ? *doc->exact_text() : document_text(doc->document()));
                };
                text = co_await run_blocking(std::move(dump));
            } else {
                const HeadCache* known = &heads;
                auto read = [pid, rev, known](Tx& tx, Allowance& allowance) {
                    return stored_state(tx, pid, rev, &allowance, 1, known);
                };
                StoredState stored = co_await run_charged(ctx, std::move(read));
                auto dump = [stored = std::move(stored)]() mutable { return with_cost(document_text(replay(std::move(stored)))); };
                text = co_await run_blocking(std::move(dump));
            }
            const bool long_unit = text.first.size() >= Db::kLongWrite;
            const TextCost cost = text.second;
            auto insert = [pid, rev, text = std::move(text.first)](Tx& tx) mutable {
                Params snapshot{pid, rev};
                snapshot.emplace_back(std::move(text));
                tx.exec(kInsertSnapshotSql, snapshot);
            };
            try {
                co_await ctx.state.db.run_long_if(long_unit, std::move(insert));
                text.second = cost;
                written = true;
            } catch (const LogHasNoRoom&) {
                ctx.req.charge.release();
            }
        }
    } catch (...) {
        heads.note_snapshot_failed(pid, rev);
        throw;
    }
    heads.note_snapshot(pid, rev, text.second);
}

// About the size of the document's text.
std::size_t source_bytes(const HeadSource& source) {
    if (source.cached) return source.cached->text_bytes();
    return stored_bytes(*source.stored);
}

// The answer of GET project or state: `prefix`, the document, the closing brace. A cached text
// already written is shared as it is; anything else is built off the event loops, under the
// request's charge: a rebuilt document was charged with its texts, and the text of a cached tree
// is charged here before it is written (the writer may hold it twice while it grows).
boost::asio::awaitable<Response> snapshot_answer(Ctx& ctx, const std::string& pid, std::string prefix, HeadSource source) {
    const std::size_t estimate = source_bytes(source);
    const bool shares = source.cached && source.cached->text_ready();
    if (source.cached && !shares) co_await ctx.charge(2 * source.cached->text_bound());
    const AppState* st = &ctx.state;
    auto write = [st, pid, prefix = std::move(prefix), source = std::move(source)]() mutable {
        return snapshot_answer_pieces(*st, pid, std::move(prefix), std::move(source));
    };
    auto pieces = co_await write_answer(shares ? 0 : estimate, std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

}  // namespace

boost::asio::awaitable<Response> get_project(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const AppState* st = &ctx.state;
    auto work = [st, uid = user.user_id, pid](Tx& tx, Allowance& allowance) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        ProjectMeta m = meta(tx, pid);
        HeadSource source = head_source(tx, *st, pid, m.rev, true, &allowance);
        return std::pair<ProjectMeta, HeadSource>(std::move(m), std::move(source));
    };
    auto [m, source] = co_await run_charged(ctx, std::move(work));
    co_return co_await snapshot_answer(ctx, pid, "{\"meta\":" + answer_text(ordered_json(m)) + ",\"snapshot\":", std::move(source));
}

boost::asio::awaitable<Response> rename(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<RenameReq>();
    std::string name = clean_name(req.name, kNameMax);
    auto work = [user, pid, name](Tx& tx) { return rename_in(tx, pid, user, name); };
    ProjectMeta m = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, ordered_json(m));
}

boost::asio::awaitable<Response> delete_project(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    auto work = [user, pid](Tx& tx) { delete_in(tx, pid, user); };
    co_await ctx.state.db.run(std::move(work));
    // After the commit: drop the cached document and operation texts, then end every socket and
    // waiting pull.
    ctx.state.heads.forget(pid);
    ctx.state.ops_texts.remove(pid);
    ctx.state.hubs.close(pid);
    co_return Response::empty(204);
}

namespace {
// Reads the concurrent lists a try left apart, about kListsApart bytes a unit (a larger list
// alone), and learns their paths outside the lock, into `known`. A list in the written form is
// learnt in one pass over its text, and its text let go when large; any other is parsed, one at a
// time, its tree charged beside what the request holds.
boost::asio::awaitable<void> learn_lists(Ctx& ctx, const std::string& pid,
                                         std::vector<std::pair<std::int64_t, std::uint64_t>> lists, KnownLists& known) {
    const OpsTextCache* cache = &ctx.state.ops_texts;
    const std::uint64_t charged = ctx.req.charge.bytes();
    std::uint64_t parsing = 0;
    for (std::size_t first = 0; first < lists.size();) {
        std::vector<std::int64_t> revs;
        std::uint64_t bytes = 0;
        std::size_t next = first;
        do {
            revs.push_back(lists[next].first);
            bytes += lists[next].second;
            ++next;
        } while (next < lists.size() && bytes + lists[next].second <= kListsApart);
        first = next;
        auto read = [cache, pid, revs](Tx& tx) { return read_list_texts(tx, cache, pid, revs); };
        std::vector<OpsText> texts = co_await ctx.state.db.run(std::move(read));
        auto learn_written = [&texts]() {
            std::vector<std::optional<KnownList>> out;
            out.reserve(texts.size());
            for (const OpsText& t : texts) out.push_back(t ? know_written_list(t) : std::nullopt);
            return out;
        };
        std::vector<std::optional<KnownList>> learnt = co_await run_blocking(std::move(learn_written));
        for (std::size_t i = 0; i < learnt.size(); ++i) {
            if (!learnt[i]) continue;
            known.insert_or_assign(revs[i], std::move(*learnt[i]));
            texts[i].reset();
        }
        // The rest (a revision gone meanwhile, its project deleted, is for the next try to find).
        std::vector<std::int64_t> other_revs;
        std::vector<OpsText> others;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!texts[i]) continue;
            other_revs.push_back(revs[i]);
            others.push_back(std::move(texts[i]));
        }
        texts.clear();
        if (others.empty()) continue;
        // The largest list's tree: what the parse of one list at a time is charged.
        auto measure = [&others]() {
            std::uint64_t largest = 0;
            for (const OpsText& t : others) largest = std::max(largest, jsonutil::tree_cost(t->text()));
            return largest;
        };
        const std::uint64_t largest = co_await run_blocking(std::move(measure));
        // One list is read whole at a time: its tree and its operations.
        if (2 * largest > parsing) {
            parsing = 2 * largest;
            co_await ctx.charge(charged + parsing);
        }
        auto learn = [others = std::move(others)]() mutable {
            std::vector<KnownList> out;
            out.reserve(others.size());
            for (OpsText& t : others) out.push_back(know_list(std::move(t)));
            return out;
        };
        std::vector<KnownList> parsed = co_await run_blocking(std::move(learn));
        for (std::size_t i = 0; i < parsed.size(); ++i) known.insert_or_assign(other_revs[i], std::move(parsed[i]));
    }
}
}  // namespace

namespace {
// `work` over a group of texts left where they lie (piece_groups), as one read unit beside the
// writer; the request's charge is `held` and the group's largest text while the connection holds
// it.
template <class Row, class Work>
boost::asio::awaitable<void> read_group(Ctx& ctx, std::uint64_t held, const std::vector<Row*>& group, Work work) {
    std::uint64_t largest = 0;
    for (const Row* r : group) largest = std::max(largest, r->place.size);
    co_await ctx.charge(held + largest);
    co_await ctx.state.db.read(std::move(work), true);
}

// Checks the texts left where they lie that nothing has checked yet (check_places), a group a
// read unit, but for those an answer before found in the written form (OpsTextCache::checked),
// also while this one waited for its charge; the request's charge pays for the short ones kept,
// whose bytes it returns. What the check took for the largest text is handed back before the
// answer's body goes out (the server keeps only what the answer holds in memory:
// BodyStream::held); the pieces read while it is sent come out of the streams' share of the budget.
boost::asio::awaitable<std::uint64_t> check_streamed(Ctx& ctx, const std::string& pid, std::vector<PullBatchStored>& batches,
                                                     const KnownLists* known) {
    const OpsTextCache& cache = ctx.state.ops_texts;
    auto checked_before = [&cache, &pid](const PullBatchStored* b) {
        return cache.checked(pid, b->rev, b->place.rowid, b->place.size);
    };
    std::uint64_t charged = ctx.req.charge.bytes();
    std::uint64_t kept = 0;
    for (std::vector<PullBatchStored*>& group : check_groups(batches, known)) {
        std::erase_if(group, checked_before);
        if (group.empty()) continue;
        std::uint64_t largest = 0;
        for (const PullBatchStored* b : group) largest = std::max(largest, b->place.size);
        co_await ctx.charge(charged + largest);
        std::erase_if(group, checked_before);
        if (group.empty()) continue;
        auto check = [pid, group](Tx& tx) { check_places(tx, pid, group); };
        co_await ctx.state.db.read(std::move(check), true);
        for (const PullBatchStored* b : group) {
            if (!b->ops) {
                cache.put_checked(pid, b->rev, b->place.rowid, b->place.size);
                continue;
            }
            charged += b->ops->text().size();
            kept += b->ops->text().size();
        }
    }
    co_return kept;
}
}  // namespace

// Where the request's streamed answer copies its long texts, counted in its client's share of the
// disk.
SpillPlace spill_place(const Ctx& ctx) {
    return SpillPlace{&ctx.state.spills, ctx.state.blobs.tmp_dir(), ctx.state.blobs.space().shared_from_this(),
                      ctx.req.budget_client};
}

// Stored texts of a rebuild beside a large push's body from which the allocator is trimmed
// around it.
constexpr std::uint64_t kRebuildTrim = std::uint64_t{1} << 20;

boost::asio::awaitable<Response> push(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const http::ReceivedBody body = co_await ctx.json_received();
    // A body whose tree alone passes the limit cannot fit a document: refused unread.
    if (body.tree_cost() > ctx.state.config->max_document_bytes) throw document_too_large(ctx.state);
    // The text and its tree (whose values move into the document), the stored text of what
    // applies and the answer's copy of it.
    const std::uint64_t body_cost = body.size() + body.tree_cost() + 2 * body.size();
    const AppState* st = &ctx.state;
    const std::uint64_t floor = ctx.state.budget.floor();
    std::uint64_t beyond = 0;
    std::string client_id;
    std::int64_t base_rev = 0;
    std::vector<Op> ops;
    bool charged = false;
    // A head document neither cached nor rebuilt yet is rebuilt between two units, outside the
    // connection's lock; after as many tries, inside the last one.
    std::optional<PushBase> base;
    // Tries that left work outside the lock (a rebuild, or concurrent lists to learn).
    int rebuilds = 0;
    // Concurrent lists read and parsed for their paths between the tries.
    KnownLists known;
    std::optional<PushWritten> written;
    // A push that fails frees its operations and any rebuilt document off the event loop.
    const FreeIfThrown<std::vector<Op>> ops_guard(ops);
    const FreeIfThrown<std::optional<PushBase>> base_guard(base);
    const FreeIfThrown<KnownLists> known_guard(known);
    // What reading the body built is more than a moment's work to free.
    const bool large = body.tree_cost() >= (std::uint64_t{1} << 20);
    for (int tries = 1; !written;) {
        if (!charged) {
            // A large body's unit waits for room in the log before it is charged and read, so that
            // it holds nothing meanwhile that others' sign-ins and pushes would wait for.
            if (large) co_await ctx.state.db.room_for_long();
            // Whatever the last try held is gone before this waits.
            co_await ctx.charge(body_cost + beyond);
            // Its values live on in `ops` alone; read off the event loop when large.
            auto read = [](std::string_view text) { return http::read_json_text<PushReq>(text); };
            PushReq req = co_await ctx.read_body<PushReq>(body, read);
            client_id = std::move(req.client_id);
            base_rev = req.base_rev;
            ops = std::move(req.ops);
            charged = true;
        }
        const std::uint64_t held = tries > kChargedTries ? std::numeric_limits<std::uint64_t>::max()
                                                         : ctx.req.charge.bytes() - std::min(ctx.req.charge.bytes(), body_cost);
        PushBase* known_base = base ? &*base : nullptr;
        const bool outside = rebuilds < kChargedTries;
        // `ops` stay the handler's: a try that writes nothing leaves them for the next.
        auto work = [st, user, pid, client_id, base_rev, &ops, held, floor, known_base, outside, &known](Tx& tx) {
            Allowance allowance(held, floor);
            return push_step(tx, *st, pid, user, client_id, base_rev, ops, &allowance, known_base, outside, nullptr,
                             &known);
        };
        std::optional<PushStep> step;
        try {
            // A large body's unit is long from its start: small reads go beside it at once. Should
            // the log have no room for it once more as it starts, it gives its charge back and
            // waits for room again rather than waiting with it.
            step = co_await ctx.state.db.run_long_if(large, std::move(work));
        } catch (const NeedMore& more) {
            beyond = more.bytes();
            ++tries;
            charged = false;
        } catch (const LogHasNoRoom&) {
            ctx.req.charge.release();
            charged = false;
        }
        if (!charged) {
            // Read again once charged enough.
            if (large) co_await free_awaited(std::move(ops));
            ops.clear();
        }
        if (step && step->written) {
            written = std::move(step->written);
            continue;
        }
        if (step && !step->lists_apart.empty()) {
            ++rebuilds;
            co_await learn_lists(ctx, pid, std::move(step->lists_apart), known);
            continue;
        }
        // A document rebuilt before is stale or not enough now: freed off the event loop.
        if (base) co_await let_go(std::move(base->document));
        base.reset();
        if (!step) continue;
        ++rebuilds;
        // A large body's tree is alive beside a large rebuild, built on other threads and so in
        // other arenas of the allocator: what the replay frees (each replaced value, each list's
        // tree) would stay resident beside what the next step builds. It goes back to the system
        // before the replay and after it.
        const bool trim = large && stored_bytes(*step->rebuild) >= kRebuildTrim;
        auto rebuild = [head = step->head, stored = std::move(*step->rebuild), trim]() mutable {
            if (trim) trim_memory_now();
            PushBase built = push_base(head, std::move(stored));
            if (trim) trim_memory_now();
            return built;
        };
        step.reset();
        base = co_await run_blocking(std::move(rebuild));
    }
    // What the head cache could not keep, what the push replaced, and what was not used of a
    // rebuilt document.
    co_await let_go(std::exchange(written->spare, {}));
    if (base) co_await let_go(std::move(base->document));
    base.reset();
    if (written->snapshot_due) co_await write_snapshot(ctx, pid, *written->snapshot_due, body.size() + body.tree_cost());
    const PushResult& result = written->result;
    if (!result.batches.empty()) {
        const RevBatch& last = result.batches.back();
        if (last.rev == result.rev && last.client_id == client_id && result.rev > base_rev)
            ctx.state.hubs.get(pid, result.rev)->publish_rev(result.rev, client_id);
    }
    if (streams_texts(*written)) {
        std::vector<PullBatchStored> concurrent = concurrent_batches(*written);
        co_await check_streamed(ctx, pid, concurrent, &known);
        if (!known.empty()) co_await free_awaited(std::exchange(known, {}));
        // The concurrent texts in hand are the push's own (read for their paths, or by the check).
        std::uint64_t kept = 0;
        for (const PullBatchStored& b : concurrent)
            if (b.ops) kept += b.ops->text().size();
        auto make = [db = ctx.state.db, pid, w = std::move(*written), concurrent = std::move(concurrent), kept,
                     place = spill_place(ctx)]() mutable {
            return push_answer_streamed(std::move(db), pid, std::move(w), std::move(concurrent), kept, std::move(place));
        };
        co_return co_await run_blocking(std::move(make));
    }
    if (!known.empty()) co_await free_awaited(std::exchange(known, {}));
    auto write = [w = std::move(*written)]() mutable { return push_answer_pieces(std::move(w)); };
    auto pieces = co_await write_answer(body.size(), std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

boost::asio::awaitable<Response> pull(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<PullQuery>();
    auto first = [uid = user.user_id, pid](Tx& tx) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        return meta(tx, pid).rev;
    };
    const std::int64_t head = co_await ctx.state.db.run(std::move(first));
    const auto wait_time = pull_wait_time(query.wait);
    if (wait_time.count() > 0 && head <= query.since) {
        Hubs hubs = ctx.state.hubs;
        auto wait = pull_wait(std::move(hubs), pid, head, query.since, wait_time);
        // A connection asked to make room for another address's answers as if its wait had run out.
        if (ctx.req.room) co_await ctx.req.room->wait_for_time(std::move(wait));
        else co_await std::move(wait);
    }
    // Only the batch members and the texts not cached yet are read inside the connection; the
    // answer is written afterwards from the shared texts.
    const OpsTextCache* cache = &ctx.state.ops_texts;
    auto second = [cache, uid = user.user_id, pid, since = query.since](Tx& tx, Allowance& allowance) {
        return pull_parts_read(tx, cache, pid, uid, since, &allowance, kStreamFrom);
    };
    PullParts parts = co_await run_charged(ctx, std::move(second));
    if (std::any_of(parts.batches.begin(), parts.batches.end(), [](const PullBatchStored& b) { return !b.ops; })) {
        // Large texts: read a piece at a time while the answer is sent.
        const std::uint64_t kept = co_await check_streamed(ctx, pid, parts.batches, nullptr);
        auto make = [db = ctx.state.db, pid, parts = std::move(parts), kept, place = spill_place(ctx)]() mutable {
            return pull_answer_streamed(std::move(db), pid, std::move(parts), kept, std::move(place));
        };
        co_return co_await run_blocking(std::move(make));
    }
    // Only what the answer writes of its own is work worth the blocking pool.
    const std::size_t own = pull_answer_own(parts);
    auto write = [parts = std::move(parts)]() { return pull_answer_pieces(parts); };
    auto pieces = co_await write_answer(own, std::move(write));
    co_return Response::json_pieces(200, std::move(pieces));
}

boost::asio::awaitable<Response> history(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<HistoryQuery>();
    const std::int64_t before = query.before.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t limit = history_limit(query.limit);
    auto work = [uid = user.user_id, pid, before, limit](Tx& tx, Allowance& allowance) {
        return history_texts(tx, pid, uid, before, limit, &allowance, kStreamFrom);
    };
    std::vector<StoredHistory> rows = co_await run_charged(ctx, std::move(work));
    if (!rows.empty() && rows.front().place.rowid != 0) {
        // Large texts: counted where they lie, about kStreamPiece bytes a read unit (a larger
        // text alone).
        const std::uint64_t charged = ctx.req.charge.bytes();
        auto size = [](const StoredHistory& r) -> std::optional<std::uint64_t> { return r.place.size; };
        for (std::vector<StoredHistory*>& group : piece_groups(rows, size)) {
            auto count = [pid, group](Tx& tx) { count_in_place(tx, pid, group); };
            co_await read_group(ctx, charged, group, std::move(count));
        }
        std::vector<HistoryEntry> entries;
        entries.reserve(rows.size());
        for (auto& r : rows) entries.push_back(std::move(r.entry));
        co_return Response::json(200, json_array(entries));
    }
    std::size_t estimate = 0;
    for (const auto& r : rows) estimate += r.ops.size();
    // The operations are counted off the database thread; texts in another form than the
    // written one are counted by the database as before.
    auto count = [rows = std::move(rows)]() mutable {
        OddTexts odd;
        auto entries = history_counts(std::move(rows), odd);
        return std::pair<std::vector<HistoryEntry>, OddTexts>(std::move(entries), std::move(odd));
    };
    auto counted = co_await write_answer(estimate, std::move(count));
    auto& [counted_entries, odd] = counted;
    std::vector<HistoryEntry> entries = std::move(counted_entries);
    if (!odd.empty()) {
        auto recount = [entries = std::move(entries), odd = std::move(odd)](Tx& tx) mutable {
            count_in_database(tx, entries, odd);
            return std::move(entries);
        };
        std::vector<HistoryEntry> recounted = co_await ctx.state.db.run(std::move(recount));
        co_return Response::json(200, json_array(recounted));
    }
    co_return Response::json(200, json_array(entries));
}

boost::asio::awaitable<Response> state_at(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto query = ctx.query<StateQuery>();
    const AppState* st = &ctx.state;
    auto work = [st, uid = user.user_id, pid, rev = query.rev](Tx& tx, Allowance& allowance) {
        zd::auth::project_role(tx, pid, uid, Role::Viewer);
        const ProjectMeta m = meta(tx, pid);
        if (rev < 0 || rev > m.rev) throw ApiError::not_found();
        return head_source(tx, *st, pid, rev, rev == m.rev, &allowance);
    };
    HeadSource source = co_await run_charged(ctx, std::move(work));
    co_return co_await snapshot_answer(ctx, pid, "{\"rev\":" + std::to_string(query.rev) + ",\"snapshot\":", std::move(source));
}

boost::asio::awaitable<Response> list_versions(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    auto work = [uid = user.user_id, pid](Tx& tx) { return versions_in(tx, pid, uid); };
    auto rows = co_await ctx.state.db.run(std::move(work));
    co_return Response::json(200, json_array(rows));
}

namespace {
// Reads the stored texts a stepped read has left, a unit a step.
boost::asio::awaitable<StoredState> read_rest(Ctx& ctx, StoredRead reading) {
    while (!reading.done) {
        auto step = [reading = std::move(reading)](Tx& tx) mutable {
            stored_read_step(tx, reading);
            return std::move(reading);
        };
        reading = co_await ctx.state.db.run(std::move(step));
    }
    co_return std::move(*reading.done);
}
}  // namespace

boost::asio::awaitable<Response> create_version(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<CreateVersionReq>();
    std::string label = clean_name(req.label, kNameMax);
    const AppState* st = &ctx.state;
    // A large document's version is a long unit: it waits for room in the log before anything is
    // charged or built, and should the room be gone again as it starts, it gives everything back,
    // waits again and starts again (room_for_long, run_long).
    for (;;) {
        co_await ctx.state.db.room_for_long();
        // The document's text is written outside the connection's lock, between the units that
        // read what it is made of and the one that stores it.
        auto first = [st, user, pid, rev = req.rev](Tx& tx, Allowance& allowance) {
            return version_source(tx, *st, pid, user, rev, &allowance);
        };
        VersionSource source = co_await run_charged(ctx, std::move(first));
        if (source.reading) {
            source.stored = co_await read_rest(ctx, std::move(*source.reading));
            source.reading.reset();
        }
        const std::int64_t target = source.rev;
        auto write = [st, pid, source = std::move(source)]() mutable {
            TextCost cost;
            std::string text = version_text(*st, pid, std::move(source), &cost);
            return std::pair<std::string, TextCost>(std::move(text), cost);
        };
        auto [text, cost] = co_await run_blocking(std::move(write));
        const bool long_unit = text.size() >= Db::kLongWrite;
        auto second = [user, pid, label, target, text = std::move(text)](Tx& tx) mutable {
            return version_write(tx, pid, user, label, target, std::move(text));
        };
        std::optional<Version> v;
        try {
            v = co_await ctx.state.db.run_long_if(long_unit, std::move(second));
        } catch (const LogHasNoRoom&) {
            ctx.req.charge.release();
            continue;
        }
        ctx.state.heads.note_snapshot(pid, target, cost);
        co_return Response::json(201, ordered_json(*v));
    }
}

boost::asio::awaitable<Response> restore(Ctx& ctx) {
    const AuthUser user = co_await require_user(ctx);
    std::string pid(ctx.param("pid"));
    const auto req = co_await ctx.json_body<RestoreReq>();
    const AppState* st = &ctx.state;
    std::optional<PushWritten> done;
    // A large document's restore is a long unit: as a version (above), it waits for room in the log
    // before anything is charged or read, and starts again should the room be gone as it writes.
    while (!done) {
        co_await ctx.state.db.room_for_long();
        // The stored texts are read a piece a unit and the document replayed outside the
        // connection's lock; the last unit writes it at the head as it is then.
        auto first = [st, user, pid, rev = req.rev](Tx& tx, Allowance& allowance) {
            return restore_start(tx, pid, user, rev, &allowance, &st->heads);
        };
        StoredRead reading = co_await run_charged(ctx, std::move(first));
        StoredState stored = co_await read_rest(ctx, std::move(reading));
        const std::size_t stored_size = stored_bytes(stored);
        const bool long_unit = stored_size >= Db::kLongWrite;
        auto rebuild = [stored = std::move(stored), trim = stored_size >= ctx.state.budget.total() / 2]() mutable {
            json document = replay(std::move(stored));
            // What the replay freed (the stored texts, the reader's buffers) stays resident in the
            // allocator's arenas, where other work left free room, unless handed back before the
            // document's text and its row are built beside the tree.
            if (trim) trim_memory_now();
            PreparedRoot root = prepare_root(document);
            return std::pair<json, PreparedRoot>(std::move(document), std::move(root));
        };
        auto [document, root] = co_await run_blocking(std::move(rebuild));
        auto second = [st, user, pid, client_id = req.client_id, rev = req.rev, document = std::move(document),
                       root = std::move(root)](Tx& tx) mutable {
            return restore_apply(tx, *st, pid, user, client_id, rev, std::move(document), nullptr, true, &root);
        };
        try {
            done = co_await ctx.state.db.run_long_if(long_unit, std::move(second));
        } catch (const LogHasNoRoom&) {
            ctx.req.charge.release();
        }
    }
    PushWritten written = std::move(*done);
    co_await let_go(std::exchange(written.spare, {}));
    if (written.snapshot_due) co_await write_snapshot(ctx, pid, *written.snapshot_due, 0);
    ctx.state.hubs.get(pid, written.result.rev)->publish_rev(written.result.rev, req.client_id);
    co_return Response::json_pieces(200, push_answer_pieces(std::move(written)));
}

// ---- API description ----

openapi::Operation path_list::operation() {
    return openapi::Operation("list").respond_array("200", "ProjectMeta").bearer_auth();
}
void path_list::schemas(openapi::SchemaList& out) { ProjectMeta::schemas(out); }

openapi::Operation path_create::operation() {
    return openapi::Operation("create")
        .json_body("CreateProjectReq")
        .respond_ref("201", "ProjectMeta")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
void path_create::schemas(openapi::SchemaList& out) {
    CreateProjectReq::schemas(out);
    ProjectMeta::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_get_project::operation() {
    return openapi::Operation("get_project")
        .respond_ref("200", "ProjectWithSnapshot")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_get_project::schemas(openapi::SchemaList& out) {
    ProjectWithSnapshot::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_rename::operation() {
    return openapi::Operation("rename").json_body("RenameReq").respond_ref("200", "ProjectMeta").bearer_auth();
}
void path_rename::schemas(openapi::SchemaList& out) {
    RenameReq::schemas(out);
    ProjectMeta::schemas(out);
}

openapi::Operation path_delete_project::operation() {
    return openapi::Operation("delete_project").respond("204").respond_ref("403", "ErrorBody").bearer_auth();
}
void path_delete_project::schemas(openapi::SchemaList& out) { ErrorBody::schemas(out); }

openapi::Operation path_push::operation() {
    return openapi::Operation("push")
        .json_body("PushReq")
        .respond_ref("200", "PushResult")
        .respond_ref("409", "ErrorBody")
        .bearer_auth();
}
void path_push::schemas(openapi::SchemaList& out) {
    PushReq::schemas(out);
    PushResult::schemas(out);
    ErrorBody::schemas(out);
}

openapi::Operation path_pull::operation() {
    return openapi::Operation("pull")
        .query("since", openapi::int64(), true)
        .query("wait", openapi::int64_or_null().min(0), false, "Long-poll seconds (0-30).")
        .respond_ref("200", "PullResult")
        .bearer_auth();
}
void path_pull::schemas(openapi::SchemaList& out) { PullResult::schemas(out); }

openapi::Operation path_history::operation() {
    return openapi::Operation("history")
        .query("limit", openapi::int64_or_null())
        .query("before", openapi::int64_or_null())
        .respond_array("200", "HistoryEntry")
        .bearer_auth();
}
void path_history::schemas(openapi::SchemaList& out) { HistoryEntry::schemas(out); }

openapi::Operation path_state_at::operation() {
    return openapi::Operation("state_at").query("rev", openapi::int64(), true).respond_ref("200", "StateAt").bearer_auth();
}
void path_state_at::schemas(openapi::SchemaList& out) { StateAt::schemas(out); }

openapi::Operation path_list_versions::operation() {
    return openapi::Operation("list_versions").respond_array("200", "Version").bearer_auth();
}
void path_list_versions::schemas(openapi::SchemaList& out) { Version::schemas(out); }

openapi::Operation path_create_version::operation() {
    return openapi::Operation("create_version")
        .json_body("CreateVersionReq")
        .respond_ref("201", "Version")
        .bearer_auth();
}
void path_create_version::schemas(openapi::SchemaList& out) {
    CreateVersionReq::schemas(out);
    Version::schemas(out);
}

openapi::Operation path_restore::operation() {
    return openapi::Operation("restore").json_body("RestoreReq").respond_ref("200", "PushResult").bearer_auth();
}
void path_restore::schemas(openapi::SchemaList& out) {
    RestoreReq::schemas(out);
    PushResult::schemas(out);
}

}  // namespace zd::routes::projects
