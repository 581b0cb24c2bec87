// Large stored texts copied into unnamed files under tmp/ for the answers that send them, one copy
// a text however many answers send it. A piece of such a file goes from the page cache to the
// client at the same cost wherever it lies in the text, where a piece read from the database costs
// a walk of the text's pages from its start; and an answer waiting for its client holds a share of
// the disk, never of the working memory others wait for.
//
// The copy is made a step at a time by the answers that need its bytes: the first one that finds
// no step under way runs the next (a read transaction of bounded length, so that no snapshot of the
// database is held for long), the others wait for it. A step ends whatever becomes of the answer
// that began it, and tells the waiters; one of them takes the next step if bytes are still missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "temp_file.hpp"

namespace zd {

class SpilledText {
public:
    // The file is made by the first step (`make`: it may throw, as a disk with no room for the copy
    // does), on the step's thread: making a file may wait for the disk.
    SpilledText(std::uint64_t size, std::function<TempFile()> make) : size_(size), make_(std::move(make)) {}
    SpilledText(const SpilledText&) = delete;
    SpilledText& operator=(const SpilledText&) = delete;

    // The text's length, and once copied() is above 0, the file's descriptor (the first copied()
    // bytes are the text's).
    std::uint64_t size() const noexcept { return size_; }
    int fd() const noexcept { return file_.fd(); }
    std::uint64_t copied() const;
    // Why the copy cannot go on, once a step failed (null while it has not).
    std::exception_ptr failure() const;

    // Claims the next step for the caller: true when none is under way and bytes are missing; the
    // step then copies from copied(), and must end with end_step() whatever happens.
    bool claim();
    // For the step, on its thread: appends `bytes` to the file (made first) and tells the waiters.
    // Throws as the file's making and TempFile::append do (a full disk).
    void append(std::string_view bytes);
    // For the step: it ended, with `failure` when it failed (the copy then stops for good).
    void end_step(std::exception_ptr failure = nullptr);

    // Waits until more than `seen` bytes are copied, the step under way ends, or the copy fails;
    // returns at once when none of them can still happen (no step under way). Safe to cancel.
    boost::asio::awaitable<void> wait_past(std::uint64_t seen);

private:
    struct Waiter;
    void wake_locked(std::vector<std::shared_ptr<Waiter>>& out);

    const std::uint64_t size_;
    std::function<TempFile()> make_;
    TempFile file_;
    std::atomic<std::uint64_t> copied_{0};
    mutable std::mutex mu_;
    bool stepping_ = false;
    std::exception_ptr failure_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The copies answers hold now, by key. Copies are handles to the same set.
class TextSpills {
public:
    TextSpills();

    // The copy of `key` (a text of `size` bytes) an answer holds, else a new one whose first step
    // makes its file with `make`. The copy lives as long as an answer holds it. Makes nothing and
    // never waits but for the set's lock.
    std::shared_ptr<SpilledText> find_or_make(const std::string& key, std::uint64_t size,
                                              std::function<TempFile()> make) const;
    // Copies alive now, and files of copies made so far (for tests and benchmarks).
    std::size_t alive() const;
    std::uint64_t made() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zd
