// Database work that builds large things in memory, run under the request's charge of the memory
// budget: the work says what it needs (Allowance::need) before it builds it; when that is more
// than the request holds, the unit is rolled back, the request gives its charge back, waits for
// the larger one and runs the unit again. Nothing is held while it waits, and nothing large is
// built uncharged.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "json_cost.hpp"
#include "lib.hpp"

namespace zd::routes {

// After this many tries the unit runs with what it holds, whatever it asks: its needs keep growing
// (a project pushed to meanwhile), and it must end.
inline constexpr int kChargedTries = 3;

// What a stored JSON text costs once read into an answer: the text read, its tree, the answer's
// ordered copy of the tree and the answer's text.
inline std::uint64_t stored_json_answer_cost(std::string_view text) { return 2 * text.size() + 2 * jsonutil::tree_cost(text); }

// Runs `work(Tx&, Allowance&)` as one unit of database work under the request's charge.
template <class F>
auto run_charged(http::Ctx& ctx, F work) -> boost::asio::awaitable<std::invoke_result_t<F&, Tx&, Allowance&>> {
    const std::uint64_t floor = ctx.state.budget.floor();
    for (int tries = 1;; ++tries) {
        const std::uint64_t held =
            tries > kChargedTries ? std::numeric_limits<std::uint64_t>::max() : ctx.req.charge.bytes();
        // Named first: GCC 12 destroys closure temporaries inside a co_await expression twice.
        auto unit = [&work, held, floor](Tx& tx) {
            Allowance allowance(held, floor);
            return work(tx, allowance);
        };
        std::uint64_t more = 0;
        Kept kept;
        try {
            co_return co_await ctx.state.db.run(std::move(unit));
        } catch (const NeedMore& need) {
            more = need.bytes();
            kept = need.kept();
        }
        co_await ctx.charge(more, std::move(kept.key), kept.bytes);
    }
}

}  // namespace zd::routes
