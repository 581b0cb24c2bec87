// An author's catalogue figures (the used bytes, the last hour's versions), through the HTTP server
// run in this process: they read through every version's data, and beside a busy disk the pages
// the page cache has dropped come back from the disk. Those reads are made beside the writing
// connection, before the unit that needs the figures, so that the writing connection, which every
// other request waits for, does not wait for the disk itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "lib.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::bearer;
using test::bearer_json;

std::string preset(std::size_t filler) {
    return json({{"preset", {{"effect", "e"}, {"params", json::object()}}}, {"s", std::string(filler, 'p')}}).dump();
}

// Bytes each thread of this process has had read from the disk for it, by thread id.
std::map<long, std::int64_t> disk_reads() {
    std::map<long, std::int64_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream io(task.path() / "io");
        std::string key;
        std::int64_t value = 0;
        while (io >> key >> value)
            if (key == "read_bytes:") out[std::stol(task.path().filename().string())] = value;
    }
    return out;
}

// The pages of `fd`'s file that are in the page cache, and all of them.
std::pair<std::size_t, std::size_t> cached_pages(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return {0, 0};
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (static_cast<std::size_t>(st.st_size) + page - 1) / page;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return {pages, pages};
    std::vector<unsigned char> in(pages);
    std::size_t cached = pages;
    if (::mincore(map, static_cast<std::size_t>(st.st_size), in.data()) == 0)
        cached = static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return {cached, pages};
}

// Writes the database's files out and drops their pages from the page cache, as a busy machine's
// memory management does with pages left alone for a while; true once at most a tenth of them are
// left (the log's copier may be writing some meanwhile, which cannot be dropped until written).
bool drop_cached(const fs::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::size_t cached = 0, pages = 0;
        for (const char* name : {"zd-revev.sqlite3", "zd-revev.sqlite3-wal"}) {
            const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            const auto [c, p] = cached_pages(fd);
            cached += c;
            pages += p;
            ::close(fd);
        }
        if (cached * 10 <= pages) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(PublishUnits, TheAuthorsVersionsAreReadFromTheDiskBesideTheWritingConnection) {
    if (!fs::exists("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/io"))
        GTEST_SKIP() << "no per-thread disk accounting here";
    struct statfs where {};
    if (::statfs(fs::temp_directory_path().c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the temporary directory is in memory: nothing is read from a disk";

    test::TestState state([](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
        c.community_publish_per_hour = 1000;
        c.community_quota_bytes = std::uint64_t{1} << 40;
    });
    test::InProcessHttp server;
    const std::uint16_t port = server.start(zd::app(state.state()));
    auto signed_up = test::http_request(port, "POST", "/api/auth/register", {{"content-type", "application/json"}},
                                        json({{"username", "author"}, {"password", "correct horse battery"}}).dump());
    ASSERT_EQ(signed_up.status, 201) << signed_up.body;
    const std::string token = json::parse(signed_up.body)["access_token"];

    // More versions than the writing connection's own cache of pages holds (32 MiB), so that it
    // reads them through the page cache too.
    constexpr int kItems = 14;
    constexpr std::size_t kFiller = 3'500'000;
    std::string item;
    for (int i = 0; i < kItems; ++i) {
        auto r = test::http_request(port, "POST", "/api/community/items", bearer_json(token),
                                    R"({"kind":"preset","name":"Large )" + std::to_string(i) +
                                        R"(","license":"MIT","data":)" + preset(kFiller) + "}");
        ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
        item = json::parse(r.body)["id"];
    }
    const std::int64_t versions = std::int64_t{kItems} * static_cast<std::int64_t>(kFiller);

    boost::asio::io_context io;
    auto tid = boost::asio::co_spawn(io, state.state().db.run([](Tx&) { return static_cast<long>(::syscall(SYS_gettid)); }),
                                     boost::asio::use_future);
    io.run();
    const long writer = tid.get();

    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"a new item", "POST", "/api/community/items",
         R"({"kind":"preset","name":"Small","license":"MIT","data":)" + preset(100) + "}", 201},
        {"a new version", "POST", "/api/community/items/" + item + "/versions", R"({"data":)" + preset(200) + "}", 200},
        {"the quota", "GET", "/api/community/me/quota", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(drop_cached(state.state().config->data_dir)) << "the database's pages stayed in the page cache";
        const auto before = disk_reads();
        auto r = test::http_request(port, c.method, c.path, c.body.empty() ? bearer(token) : bearer_json(token), c.body);
        const auto after = disk_reads();
        ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
        std::int64_t all = 0;
        for (const auto& [thread, bytes] : after) all += bytes - (before.count(thread) ? before.at(thread) : 0);
        const std::int64_t on_writer = after.at(writer) - before.at(writer);
        // The versions did come from the disk (else the test shows nothing), but not for the
        // writing connection.
        EXPECT_GE(all, versions / 2) << "bytes read from the disk by every thread";
        EXPECT_LT(on_writer, versions / 10) << "bytes read from the disk for the writing connection";
    }
    // The figures are the author's, whichever connection read the pages first.
    auto quota = test::http_request(port, "GET", "/api/community/me/quota", bearer(token));
    ASSERT_EQ(quota.status, 200);
    EXPECT_EQ(json::parse(quota.body)["items"], kItems + 1);
    EXPECT_EQ(json::parse(quota.body)["publishes_last_hour"], kItems + 2);
}

}  // namespace
}  // namespace zd
