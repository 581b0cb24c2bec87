// Slow and stalled clients on real sockets: bodies arrive into temporary files and answers wait
// for their clients in caches or temporary files, so a slow or stalled client holds nothing of
// the memory budget and never delays another client's large requests; the floors end it; a slow
// but steady client still gets through; work is charged before it builds, a charge larger than
// the budget runs alone, and shutdown ends whatever still waits. The floors, the budget and the
// grace period are shortened through the options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "memory_budget.hpp"
#include "http/server.hpp"
#include "lib.hpp"
#include "ops.hpp"
#include "routes/auth.hpp"
#include "routes/projects.hpp"
#include "support/async.hpp"
#include "support/file_limit.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

namespace zd {
namespace {

namespace pj = routes::projects;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback client with a receive buffer of its own size (0: the system's).
class Client {
public:
    Client(std::uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends without failing when the server has closed meanwhile.
    bool try_send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0; }

    // Reads at most `max` bytes within `wait`; empty at the end of the stream or on a timeout
    // (`closed` tells which).
    std::string read_some(std::size_t max, std::chrono::milliseconds wait, bool& closed) {
        closed = false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n <= 0) {
            closed = true;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Reads until the server closes (or `within` passes); returns what came.
    std::string read_to_close(std::chrono::milliseconds within, bool& closed) {
        std::string out;
        const auto end = Clock::now() + within;
        closed = false;
        while (!closed && Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            out += read_some(64 * 1024, std::max(left, 1ms), closed);
        }
        return out;
    }

private:
    int fd_ = -1;
};

std::string request_head(const std::string& method, const std::string& target, const std::string& token,
                         std::optional<std::uint64_t> length = std::nullopt) {
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n";
    if (length) head += "content-type: application/json\r\ncontent-length: " + std::to_string(*length) + "\r\n";
    return head + "\r\n";
}

// The length announced by an answer's head, and where its body starts.
std::pair<std::uint64_t, std::size_t> announced(const std::string& received) {
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return {0, std::string::npos};
    const auto at = received.find("Content-Length: ");
    if (at == std::string::npos || at > end) return {0, end + 4};
    return {std::stoull(received.substr(at + 16)), end + 4};
}

class SlowClients : public ::testing::Test {
public:
    // Many connections at once below sign in, register and probe.
    test::TestState t{[](Config& c) {
        c.rate_auth_per_min = 100000;
        c.rate_api_per_min = 100000;
    }};
    AppState& st = t.state();
    test::InProcessHttp server;
    std::uint16_t port = 0;
    zd::auth::AuthUser alice, bob;
    std::string alice_token, bob_token, big_pid, small_pid;
    std::int64_t small_rev = 0;
    std::size_t big_text = 0;
    std::uint64_t slice = 0;  // of the budget started
    std::chrono::milliseconds bob_alone{0};  // Bob's read and push with nothing else at work

    zd::auth::AuthUser make_user(const std::string& name, std::string& token) {
        zd::auth::AuthUser u;
        u.user_id = st.db.run_sync([&](Tx& tx) { return routes::auth::insert_user(tx, name, name, std::nullopt, "x", false); });
        u.username = name;
        token = test::session_token(st, u.user_id);
        return u;
    }

    std::string make_project(const zd::auth::AuthUser& owner, std::size_t strings, std::size_t each, std::int64_t& rev) {
        const std::string pid = new_project(owner);
        std::vector<Op> list;
        for (std::size_t i = 0; i < strings; ++i)
            list.push_back(Op::set({"s" + std::to_string(i)}, json(std::string(each, static_cast<char>('a' + i % 26)))));
        rev = st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, pid, owner, "c1", 0, list); }).rev;
        return pid;
    }

    // An empty project in a team of the owner's own.
    std::string new_project(const zd::auth::AuthUser& owner) {
        const std::string tid = st.db.run_sync([&](Tx& tx) {
            std::string id = zd::auth::new_id();
            tx.exec("INSERT INTO teams (id, name, personal, created_at) VALUES (?1, 'Studio', 0, 1)", Params{id});
            tx.exec("INSERT INTO members (team_id, user_id, role) VALUES (?1, ?2, 'owner')", Params{id, owner.user_id});
            return id;
        });
        return st.db.run_sync([&](Tx& tx) { return pj::create_in(tx, tid, owner, "Doc", "{}"); }).id;
    }

    // A project of `revisions` revisions, each a `set` of a string of `each` bytes, none cached: a
    // pull of them from 0 (of 8 MiB or more) is read while it is sent. Its answer's text.
    std::string streamed_project(const zd::auth::AuthUser& owner, int revisions, std::size_t each, std::string& pid) {
        std::int64_t rev = 0;
        pid = new_project(owner);
        for (int i = 0; i < revisions; ++i)
            rev = st.db.run_sync([&](Tx& tx) {
                      return pj::push_inner(tx, st, pid, owner, "c1", rev,
                                            {Op::set({"k" + std::to_string(i % 26)},
                                                     json(std::string(each, static_cast<char>('a' + i % 26))))});
                  }).rev;
        std::string answer = st.db.run_sync([&](Tx& tx) {
            return nlohmann::ordered_json(pj::pull_read(tx, pid, owner.user_id, 0)).dump();
        });
        st.ops_texts.remove(pid);
        return answer;
    }

    // What the pieces of streamed answers hold now.
    std::uint64_t pieces_held() const { return st.budget.streams() - st.budget.streams_available(); }

    void start(http::ConnectionLimits limits, MemoryBudgetOptions budget = {}) {
        st.budget = MemoryBudget(budget);
        slice = budget.slice;
        alice = make_user("alice", alice_token);
        bob = make_user("bob", bob_token);
        std::int64_t rev = 0;
        big_pid = make_project(alice, 8, 512 * 1024, rev);
        small_pid = make_project(bob, 1, 300 * 1000, small_rev);
        port = server.start(zd::app(st), limits);
        // The big document's text, written once and cached: every reader below shares it.
        test::RawConn c(port);
        c.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
        big_text = c.read_response(10s).body.size();
        ASSERT_GT(big_text, std::size_t{4} << 20);
        // What Bob's requests take with nothing else at work: on a busy machine the deadlines below
        // stretch with it, so that they measure waiting behind other clients, not the machine.
        const auto from = Clock::now();
        bob_round(30s);
        bob_alone = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    }

    // Small charges may have come from the slice beside the budget: it must be whole again too.
    testing::AssertionResult budget_idle() const {
        if (st.budget.available() == st.budget.total() && st.budget.slice_available() == slice &&
            st.budget.waiting() == 0)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "budget holds " << st.budget.total() - st.budget.available()
                                           << ", its slice " << slice - st.budget.slice_available() << ", with "
                                           << st.budget.waiting() << " waiting";
    }

    void TearDown() override { server.stop(); }

    // Bob reads his 300 KB project and pushes a 300 KB body; each must answer 200 within `within`.
    void expect_bob_served(std::chrono::milliseconds within) { bob_round(std::max(within, 4 * bob_alone)); }

    void bob_round(std::chrono::milliseconds within) {
        {
            test::RawConn c(port);
            const auto from = Clock::now();
            c.send(request_head("GET", "/api/projects/" + small_pid, bob_token));
            auto r = c.read_response(within);
            EXPECT_EQ(r.status, 200);
            EXPECT_GT(r.body.size(), std::size_t{300000});
            EXPECT_LT(Clock::now() - from, within) << "large GET";
        }
        {
            const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                                     R"(,"ops":[{"op":"set","path":["s0"],"value":")" + std::string(300 * 1000, 'q') + "\"}]}";
            test::RawConn c(port);
            const auto from = Clock::now();
            c.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()) + body);
            auto r = c.read_response(within);
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_LT(Clock::now() - from, within) << "large push";
            small_rev = json::parse(r.body).value("rev", small_rev);
        }
    }
};

template <class P>
bool eventually(P p, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

TEST_F(SlowClients, ATrickledBodyHoldsNothingAndIsEndedWith408) {
    start({.min_rate_bytes = 16 * 1024, .min_rate_window = 800ms});
    // A push announcing 4 MB: its first 300 KiB arrive at once, then a byte every 100 ms.
    Client slow(port);
    const std::uint64_t announced_bytes = 4'000'000;
    slow.send(request_head("POST", "/api/projects/" + big_pid + "/ops", alice_token, announced_bytes));
    slow.send(R"({"client_id":"t","base_rev":1,"ops":[)" + std::string(300 * 1024, ' '));
    const auto from = Clock::now();
    std::this_thread::sleep_for(200ms);
    // What arrived lies in a temporary file: the budget holds nothing for it.
    EXPECT_TRUE(budget_idle());
    // Another client's large requests go through meanwhile.
    expect_bob_served(1s);

    std::string got;
    bool closed = false;
    while (Clock::now() - from < 10s && got.find("\r\n\r\n") == std::string::npos && !closed) {
        slow.try_send(" ");
        EXPECT_TRUE(budget_idle());
        got += slow.read_some(4096, 100ms, closed);
    }
    got += slow.read_to_close(3s, closed);
    const auto took = Clock::now() - from;
    ASSERT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got.substr(0, 200);
    EXPECT_NE(got.find("Failed to buffer the request body: request body arrived too slowly"), std::string::npos) << got;
    EXPECT_LT(took, 5s) << "ended by the floor, long before the 60 s per-read timeout";
    EXPECT_TRUE(budget_idle());
    EXPECT_TRUE(std::filesystem::is_empty(st.blobs.tmp_dir())) << "its file went with it";
}

TEST_F(SlowClients, HungReadersHoldNothingOfTheBudgetAndDoNotDelayOthers) {
    // The floor's window is long enough that nothing below is helped by it ending the readers.
    start({.min_rate_bytes = 64 * 1024, .min_rate_window = 2500ms});
    // Twenty readers of Alice's 4 MB document and four pulls from 0 of it, none of which reads.
    std::vector<std::unique_ptr<Client>> hung;
    for (int i = 0; i < 24; ++i) {
        hung.push_back(std::make_unique<Client>(port, 4096));
        const std::string target = i < 20 ? "/api/projects/" + big_pid : "/api/projects/" + big_pid + "/ops?since=0";
        hung.back()->send(request_head("GET", target, alice_token));
    }
    // They write the cached texts from where they lie: nothing of the budget is held while they
    // wait for their clients (the pulls' charges come back once their answers are written).
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(budget_idle()); }, 2s)) << budget_idle().message();
    expect_bob_served(2s);

    // Then the floor cuts every one of them off, while they still read nothing.
    std::this_thread::sleep_for(5s);
    for (auto& c : hung) {
        bool closed = false;
        const std::string got = c->read_to_close(5s, closed);
        EXPECT_TRUE(closed) << "the server ended the answer";
        // Reset: what was still queued for the client is dropped, so it may see nothing at all.
        const auto [length, body_at] = announced(got);
        if (body_at != std::string::npos) EXPECT_LT(got.size() - body_at, length) << "the answer was cut off, not completed";
    }
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, ASlowButSteadyClientGetsThrough) {
    // A floor of 256 KiB/s; the client reads and sends at about 1 MiB/s.
    start({.min_rate_bytes = 256 * 1024, .min_rate_window = 500ms});
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr auto kPause = std::chrono::microseconds(15'600);  // 16 KiB every 15.6 ms
    {
        Client reader(port, 16 * 1024);
        reader.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
        std::string got;
        bool closed = false;
        const auto from = Clock::now();
        for (;;) {
            got += reader.read_some(kPiece, 2s, closed);
            const auto [length, body_at] = announced(got);
            if (closed || (body_at != std::string::npos && got.size() - body_at >= length) || Clock::now() - from > 30s) break;
            std::this_thread::sleep_for(kPause);
        }
        const auto [length, body_at] = announced(got);
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_EQ(length, big_text);
        EXPECT_EQ(got.size() - body_at, big_text) << "the whole answer arrived";
        EXPECT_GT(Clock::now() - from, 2s) << "the client really was slow";
    }
    {
        const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                                 R"(,"ops":[{"op":"set","path":["s1"],"value":")" + std::string(3 << 20, 'w') + "\"}]}";
        Client sender(port);
        sender.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()));
        const auto from = Clock::now();
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            sender.send(std::string_view(body).substr(at, kPiece));
            std::this_thread::sleep_for(kPause);
        }
        EXPECT_GT(Clock::now() - from, 2s);
        bool closed = false;
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos && !closed) got += sender.read_some(4096, 5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    }
}


// Reads one whole answer (head and Content-Length bytes) at most `piece` bytes a read, pausing
// between reads; empty when the connection ends first.
std::string read_answer(Client& c, std::size_t piece, std::chrono::microseconds pause, std::chrono::seconds within) {
    std::string got;
    bool closed = false;
    const auto from = Clock::now();
    for (;;) {
        got += c.read_some(piece, 2s, closed);
        const auto [length, body_at] = announced(got);
        if (body_at != std::string::npos && got.size() - body_at >= length) return got;
        if (closed || Clock::now() - from > within) return {};
        std::this_thread::sleep_for(pause);
    }
}

// A reader of an answer read while it is sent that does not read: the check's charge (here for
// texts larger than the whole budget, so the whole budget) is handed back before the body goes
// out, and while the reader waits the answer holds nothing of the streams' share: a piece is read
// only once the client's connection can take it at once. Of the budget it keeps at most its
// batches' members (`members`: 0, nothing at all); the texts it has not sent yet, however short,
// wait where they lie, and long ones (`copied`) in a copy on the disk, made once.
void stalled_streamed_reader(SlowClients& t, int revisions, std::size_t each, std::uint64_t members, bool copied) {
    t.start({.min_rate_bytes = 1024, .min_rate_window = 60s}, {.total = 2 << 20, .floor = 64 << 10, .slice = 2 << 20,
                                                                .small = 1 << 20});
    auto& budget = t.st.budget;
    auto holds_little = [&]() -> testing::AssertionResult {
        if (members == 0) return t.budget_idle();
        if (budget.total() - budget.available() <= members && budget.waiting() == 0) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "budget holds " << budget.total() - budget.available();
    };
    std::string pid;
    const std::string expected = t.streamed_project(t.alice, revisions, each, pid);
    Client reader(t.port, 4096);
    reader.send(request_head("GET", "/api/projects/" + pid + "/ops?since=0", t.alice_token));
    ASSERT_TRUE(eventually([&] { return budget.largest_piece() > 0 || t.st.spills.alive() > 0; }, 20s))
        << "the body is being sent";
    EXPECT_GE(budget.largest(), each) << "the check took the largest text's charge";
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(holds_little()); }, 5s)) << holds_little().message();
    EXPECT_TRUE(eventually([&] { return t.pieces_held() == 0; }, 5s)) << t.pieces_held() << " of the share held";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(t.pieces_held(), 0u) << "nothing read for a client that does not take it";
        EXPECT_TRUE(holds_little());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(budget.largest_piece(), std::uint64_t{128} << 10) << "a client that reads nothing needs no large piece";
    if (copied) {
        EXPECT_EQ(budget.largest_piece(), 0u) << "long texts go from their copy, never through memory";
        EXPECT_EQ(t.st.spills.alive(), 1u) << "one text's copy at a time";
    }
    t.expect_bob_served(2s);
    // Read at last, the answer is the whole of it, and its pieces and copies all go.
    const std::string got = read_answer(reader, 1 << 20, std::chrono::microseconds(0), 60s);
    const auto [length, body_at] = announced(got);
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(length, expected.size());
    EXPECT_TRUE(got.substr(body_at) == expected) << "the answer as stored";
    EXPECT_TRUE(eventually([&] { return t.pieces_held() == 0; }, 5s));
    EXPECT_TRUE(t.budget_idle());
    if (copied) EXPECT_EQ(t.st.spills.made(), static_cast<std::uint64_t>(revisions)) << "each text copied once";
    EXPECT_TRUE(eventually([&] { return t.st.spills.alive() == 0 && std::filesystem::is_empty(t.st.blobs.tmp_dir()); }, 5s))
        << "the copies gone with the answer";
}

TEST_F(SlowClients, AStalledReaderOfLongTextsHoldsNothingOfTheBudgetNorOfTheShare) {
    stalled_streamed_reader(*this, 3, 3 << 20, 0, true);
}

// 540 texts of 16 000 bytes: the answer is read while it is sent, and none of its short texts is
// held for the reader.
TEST_F(SlowClients, AStalledReaderOfManyShortTextsHoldsNoneOfThemMeanwhile) {
    stalled_streamed_reader(*this, 540, 16000, std::uint64_t{128} << 10, false);
}

// Many readers of streamed answers share the streams' share: together they never hold more than
// it, each gets bytes in turn, and readers that read a part and leave give theirs back. A reader
// that reads as fast as it can grows to the largest pieces.
TEST_F(SlowClients, ReadersOfStreamedAnswersShareABoundedShareAndEachGetsBytes) {
    start({.min_rate_bytes = 1024, .min_rate_window = 60s}, {.streams = 256 << 10});
    std::string pid;
    // Texts shorter than those sent from a copy: their pieces are read into memory.
    const std::string expected = streamed_project(alice, 12, 900 * 1000, pid);
    const std::string target = "/api/projects/" + pid + "/ops?since=0";
    std::vector<std::unique_ptr<Client>> readers;
    std::vector<std::string> got(24);
    for (std::size_t i = 0; i < got.size(); ++i) {
        readers.push_back(std::make_unique<Client>(port, 64 * 1024));
        readers.back()->send(request_head("GET", target, alice_token));
    }
    auto body_bytes = [&](std::size_t i) {
        const auto [length, body_at] = announced(got[i]);
        return body_at == std::string::npos ? std::size_t{0} : got[i].size() - body_at;
    };
    const auto end = Clock::now() + 60s;
    for (bool all = false; !all && Clock::now() < end;) {
        all = true;
        for (std::size_t i = 0; i < got.size(); ++i) {
            bool closed = false;
            got[i] += readers[i]->read_some(4096, 0ms, closed);
            EXPECT_FALSE(closed);
            all = all && body_bytes(i) > 64 * 1024;
        }
        EXPECT_LE(pieces_held(), st.budget.streams());
        std::this_thread::sleep_for(10ms);
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_GT(body_bytes(i), std::size_t{64} << 10) << "reader " << i << " got its turns";
        EXPECT_TRUE(got[i].substr(announced(got[i]).second, body_bytes(i)) == expected.substr(0, body_bytes(i)))
            << "reader " << i;
    }
    // Half of them leave part way; the others read the rest as fast as they can, all at once, and
    // each asks for the largest pieces, more than the share holds.
    for (std::size_t i = 0; i < got.size(); i += 2) readers[i].reset();
    const auto rest_end = Clock::now() + 60s;
    for (bool all = false; !all && Clock::now() < rest_end;) {
        all = true;
        for (std::size_t i = 1; i < got.size(); i += 2) {
            if (body_bytes(i) >= expected.size()) continue;
            bool closed = false;
            got[i] += readers[i]->read_some(1 << 20, 0ms, closed);
            ASSERT_FALSE(closed) << "reader " << i;
            all = false;
        }
        EXPECT_LE(pieces_held(), st.budget.streams());
    }
    for (std::size_t i = 1; i < got.size(); i += 2)
        EXPECT_TRUE(got[i].substr(announced(got[i]).second) == expected) << "reader " << i << " got " << body_bytes(i);
    EXPECT_LE(st.budget.streams_peak(), st.budget.streams());
    EXPECT_TRUE(eventually([&] { return pieces_held() == 0; }, 5s)) << pieces_held() << " still held";
    EXPECT_EQ(st.budget.streams_waiting(), 0u);
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, AFastReaderOfAStreamedAnswerGetsTheLargestPieces) {
    start({});
    std::string pid;
    const std::string expected = streamed_project(alice, 20, 900 * 1000, pid);
    Client reader(port);
    reader.send(request_head("GET", "/api/projects/" + pid + "/ops?since=0", alice_token));
    const std::string got = read_answer(reader, 1 << 20, std::chrono::microseconds(0), 60s);
    ASSERT_NE(announced(got).second, std::string::npos);
    EXPECT_TRUE(got.substr(announced(got).second) == expected) << "the answer as stored";
    // The largest, less what still waited in the kernel when its turn came.
    EXPECT_GE(st.budget.largest_piece(), http::BodyStream::kLargestPiece / 2);
    EXPECT_LE(st.budget.largest_piece(), http::BodyStream::kLargestPiece);
    EXPECT_TRUE(eventually([&] { return pieces_held() == 0; }, 5s));
    EXPECT_EQ(st.spills.made(), 0u) << "texts this short are read from the database";
}

// Readers of the same long texts at once: each text is copied once for all of them, every answer
// is the stored bytes, nothing of the share or the budget is held for them, and the copies go
// with the last answer.
TEST_F(SlowClients, ReadersOfLongTextsShareOneCopyOfEach) {
    start({.min_rate_bytes = 1024, .min_rate_window = 60s});
    std::string pid;
    const std::string expected = streamed_project(alice, 4, 3 << 20, pid);
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(std::make_unique<Client>(port));
        readers.back()->send(request_head("GET", "/api/projects/" + pid + "/ops?since=0", alice_token));
    }
    std::vector<std::thread> threads;
    std::vector<std::string> got(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] { got[i] = read_answer(*readers[i], 64 * 1024, std::chrono::microseconds(200), 60s); });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NE(announced(got[i]).second, std::string::npos) << "reader " << i;
        EXPECT_TRUE(got[i].substr(announced(got[i]).second) == expected) << "reader " << i;
    }
    EXPECT_LE(st.spills.made(), 4u * 2) << "each text copied once for the readers that came together";
    EXPECT_GE(st.spills.made(), 4u);
    EXPECT_EQ(st.budget.largest_piece(), 0u);
    EXPECT_TRUE(eventually([&] { return st.spills.alive() == 0 && std::filesystem::is_empty(st.blobs.tmp_dir()); }, 5s));
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, AStalledLargeBodyHoldsNothingWhileAnotherClientsLargePushGoesThrough) {
    // The floor ends the stalled body only after Bob's push is expected to be done.
    start({.min_rate_bytes = 8 * 1024, .min_rate_window = std::chrono::seconds(12)});
    // Alice announces a 16 MB push, sends 3 MiB of it at once and then nothing.
    Client stalled(port);
    stalled.send(request_head("POST", "/api/projects/" + big_pid + "/ops", alice_token, 16'000'000));
    stalled.send(R"({"client_id":"t","base_rev":1,"ops":[)" + std::string(3 << 20, ' '));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(budget_idle());
    // Bob's 9 MiB push is charged once it has arrived, and goes through at once.
    const std::string body = R"({"client_id":"b","base_rev":)" + std::to_string(small_rev) +
                             R"(,"ops":[{"op":"set","path":["s0"],"value":")" + std::string(9 << 20, 'q') + "\"}]}";
    Client bob_conn(port);
    const auto from = Clock::now();
    std::thread sender([&] { bob_conn.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, body.size()) + body); });
    const std::string got = read_answer(bob_conn, 1 << 20, std::chrono::microseconds(0), 20s);
    sender.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    // Not held up by the stalled body: answered while that one is still waited for.
    bool closed = false;
    EXPECT_EQ(stalled.read_some(4096, 1ms, closed), "") << "the stalled body was ended first";
    EXPECT_FALSE(closed);
    EXPECT_LT(Clock::now() - from, 10s);
    EXPECT_GE(st.budget.largest(), std::uint64_t{27} << 20) << "the text, its stored copy and the answer's";
    // The floor ends the stalled one in its own time.
    const std::string ended = stalled.read_to_close(20s, closed);
    EXPECT_TRUE(ended.starts_with("HTTP/1.1 408 ")) << ended.substr(0, 200);
    EXPECT_NE(ended.find("request body arrived too slowly"), std::string::npos);
    EXPECT_TRUE(budget_idle());
    EXPECT_TRUE(std::filesystem::is_empty(st.blobs.tmp_dir()));
}

TEST_F(SlowClients, ADocumentLargerThanTheBudgetIsReadWhileAnotherClientIsServed) {
    // A budget of 4 MiB: rebuilding Alice's 4 MB document needs several times that.
    start({.min_rate_bytes = 64 * 1024, .min_rate_window = 3s}, {.total = 4 << 20, .floor = 64 << 10});
    // What one rebuild of the document takes with nothing else at work, answer read at once. Bob
    // may wait for the two below (each runs alone, as it must), not for their slow delivery: on a
    // busy machine his deadline stretches with them.
    st.heads.remove(big_pid);
    const auto rebuild_from = Clock::now();
    {
        test::RawConn c(port);
        c.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
        ASSERT_EQ(c.read_response(30s).status, 200);
    }
    const auto rebuild_alone = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rebuild_from);
    const std::chrono::milliseconds bob_within = std::max<std::chrono::milliseconds>(1s, 2 * rebuild_alone + 4 * bob_alone);
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(budget_idle()); }, 5s)) << budget_idle().message();
    st.heads.remove(big_pid);
    // One reader takes its answer slowly; another never reads at all.
    Client slow_reader(port, 64 * 1024), hung(port, 4096);
    slow_reader.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
    hung.send(request_head("GET", "/api/projects/" + big_pid + "/state?rev=1", alice_token));
    std::thread bob([&] {
        try {
            for (int i = 0; i < 3; ++i) {
                expect_bob_served(bob_within);
                std::this_thread::sleep_for(100ms);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Bob was not served: " << e.what();
        }
    });
    const std::string got = read_answer(slow_reader, 256 * 1024, std::chrono::milliseconds(50), 30s);
    bob.join();
    const auto [length, body_at] = announced(got);
    ASSERT_NE(body_at, std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(length, big_text);
    EXPECT_EQ(got.size() - body_at, big_text);
    EXPECT_GT(st.budget.largest(), st.budget.total()) << "charged more than the whole budget: it ran alone";
    // The answer waiting for the reader that never reads holds none of it, and the floor ends it.
    EXPECT_TRUE(budget_idle());
    std::this_thread::sleep_for(4s);
    bool closed = false;
    const std::string cut = hung.read_to_close(5s, closed);
    EXPECT_TRUE(closed) << "ended by the floor";
    const auto [cut_length, cut_at] = announced(cut);
    if (cut_at != std::string::npos) EXPECT_LT(cut.size() - cut_at, cut_length);
}

TEST_F(SlowClients, AnotherClientsSmallRequestsAreAnsweredWhileWorkLargerThanTheBudgetRunsAlone) {
    // A budget of 8 MiB with a slice of 8 MiB for charges up to 4 MiB: Bob's reads of his 300 KB
    // project and his pushes to it are charged 1 to 4 MB, Alice's read of her 4 MB document 13 MB.
    start({}, {.total = 8 << 20, .floor = 64 << 10, .slice = 8 << 20, .small = 4 << 20});
    // Work larger than the budget, running alone as long as this holds it.
    Charge alone = test::run_sync(st.budget.acquire(4 * st.budget.total(), "someone"));
    st.heads.remove(big_pid);
    Client alice_read(port);
    alice_read.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
    ASSERT_TRUE(eventually([&] { return st.budget.waiting() == 1; }, 3s));
    for (int i = 0; i < 3; ++i) {
        // Not cached: the read rebuilds it, under a charge.
        st.heads.remove(small_pid);
        expect_bob_served(1s);
        test::RawConn c(port);
        c.send(request_head("GET", "/api/me", bob_token));
        EXPECT_EQ(c.read_response(1s).status, 200);
    }
    // Alice's read is no small charge: it waits for the work running alone.
    bool closed = false;
    EXPECT_TRUE(alice_read.read_some(1, 10ms, closed).empty());
    EXPECT_EQ(st.budget.waiting(), 1u);
    EXPECT_EQ(st.budget.slice_available(), std::uint64_t{8} << 20) << "Bob's charges were handed back";
    alone.release();
    const std::string got = read_answer(alice_read, 1 << 20, std::chrono::microseconds(0), 20s);
    const auto [length, body_at] = announced(got);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_EQ(length, big_text);
    EXPECT_EQ(got.size() - body_at, big_text);
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(budget_idle()); }, 5s)) << budget_idle().message();
}

TEST_F(SlowClients, APastRevisionAndAnOldBasePushAreChargedBeforeTheyBuild) {
    // The default budget without the slice beside it, which would serve the push's charge (under
    // 8 MiB) at once, in whichever order the two reach it.
    start({}, {.total = 64 << 20, .floor = 64 << 10, .slice = 0, .small = 0});
    // A second revision, so that revision 1 is in the past; nothing of it cached.
    st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, big_pid, alice, "c2", 1, {Op::set({"more"}, json(1))}); });
    st.heads.remove(big_pid);
    st.ops_texts.remove(big_pid);
    // The whole budget held elsewhere: both must wait for their charge, having built nothing.
    Charge all = test::run_sync(st.budget.acquire(st.budget.total(), "someone"));
    Client past(port), old_base(port);
    past.send(request_head("GET", "/api/projects/" + big_pid + "/state?rev=1", alice_token));
    const std::string push = R"({"client_id":"z","base_rev":0,"ops":[]})";
    old_base.send(request_head("POST", "/api/projects/" + big_pid + "/ops", alice_token, push.size()) + push);
    ASSERT_TRUE(eventually([&] { return st.budget.waiting() == 2; }, 3s));
    std::this_thread::sleep_for(300ms);
    bool closed = false;
    EXPECT_TRUE(past.read_some(1, 10ms, closed).empty());
    EXPECT_TRUE(old_base.read_some(1, 10ms, closed).empty());
    EXPECT_FALSE(st.heads.cached_rev(big_pid)) << "nothing rebuilt yet";
    EXPECT_EQ(st.ops_texts.size(), 0u) << "nothing read yet";
    all.release();
    const std::string answer = read_answer(past, 1 << 20, std::chrono::microseconds(0), 20s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_GE(st.budget.largest(), 2 * big_text) << "its texts, their trees and its answer";
    const std::string batches = read_answer(old_base, 1 << 20, std::chrono::microseconds(0), 20s);
    EXPECT_TRUE(batches.starts_with("HTTP/1.1 200 ")) << batches.substr(0, 200);
    EXPECT_GT(batches.size(), big_text) << "both revisions, the first of them the large one";
}

TEST_F(SlowClients, ShutdownEndsWhatStillWaitsWithinItsGracePeriod) {
    start({.min_rate_bytes = 1024, .min_rate_window = 60s, .shutdown_grace = 500ms});
    st.heads.remove(big_pid);
    Charge all = test::run_sync(st.budget.acquire(st.budget.total(), "someone"));
    // A body that trickles, a reader that never reads, a long poll and a read waiting for memory.
    Client body(port), reader(port, 4096), poll(port), waiting(port);
    body.send(request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, 1'000'000) + "{");
    reader.send(request_head("GET", "/api/projects/" + small_pid, bob_token));
    poll.send(request_head("GET", "/api/projects/" + small_pid + "/ops?since=" + std::to_string(small_rev) + "&wait=30", bob_token));
    waiting.send(request_head("GET", "/api/projects/" + big_pid, alice_token));
    ASSERT_TRUE(eventually([&] { return st.budget.waiting() >= 1; }, 3s));
    std::this_thread::sleep_for(200ms);
    const auto from = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - from, 2500ms) << "the grace period and a moment to unwind";
    EXPECT_EQ(st.budget.waiting(), 0u);
    all.release();
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, AnAnswerBuiltForASlowReaderWaitsInAFileAndCachedTextsBeyondTheirBoundToo) {
    // Cached texts may be held for slow readers up to 1 MiB only: the 4 MB document goes to a
    // file for each of them, as does every answer of its own (a past revision).
    start({.min_rate_bytes = 16 * 1024, .min_rate_window = 10s, .pinned_texts = 1 << 20});
    st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, big_pid, alice, "c2", 1, {Op::set({"more"}, json(1))}); });
    std::vector<std::string> targets{"/api/projects/" + big_pid, "/api/projects/" + big_pid + "/state?rev=1"};
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<Client>(port, 64 * 1024));
        readers.back()->send(request_head("GET", targets[i % 2], alice_token));
    }
    // Once built and handed over, the answers hold nothing while their readers have not read.
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(budget_idle()); }, 5s)) << budget_idle().message();
    std::vector<std::string> bodies;
    for (auto& r : readers) {
        const std::string got = read_answer(*r, 128 * 1024, std::chrono::milliseconds(20), 30s);
        const auto [length, body_at] = announced(got);
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_EQ(got.size() - body_at, length);
        bodies.push_back(got.substr(body_at));
    }
    EXPECT_EQ(bodies[0], bodies[2]);
    EXPECT_EQ(bodies[1], bodies[3]);
    // Equal to what a fast reader gets.
    for (int i = 0; i < 2; ++i) {
        test::RawConn c(port);
        c.send(request_head("GET", targets[static_cast<std::size_t>(i)], alice_token));
        EXPECT_EQ(c.read_response(10s).body, bodies[static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(std::filesystem::is_empty(st.blobs.tmp_dir())) << "the files are gone with their answers";
}

TEST_F(SlowClients, AnAnswerWhoseFileCannotBeWrittenStillArrivesWhole) {
    start({.min_rate_bytes = 16 * 1024, .min_rate_window = 10s});
    st.db.run_sync([&](Tx& tx) { return pj::push_inner(tx, st, big_pid, alice, "c2", 1, {Op::set({"more"}, json(1))}); });
    std::string expected;
    {
        test::RawConn c(port);
        c.send(request_head("GET", "/api/projects/" + big_pid + "/state?rev=1", alice_token));
        expected = c.read_response(10s).body;
    }
    ASSERT_GT(expected.size(), std::size_t{4} << 20);
    // No file may grow past 1 MiB now: the answer's rest cannot go to one, so it stays in memory
    // (counted with the texts kept for slow readers, its charge handed back) until its slow
    // reader has it all.
    std::string got;
    {
        test::FileSizeLimit full(1 << 20);
        Client reader(port, 64 * 1024);
        reader.send(request_head("GET", "/api/projects/" + big_pid + "/state?rev=1", alice_token));
        got = read_answer(reader, 256 * 1024, std::chrono::milliseconds(20), 30s);
    }
    const auto [length, body_at] = announced(got);
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(got.substr(body_at), expected);
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(budget_idle()); }, 5s));
}

TEST_F(SlowClients, LargeHeadsShareOneAllowanceAndBeyondItAreToldToComeBack) {
    // Room for one large head at a time (three times the largest head and a small one's buffer).
    start({.large_heads = 3 * (64 * 1024 + 8 * 1024)});
    const std::string padding = "x-padding: " + std::string(20 * 1024, 'p') + "\r\n";
    auto large_head = [&](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + bob_token + "\r\n" + padding;
    };
    // One large head sent slowly: it holds the room while it arrives.
    Client slow(port);
    slow.send(large_head("/api/projects/" + small_pid));
    std::this_thread::sleep_for(300ms);
    {
        test::RawConn other(port);
        other.send(large_head("/api/projects/" + small_pid) + "\r\n");
        const std::string got = other.read_all(5s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.substr(0, 200);
        EXPECT_TRUE(got.ends_with(R"({"error":"unavailable","message":"too many large request heads at once, try again"})")) << got;
    }
    // Heads of the usual size are not affected.
    expect_bob_served(1s);
    // Once the slow one is answered, the room is there again (given back once its answer has
    // been written, which may be a moment after its first bytes arrive).
    slow.send("\r\n");
    bool closed = false;
    EXPECT_TRUE(slow.read_some(64, 5s, closed).starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(eventually(
        [&] {
            test::RawConn again(port);
            again.send(large_head("/api/projects/" + small_pid) + "\r\n");
            return again.read_response(5s).status == 200;
        },
        5s));
}

TEST_F(SlowClients, AnUnfinishedChunkedBodyHoldsNobodyElseAndIsEndedByTheFloor) {
    start({.min_rate_bytes = 16 * 1024, .min_rate_window = 1500ms});
    const std::string tid = st.db.run_sync([&](Tx& tx) {
        return *tx.row("SELECT team_id FROM projects WHERE id = ?1", Params{big_pid}, [](const Row& r) { return r.text(0); });
    });
    const std::string sha(64, 'a');
    // Every route that reads a body, each on more connections than the server has event loops,
    // each sending one complete chunk and then nothing more.
    struct Route {
        std::string method, target;
        bool signed_in;
    };
    const std::vector<Route> routes = {
        {"POST", "/api/auth/login", false},
        {"POST", "/api/auth/register", false},
        {"POST", "/api/projects/" + big_pid + "/ops", true},
        {"POST", "/api/teams/" + tid + "/projects", true},
        {"PUT", "/api/teams/" + tid + "/blobs/" + sha, true},
    };
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    const std::string chunk = R"({"username":"someone","password":"x"})";
    std::vector<std::unique_ptr<Client>> held;
    for (const auto& r : routes) {
        std::string head = r.method + " " + r.target + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n";
        if (r.signed_in) head += "authorization: Bearer " + alice_token + "\r\n";
        head += "transfer-encoding: chunked\r\n\r\n";
        for (unsigned i = 0; i < loops + 1; ++i) {
            held.push_back(std::make_unique<Client>(port));
            std::stringstream size;
            size << std::hex << chunk.size();
            held.back()->send(head + size.str() + "\r\n" + chunk + "\r\n");
        }
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(200ms);
    // Meanwhile another client's health check, public settings and a small signed-in read are
    // each answered at once.
    int probes = 0;
    while (Clock::now() - from < 1200ms) {
        for (const std::string target : {"/api/health", "/api/config/public", "/api/me"}) {
            test::RawConn c(port);
            const auto sent = Clock::now();
            c.send(request_head("GET", target, bob_token));
            EXPECT_EQ(c.read_response(2s).status, 200) << target;
            EXPECT_LT(Clock::now() - sent, 1s) << target;
            ++probes;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(probes, 3);
    // Every held body is ended by the floor, the sign-in and push alike.
    for (auto& c : held) {
        bool closed = false;
        const std::string got = c->read_to_close(5s, closed);
        EXPECT_TRUE(closed);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 4")) << got.substr(0, 200);
        EXPECT_NE(got.find("arrived too slowly"), std::string::npos) << got.substr(0, 400);
    }
    EXPECT_LT(Clock::now() - from, 6s) << "ended by the floor's window, not the 60 s per-read timeout";
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, AChunkedBodyInTinyChunksIsReadWholeAndFramingCountsForTheFloor) {
    start({.min_rate_bytes = 8 * 1024, .min_rate_window = 1s});
    // A push whose body comes as 40 000 one-byte chunks, sent at once: read whole, not a chunk
    // a pull.
    const std::string body = R"({"client_id":"c","base_rev":)" + std::to_string(small_rev) +
                             R"(,"ops":[{"op":"set","path":["s0"],"value":")" + std::string(40000, 'z') + "\"}]}";
    std::string framed;
    for (char ch : body) framed += std::string("1\r\n") + ch + "\r\n";
    framed += "0\r\n\r\n";
    {
        Client c(port);
        c.send("POST /api/projects/" + small_pid + "/ops HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + bob_token +
               "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
        c.send(framed);
        bool closed = false;
        std::string got;
        while (!closed && got.find("\"rev\"") == std::string::npos) got += c.read_some(64 * 1024, 5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 300);
    }
    // Tiny chunks trickled just above the floor in framing bytes, though their data alone is
    // under it, are not ended: the floor counts what arrives.
    {
        Client c(port);
        c.send("POST /api/projects/" + small_pid + "/ops HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + bob_token +
               "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
        // 5 bytes of framing and 1 of data a chunk: 6 000 chunks a second is 36 KB/s on the
        // wire and 6 KB/s of data.
        const auto until = Clock::now() + 1800ms;
        std::size_t at = 0;
        bool closed = false;
        std::string got;
        while (Clock::now() < until && !closed) {
            std::string burst;
            for (int i = 0; i < 60 && at < body.size(); ++i) burst += std::string("1\r\n") + body[at++] + "\r\n";
            if (!c.try_send(burst)) break;
            got += c.read_some(4096, 10ms, closed);
        }
        EXPECT_EQ(got, "") << "ended while above the floor";
        EXPECT_FALSE(closed);
    }
    // A chunk line that never ends is refused once it passes the head limit, not kept growing.
    {
        Client c(port);
        c.send("POST /api/projects/" + small_pid + "/ops HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + bob_token +
               "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n5;x=");
        bool closed = false;
        std::string got;
        for (int i = 0; i < 100 && !closed && got.empty(); ++i) {
            if (!c.try_send(std::string(4096, 'a'))) break;
            got += c.read_some(4096, 1ms, closed);
        }
        got += c.read_to_close(5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 300);
        EXPECT_NE(got.find("header limit exceeded"), std::string::npos) << got.substr(0, 300);
    }
    // Nor does a line just past the limit get through when its end comes in a later read than
    // its start: sent at once, it reaches the server in pieces.
    for (const std::size_t line : {std::size_t{64 * 1024 + 10}, std::size_t{72 * 1024}}) {
        Client c(port);
        c.send("POST /api/projects/" + small_pid + "/ops HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + bob_token +
               "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n1\r\n{\r\n1;x=" +
               std::string(line - 4, 'a') + "\r\n}\r\n0\r\n\r\n");
        bool closed = false;
        const std::string got = c.read_to_close(5s, closed);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << line << ": " << got.substr(0, 300);
        EXPECT_NE(got.find("header limit exceeded"), std::string::npos) << line << ": " << got.substr(0, 300);
    }
    EXPECT_TRUE(budget_idle());
}

TEST_F(SlowClients, ConnectionsBeyondTheCapAreToldToComeBack) {
    start({.max_connections = 8});
    std::vector<std::unique_ptr<test::RawConn>> open;
    for (int i = 0; i < 8; ++i) {
        // Each at work on a push whose body is still to come (an idle one would make room).
        open.push_back(std::make_unique<test::RawConn>(port));
        std::string head = request_head("POST", "/api/projects/" + small_pid + "/ops", bob_token, 1000);
        head.insert(head.size() - 2, "expect: 100-continue\r\n");
        open.back()->send(head);
        EXPECT_EQ(open.back()->read_head_response(5s).status, 100);
    }
    {
        // (From this machine it may wait in the room kept for the health check: until its head has
        // come, which is not the check's.)
        test::RawConn over(port);
        over.send(request_head("GET", "/api/projects/" + small_pid, bob_token));
        const std::string got = over.read_all(5s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
        EXPECT_NE(got.find("retry-after: 5"), std::string::npos);
        EXPECT_TRUE(got.ends_with(R"({"error":"unavailable","message":"too many open connections, try again"})")) << got;
    }
    open.pop_back();
    EXPECT_TRUE(eventually([&] {
        test::RawConn again(port);
        again.send(request_head("GET", "/api/projects/" + small_pid, bob_token));
        return again.read_response(5s).status == 200;
    }, 5s)) << "room again once one has gone";
}

}  // namespace
}  // namespace zd
