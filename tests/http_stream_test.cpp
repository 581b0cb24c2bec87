// Streamed bodies both ways and graceful shutdown, on the real HTTP server run in-process.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/inprocess.hpp"
#include "support/server.hpp"
#include "support/state.hpp"

using zd::http::Ctx;
using zd::http::Response;
using zd::test::RawConn;

namespace {

// Byte i depends on its position, so lost, repeated or shifted data shows up in a comparison. The
// i / 7 term stops the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is
// (33536 + 36) & 0xFF = 36.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

class InProcessServer : public ::testing::Test {
protected:
    // Declared before file, whose initializer calls st.dir(); members are initialized in
    // declaration order.
    zd::test::TestState st;
    std::filesystem::path file = st.dir() / "payload.bin";
    std::string content = pattern_bytes(300 * 1024 + 17);
    zd::test::InProcessHttp server;
    std::uint16_t port = 0;

    void SetUp() override {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the server can be asked for it.
        std::ofstream(file, std::ios::binary) << content;
        zd::http::Router r;
        r.get("/api/file", [this](Ctx&) -> boost::asio::awaitable<Response> {
            Response resp;
            resp.headers.set("content-type", "application/octet-stream");
            // The length comes from the string in memory, so it has to match what was written to
            // disk above.
            resp.file = zd::http::FileBody{file, content.size()};
            co_return resp;
        });
        // Counts a streamed body; refuses more than 1 MB itself, as the blob upload does.
        r.put("/api/upload", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            auto src = ctx.body_stream();
            std::uint64_t total = 0, sum = 0;
            for (;;) {
                auto chunk = co_await src();
                // An empty result marks the end of the body; until then each pull yields the next
                // piece.
                if (!chunk) break;
                total += chunk->size();
                // Read as unsigned char so that bytes from 0x80 up add 128 to 255 and never a
                // negative value; byte_sum must do the same for the totals to agree.
                for (unsigned char c : *chunk) sum += c;
                // Checked after each piece, so an oversized body is refused partway through.
                // Exactly 1000000 bytes still pass.
                if (total > 1000000) throw zd::ApiError::too_large();
            }
            co_return Response::text(200, std::to_string(total) + ":" + std::to_string(sum));
        });
        r.post("/api/slow", [](Ctx& ctx) -> boost::asio::awaitable<Response> {
            // Resumes only once the whole body is in, so a client that holds back bytes keeps this
            // request in flight. The shutdown test relies on that.
            auto body = co_await ctx.body_bytes();
            co_return Response::text(200, body);
        });
        // Answers without touching the body, which leaves unread whatever the client announced.
        r.post("/api/ignore", [](Ctx&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "ignored"); });
        r.cors(zd::http::CorsGroup::Api);
        port = server.start(std::make_shared<zd::http::Service>(st.state(), std::move(r)));
    }

    void TearDown() override { server.stop(); }
};

std::uint64_t byte_sum(const std::string& s) {
    std::uint64_t sum = 0;
    for (unsigned char c : s) sum += c;
    return sum;
}

}  // namespace

TEST_F(InProcessServer, FileBodyIsStreamedWithItsLength) {
    RawConn c(port);
    c.send("GET /api/file HTTP/1.1\r\nhost: x\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 300 KB of binary.
    EXPECT_TRUE(r.body == content) << "file body differs, " << r.body.size() << " bytes";
    c.send("HEAD /api/file HTTP/1.1\r\nhost: x\r\n\r\n");
    auto h = c.read_head_response();
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("content-length"), std::to_string(content.size()));
    // A third request on the same connection: stray body bytes after the HEAD answer would be
    // taken for the start of this one.
    c.send("GET /api/file HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().body.size(), content.size());
}

TEST_F(InProcessServer, StreamedUploadsChunkedAndWithLength) {
    auto data = pattern_bytes(200 * 1024);
    {
        RawConn c(port);
        c.send("PUT /api/upload HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(data.size()) + "\r\n\r\n" + data);
        auto r = c.read_response();
        EXPECT_EQ(r.body, std::to_string(data.size()) + ":" + std::to_string(byte_sum(data)));
    }
    {
        RawConn c(port);
        std::string req = "PUT /api/upload HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
        for (std::size_t off = 0; off < data.size(); off += 70000) {
            auto part = data.substr(off, 70000);
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", part.size());
            req += len + part + "\r\n";
        }
        // The zero-length chunk ends the body; without it the handler would keep waiting for
        // another piece.
        req += "0\r\n\r\n";
        c.send(req);
        auto r = c.read_response();
        EXPECT_EQ(r.body, std::to_string(data.size()) + ":" + std::to_string(byte_sum(data)));
    }
    {  // over the handler's own limit: its ApiError, and the connection is not kept
        RawConn c(port);
        auto big = pattern_bytes(1200000);
        c.send("PUT /api/upload HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n");
        c.send(big);
        auto r = c.read_response();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, R"({"error":"too_large","message":"payload too large"})");
        EXPECT_EQ(r.header("connection"), "close");
    }
}

TEST_F(InProcessServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    RawConn c(port);
    c.send("POST /api/slow HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
    // The client holds the body back until this interim answer arrives, so the handler's read has
    // to trigger it.
    auto cont = c.read_response();
    EXPECT_EQ(cont.status, 100);
    c.send("hello");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
}

TEST_F(InProcessServer, LargeUnreadBodyClosesTheConnectionAfterTheAnswer) {
    RawConn c(port);
    c.send("POST /api/ignore HTTP/1.1\r\nhost: x\r\ncontent-length: 5000000\r\n\r\n" + std::string(1000, 'x'));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ignored");
    // 4999000 announced bytes never arrive. On a kept connection, whatever came next would count
    // as the rest of this body, not as a new request.
    EXPECT_EQ(r.header("connection"), "close");
}

TEST_F(InProcessServer, ShutdownWaitsForASlowUploadInFlight) {
    RawConn c(port);
    // Five of the ten announced bytes, so the handler stays suspended in body_bytes().
    c.send("POST /api/slow HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n12345");
    // Gives the server time to accept the connection and start the request before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.signal_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Still serving the request in flight; no new connection gets an answer.
    auto done = std::async(std::launch::async, [this] { server.join(); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Completes the body, which lets the handler answer and the pending join() return.
    c.send("67890");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1234567890");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
