// Long stored texts copied out for the answers that send them: a stored value handed on a piece
// at a time through one handle, one copy per text however many answers hold it, and the copy's
// steps taken one at a time with their waiters woken.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db.hpp"
#include "support/tempdb.hpp"
#include "text_spills.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;

// A value whose every byte tells where it lies.
std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

TEST(CopyValue, HandsOnAStoredValueFromAnOffsetAPieceAtATime) {
    test::TempDb t;
    const std::string value = patterned((std::size_t{3} << 20) + 5);
    const std::int64_t rowid = t.db.run_sync([&](Tx& tx) {
        tx.exec("CREATE TABLE vals (v BLOB)");
        tx.exec("INSERT INTO vals (v) VALUES (?1)", Params{value});
        return tx.last_insert_rowid();
    });
    struct Case {
        std::uint64_t offset;
        std::size_t piece;
        int stop_after;  // pieces before the sink says stop; 0: never
        std::optional<std::uint64_t> copied;
    };
    const std::uint64_t size = value.size();
    for (const Case& c : {Case{0, 64 << 10, 0, size}, Case{1000, 64 << 10, 0, size - 1000},
                          Case{1000, 64 << 10, 2, 2 * (64 << 10)}, Case{size - 3, 1 << 20, 0, 3}, Case{size, 1 << 20, 0, 0},
                          Case{size + 1, 1 << 20, 0, std::nullopt}}) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", stop after " + std::to_string(c.stop_after));
        std::string got;
        std::size_t largest = 0;
        int pieces = 0;
        const auto copied = t.db.run_sync([&](Tx& tx) {
            return tx.copy_value("vals", "v", rowid, c.offset, c.piece, [&](std::string_view bytes) {
                got += bytes;
                largest = std::max(largest, bytes.size());
                return ++pieces != c.stop_after;
            });
        });
        EXPECT_EQ(copied, c.copied);
        if (!c.copied) continue;
        EXPECT_EQ(got.size(), *c.copied);
        EXPECT_TRUE(got == value.substr(static_cast<std::size_t>(c.offset), got.size())) << "the stored bytes, in order";
        EXPECT_LE(largest, c.piece);
    }
    const auto gone = t.db.run_sync([&](Tx& tx) {
        return tx.copy_value("vals", "v", rowid + 1, 0, 1 << 20, [](std::string_view) { return true; });
    });
    EXPECT_FALSE(gone.has_value()) << "no such row";
}

TempFile temp_file() { return TempFile(std::filesystem::temp_directory_path()); }

// One step of `copy`: its first byte, the file made for it.
void step(SpilledText& copy) {
    ASSERT_TRUE(copy.claim());
    copy.append("x");
    copy.end_step();
}

TEST(TextSpills, OneCopyAKeyWhileAnAnswerHoldsIt) {
    TextSpills spills;
    auto a = spills.find_or_make("p/1/7", 100, temp_file);
    auto b = spills.find_or_make("p/1/7", 100, temp_file);
    auto c = spills.find_or_make("p/2/8", 100, temp_file);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a, b) << "the same copy for the same text";
    EXPECT_NE(a, c);
    EXPECT_EQ(spills.made(), 0u) << "no file before a step";
    step(*a);
    step(*c);
    EXPECT_EQ(b->copied(), 1u) << "the step of one answer is the other's";
    EXPECT_EQ(spills.made(), 2u);
    EXPECT_EQ(spills.alive(), 2u);
    a.reset();
    EXPECT_EQ(spills.alive(), 2u) << "still held by another answer";
    b.reset();
    c.reset();
    EXPECT_EQ(spills.alive(), 0u) << "gone with the last answer that held it";
    auto again = spills.find_or_make("p/1/7", 100, temp_file);
    step(*again);
    EXPECT_EQ(again->copied(), 1u) << "a text no answer holds is copied anew";
    EXPECT_EQ(spills.made(), 3u);
}

// A copy that failed for want of room is not handed to the next answer while an older one still
// holds it: the next one tries anew, and once there is room it has its copy.
TEST(TextSpills, ACopyThatFailedIsNotHandedOutAgain) {
    TextSpills spills;
    bool room = false;
    auto make = [&room]() -> TempFile {
        if (!room) throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        return temp_file();
    };
    auto failed = spills.find_or_make("p/1/7", 100, make);
    ASSERT_TRUE(failed->claim());
    try {
        failed->append("x");
        ADD_FAILURE() << "the append should fail";
    } catch (const std::system_error&) {
        failed->end_step(std::current_exception());
    }
    EXPECT_EQ(spills.made(), 0u);
    room = true;
    auto next = spills.find_or_make("p/1/7", 100, make);
    EXPECT_NE(next, failed) << "held still, but failed";
    step(*next);
    EXPECT_EQ(next->copied(), 1u);
    EXPECT_EQ(spills.made(), 1u);
    EXPECT_EQ(spills.find_or_make("p/1/7", 100, make), next) << "the sound copy is shared";
}

// The file is made by the first step, not by the look-up: a disk without room for it fails that
// step (the caller then reads the text from the database) and stops the copy.
TEST(SpilledText, TheFirstStepMakesTheFileAndADiskWithoutRoomFailsIt) {
    int made = 0;
    auto copy = std::make_shared<SpilledText>(10, [&made]() -> TempFile {
        ++made;
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
    });
    EXPECT_EQ(made, 0) << "nothing made before a step";
    ASSERT_TRUE(copy->claim());
    try {
        copy->append("0123456789");
        ADD_FAILURE() << "the append should fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
        copy->end_step(std::current_exception());
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(copy->copied(), 0u);
    EXPECT_TRUE(copy->failure() != nullptr);
    EXPECT_FALSE(copy->claim()) << "the copy stops for good";
}

// Runs `task` on an io_context of its own thread; its future.
template <class T>
std::future<T> started(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
}

TEST(SpilledText, StepsGoOneAtATimeAndTheirWaitersWakeAsBytesComeAndWhenTheyEnd) {
    auto copy = std::make_shared<SpilledText>(10, temp_file);
    EXPECT_EQ(copy->copied(), 0u);
    ASSERT_TRUE(copy->claim());
    EXPECT_FALSE(copy->claim()) << "one step at a time";
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    std::thread loop([&ioc] { ioc.run(); });
    // A waiter for bytes past 0 wakes when some come.
    auto woken = started(ioc, copy->wait_past(0));
    EXPECT_EQ(woken.wait_for(100ms), std::future_status::timeout) << "nothing copied yet";
    copy->append("hello");
    ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(copy->copied(), 5u);
    char head[5] = {};
    ASSERT_EQ(::pread(copy->fd(), head, 5, 0), 5);
    EXPECT_EQ(std::string(head, 5), "hello");
    // One waiting past what is there wakes when the step ends, whether or not it copied more.
    auto at_end = started(ioc, copy->wait_past(5));
    EXPECT_EQ(at_end.wait_for(100ms), std::future_status::timeout);
    copy->end_step();
    ASSERT_EQ(at_end.wait_for(5s), std::future_status::ready);
    // With no step under way a wait returns at once: the waiter is to take the next step.
    auto none = started(ioc, copy->wait_past(5));
    ASSERT_EQ(none.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(copy->claim()) << "the next step, from where the copy is";
    // A step that fails stops the copy for good, and its waiters learn of it.
    auto failed = started(ioc, copy->wait_past(5));
    copy->end_step(std::make_exception_ptr(std::runtime_error("the row moved")));
    ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(copy->failure() != nullptr);
    EXPECT_FALSE(copy->claim());
    work.reset();
    loop.join();
}

TEST(SpilledText, AWholeCopyTakesNoFurtherStep) {
    auto copy = std::make_shared<SpilledText>(3, temp_file);
    ASSERT_TRUE(copy->claim());
    copy->append("abc");
    copy->end_step();
    EXPECT_EQ(copy->copied(), 3u);
    EXPECT_FALSE(copy->claim());
    EXPECT_EQ(copy->failure(), nullptr);
}

}  // namespace
}  // namespace zd
