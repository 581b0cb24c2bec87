/*
 * Exercises storing, publishing, mapping and shortening of notifications against a temporary
 * database. Rows go in through notify::insert within a run_sync transaction, which hands back
 * Pending records holding the recipient, the notification and the unread count. Those records
 * leave the transaction and only then go to notify::publish, which puts one user-scoped event on
 * the Bus per record. The later tests look at the stored rows directly with SQL counts, and at the
 * excerpt function on its own, with no database.
 */
#include "notify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "error.hpp"
#include "events.hpp"
#include "support/tempdb.hpp"
#include "unicode.hpp"

using namespace zd;

namespace {

// A database with the users "alice", "bob" and "carol".
struct TempDb : test::TempDb {
    // Id and username are the same string for these users, so a test can use "alice" both as an
    // actor id in SQL and as the username expected in a payload.
    TempDb() {
        add_user("alice", "alice", "Alice A");
        add_user("bob", "bob", "Bob B");
        add_user("carol", "carol", "Carol C");
    }
};

// Takes at most one event without waiting and flattens it to "<user id> <payload>", so one string
// comparison covers both target and content. An empty queue and a message of another kind give
// marker strings instead of failing, which lets a test assert that nothing was sent.
std::string payload_of(BusReceiver& rx) {
    auto r = rx.try_recv();
    if (!r) return "<empty>";
    auto* ev = std::get_if<std::shared_ptr<const BusEvent>>(&*r);
    if (!ev) return "<notice>";
    EXPECT_EQ((*ev)->scope.kind, BusScopeKind::User);
    EXPECT_FALSE((*ev)->project);
    EXPECT_FALSE((*ev)->exclude);
    return (*ev)->scope.id + " " + (*ev)->payload;
}

}  // namespace

TEST(Notify, InsertThenPublishInListOrderAfterCommit) {
    TempDb t;
    Bus bus;
    auto rx = bus.subscribe();
    // The records are returned out of the callback because publishing belongs after the
    // transaction; an event sent from inside it could announce a row that is later rolled back.
    auto pending = t.db.run_sync([](Tx& tx) {
        std::vector<Pending> out;
        out.push_back(notify::insert(tx, {.user_id = "bob",
                                          .kind = "mention",
                                          .actor_id = "alice",
                                          .scope = "team",
                                          .scope_id = "t1",
                                          .message_id = "m1",
                                          .title = "Team",
                                          .excerpt = "hi @bob"}));
        out.push_back(notify::insert(tx, {.user_id = "carol", .kind = "team_added", .scope = "team",
                                          .scope_id = "t1", .title = "", .excerpt = ""}));
        return out;
    });
    // Nothing is pushed by the insert itself.
    EXPECT_EQ(payload_of(rx), "<empty>");

    ASSERT_EQ(pending.size(), 2u);
    const auto& n = pending[0].notification;
    EXPECT_EQ(pending[0].user_id, "bob");
    // The count already includes the row just inserted, so the first notification of a user
    // reports 1 and not 0.
    EXPECT_EQ(pending[0].unread, 1);
    EXPECT_EQ(n.id.size(), 36u);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE id = ?1 AND user_id = 'bob' AND created_at = ?2 AND "
                      "actor_id = 'alice' AND message_id = 'm1' AND read_at IS NULL AND emailed_at IS NULL",
                      Params{n.id, n.created_at}),
              1);

    // These values must be copied before the move below: n refers to an element of pending, and
    // publish takes that vector over.
    const std::string bob_id = n.id, carol_id = pending[1].notification.id;
    const std::string bob_at = std::to_string(n.created_at), carol_at = std::to_string(pending[1].notification.created_at);
    notify::publish(bus, std::move(pending));
    // Bus payload keys come out in alphabetical order, unlike the HTTP form tested in
    // MapReadsListingRows. The unset message_id and actor of the second record appear as null, not
    // as missing keys.
    EXPECT_EQ(payload_of(rx), "bob {\"notification\":{\"actor\":{\"display_name\":\"Alice A\",\"username\":\"alice\"},"
                              "\"created_at\":" + bob_at + ",\"excerpt\":\"hi @bob\",\"id\":\"" + bob_id +
                                  "\",\"kind\":\"mention\",\"message_id\":\"m1\",\"read_at\":null,\"scope\":\"team\","
                                  "\"scope_id\":\"t1\",\"title\":\"Team\"},\"type\":\"notification\",\"unread\":1}");
    EXPECT_EQ(payload_of(rx), "carol {\"notification\":{\"actor\":null,\"created_at\":" + carol_at +
                                  ",\"excerpt\":\"\",\"id\":\"" + carol_id +
                                  "\",\"kind\":\"team_added\",\"message_id\":null,\"read_at\":null,\"scope\":\"team\","
                                  "\"scope_id\":\"t1\",\"title\":\"\"},\"type\":\"notification\",\"unread\":1}");
    EXPECT_EQ(payload_of(rx), "<empty>");

    // An empty list is valid input and sends no event.
    notify::publish(bus, {});
    EXPECT_EQ(payload_of(rx), "<empty>");
}

TEST(Notify, MissingActorIsNoError) {
    TempDb t;
    auto p = t.db.run_sync([](Tx& tx) {
        // No user has the id "ghost", so the actor lookup finds nothing. The insert still succeeds
        // and the notification simply carries no actor.
        return notify::insert(tx, {.user_id = "bob", .kind = "reply", .actor_id = "ghost", .title = "T", .excerpt = "E"});
    });
    EXPECT_FALSE(p.notification.actor);
}

TEST(Notify, UnreadCountsOnlyUnreadRowsOfTheRecipient) {
    TempDb t;
    t.db.run_sync([](Tx& tx) {
        for (int i = 0; i < 3; ++i) notify::insert(tx, {.user_id = "bob", .kind = "k", .title = "", .excerpt = ""});
        notify::insert(tx, {.user_id = "carol", .kind = "k", .title = "", .excerpt = ""});
        // The smallest rowid belongs to bob's first row, since his three are inserted before
        // carol's. Her unread count therefore stays at 1.
        tx.exec("UPDATE notifications SET read_at = 5 WHERE rowid = (SELECT MIN(rowid) FROM notifications)");
    });
    auto p = t.db.run_sync([](Tx& tx) { return notify::insert(tx, {.user_id = "bob", .kind = "k", .title = "", .excerpt = ""}); });
    EXPECT_EQ(p.unread, 3);  // 4 rows, one read
    EXPECT_EQ(t.db.run_sync([](Tx& tx) { return notify::unread(tx, "carol"); }), 1);
    EXPECT_EQ(t.db.run_sync([](Tx& tx) { return notify::unread(tx, "alice"); }), 0);
}

TEST(Notify, KeepsTheNewest500PerUser) {
    TempDb t;
    t.db.run_sync([](Tx& tx) {
        for (int i = 0; i < 500; ++i) {
            // Timestamps run from 1000 for b0 to 1499 for b499, so age follows the number in the
            // id. Only b0 is marked read, which separates trimming by age from trimming by read
            // state.
            tx.exec("INSERT INTO notifications (id, user_id, kind, created_at, read_at) VALUES (?1, 'bob', 'k', ?2, ?3)",
                    Params{"b" + std::to_string(i), 1000 + i, i == 0 ? SqlValue(std::int64_t{7}) : SqlValue()});
        }
        // carol's rows have timestamps 0 to 4, older than all of bob's. Trimming that ignored the
        // user would remove hers first, and the count of 5 below would drop.
        for (int i = 0; i < 5; ++i) {
            tx.exec("INSERT INTO notifications (id, user_id, kind, created_at) VALUES (?1, 'carol', 'k', ?2)",
                    Params{"c" + std::to_string(i), i});
        }
    });
    auto p = t.db.run_sync([](Tx& tx) { return notify::insert(tx, {.user_id = "bob", .kind = "k", .title = "", .excerpt = ""}); });
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE user_id = 'bob'"), 500);
    // The oldest one went, although it was the read one; the new one stays.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE id = 'b0'"), 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE id = ?1", Params{p.notification.id}), 1);
    // b1 to b499 are 499 unread rows and the new one makes 500, so the count is taken as if b0
    // were already gone.
    EXPECT_EQ(p.unread, 500);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE user_id = 'carol'"), 5);

    // The next insert pushes out the next oldest, unread or not.
    t.db.run_sync([](Tx& tx) { notify::insert(tx, {.user_id = "bob", .kind = "k", .title = "", .excerpt = ""}); });
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE id = 'b1'"), 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications WHERE user_id = 'bob'"), 500);
}

TEST(Notify, FailedTransactionStoresNothing) {
    TempDb t;
    std::vector<Pending> published;
    // The exception passes through run_sync to the caller and the inserted row is undone with it.
    // The Pending record was already pushed to the outer vector by then, so having one is no proof
    // that its row was stored.
    EXPECT_THROW(t.db.run_sync([&](Tx& tx) {
        published.push_back(notify::insert(tx, {.user_id = "bob", .kind = "k", .title = "", .excerpt = ""}));
        throw ApiError::conflict("later step failed");
    }),
                 ApiError);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM notifications"), 0);
}

TEST(Notify, MapReadsListingRows) {
    TempDb t;
    t.db.run_sync([](Tx& tx) {
        notify::insert(tx, {.user_id = "bob", .kind = "reply", .actor_id = "alice", .scope = "project",
                            .scope_id = "p1", .message_id = "m1", .title = "P", .excerpt = "x"});
        notify::insert(tx, {.user_id = "bob", .kind = "k", .actor_id = "ghost", .title = "Q", .excerpt = ""});
    });
    auto rows = t.db.run_sync([](Tx& tx) {
        // The columns are listed in the order this test expects notify::map to read them. The LEFT
        // JOIN keeps the row whose actor is unknown, with null user columns, and sorting by title
        // puts "P" at index 0 and "Q" at index 1.
        return tx.rows("SELECT n.id, n.kind, n.created_at, n.read_at, u.username, u.display_name, n.scope, n.scope_id, "
                       "n.message_id, n.title, n.excerpt FROM notifications n LEFT JOIN users u ON u.id = n.actor_id "
                       "WHERE n.user_id = ?1 ORDER BY n.title",
                       Params{"bob"}, notify::map);
    });
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(rows[0].actor);
    EXPECT_EQ(rows[0].actor->display_name, "Alice A");
    EXPECT_EQ(rows[0].scope, "project");
    EXPECT_FALSE(rows[1].actor);

    // HTTP form: the ten keys in declaration order.
    nlohmann::ordered_json j = rows[1];
    // ordered_json keeps insertion order, so the collected keys show the order in which the
    // conversion writes them.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "created_at", "read_at", "actor", "scope", "scope_id",
                                              "message_id", "title", "excerpt"}));
    EXPECT_TRUE(j["actor"].is_null());
    EXPECT_TRUE(j["scope"].is_null());
}

TEST(Notify, Excerpt) {
    std::string e139, e140, e141, two_byte_141;
    for (int i = 0; i < 139; ++i) e139 += 'a';
    e140 = e139 + "b";
    e141 = e140 + "c";
    // Each of these characters takes two bytes in UTF-8, so the string has 141 characters but 282
    // bytes. A byte-based limit would cut it far too early.
    for (int i = 0; i < 141; ++i) two_byte_141 += "\u00e9";
    std::string two_byte_139;
    for (int i = 0; i < 139; ++i) two_byte_139 += "\u00e9";
    struct Case {
        std::string in, out;
    };
    // The limit is 140 characters including the ellipsis: 140 pass unchanged, while 141 are cut to
    // 139 plus the ellipsis. Blanks are collapsed before counting. In the last case 138 letters
    // and one joining blank fill the 139 places, so the blank stays in front of the ellipsis.
    const Case cases[] = {
        {"  hello \n\t world  ", "hello world"},
        {"a\u00a0\u3000b\u2028c", "a b c"},  // every White_Space character separates
        {" \t\n\u3000 ", ""},
        {"", ""},
        {e140, e140},
        {e141, e139 + "\u2026"},
        {two_byte_141, two_byte_139 + "\u2026"},  // counted in characters, not bytes
        {e139 + "     x y", e139 + "\u2026"},
        {e139.substr(1) + "     x y", e139.substr(1) + " \u2026"},  // the 139th character is the joining blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string got = notify::excerpt(c.in);
        EXPECT_EQ(got, c.out);
        EXPECT_LE(unicode::count_code_points(got), 140u);
    }
}
