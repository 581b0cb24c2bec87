// A blocking websocket client for tests against a listening server on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace zd::test {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

// A blocking websocket client; the handshake and every read give up after a few seconds (so a
// fault fails the test instead of hanging it).
class WsClient {
public:
    static constexpr std::chrono::milliseconds kWait{5000};

    WsClient(std::uint16_t port, const std::string& target, int receive_buffer = 0) : ws_(ioc_) {
        ws_.next_layer().open(tcp::v4());
        if (receive_buffer > 0) ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.read_message_max(0);
        beast::error_code ec = asio::error::timed_out;
        ws_.async_handshake(response_, "127.0.0.1", target, [&](beast::error_code e) { ec = e; });
        finish(kWait);
        open_ = !ec;
    }

    bool open() const { return open_; }
    int status() const { return response_.result_int(); }
    const websocket::response_type& response() const { return response_; }

    // The next text message; none when the connection ended or nothing came within `wait`
    // (see ended_with()).
    std::optional<std::string> next(std::chrono::milliseconds wait = kWait) {
        beast::flat_buffer b;
        beast::error_code ec = asio::error::timed_out;
        ws_.async_read(b, [&](beast::error_code e, std::size_t) { ec = e; });
        if (!finish(wait)) ec = asio::error::timed_out;
        if (ec) {
            end_ = ec;
            return std::nullopt;
        }
        return beast::buffers_to_string(b.data());
    }
    json next_json() {
        auto t = next();
        if (!t) {
            ADD_FAILURE() << "connection ended: " << end_.message();
            return json();
        }
        return json::parse(*t);
    }
    void send(const std::string& text) {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
    }
    void send_binary(const std::string& bytes) {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(asio::buffer(bytes), ec);
    }
    // Reads until the connection ends; true when it ended with the server's close frame (the
    // messages read on the way are kept).
    bool closed_by_server(std::vector<std::string>* rest = nullptr) {
        while (auto m = next())
            if (rest) rest->push_back(*m);
        return end_ == websocket::error::closed;
    }
    // Reads until the connection ends; true when it ended by the server's doing (a close frame or
    // the connection dropped), false when nothing happened within the wait.
    bool ended() {
        while (next()) {
        }
        return end_ != asio::error::timed_out;
    }
    websocket::close_reason reason() const { return ws_.reason(); }
    beast::error_code ended_with() const { return end_; }
    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    // Skips presence lists and returns the first other message.
    json next_not_presence() {
        for (;;) {
            json j = next_json();
            if (!j.is_object() || j["type"] != "presence") return j;
        }
    }

private:
    // Runs the pending operation; after the time limit the connection is closed. False then.
    bool finish(std::chrono::milliseconds wait) {
        ioc_.restart();
        ioc_.run_for(wait);
        if (ioc_.stopped()) return true;
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
        ioc_.restart();
        ioc_.run();
        return false;
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    websocket::response_type response_;
    bool open_ = false;
    beast::error_code end_;
};

}  // namespace ws_detail

using ws_detail::WsClient;

}  // namespace zd::test
