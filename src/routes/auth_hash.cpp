#include <exception>
#include <string>
#include <utility>

#include "routes/auth.hpp"

#include "../auth.hpp"
#include "blocking.hpp"
#include "error.hpp"
#include "http/request.hpp"

namespace zd::routes::auth {

namespace {

// Runs `f` on the blocking pool; a failure that is not an ApiError becomes the "join: " error.
// Closures are named before each co_await (GCC 12 destroys closure temporaries of a co_await
// expression twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
    auto guarded = [f = std::move(f)]() mutable {
        try {
            return f();
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            throw ApiError::join(e.what());
        } catch (...) {
            throw ApiError::join("unknown failure");
        }
    };
    auto task = run_blocking(std::move(guarded));
    co_return co_await std::move(task);
}

// What one hash or check holds: its Argon2 memory (19 MiB), with a little to spare.
constexpr std::uint64_t kHashMemory = std::uint64_t{20} << 20;

}  // namespace

boost::asio::awaitable<std::string> hash_blocking(http::Ctx& ctx, std::string password) {
    co_await ctx.charge(kHashMemory);
    auto work = [password = std::move(password)] { return zd::auth::hash_password(password); };
    auto task = on_pool(std::move(work));
    co_return co_await std::move(task);
}

boost::asio::awaitable<bool> verify_blocking(http::Ctx& ctx, std::string password, std::string phc) {
    co_await ctx.charge(kHashMemory);
    auto work = [password = std::move(password), phc = std::move(phc)] {
        return zd::auth::verify_password(password, phc);
    };
    auto task = on_pool(std::move(work));
    co_return co_await std::move(task);
}

}  // namespace zd::routes::auth
