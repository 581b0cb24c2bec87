// The room kept beyond the cap and the shares for the health check, which runs on the server's own
// machine and sends its whole request at once. Any process there may open connections that would
// be refused, so a place goes by what a connection has sent rather than to whoever came first:
// whatever cannot be a health request is refused at once, a whole health request keeps its place
// until answered, and one still to send its head may be displaced by a newcomer.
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

    struct Taken {
        bool taken = false;
        // The connection that gave its place up, to be refused on its own loop.
        std::shared_ptr<Conn> displaced;
    };

    // A place for `conn`, kept at once when `health` (its whole health request has arrived):
    // a free one, else that of the connection waiting longest for its head, those that have sent
    // nothing first. None when every place is kept by a health request.
    Taken take(const std::shared_ptr<Conn>& conn, bool health);

    // `conn`'s health request has been read: it keeps its place until it ends. False when it was
    // displaced meanwhile.
    bool keep(Conn& conn);

    // `conn` no longer needs a place (refused, or ended); nothing when it holds none.
    void give_back(Conn& conn);

    std::size_t taken() const {
        std::lock_guard lock(mu_);
        return held_.size();
    }

private:
    const std::size_t places_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Conn>> held_;
};

}  // namespace zd::http::detail
