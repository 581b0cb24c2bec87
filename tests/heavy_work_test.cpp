// Large work beside another client's small requests: the parse of a large request body and the
// freeing of large trees run neither on the event loop of the connection that asked for them nor
// inside the database's units, so the other connections of that loop, and everybody's small
// requests, go on being answered meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "routes/projects.hpp"
#include "support/server.hpp"

namespace zd {
namespace {

using nlohmann::json;
using test::HttpResponse;
using test::RawConn;
using test::TestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Signed {
    std::string token;
    std::string team;
};

test::ServerOptions options() {
    return test::ServerOptions{{{"ZD_REVEV_RATE_API_PER_MIN", "100000"}, {"ZD_REVEV_RATE_AUTH_PER_MIN", "100000"}}};
}

Signed sign_up(const TestServer& srv, const std::string& name) {
    HttpResponse r = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                                 json({{"username", name}, {"password", "correct horse battery"}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    Signed s{json::parse(r.body)["access_token"], ""};
    HttpResponse teams = srv.request("GET", "/api/teams", test::bearer(s.token));
    s.team = json::parse(teams.body)[0]["id"];
    return s;
}

std::string create_project(const TestServer& srv, const Signed& who) {
    HttpResponse r = srv.request("POST", "/api/teams/" + who.team + "/projects",
                                 {{"authorization", "Bearer " + who.token}, {"content-type", "application/json"}},
                                 R"({"name":"Doc","snapshot":{"name":"Doc"}})");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["id"];
}

std::string request_text(const std::string& method, const std::string& target, const std::string& token,
                         const std::string& body = {}) {
    std::string out = method + " " + target + " HTTP/1.1\r\nhost: x\r\n";
    if (!token.empty()) out += "authorization: Bearer " + token + "\r\n";
    if (!body.empty()) out += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// Keep-alive connections opened one after another, so that together they sit on every event loop
// of the server (it hands connections to its loops in turn), each asking for something that
// touches neither the database nor any document.
class Probes {
public:
    explicit Probes(const TestServer& srv) {
        const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < 2 * loops; ++i) {
            conns_.push_back(std::make_unique<RawConn>(srv.port()));
            EXPECT_EQ(ask(*conns_.back()), 200);
        }
    }
    // Asks on every connection in turn until `done`; the slowest answer.
    template <class Done>
    Clock::duration slowest_until(Done done) {
        Clock::duration worst{};
        rounds_ = 0;
        while (!done()) {
            for (auto& c : conns_) {
                const auto sent = Clock::now();
                EXPECT_EQ(ask(*c), 200);
                worst = std::max(worst, Clock::now() - sent);
            }
            ++rounds_;
            std::this_thread::sleep_for(5ms);
        }
        return worst;
    }
    int rounds() const { return rounds_; }

private:
    static int ask(RawConn& c) {
        c.send(request_text("GET", "/api/config/public", ""));
        return c.read_response(30s).status;
    }
    std::vector<std::unique_ptr<RawConn>> conns_;
    int rounds_ = 0;
};

// A push of one set whose value is `count` empty objects: a body of about 3 * count bytes that
// takes long to parse and builds a tree of as many nodes, long to free.
std::string objects_push(std::int64_t base, std::size_t count) {
    std::string value = "[";
    value.reserve(3 * count + 2);
    for (std::size_t i = 0; i < count; ++i) value += i ? ",{}" : "{}";
    value += "]";
    return R"({"client_id":"big","base_rev":)" + std::to_string(base) + R"(,"ops":[{"op":"set","path":["n"],"value":)" + value +
           "}]}";
}

// The time this process takes to read the body as the push handler does: the stall a parse on
// an event loop would cause there.
Clock::duration parse_time(const std::string& body) {
    const auto start = Clock::now();
    auto req = http::read_json_text<routes::projects::PushReq>(body);
    const auto took = Clock::now() - start;
    EXPECT_EQ(req.ops.size(), 1u);
    return took;
}

// A push body of 7 MiB is read and parsed off its connection's event loop; its values, when the
// push is refused after the parse, are freed off it too. Every other connection is answered
// meanwhile in a fraction of the parse's time, those on the push's own loop included.
//
// A parse on the loop would hold the probe sharing it for about the whole parse at every push. On
// a machine far busier than it has cores, a probe also waits now and then for a core as long; such
// a wait comes and goes, so a case is pushed up to three times and holds when one push is
// answered beside probes that all stayed under the bound.
TEST(HeavyWork, ALargePushBodyHoldsUpNoOtherConnection) {
    TestServer srv(options());
    const Signed ann = sign_up(srv, "ann");
    const std::string pid = create_project(srv, ann);
    struct Case {
        const char* name;
        bool written;  // else refused after the parse: a base revision the project does not have
        int status;
    };
    const Case cases[] = {
        {"written", true, 200},
        {"refused after the parse (a base revision the project does not have)", false, 400},
    };
    constexpr int kPushes = 3;
    std::int64_t rev = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> stalls;
        for (int push = 0; push < kPushes; ++push) {
            const std::string body = objects_push(c.written ? rev : 99, 2'500'000);
            const Clock::duration parse = parse_time(body);
            Probes probes(srv);
            // Opened last: it shares its loop with one of the probes.
            RawConn big(srv.port());
            int status = 0;
            std::atomic<bool> answered{false};
            std::thread pusher([&] {
                big.send(request_text("POST", "/api/projects/" + pid + "/ops", ann.token, body));
                status = big.read_response(120s).status;
                answered = true;
            });
            const Clock::duration worst = probes.slowest_until([&] { return answered.load(); });
            pusher.join();
            ASSERT_EQ(status, c.status);
            if (c.written) ++rev;
            EXPECT_GE(probes.rounds(), 3) << "the probes ran beside the push";
            if (ms(worst) < ms(parse) * 2 / 3) break;
            stalls.push_back("a probe took " + std::to_string(ms(worst)) + " ms, a parse here " + std::to_string(ms(parse)) +
                             " ms");
        }
        EXPECT_LT(stalls.size(), static_cast<std::size_t>(kPushes)) << "every push held a probe up: " << stalls.front();
    }
}

}  // namespace
}  // namespace zd
