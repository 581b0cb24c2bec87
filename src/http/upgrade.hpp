// The connection a websocket handler takes over: the stream, bytes already read past the request
// head, and the head itself (for the websocket accept).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/make_room.hpp"
#include "http/request.hpp"

namespace zd::http {

struct UpgradeSocket {
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::empty_body> head;
    // Headers the 101 answer must carry besides the handshake's own: the service-wide ones (security
    // headers) and whatever the handler set. The websocket accept adds them in its decorator.
    Headers headers;
    // Where the websocket registers its "going away" close, for the server to make room.
    std::shared_ptr<MakeRoom> room;
};

}  // namespace zd::http
