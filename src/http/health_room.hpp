// The room kept beyond the cap and the shares for the health check, which runs on the server's own
// machine and sends its whole request at once. Any process there may open connections that would
// be refused, so a place goes by what a connection has sent rather than to whoever came first:
// whatever cannot be a health request is refused at once, a whole health request keeps its place
// until answered, and one still to send its head may be displaced by a newcomer. What a waiting
// connection has sent is read off its socket without taking it (a peek), so a connection's socket
// must stay open for as long as it holds a place: its loop gives the place back before closing it.
// Internal to the HTTP server: not for handlers or routes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/conn.hpp"

namespace zd::http::detail {

class HealthRoom {
public:
    explicit HealthRoom(std::size_t places) : places_(places) {}

    // What the first bytes of a connection (maybe none yet) say of it: a whole head of GET or
    // HEAD /api/health, the start of one (or nothing yet), or anything else.
    enum class Head { Health, Maybe, Other };
    static Head judge(std::string_view bytes);
    // The same of what socket `fd` holds unread (without taking it); a client that has closed
    // without sending anything is Other.
    static Head peek(int fd);

    struct Taken {
        bool taken = false;
        // The connection that gave its place up, to be refused on its own loop.
        std::shared_ptr<Conn> displaced;
    };

    // A place for `conn` on socket `fd`, kept at once when `health` (its whole health request has
    // arrived): a free one, else that of a connection still waiting for its head and not holding a
    // whole health request in its socket by now: one whose client has gone or sent something
    // else first, then one that has sent part of a head (in its socket, or read by its loop), then
    // one that has sent nothing, the one waiting longest first. None when every place is kept by
    // a health request.
    Taken take(const std::shared_ptr<Conn>& conn, int fd, bool health);

    // `conn`'s health request has been read: it keeps its place until it ends. False when it was
    // displaced meanwhile.
    bool keep(Conn& conn);

    // `conn` no longer needs a place (refused, or ended); nothing when it holds none.
    void give_back(Conn& conn);

private:
    struct Place {
        std::shared_ptr<Conn> conn;
        int fd;
    };

    const std::size_t places_;
    std::mutex mu_;
    std::vector<Place> held_;
};

}  // namespace zd::http::detail
