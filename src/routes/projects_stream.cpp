// Answers that carry stored operation texts too large to hold all at once (a pull of many large
// revisions, a push rebased over them): the texts are checked where they lie first, so that the
// answer's length is known, and then sent while the answer goes out. A long text is copied into a
// file shared by the answers that send it (TextSpills) and sent from there, a piece at the same
// cost wherever it lies; a shorter one, or a long one the disk has no room to copy, is read a piece
// at a time as large as the server asks for its client's pace. A stored revision never changes
// once written, so the pieces sent later are the texts checked earlier, but for one thing: an
// account's deletion overwrites its projects' large texts with zeros in place, a piece a
// transaction, after it has marked them deleted. So each piece is sent only after a transaction
// that finds its project not deleted and its row the one checked (a copy is made in such
// transactions too); else the answer ends before a changed byte goes out.
#include "routes/projects.hpp"
#include "routes/projects_texts.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include "disk_space.hpp"
#include "stored_ops.hpp"

namespace zd::routes::projects {

namespace {

constexpr std::string_view kRevisionRowidSql =
    "SELECT r.rowid FROM revisions r JOIN projects p ON p.id = r.project_id AND p.deleted = 0 "
    "WHERE r.project_id = ?1 AND r.rev = ?2";

// A step of a text's copy holds its read transaction at most about this long: the database's log
// cannot start over while a snapshot older than its last commit is still read.
constexpr auto kCopyStep = std::chrono::milliseconds(250);
// What a step copies between two looks at the clock, and between two wake-ups of the answers
// waiting for the copy.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

ApiError moved() { return ApiError::internal("answer: revisions moved during the read"); }

// The bytes an answer writes for a text in hand: the text, or the operations it reads as.
std::uint64_t text_bytes(const PullBatchStored& b) {
    if (!b.ops) return b.place.size;
    if (b.ops->written()) return b.ops->text().size();
    return rewritten_ops_text(b.ops->text()).size();
}

// The row of revision `rev` of the project is still `rowid` and the project not deleted: none of
// its texts is overwritten in this transaction.
void check_row(Tx& tx, const std::string& pid, std::int64_t rev, std::int64_t rowid) {
    auto found = tx.row(kRevisionRowidSql, Params{pid, rev}, [](const Row& r) { return r.i64(0); });
    if (!found || *found != rowid) throw moved();
}

struct StreamState {
    Db db;
    std::string pid;
    std::vector<PullBatchStored> batches;
    std::vector<http::BodyPiece> tail;
    SpillPlace place;
    // The batch under way, how much of its text left where it lies has been sent, and whether
    // the tail went out.
    std::size_t next = 0;
    std::uint64_t offset = 0;
    bool tail_sent = false;
    // The copy the batch under way is sent from; or, when the disk had no room for one or the
    // copy failed for want of room, that it is read from the database instead.
    std::shared_ptr<SpilledText> spill;
    bool from_database = false;
    // Whether the batch under way's members went out (a copy that could not be made sends them
    // before the text is read).
    bool head_sent = false;
    // Pieces made and not handed out yet, all in memory the answer holds or in files: a batch in
    // hand or the tail goes out about as much a call as any other part, so that the pace of the
    // answer's pieces follows its client also while it writes them.
    std::deque<http::BodyPiece> pending;
};

// How the next call hands out the batch under way.
enum class Way { InHand, Copy, Read, End };

Way way_of(const StreamState& st) {
    if (st.next >= st.batches.size()) return Way::End;
    const PullBatchStored& b = st.batches[st.next];
    if (b.ops) return Way::InHand;
    if (st.place.spills && !st.from_database && b.place.size >= kSpillFrom) return Way::Copy;
    return Way::Read;
}

// A range of a stored text to read, and the piece of the answer it fills.
struct Slice {
    std::size_t piece = 0;
    std::int64_t rev = 0;
    std::int64_t rowid = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

// The batch under way is done: its closing brace, and the next one's start.
void batch_done(StreamState& st, std::string& run) {
    run += '}';
    ++st.next;
    st.offset = 0;
    st.spill.reset();
    st.from_database = false;
    st.head_sent = false;
}

// The tail after the last batch, once, to the pieces not handed out yet.
void add_tail(StreamState& st) {
    if (st.next != st.batches.size() || st.tail_sent) return;
    st.tail_sent = true;
    for (auto& p : st.tail) st.pending.push_back(std::move(p));
    st.tail.clear();
}

// Moves pieces not handed out yet to `out`, about `room` bytes of them: the last one is cut where
// the room ends (a text of the answer's own becomes one shared by its two parts).
void hand_out(StreamState& st, std::vector<http::BodyPiece>& out, std::uint64_t& room) {
    while (!st.pending.empty() && room > 0) {
        http::BodyPiece& p = st.pending.front();
        const std::uint64_t size = p.size();
        if (size <= room) {
            room -= size;
            out.push_back(std::move(p));
            st.pending.pop_front();
            continue;
        }
        if (p.in_file()) {
            out.push_back(http::BodyPiece::file(p.owner, p.fd, p.offset, room));
            p.offset += room;
            p.length -= room;
        } else {
            if (!p.owner) {
                auto text = std::make_shared<const std::string>(std::move(p.own));
                p = http::BodyPiece::keep(text, *text);
            }
            out.push_back(http::BodyPiece::keep(p.owner, p.shared.substr(0, static_cast<std::size_t>(room))));
            p.shared.remove_prefix(static_cast<std::size_t>(room));
        }
        room = 0;
    }
    // Empty pieces go along with whatever came before them.
    while (!st.pending.empty() && st.pending.front().size() == 0) {
        out.push_back(std::move(st.pending.front()));
        st.pending.pop_front();
    }
}

// Batches in hand and texts read from the database, about `most` bytes of the latter, up to the
// first batch that goes another way (`reading`: texts are read; else only batches in hand go).
boost::asio::awaitable<std::vector<http::BodyPiece>> next_in_memory(std::shared_ptr<StreamState> st, std::uint64_t most,
                                                                    bool reading) {
    std::vector<http::BodyPiece> out;
    std::string run;
    std::vector<Slice> slices;
    std::uint64_t room = std::max<std::uint64_t>(most, 1);
    hand_out(*st, out, room);
    while (room > 0) {
        const Way way = way_of(*st);
        if (way == Way::End || way == Way::Copy || (way == Way::Read && !reading)) break;
        PullBatchStored& b = st->batches[st->next];
        if (way == Way::InHand) {
            std::vector<http::BodyPiece> made;
            if (st->next) run += ',';
            append_stored_batch(made, run, b.rev, b.client_id, b.user_id, b.username, b.at, b.ops);
            made.push_back(http::BodyPiece::take(std::exchange(run, {})));
            // Held by the pieces now, and gone once they are written.
            b.ops.reset();
            ++st->next;
            for (auto& p : made) st->pending.push_back(std::move(p));
            add_tail(*st);
            hand_out(*st, out, room);
            continue;
        }
        if (!st->head_sent) {
            if (st->next) run += ',';
            append_batch_head(run, b.rev, b.client_id, b.user_id, b.username, b.at);
            st->head_sent = true;
        }
        const std::uint64_t bytes = std::min(room, b.place.size - st->offset);
        out.push_back(http::BodyPiece::take(std::move(run)));
        run.clear();
        slices.push_back(Slice{out.size(), b.rev, b.place.rowid, st->offset, bytes});
        out.push_back(http::BodyPiece::take({}));
        st->offset += bytes;
        room -= bytes;
        if (st->offset == b.place.size) batch_done(*st, run);
    }
    if (!run.empty()) out.push_back(http::BodyPiece::take(std::move(run)));
    if (st->pending.empty()) {
        add_tail(*st);
        hand_out(*st, out, room);
    }
    if (!slices.empty()) {
        auto read = [pid = st->pid, slices](Tx& tx) {
            std::vector<std::shared_ptr<char[]>> texts;
            texts.reserve(slices.size());
            for (const Slice& s : slices) {
                check_row(tx, pid, s.rev, s.rowid);
                // Not zeroed first: every byte is read into it.
                auto text = std::make_shared_for_overwrite<char[]>(static_cast<std::size_t>(s.bytes));
                if (!tx.read_value("revisions", "ops", s.rowid, s.offset, std::span<char>(text.get(), s.bytes)))
                    throw moved();
                texts.push_back(std::move(text));
            }
            return texts;
        };
        // Always beside the writer: many readers' pieces would otherwise take the writer's turns
        // from other users' writes.
        std::vector<std::shared_ptr<char[]>> texts = co_await st->db.read(std::move(read), true);
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const std::string_view bytes(texts[i].get(), static_cast<std::size_t>(slices[i].bytes));
            out[slices[i].piece] = http::BodyPiece::keep(std::move(texts[i]), bytes);
        }
    }
    co_return out;
}

// Whether a copy's failure is the disk's (no room for it): the text is then read from the
// database instead, where the copy left off.
bool for_want_of_room(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return disk_full(e);
    } catch (const ApiError& e) {
        return e.kind() == ApiError::Kind::InsufficientStorage;
    } catch (...) {
        return false;
    }
}

// One step of the copy of the batch under way, claimed by the caller: from where the copy is, for
// about kCopyStep, in a read transaction on the connection kept for long reads. However it ends,
// also when the answer that began it is gone meanwhile, it tells the copy it ended.
boost::asio::awaitable<void> copy_step(StreamState& st, std::shared_ptr<SpilledText> spill) {
    const PullBatchStored& b = st.batches[st.next];
    // Tells the copy the step ended (with a failure when it never ran: the database closed).
    struct End {
        explicit End(std::shared_ptr<SpilledText> s) : spill(std::move(s)) {}
        End(const End&) = delete;
        End& operator=(const End&) = delete;
        ~End() {
            if (!told) spill->end_step(std::make_exception_ptr(ApiError::internal("answer: the copy's step never ran")));
        }
        std::shared_ptr<SpilledText> spill;
        bool told = false;
    };
    auto end = std::make_shared<End>(spill);
    auto step = [pid = st.pid, rev = b.rev, rowid = b.place.rowid, end](Tx& tx) {
        SpilledText& copy = *end->spill;
        std::exception_ptr failure;
        try {
            check_row(tx, pid, rev, rowid);
            // The file's writes happen inside the transaction, on a connection nobody else waits
            // for: a step then walks the text's pages once, where a transaction per piece would
            // walk them from the start each time. Its time counts from its first piece: the walk to
            // where the copy is comes first, however deep, and every step copies as long.
            std::optional<std::chrono::steady_clock::time_point> until;
            auto sink = [&copy, &until](std::string_view bytes) {
                const auto now = std::chrono::steady_clock::now();
                if (!until) until = now + kCopyStep;
                copy.append(bytes);
                return now < *until;
            };
            if (!tx.copy_value("revisions", "ops", rowid, copy.copied(), kCopyPiece, sink)) throw moved();
        } catch (...) {
            failure = std::current_exception();
        }
        end->told = true;
        copy.end_step(failure);
        if (failure) std::rethrow_exception(failure);
    };
    try {
        co_await st.db.read_apart(std::move(step));
    } catch (...) {
        // Told to the copy by the step, and found there by whoever waits for it.
    }
}

// Until the copy holds bytes of the batch under way past the answer's place in it: steps taken by
// this answer when nobody else takes them. False when the copy cannot go on for want of room (the
// rest is then read from the database); throws its other failures.
boost::asio::awaitable<bool> copied_past(StreamState& st) {
    const std::shared_ptr<SpilledText> spill = st.spill;
    for (;;) {
        const std::uint64_t copied = spill->copied();
        if (copied > st.offset || copied >= spill->size()) co_return true;
        if (const std::exception_ptr failure = spill->failure()) {
            if (for_want_of_room(failure)) co_return false;
            std::rethrow_exception(failure);
        }
        if (spill->claim()) {
            co_await copy_step(st, spill);
            continue;
        }
        co_await spill->wait_past(copied);
    }
}

// The batch under way from its copy: about `most` bytes of it from where the answer is, after a
// transaction that finds the row unchanged. A batch whose copy cannot be made goes the way of a
// text read from the database from the next call on; this one then hands out what it has (its
// head, or an empty piece).
boost::asio::awaitable<std::vector<http::BodyPiece>> next_from_copy(std::shared_ptr<StreamState> st, std::uint64_t most) {
    std::vector<http::BodyPiece> out;
    std::string run;
    PullBatchStored& b = st->batches[st->next];
    if (!st->head_sent) {
        if (st->next) run += ',';
        append_batch_head(run, b.rev, b.client_id, b.user_id, b.username, b.at);
    }
    if (!st->spill) {
        const std::string key = st->pid + "/" + std::to_string(b.rev) + "/" + std::to_string(b.place.rowid);
        st->spill = st->place.spills->find_or_make(key, b.place.size, [place = st->place, size = b.place.size] {
            DiskHold hold = place.space ? place.space->hold(place.client, size) : DiskHold{};
            // The whole text's room at once: a copy the disk cannot hold is refused before anything
            // is written, and the text is read from the database instead.
            hold.take_ahead(size);
            return TempFile(place.dir, std::move(hold));
        });
    }
    if (!co_await copied_past(*st)) {
        st->spill.reset();
        st->from_database = true;
        // The head goes now, if it has not, and the next call reads the text from where this
        // answer is in it. No piece at all would end the stream: an empty one stands in.
        out.push_back(http::BodyPiece::take(std::move(run)));
        st->head_sent = true;
        co_return out;
    }
    auto check = [pid = st->pid, rev = b.rev, rowid = b.place.rowid](Tx& tx) { check_row(tx, pid, rev, rowid); };
    co_await st->db.read(std::move(check), true);
    st->head_sent = true;
    const std::uint64_t bytes = std::min(std::max<std::uint64_t>(most, 1), st->spill->copied() - st->offset);
    if (!run.empty()) out.push_back(http::BodyPiece::take(std::move(run)));
    run.clear();
    out.push_back(http::BodyPiece::file(st->spill, st->spill->fd(), st->offset, bytes));
    st->offset += bytes;
    if (st->offset == b.place.size) {
        batch_done(*st, run);
        out.push_back(http::BodyPiece::take(std::move(run)));
        // The tail goes with the next call.
        add_tail(*st);
    }
    co_return out;
}

// Whether the next call reads stored bytes into memory.
bool reads_next(const StreamState& st) { return st.pending.empty() && way_of(st) == Way::Read; }

boost::asio::awaitable<std::vector<http::BodyPiece>> stream_next(std::shared_ptr<StreamState> st, std::uint64_t most) {
    if (!st->pending.empty()) co_return co_await next_in_memory(std::move(st), most, false);
    switch (way_of(*st)) {
        case Way::Copy: co_return co_await next_from_copy(std::move(st), most);
        case Way::Read: co_return co_await next_in_memory(std::move(st), most, true);
        case Way::InHand:
        case Way::End: break;
    }
    co_return co_await next_in_memory(std::move(st), most, false);
}

}  // namespace

void check_places(Tx& tx, std::string_view pid, std::vector<PullBatchStored*> batches) {
    for (PullBatchStored* b : batches) {
        auto check = [b](std::string_view text) {
            b->place.size = text.size();
            // A short text kept here would stay in memory for as long as a slow client takes to
            // reach it; left where it lies, it is read with its neighbours when its turn comes.
            if (!stored_ops::written_count(text)) b->ops = std::make_shared<const StoredOps>(text);
        };
        if (!read_in_place(tx, pid, b->rev, b->place.rowid, check)) throw moved();
    }
}

std::vector<std::vector<PullBatchStored*>> check_groups(std::vector<PullBatchStored>& batches, const KnownLists* known) {
    return piece_groups(batches, [known](const PullBatchStored& b) -> std::optional<std::uint64_t> {
        if (b.ops || (known && known->count(b.rev))) return std::nullopt;
        return b.place.size;
    });
}

std::uint64_t batches_bytes(const std::vector<PullBatchStored>& batches) {
    std::uint64_t n = 0;
    std::string head;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const PullBatchStored& b = batches[i];
        head.clear();
        append_batch_head(head, b.rev, b.client_id, b.user_id, b.username, b.at);
        n += (i ? 1 : 0) + head.size() + text_bytes(b) + 1;
    }
    return n;
}

http::BodyStream batch_stream(Db db, std::string pid, std::vector<PullBatchStored> batches,
                              std::vector<http::BodyPiece> tail, std::uint64_t kept, SpillPlace place) {
    http::BodyStream out;
    out.length = batches_bytes(batches);
    out.held = kept;
    for (const auto& p : tail) {
        out.length += p.bytes().size();
        out.held += p.bytes().size();
    }
    // The members of each batch, with what a string costs beside its bytes.
    for (const auto& b : batches) out.held += b.client_id.size() + b.user_id.size() + b.username.size() + 96;
    auto st = std::make_shared<StreamState>(
        StreamState{std::move(db), std::move(pid), std::move(batches), std::move(tail), std::move(place)});
    out.next = [st](std::uint64_t most) { return stream_next(st, most); };
    out.reads = [st] { return reads_next(*st); };
    return out;
}

bool streams_texts(const PushWritten& written) {
    return std::any_of(written.texts.begin(), written.texts.end(), [](const OpsText& t) { return !t; });
}

std::vector<PullBatchStored> concurrent_batches(PushWritten& written) {
    std::vector<PullBatchStored> out;
    out.reserve(written.texts.size());
    for (std::size_t i = 0; i < written.texts.size(); ++i) {
        RevBatch& b = written.result.batches[i];
        out.push_back(PullBatchStored{b.rev, std::move(b.client_id), std::move(b.user_id), std::move(b.username), b.at,
                                      std::move(written.texts[i]), written.places[i]});
    }
    written.texts.clear();
    written.places.clear();
    return out;
}

http::Response push_answer_streamed(Db db, std::string pid, PushWritten&& written, std::vector<PullBatchStored> concurrent,
                                    std::uint64_t kept, SpillPlace place) {
    const PushResult& r = written.result;
    std::vector<http::BodyPiece> tail;
    std::string run;
    if (r.batches.size() > concurrent.size()) {
        // The new revision, after the concurrent ones.
        if (!concurrent.empty()) run += ',';
        append_new_batch(tail, run, r.batches.back(), written);
    }
    run += push_answer_tail(r);
    tail.push_back(http::BodyPiece::take(std::move(run)));
    http::Response resp = http::Response::json_text(200, push_answer_head(r));
    resp.stream = batch_stream(std::move(db), std::move(pid), std::move(concurrent), std::move(tail), kept, std::move(place));
    return resp;
}

http::Response pull_answer_streamed(Db db, std::string pid, PullParts&& parts, std::uint64_t kept, SpillPlace place) {
    std::vector<http::BodyPiece> tail;
    tail.push_back(http::BodyPiece::take(pull_answer_tail(parts.window)));
    http::Response resp = http::Response::json_text(200, pull_answer_head(parts.window));
    resp.stream = batch_stream(std::move(db), std::move(pid), std::move(parts.batches), std::move(tail), kept, std::move(place));
    return resp;
}

}  // namespace zd::routes::projects
