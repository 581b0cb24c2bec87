// Authentication routes. For now: password hashing and verification on the blocking pool, so
// Argon2 never runs on the request threads or under the database lock.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace zd::routes::auth {

// auth::hash_password on the blocking pool. Throws ApiError (internal "argon2: ..." or "join: ...").
boost::asio::awaitable<std::string> hash_blocking(std::string password);
// auth::verify_password on the blocking pool: true only on a match; a stored text that is not
// a PHC string gives false. Throws only ApiError internal "join: ..." when the task fails.
boost::asio::awaitable<bool> verify_blocking(std::string password, std::string phc);

}  // namespace zd::routes::auth
