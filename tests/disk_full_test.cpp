// A full disk: every write refused for want of space answers 507 with the error body and leaves
// nothing half-written, and works again once there is room; below the reserve, which counts what
// copying the database's log back needs, data writes stop while sign-ins and reads go on, and
// below the floor every write stops; the health answer keeps its four members and the server
// stays healthy; below the reserve and past a client's share transfers stop;
// an answer that cannot wait in a file holds nothing of the memory budget while its client does
// not read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "disk_space.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "openapi.hpp"
#include "routes/mod.hpp"
#include "support/async.hpp"
#include "support/file_limit.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"
#include "support/tempdb.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kFullBody = R"({"error":"insufficient_storage","message":"no space left on the server's disk"})";
const std::string kPassword = "correct horse battery staple";

// Figures a test sets: a file system of `size` bytes with `free` bytes free, read once.
struct FakeDisk {
    std::uint64_t size = std::uint64_t{4} << 30;
    std::uint64_t free = std::uint64_t{4} << 30;

    void install(DiskSpace& space, std::chrono::steady_clock::duration max_age = std::chrono::hours(1)) {
        space.probe_with([this] { return std::optional<DiskFigures>(DiskFigures{size, free}); }, max_age);
    }
};

template <class P>
bool eventually(P p, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

// ---------------------------------------------------------------------------------------------
// The reserve and the shares

TEST(DiskSpace, TheReserveIs256MiBOrAQuarterOfASmallerFileSystem) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {64 * kMiB, 16 * kMiB}, {1024 * kMiB, 256 * kMiB}, {std::uint64_t{1} << 40, 256 * kMiB}};
    for (const auto& [size, reserve] : cases) EXPECT_EQ(DiskSpace::reserve_for(size), reserve) << size;
}

TEST(DiskSpace, TransfersStopAtTheReserveAndEachClientAtItsShare) {
    FakeDisk disk;
    disk.free = DiskSpace::reserve_for(disk.size) + 800 * kMiB;
    auto space = DiskSpace::of("/");
    disk.install(*space);
    const auto refused = [](DiskHold& h, std::uint64_t bytes) {
        try {
            h.grow(bytes);
        } catch (const DiskRefused& e) {
            return std::optional<DiskRefused::Why>(e.why());
        }
        return std::optional<DiskRefused::Why>();
    };
    // 800 MiB of room: an eighth each, or the whole of what one transfer may need while it fits.
    DiskHold a = space->hold("u:a", 16 * kMiB);
    EXPECT_FALSE(refused(a, 100 * kMiB));
    EXPECT_EQ(refused(a, 1), DiskRefused::Why::Share);
    DiskHold a_blob = space->hold("u:a", 200 * kMiB);
    EXPECT_FALSE(refused(a_blob, 100 * kMiB)) << "a transfer that may need 200 MiB has that much";
    EXPECT_EQ(refused(a_blob, 1), DiskRefused::Why::Share);
    DiskHold a_huge = space->hold("u:a", 900 * kMiB);
    EXPECT_EQ(refused(a_huge, 1), DiskRefused::Why::Share) << "more than the room: an eighth only";
    // Others are not held back by a's transfers; what is given back may be taken again.
    DiskHold b = space->hold("u:b", 16 * kMiB);
    EXPECT_FALSE(refused(b, 100 * kMiB));
    EXPECT_EQ(space->held("u:a"), 200 * kMiB);
    a = DiskHold();
    EXPECT_EQ(space->held("u:a"), 100 * kMiB);
    EXPECT_EQ(space->held(), 200 * kMiB);
    // Without a client only the reserve counts: 300 MiB were written since the figures were read
    // (what a's closed file gave back is known once they are read again).
    DiskHold mine = space->hold("", 0);
    EXPECT_FALSE(refused(mine, 499 * kMiB));
    EXPECT_EQ(refused(mine, 2 * kMiB), DiskRefused::Why::Reserve);
    EXPECT_FALSE(space->full()) << "writes so far are estimates; full is what the file system tells";

    // Below the reserve nothing grows, whoever asks.
    disk.free = DiskSpace::reserve_for(disk.size) - 1;
    disk.install(*space);
    EXPECT_TRUE(space->full());
    DiskHold c = space->hold("u:c", 16 * kMiB);
    EXPECT_EQ(refused(c, 1), DiskRefused::Why::Reserve);
    // Read again once older than their age: room again.
    disk.install(*space, 0s);
    disk.free = DiskSpace::reserve_for(disk.size) + kMiB;
    EXPECT_FALSE(space->full());
    EXPECT_FALSE(refused(c, 4096));
}

TEST(DiskSpace, WhatIsTakenAheadCountsAtOnceAndIsUsedUpByTheWrites) {
    FakeDisk disk;
    disk.free = DiskSpace::reserve_for(disk.size) + 80 * kMiB;
    auto space = DiskSpace::of("/");
    disk.install(*space);
    // 80 MiB of room: a transfer that may need 16 MiB has a share of 16 MiB.
    DiskHold first = space->hold("u:a", 16 * kMiB);
    first.take_ahead(12 * kMiB);
    EXPECT_EQ(space->held("u:a"), 12 * kMiB) << "held before a byte is written";
    DiskHold second = space->hold("u:a", 16 * kMiB);
    try {
        second.take_ahead(12 * kMiB);
        ADD_FAILURE() << "two transfers of 12 MiB in a share of 16 MiB";
    } catch (const DiskRefused& e) {
        EXPECT_EQ(e.why(), DiskRefused::Why::Share);
    }
    EXPECT_EQ(second.bytes(), 0u);
    EXPECT_EQ(space->held("u:a"), 12 * kMiB) << "the refused one took nothing";
    // The writes use up what was taken ahead; past it they take more.
    first.grow(12 * kMiB);
    EXPECT_EQ(space->held("u:a"), 12 * kMiB);
    first.grow(kMiB);
    EXPECT_EQ(space->held("u:a"), 13 * kMiB);
    EXPECT_EQ(first.bytes(), 13 * kMiB);
    // What is taken ahead leaves the free space at once for everybody, the reserve included.
    DiskHold other = space->hold("", 0);
    other.take_ahead(67 * kMiB);
    DiskHold more = space->hold("", 0);
    try {
        more.grow(kMiB);
        ADD_FAILURE() << "the reserve was spent by bytes not yet written";
    } catch (const DiskRefused& e) {
        EXPECT_EQ(e.why(), DiskRefused::Why::Reserve);
    }
    // Given back unwritten, it is free again without reading the figures anew.
    other = DiskHold();
    EXPECT_NO_THROW(more.grow(kMiB));
    EXPECT_EQ(space->held(), 14 * kMiB);
}

// ---------------------------------------------------------------------------------------------
// Every kind of write on a full disk

struct Api {
    test::TestState t{[](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
    }};
    AppState& st = t.state();
    http::Service service{st, routes::api_router(1 << 20)};

    http::Response call(const std::string& method, const std::string& target, const std::string& token,
                        std::optional<std::string> json_body) {
        return test::call(service, method, target, token, std::move(json_body));
    }
    http::Response raw(const std::string& method, const std::string& target, const std::string& token,
                       const std::string& bytes, const std::string& type) {
        http::Request req = test::api_request(method, target, token);
        req.headers.append("content-type", type);
        req.content_length = bytes.size();
        req.body_source = test::body_once(bytes);
        return test::run_sync(service.handle(req));
    }
    // Rows of every table, and the blob files.
    std::vector<std::pair<std::string, std::int64_t>> everything() {
        auto tables = st.db.run_sync([](Tx& tx) {
            return tx.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
                           Params{}, [](const Row& r) { return r.text(0); });
        });
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& name : tables) out.emplace_back(name, test::count(st.db, "SELECT COUNT(*) FROM \"" + name + "\""));
        std::int64_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(st.blobs.root()))
            if (e.is_regular_file()) ++files;
        out.emplace_back("blob files", files);
        return out;
    }
};

TEST(FullDisk, EveryKindOfWriteAnswers507LeavesNothingAndWorksOnceThereIsRoom) {
    Api api;
    auto reg = api.call("POST", "/api/auth/register", {}, json{{"username", "ann"}, {"password", kPassword}}.dump());
    ASSERT_EQ(reg.status, 201) << reg.body;
    const json session = json::parse(reg.body);
    const std::string tok = session["access_token"];
    const std::string tid = json::parse(api.call("GET", "/api/teams", tok, {}).body)[0]["id"];
    auto made = api.call("POST", "/api/teams/" + tid + "/projects", tok, R"({"name":"P","snapshot":{}})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string pid = json::parse(made.body)["id"];
    const std::string zip = "PK\x03\x04" + std::string(2000, 'z');
    ASSERT_EQ(api.raw("PUT", "/api/teams/" + tid + "/blobs/" + crypto::sha256_hex(zip), tok, zip, "application/zip").status, 200);
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    const std::string blob = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(50000, 'q');

    struct Write {
        const char* name;
        std::function<http::Response()> send;
        int ok;
    };
    const std::vector<Write> writes{
        {"register", [&] { return api.call("POST", "/api/auth/register", {}, json{{"username", "bob"}, {"password", kPassword}}.dump()); }, 201},
        {"sign-in", [&] { return api.call("POST", "/api/auth/login", {}, json{{"username", "ann"}, {"password", kPassword}}.dump()); }, 200},
        {"team create", [&] { return api.call("POST", "/api/teams", tok, R"({"name":"Second"})"); }, 201},
        {"project create", [&] { return api.call("POST", "/api/teams/" + tid + "/projects", tok, R"({"name":"Q","snapshot":{}})"); }, 201},
        {"push",
         [&] {
             return api.call("POST", "/api/projects/" + pid + "/ops", tok,
                             R"({"client_id":"c1","base_rev":0,"ops":[{"op":"set","path":["k"],"value":1}]})");
         },
         200},
        {"version", [&] { return api.call("POST", "/api/projects/" + pid + "/versions", tok, R"({"label":"v1"})"); }, 201},
        {"blob upload", [&] { return api.raw("PUT", "/api/teams/" + tid + "/blobs/" + crypto::sha256_hex(blob), tok, blob, "image/png"); }, 200},
        {"avatar", [&] { return api.raw("PUT", "/api/me/avatar", tok, image, "image/png"); }, 200},
        {"chat post", [&] { return api.call("POST", "/api/teams/" + tid + "/chat", tok, R"({"body":"hello"})"); }, 201},
        {"share create",
         [&] {
             return api.call("POST", "/api/teams/" + tid + "/shares", tok,
                             json{{"sha256", crypto::sha256_hex(zip)}, {"file_name", "a.zip"}}.dump());
         },
         201},
        {"library publish",
         [&] { return api.call("POST", "/api/teams/" + tid + "/library", tok, R"({"kind":"profile","name":"L","data":{"b":1}})"); },
         201},
        {"community publish",
         [&] {
             return api.call("POST", "/api/community/items", tok,
                             R"({"kind":"preset","name":"C","license":"MIT","data":{"preset":{"effect":"e","params":{}}}})");
         },
         201},
        {"profile update", [&] { return api.call("PUT", "/api/me/profile", tok, R"({"bio":"hi"})"); }, 200},
        // Last: once it goes through, the session it replaces is over.
        {"token refresh",
         [&] { return api.call("POST", "/api/auth/refresh", {}, json{{"refresh_token", session["refresh_token"]}}.dump()); }, 200},
    };

    const auto before = api.everything();
    {
        // No file may grow at all: every write to the database, a blob or a temporary file fails
        // (EFBIG, as ENOSPC would on a full disk).
        test::FileSizeLimit full(1);
        for (const auto& w : writes) {
            const http::Response r = w.send();
            EXPECT_EQ(r.status, 507) << w.name << ": " << r.body;
            EXPECT_EQ(r.body, kFullBody) << w.name;
        }
    }
    EXPECT_EQ(api.everything(), before) << "a refused write leaves nothing behind";
    EXPECT_TRUE(fs::is_empty(api.st.blobs.tmp_dir()));
    EXPECT_EQ(api.st.blobs.space().held(), 0u);
    for (const auto& w : writes) {
        const http::Response r = w.send();
        EXPECT_EQ(r.status, w.ok) << w.name << " once there is room: " << r.body;
    }
}

// ---------------------------------------------------------------------------------------------
// Below the reserve: the database's own need

// A signed-in user with a project, on a disk whose figures the test sets (read at every write).
struct LowDisk : Api {
    FakeDisk disk;
    std::string tok, refresh_tok, tid, pid;
    std::int64_t rev = 0;
    int made = 0;

    LowDisk() {
        disk.install(st.blobs.space(), 0s);
        auto reg = call("POST", "/api/auth/register", {}, json{{"username", "ann"}, {"password", kPassword}}.dump());
        EXPECT_EQ(reg.status, 201) << reg.body;
        tok = json::parse(reg.body)["access_token"];
        refresh_tok = json::parse(reg.body)["refresh_token"];
        tid = json::parse(call("GET", "/api/teams", tok, {}).body)[0]["id"];
        auto p = call("POST", "/api/teams/" + tid + "/projects", tok, R"({"name":"P","snapshot":{}})");
        EXPECT_EQ(p.status, 201) << p.body;
        pid = json::parse(p.body)["id"];
    }
    void below_reserve() { disk.free = DiskSpace::reserve_for(disk.size) / 2; }
    void below_floor() { disk.free = DiskSpace::floor_for(disk.size) / 4; }
    void room() { disk.free = disk.size / 2; }
    http::Response push(const std::string& value) {
        auto r = call("POST", "/api/projects/" + pid + "/ops", tok,
                      json{{"client_id", "c1"}, {"base_rev", rev}, {"ops", json::array({json{{"op", "set"}, {"path", {"k"}}, {"value", value}}})}}.dump());
        if (r.status == 200) rev = json::parse(r.body)["rev"];
        return r;
    }
    http::Response sign_in() {
        auto r = call("POST", "/api/auth/login", {}, json{{"username", "ann"}, {"password", kPassword}}.dump());
        if (r.status == 200) refresh_tok = json::parse(r.body)["refresh_token"];
        return r;
    }
};

// Below the reserve the database takes no data write (it keeps room for its log to grow and to
// be copied back), but sign-ins and other small account writes go on, and reads are never
// refused; below the floor no write goes on, reads still do. Once there is room again every
// write is taken, without a restart.
TEST(FullDisk, BelowTheReserveDataWritesAre507WhileSignInsSmallAccountWritesAndReadsGoOn) {
    LowDisk d;
    // Small enough to stay in memory: refused by the database, not as a request body.
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(10000, 'p');
    struct Kind {
        const char* name;
        std::function<http::Response()> send;
        int ok, below_reserve, below_floor;
    };
    const std::vector<Kind> kinds{
        {"push", [&] { return d.push("v" + std::to_string(++d.made)); }, 200, 507, 507},
        {"project create", [&] { return d.call("POST", "/api/teams/" + d.tid + "/projects", d.tok, R"({"name":"Q","snapshot":{}})"); }, 201, 507, 507},
        {"chat post", [&] { return d.call("POST", "/api/teams/" + d.tid + "/chat", d.tok, R"({"body":"hello"})"); }, 201, 507, 507},
        {"profile update", [&] { return d.call("PUT", "/api/me/profile", d.tok, R"({"bio":"hi"})"); }, 200, 507, 507},
        {"avatar", [&] { return d.raw("PUT", "/api/me/avatar", d.tok, image, "image/png"); }, 200, 507, 507},
        {"register",
         [&] { return d.call("POST", "/api/auth/register", {}, json{{"username", "user" + std::to_string(++d.made)}, {"password", kPassword}}.dump()); },
         201, 201, 507},
        {"sign-in", [&] { return d.sign_in(); }, 200, 200, 507},
        {"token refresh",
         [&] {
             auto r = d.call("POST", "/api/auth/refresh", {}, json{{"refresh_token", d.refresh_tok}}.dump());
             if (r.status == 200) d.refresh_tok = json::parse(r.body)["refresh_token"];
             return r;
         },
         200, 200, 507},
        {"settings", [&] { return d.call("PUT", "/api/me/settings", d.tok, R"({"email_digest":"off","locale":"cs"})"); }, 200, 200, 507},
        {"read: project", [&] { return d.call("GET", "/api/projects/" + d.pid, d.tok, {}); }, 200, 200, 200},
        {"read: pull", [&] { return d.call("GET", "/api/projects/" + d.pid + "/ops?since=0", d.tok, {}); }, 200, 200, 200},
        {"read: me", [&] { return d.call("GET", "/api/me", d.tok, {}); }, 200, 200, 200},
        {"read: health", [&] { return d.call("GET", "/api/health", {}, {}); }, 200, 200, 200},
    };
    for (const auto& k : kinds) EXPECT_EQ(k.send().status, k.ok) << k.name << " with room";
    const std::int64_t pushed = test::count(d.st.db, "SELECT COUNT(*) FROM revisions");

    const std::pair<const char*, std::function<void()>> levels[] = {{"below the reserve", [&] { d.below_reserve(); }},
                                                                     {"below the floor", [&] { d.below_floor(); }}};
    for (const auto& [level, set] : levels) {
        set();
        const bool floor = std::string_view(level) == "below the floor";
        for (const auto& k : kinds) {
            const http::Response r = k.send();
            const int want = floor ? k.below_floor : k.below_reserve;
            EXPECT_EQ(r.status, want) << k.name << " " << level << ": " << r.body;
            if (want == 507) EXPECT_EQ(r.body, kFullBody) << k.name << " " << level;
        }
    }
    EXPECT_EQ(test::count(d.st.db, "SELECT COUNT(*) FROM revisions"), pushed) << "a refused push left a revision";

    d.room();
    for (const auto& k : kinds) EXPECT_EQ(k.send().status, k.ok) << k.name << " once there is room again";
}

// Copies of the log that cannot keep up, as beside a busy disk, each held until released.
std::atomic<bool> copies_held{false};
void hold_copy() {
    while (copies_held.load()) std::this_thread::sleep_for(1ms);
}

// What copying the log back will add to the database file counts against the reserve: while the
// copies cannot keep up, pushes that fill the room above it with pages only the log holds are
// refused (and so are transfers), sign-ins are not; once the copy is made, pushes are taken again
// by themselves.
TEST(FullDisk, WhatCopyingTheLogBackNeedsCountsAgainstTheReserve) {
    LowDisk d;
    d.disk.free = DiskSpace::reserve_for(d.disk.size) + 3 * kMiB;
    copies_held = true;
    detail::set_before_copy(&hold_copy);
    // Bodies small enough to stay in memory, each adding at least 12 000 bytes of new pages.
    const std::string text(12000, 'L');
    int taken = 0;
    http::Response refused;
    for (int i = 0; i < 600; ++i) {
        http::Response r = d.push(text + std::to_string(i));
        if (r.status != 200) {
            refused = std::move(r);
            break;
        }
        ++taken;
    }
    EXPECT_EQ(refused.status, 507) << "pushes went on into the room the log's copy needs";
    EXPECT_EQ(refused.body, kFullBody);
    EXPECT_GE(taken, 1);
    EXPECT_LE(taken, static_cast<int>(3 * kMiB / 12000) + 1) << "3 MiB of room above the reserve";
    EXPECT_EQ(d.sign_in().status, 200);
    const std::string blob = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(50000, 'q');
    EXPECT_EQ(d.raw("PUT", "/api/teams/" + d.tid + "/blobs/" + crypto::sha256_hex(blob), d.tok, blob, "image/png").status, 507);

    copies_held = false;
    EXPECT_TRUE(eventually([&] { return d.push("small").status == 200; }, 20s)) << "pushes stayed refused after the copy";
    detail::set_before_copy(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The health answer

TEST(FullDisk, TheHealthAnswerKeepsItsFourMembersAndStaysHealthy) {
    test::TestState t;
    FakeDisk disk;
    disk.install(t.state().blobs.space(), 0s);
    http::Service service{t.state(), routes::api_router(1 << 20)};
    const std::string fine_body = std::string(R"({"ok":true,"version":")") + ZD_VERSION + R"(","db":true,"mail":"off"})";
    // Room, no room, room again: the same answer each time.
    for (const std::uint64_t below : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0}}) {
        disk.free = DiskSpace::reserve_for(disk.size) - below;
        const http::Response r = test::call(service, "GET", "/api/health");
        EXPECT_EQ(r.status, 200) << below;
        EXPECT_EQ(r.body, fine_body) << below;
        EXPECT_EQ(t.state().blobs.space().full(), below > 0);
    }

    // The health check of a supervisor still counts a server on a full disk healthy: a restart
    // frees no disk.
    disk.free = DiskSpace::reserve_for(disk.size) - 1;
    test::InProcessHttp server;
    const auto port = server.start(app(t.state()));
    EXPECT_EQ(cli::healthcheck(std::nullopt, {"--url", "http://127.0.0.1:" + std::to_string(port)}), 0);
    server.stop();

    // The API description's answer has the same four members, all required.
    const auto doc = nlohmann::ordered_json::parse(openapi::compact_json());
    EXPECT_EQ(doc["components"]["schemas"]["Health"].dump(),
              R"({"type":"object","required":["ok","version","db","mail"],"properties":{)"
              R"("db":{"type":"boolean","description":"The database answers."},)"
              R"("mail":{"type":"string","description":"`off` or `smtp`."},"ok":{"type":"boolean"},)"
              R"("version":{"type":"string"}}})");
}

// ---------------------------------------------------------------------------------------------
// Answers that cannot wait in a file

// A client with a small receive buffer that sends a request and reads nothing until asked.
class Reader {
public:
    Reader(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~Reader() { ::close(fd_); }
    // Everything until the server closes or resets the connection, `enough` bytes have come or
    // `within` has passed.
    std::string read_all(std::chrono::milliseconds within, std::size_t enough = std::string::npos) {
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[65536];
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end && out.size() < enough) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// A route that charges 6 MiB of an 8 MiB budget and answers 8 MiB of its own, on a full disk (below
// its reserve, and no file may grow): the answer's rest cannot go to a file.
struct Unspillable {
    test::TestState t;
    AppState& st = t.state();
    FakeDisk disk;
    std::optional<test::FileSizeLimit> full;
    test::InProcessHttp server;
    std::uint16_t port = 0;
    // More than a socket's send buffer ever takes (4 MiB at most here).
    static constexpr std::size_t kAnswer = 8 << 20;
    const std::string request = "GET /big HTTP/1.1\r\nhost: x\r\n\r\n";

    explicit Unspillable(std::uint64_t pinned_texts) {
        st.budget = MemoryBudget(MemoryBudgetOptions{.total = 8 * kMiB});
        disk.free = DiskSpace::reserve_for(disk.size) - 1;
        disk.install(st.blobs.space());
        http::Router r;
        r.get("/big", [](http::Ctx& ctx) -> boost::asio::awaitable<http::Response> {
            co_await ctx.charge(6 * kMiB);
            co_return http::Response::text(200, std::string(kAnswer, 'a'));
        });
        // As much work, and an answer small enough to stay in memory whatever the disk.
        r.get("/small", [](http::Ctx& ctx) -> boost::asio::awaitable<http::Response> {
            co_await ctx.charge(6 * kMiB);
            co_return http::Response::text(200, std::string(8192, 's'));
        });
        port = server.start(std::make_shared<http::Service>(st, std::move(r)), {.pinned_texts = pinned_texts});
        full.emplace(1);
    }
    ~Unspillable() {
        full.reset();
        server.stop();
    }
    bool budget_idle() const { return st.budget.available() == st.budget.total() && st.budget.waiting() == 0; }
    // Another client's request for as much work, read at once: its status and how long it took.
    std::pair<int, std::chrono::milliseconds> other() {
        test::RawConn c(port);
        const auto from = std::chrono::steady_clock::now();
        c.send("GET /small HTTP/1.1\r\nhost: x\r\n\r\n");
        const auto r = c.read_response(10s);
        EXPECT_EQ(r.body.size(), 8192u);
        return {r.status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)};
    }
};

TEST(FullDisk, AnAnswerThatCannotGoToAFileHoldsNoBudgetWhileItsClientDoesNotRead) {
    Unspillable s(64 * kMiB);
    Reader stalled(s.port, s.request);
    // Its rest waits in memory, counted with the texts kept for slow readers: the charge is back.
    EXPECT_TRUE(eventually([&] { return s.budget_idle(); }, 3s)) << s.st.budget.available();
    const auto [status, took] = s.other();
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 2s) << "another client's request waited for the stalled one";
    // The stalled client still gets its whole answer once it reads.
    std::string got = stalled.read_all(5s, Unspillable::kAnswer);
    got += stalled.read_all(5s, got.find("\r\n\r\n") + 4 + Unspillable::kAnswer - got.size());
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, Unspillable::kAnswer);
}

TEST(FullDisk, AnAnswerThatFitsNeitherAFileNorTheMemoryForSlowReadersIsDropped) {
    // Room for 1 MiB of texts kept for slow readers: the rest of the answer fits nowhere.
    Unspillable s(kMiB);
    Reader stalled(s.port, s.request);
    EXPECT_TRUE(eventually([&] { return s.budget_idle(); }, 3s)) << s.st.budget.available();
    const std::string got = stalled.read_all(5s);
    EXPECT_LT(got.size(), Unspillable::kAnswer) << "the connection was ended before the whole answer";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
    EXPECT_EQ(s.other().first, 200);
}

// ---------------------------------------------------------------------------------------------
// One client's uploads in parallel

// The real server with a team blob limit of 4 MiB on a disk with 40 MiB of room above its
// reserve: each client's share is 5 MiB, so two uploads of 3 MiB do not both fit, two of 2 MiB do.
struct ParallelUploads {
    test::TestState t{[](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
        c.max_blob_bytes = 4 * kMiB;
    }};
    AppState& st = t.state();
    FakeDisk disk;
    test::InProcessHttp server;
    std::uint16_t port = 0;
    std::string uid, tok, tid;

    ParallelUploads() {
        disk.free = DiskSpace::reserve_for(disk.size) + 40 * kMiB;
        disk.install(st.blobs.space());
        http::Service service{st, routes::api_router(st.config->max_blob_bytes)};
        auto reg = test::call(service, "POST", "/api/auth/register", {}, json{{"username", "ann"}, {"password", kPassword}}.dump());
        EXPECT_EQ(reg.status, 201) << reg.body;
        tok = json::parse(reg.body)["access_token"];
        uid = json::parse(reg.body)["user"]["id"];
        tid = json::parse(test::call(service, "GET", "/api/teams", tok, {}).body)[0]["id"];
        port = server.start(app(st));
    }
    ~ParallelUploads() { server.stop(); }

    // A PNG of `bytes` bytes, different for each `n`.
    static std::string png(std::size_t bytes, char n) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(bytes - 8, n); }
    std::string head(const std::string& content) const {
        return "PUT /api/teams/" + tid + "/blobs/" + crypto::sha256_hex(content) + " HTTP/1.1\r\nhost: x\r\n" +
               "authorization: Bearer " + tok + "\r\ncontent-type: image/png\r\ncontent-length: " +
               std::to_string(content.size()) + "\r\n\r\n";
    }
    std::uint64_t held() { return st.blobs.space().held("u:" + uid); }
};

TEST(ParallelUploadsOfOneClient, OfTwoThatDoNotBothFitTheLaterIsRefusedBeforeItsBodyAndTheOtherSucceeds) {
    ParallelUploads p;
    const std::string contents[] = {ParallelUploads::png(3 * kMiB, 'a'), ParallelUploads::png(3 * kMiB, 'b')};
    // Both heads at once, no body byte yet.
    test::RawConn a(p.port), b(p.port);
    a.send(p.head(contents[0]));
    b.send(p.head(contents[1]));
    test::RawConn* conns[] = {&a, &b};
    // One of them is answered without having sent a byte of its body.
    std::optional<std::size_t> refused;
    std::optional<test::HttpResponse> answer;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!answer && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < 2 && !answer; ++i) {
            try {
                answer = conns[i]->read_response(100ms);
                refused = i;
            } catch (const std::runtime_error&) {
            }
        }
    }
    ASSERT_TRUE(answer) << "neither upload was refused before its body";
    EXPECT_EQ(answer->status, 507);
    EXPECT_EQ(answer->body, R"({"error":"insufficient_storage","message":")" + std::string(kShareSpent) + R"("})");
    EXPECT_EQ(p.held(), 3 * kMiB) << "the other holds its declared length";
    // The other one sends its body and is stored.
    const std::size_t taken = 1 - *refused;
    conns[taken]->send(contents[taken]);
    const auto stored = conns[taken]->read_response(30s);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(json::parse(stored.body)["sha256"], crypto::sha256_hex(contents[taken]));
    EXPECT_TRUE(p.st.blobs.exists(crypto::sha256_hex(contents[taken])));
    EXPECT_FALSE(p.st.blobs.exists(crypto::sha256_hex(contents[*refused])));
    EXPECT_TRUE(eventually([&] { return p.held() == 0; }, 5s)) << p.held();
    // The refused one, sent again now that the first is done, fits.
    test::RawConn again(p.port);
    again.send(p.head(contents[*refused]) + contents[*refused]);
    EXPECT_EQ(again.read_response(30s).status, 200);
}

TEST(ParallelUploadsOfOneClient, TwoThatBothFitBothSucceed) {
    ParallelUploads p;
    const std::string contents[] = {ParallelUploads::png(2 * kMiB, 'c'), ParallelUploads::png(2 * kMiB, 'd')};
    test::RawConn a(p.port), b(p.port);
    // Both under way at once: heads and the first part of each body.
    a.send(p.head(contents[0]) + contents[0].substr(0, 100000));
    b.send(p.head(contents[1]) + contents[1].substr(0, 100000));
    EXPECT_TRUE(eventually([&] { return p.held() == 4 * kMiB; }, 20s)) << p.held();
    a.send(contents[0].substr(100000));
    b.send(contents[1].substr(100000));
    const auto ra = a.read_response(30s), rb = b.read_response(30s);
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    EXPECT_TRUE(eventually([&] { return p.held() == 0; }, 5s)) << p.held();
}

TEST(ParallelUploadsOfOneClient, ABodyWithoutALengthIsChargedAsItArrives) {
    ParallelUploads p;
    // Chunked: nothing is known ahead, so the first 3 MiB one holds only what has arrived, and a
    // second with a declared 3 MiB still fits beside its first chunk.
    const std::string chunked_content = ParallelUploads::png(3 * kMiB, 'e');
    const std::string declared = ParallelUploads::png(3 * kMiB, 'f');
    std::string chunked_head = p.head(chunked_content);
    chunked_head.replace(chunked_head.find("content-length: "), std::string("content-length: ").size() +
                                                                     std::to_string(chunked_content.size()).size(),
                         "transfer-encoding: chunked");
    const auto chunk = [](std::string_view bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return std::string(size) + std::string(bytes) + "\r\n";
    };
    test::RawConn a(p.port), b(p.port);
    a.send(chunked_head + chunk(std::string_view(chunked_content).substr(0, 100000)));
    EXPECT_TRUE(eventually([&] { return p.held() > 0; }, 20s));
    EXPECT_LE(p.held(), 100000u) << "no more than has arrived";
    b.send(p.head(declared) + declared);
    const auto rb = b.read_response(30s);
    EXPECT_EQ(rb.status, 200) << rb.body;
    // The other one is done: the rest of the chunked one fits.
    a.send(chunk(std::string_view(chunked_content).substr(100000)) + "0\r\n\r\n");
    const auto ra = a.read_response(30s);
    EXPECT_EQ(ra.status, 200) << ra.body;
}

}  // namespace
}  // namespace zd
