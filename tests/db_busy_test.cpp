// A database that reports itself busy (another connection held its lock past the busy timeout):
// the client gets 503 with retry-after and the usual error body, the log gets the database's text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "error.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "routes/mod.hpp"
#include "support/service.hpp"
#include "support/state.hpp"

using namespace std::chrono_literals;

namespace {

// The server's connections give up on a lock after a fifth of a second rather than five seconds.
class DbBusy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zd::detail::set_busy_timeout(200ms); }
    static void TearDownTestSuite() { zd::detail::set_busy_timeout(5000ms); }
};

// A connection of another process (an administrator's command) holding the database's write lock.
class Holder {
public:
    explicit Holder(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // It takes the lock itself even while the server's writer holds it for a moment.
        sqlite3_busy_timeout(conn_, 5000);
    }
    ~Holder() {
        release();
        sqlite3_close_v2(conn_);
    }
    void hold() { ASSERT_EQ(sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void release() {
        if (!sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* conn_ = nullptr;
};

constexpr const char* kBusyBody = R"({"error":"unavailable","message":"the database is busy, try again"})";

}  // namespace

// Writes of every kind while another connection holds the lock: 503, retry-after 1, the usual body
// and no word of SQLite's text; the log has that text. Once the lock is let go the same requests
// go through.
TEST_F(DbBusy, AWriteThatFindsTheDatabaseLockedAnswers503WithRetryAfter) {
    zd::test::TestState st;
    zd::http::Service service{st.state(), zd::routes::api_router(1 << 20)};
    auto call = [&](const std::string& method, const std::string& target, const std::string& token,
                    std::optional<std::string> body) {
        return zd::test::call(service, method, target, token, std::move(body));
    };
    auto reg = call("POST", "/api/auth/register", "", R"({"username":"anna","password":"correct horse battery"})");
    ASSERT_EQ(reg.status, 201) << reg.body;
    const std::string token = nlohmann::json::parse(reg.body)["access_token"];

    struct Write {
        const char* name;
        std::function<zd::http::Response()> send;
        int status;
    };
    int made = 0;
    const std::vector<Write> writes{
        {"registration",
         [&] {
             return call("POST", "/api/auth/register", "",
                         R"({"username":"user)" + std::to_string(++made) + R"(","password":"correct horse battery"})");
         },
         201},
        {"sign-in", [&] { return call("POST", "/api/auth/login", "", R"({"username":"anna","password":"correct horse battery"})"); }, 200},
        {"new team", [&] { return call("POST", "/api/teams", token, R"({"name":"Studio"})"); }, 201},
    };
    Holder other(st.state().config->data_dir / "zd-revev.sqlite3");
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        other.hold();
        ::testing::internal::CaptureStderr();
        const zd::http::Response busy = w.send();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(busy.status, 503) << busy.body;
        EXPECT_EQ(busy.headers.get("retry-after"), "1");
        EXPECT_EQ(busy.headers.get("content-type"), "application/json");
        EXPECT_EQ(busy.body, kBusyBody);
        EXPECT_NE(log.find("unavailable detail=db: database is locked"), std::string::npos) << log;
        EXPECT_EQ(log.find("internal error"), std::string::npos) << log;

        other.release();
        const zd::http::Response again = w.send();
        EXPECT_EQ(again.status, w.status) << again.body;
    }
}
