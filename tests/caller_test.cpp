// The bearer rule and the request caller (required and optional), against a real database.
#include <gtest/gtest.h>

#include <string>

#include "../src/auth.hpp"
#include "error.hpp"
#include "http/request.hpp"
#include "routes/auth.hpp"
#include "routes/caller.hpp"
#include "support/async.hpp"
#include "support/state.hpp"

namespace {

using zd::ApiError;
using zd::Params;
using zd::Tx;
using zd::http::Ctx;
using zd::http::Request;

// Each row goes through bearer_token on its own, with no request or database. The rows fix these
// rules: the scheme is spelled "Bearer" or "bearer" and nothing else, a space must follow it
// directly, further spaces and tabs around the token are trimmed, and what remains must not be
// empty.
TEST(BearerToken, HeaderValues) {
    // The two sides of the length bound: 199 characters are accepted, 200 are refused.
    const std::string t199(199, 'a');
    const std::string t200(200, 'a');
    struct Case {
        std::string value;
        std::optional<std::string> token;
    };
    // The rows with control bytes pass an explicit length of 10. Without it the string would end
    // at the NUL and become "Bearer a", a well-formed header.
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"Bearer   abc  ", "abc"},
        {"Bearer \tabc\t", "abc"},
        {"Bearer " + t199, t199},
        {"Bearer  " + t199 + " ", t199},  // the bound applies after trimming
        {"Bearer " + t200, std::nullopt},
        {"BEARER abc", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearer     ", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {" Bearer abc", std::nullopt},
        {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},
        {"Token abc", std::nullopt},
        {"Bearer ab\xc3\xa9", std::nullopt},  // a byte above 126
        {std::string("Bearer ab\x01", 10), std::nullopt},
        {std::string("Bearer a\0b", 10), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = zd::auth::bearer_token(c.value);
        if (c.token) {
            // Must be an ASSERT, since the next line dereferences the result; a failure here ends
            // the test and skips the remaining rows.
            ASSERT_TRUE(got.has_value()) << c.value;
            EXPECT_EQ(std::string(*got), *c.token) << c.value;
        } else {
            EXPECT_FALSE(got.has_value()) << c.value;
        }
    }
}

// GoogleTest builds a new fixture object for each test, so SetUp creates the user and session
// again and a test may disable or revoke them without undoing it.
class Caller : public ::testing::Test {
protected:
    zd::test::TestState st;
    std::string user_id;
    std::string access;
    std::string session_id;

    void SetUp() override {
        auto& state = st.state();
        auto work = [&](Tx& tx) {
            user_id = zd::routes::auth::insert_user(tx, "carol", "Carol", std::nullopt, "x", true);
            access = zd::auth::create_session(tx, *state.config, user_id, "1.1.1.1").access_token;
            // Looking the session up by user is unambiguous because this user was just inserted
            // and has had one session created.
            session_id = *tx.row("SELECT id FROM sessions WHERE user_id = ?1", Params{user_id},
                                 [](const zd::Row& r) { return r.text(0); });
        };
        state.db.run_sync(work);
    }

    void sql(const std::string& text, Params p) {
        st.state().db.run_sync([&](Tx& tx) { tx.exec(text, p); });
    }

    Request request(std::vector<std::string> authorization) {
        Request r;
        r.method = "GET";
        r.target = r.path = "/api/me";
        r.peer_text = "10.1.2.3";
        // Appends one header per value, in order, so two values make a repeated header and an
        // empty vector sends none.
        for (auto& v : authorization) r.headers.append("authorization", v);
        return r;
    }

    // The status a required caller answers with: 200 for an accepted token.
    int status(std::vector<std::string> authorization) {
        // Declared before the Ctx built from it, so it is also destroyed after it.
        Request r = request(std::move(authorization));
        Ctx ctx(st.state(), r);
        try {
            (void)zd::test::run_sync(zd::routes::require_user(ctx));
            return 200;
        } catch (const ApiError& e) {
            // Only ApiError becomes a status; another exception type escapes and fails the test.
            return e.status();
        }
    }
};

TEST_F(Caller, LiveTokenGivesTheSessionsCaller) {
    Request r = request({"Bearer " + access});
    Ctx ctx(st.state(), r);
    auto u = zd::test::run_sync(zd::routes::require_user(ctx));
    EXPECT_EQ(u.user_id, user_id);
    EXPECT_EQ(u.username, "carol");
    EXPECT_TRUE(u.is_admin);
    EXPECT_EQ(u.session_id, session_id);
    EXPECT_EQ(u.ip, "10.1.2.3");
}

TEST_F(Caller, OnlyTheFirstHeaderCounts) {
    EXPECT_EQ(status({"Bearer " + access, "Basic nothing"}), 200);
    // A valid token in the second header does not make up for a bad first one.
    EXPECT_EQ(status({"Basic nothing", "Bearer " + access}), 401);
    EXPECT_EQ(status({}), 401);
    EXPECT_EQ(status({"Bearer " + std::string(199, 'z')}), 401);  // looked up, unknown
}

// Each refusal is undone and checked for 200 before the next change, so every 401 has a single
// cause. Revocation comes last because it is not undone.
TEST_F(Caller, SessionStateDecides) {
    EXPECT_EQ(status({"bearer " + access}), 200);
    // Expired at access_exp itself.
    sql("UPDATE sessions SET access_exp = ?1 WHERE id = ?2", Params{zd::db::now_ms(), session_id});
    EXPECT_EQ(status({"bearer " + access}), 401);
    // One minute ahead in milliseconds, which leaves time for the remaining checks.
    sql("UPDATE sessions SET access_exp = ?1 WHERE id = ?2", Params{zd::db::now_ms() + 60000, session_id});
    EXPECT_EQ(status({"bearer " + access}), 200);
    // A disabled account is refused while disabled, and accepted again once enabled.
    sql("UPDATE users SET disabled = 1 WHERE id = ?1", Params{user_id});
    EXPECT_EQ(status({"bearer " + access}), 401);
    sql("UPDATE users SET disabled = 0 WHERE id = ?1", Params{user_id});
    EXPECT_EQ(status({"bearer " + access}), 200);
    sql("UPDATE sessions SET revoked = 1 WHERE id = ?1", Params{session_id});
    EXPECT_EQ(status({"bearer " + access}), 401);
}

// A missing header gives an empty result, while a header that is present but unusable throws 401
// instead of being treated as anonymous.
TEST_F(Caller, OptionalCallerRefusesAPresentBadHeader) {
    {
        Request r = request({});
        Ctx ctx(st.state(), r);
        EXPECT_FALSE(zd::test::run_sync(zd::routes::maybe_user(ctx)).has_value());
    }
    {
        Request r = request({"Bearer " + access});
        Ctx ctx(st.state(), r);
        auto u = zd::test::run_sync(zd::routes::maybe_user(ctx));
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->user_id, user_id);
    }
    // In turn: no token, another scheme, and a well-formed token that matches no session. The
    // explicit std::string gives the braced list one element type, which the loop needs.
    for (std::string bad : {std::string("Bearer "), std::string("Basic x"), "Bearer " + std::string(40, 'q')}) {
        Request r = request({bad});
        Ctx ctx(st.state(), r);
        try {
            (void)zd::test::run_sync(zd::routes::maybe_user(ctx));
            // Without this, a call that does not throw would pass unnoticed. It records the
            // failure and lets the loop go on to the other values.
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 401) << bad;
        }
    }
}

}  // namespace
