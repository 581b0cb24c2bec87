// Answers that carry stored operation texts too large to hold all at once (a pull of many large
// revisions, a push rebased over them): the texts are checked where they lie first, so that the
// answer's length is known, and then read a piece at a time while the answer is sent, each piece
// as large as the server asks for its client's pace. A stored revision never changes once
// written, so the pieces read later are the texts checked earlier, but for one thing: an account's
// deletion overwrites its projects' large texts with zeros in place, a piece a transaction, after
// it has marked them deleted. So each piece is read in a transaction that finds its project not
// deleted and its row the one checked; else the answer ends before a changed byte goes out.
#include "routes/projects.hpp"
#include "routes/projects_texts.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "stored_ops.hpp"

namespace zd::routes::projects {

namespace {

constexpr std::string_view kRevisionRowidSql =
    "SELECT r.rowid FROM revisions r JOIN projects p ON p.id = r.project_id AND p.deleted = 0 "
    "WHERE r.project_id = ?1 AND r.rev = ?2";

ApiError moved() { return ApiError::internal("answer: revisions moved during the read"); }

// The bytes an answer writes for a text in hand: the text, or the operations it reads as.
std::uint64_t text_bytes(const PullBatchStored& b) {
    if (!b.ops) return b.place.size;
    if (b.ops->written()) return b.ops->text().size();
    return rewritten_ops_text(b.ops->text()).size();
}

struct StreamState {
    Db db;
    std::string pid;
    std::vector<PullBatchStored> batches;
    std::vector<http::BodyPiece> tail;
    // The batch under way, how much of its text left where it lies has been read, and whether
    // the tail went out.
    std::size_t next = 0;
    std::uint64_t offset = 0;
    bool tail_sent = false;
};

// A range of a stored text to read, and the piece of the answer it fills.
struct Slice {
    std::size_t piece = 0;
    std::int64_t rev = 0;
    std::int64_t rowid = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

boost::asio::awaitable<std::vector<http::BodyPiece>> stream_next(std::shared_ptr<StreamState> st, std::uint64_t most) {
    std::vector<http::BodyPiece> out;
    std::string run;
    std::vector<Slice> slices;
    std::uint64_t room = std::max<std::uint64_t>(most, 1);
    while (st->next < st->batches.size() && room > 0) {
        PullBatchStored& b = st->batches[st->next];
        if (b.ops) {
            if (st->next) run += ',';
            append_stored_batch(out, run, b.rev, b.client_id, b.user_id, b.username, b.at, b.ops);
            room -= std::min<std::uint64_t>(room, b.ops->text().size());
            // Held by the pieces now, and gone once they are written.
            b.ops.reset();
            ++st->next;
            continue;
        }
        if (st->offset == 0) {
            if (st->next) run += ',';
            append_batch_head(run, b.rev, b.client_id, b.user_id, b.username, b.at);
        }
        const std::uint64_t bytes = std::min(room, b.place.size - st->offset);
        out.push_back(http::BodyPiece::take(std::move(run)));
        run.clear();
        slices.push_back(Slice{out.size(), b.rev, b.place.rowid, st->offset, bytes});
        out.push_back(http::BodyPiece::take({}));
        st->offset += bytes;
        room -= bytes;
        if (st->offset == b.place.size) {
            run += '}';
            ++st->next;
            st->offset = 0;
        }
    }
    if (!run.empty()) out.push_back(http::BodyPiece::take(std::move(run)));
    if (st->next == st->batches.size() && !st->tail_sent) {
        st->tail_sent = true;
        for (auto& p : st->tail) out.push_back(std::move(p));
        st->tail.clear();
    }
    if (!slices.empty()) {
        auto read = [pid = st->pid, slices](Tx& tx) {
            std::vector<std::shared_ptr<char[]>> texts;
            texts.reserve(slices.size());
            for (const Slice& s : slices) {
                // The row is the one checked (a row id can be taken again once its row is gone),
                // and its project not deleted: none of its texts is overwritten in this transaction.
                auto rowid = tx.row(kRevisionRowidSql, Params{pid, s.rev}, [](const Row& r) { return r.i64(0); });
                if (!rowid || *rowid != s.rowid) throw moved();
                // Not zeroed first: every byte is read into it.
                auto text = std::make_shared_for_overwrite<char[]>(static_cast<std::size_t>(s.bytes));
                if (!tx.read_value("revisions", "ops", s.rowid, s.offset, std::span<char>(text.get(), s.bytes)))
                    throw moved();
                texts.push_back(std::move(text));
            }
            return texts;
        };
        // Always beside the writer: a piece deep into a long text costs more than its bytes (the
        // database walks the text's pages from its start, tens of milliseconds 80 MB in), and many
        // readers' pieces would otherwise take the writer's turns from other users' writes.
        std::vector<std::shared_ptr<char[]>> texts = co_await st->db.read(std::move(read), true);
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const std::string_view bytes(texts[i].get(), static_cast<std::size_t>(slices[i].bytes));
            out[slices[i].piece] = http::BodyPiece::keep(std::move(texts[i]), bytes);
        }
    }
    co_return out;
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
                              std::vector<http::BodyPiece> tail, std::uint64_t kept) {
    http::BodyStream out;
    out.length = batches_bytes(batches);
    out.held = kept;
    for (const auto& p : tail) {
        out.length += p.bytes().size();
        out.held += p.bytes().size();
    }
    // The members of each batch, with what a string costs beside its bytes.
    for (const auto& b : batches) out.held += b.client_id.size() + b.user_id.size() + b.username.size() + 96;
    auto st = std::make_shared<StreamState>(StreamState{std::move(db), std::move(pid), std::move(batches), std::move(tail)});
    out.next = [st](std::uint64_t most) { return stream_next(st, most); };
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
                                    std::uint64_t kept) {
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
    resp.stream = batch_stream(std::move(db), std::move(pid), std::move(concurrent), std::move(tail), kept);
    return resp;
}

http::Response pull_answer_streamed(Db db, std::string pid, PullParts&& parts, std::uint64_t kept) {
    std::vector<http::BodyPiece> tail;
    tail.push_back(http::BodyPiece::take(pull_answer_tail(parts.window)));
    http::Response resp = http::Response::json_text(200, pull_answer_head(parts.window));
    resp.stream = batch_stream(std::move(db), std::move(pid), std::move(parts.batches), std::move(tail), kept);
    return resp;
}

}  // namespace zd::routes::projects
