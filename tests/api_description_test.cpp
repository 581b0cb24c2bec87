// The complete API description against the route table and the running server: totals, the
// operation list with tags and security, key orders, and one operation per mounted route.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "openapi.hpp"
#include "routes/mod.hpp"
#include "support/server.hpp"

namespace {

using json = nlohmann::ordered_json;

// One expected operation. The strings are literals, held as plain pointers. `method` is lower case
// and `path` keeps its braces, because together they are compared character for character with the
// keys of the document.
struct Op {
    const char* tag;
    // Compared with `operationId`. It identifies an operation only together with the tag: "list"
    // alone stands under six tags.
    const char* id;
    const char* method;
    const char* path;
    // True when the operation carries no `security` member in the document. This states what is
    // described; no request is sent to the route to try it.
    bool open;
};

// Every operation of the API, grouped by tag in tag order.
const std::vector<Op>& all_ops() {
    // Built on the first call and shared after that. The order of the rows is not checked, since
    // each row is looked up by method and path. A new operation needs a row here and a change to
    // the totals below: 109 operations, plus the counts of paths, open operations and multi-method
    // paths where it touches them.
    static const std::vector<Op> ops = {
        {"auth", "register", "post", "/api/auth/register", true},
        {"auth", "login", "post", "/api/auth/login", true},
        {"auth", "refresh", "post", "/api/auth/refresh", true},
        {"auth", "logout", "post", "/api/auth/logout", false},
        {"auth", "me", "get", "/api/me", false},
        {"auth", "change_password", "post", "/api/me/password", false},
        {"teams", "list", "get", "/api/teams", false},
        {"teams", "create", "post", "/api/teams", false},
        {"teams", "members", "get", "/api/teams/{tid}/members", false},
        {"teams", "set_member", "put", "/api/teams/{tid}/members", false},
        {"teams", "remove_member", "delete", "/api/teams/{tid}/members/{uid}", false},
        {"teams", "audit", "get", "/api/teams/{tid}/audit", false},
        {"projects", "list", "get", "/api/teams/{tid}/projects", false},
        {"projects", "create", "post", "/api/teams/{tid}/projects", false},
        {"projects", "get_project", "get", "/api/projects/{pid}", false},
        {"projects", "rename", "patch", "/api/projects/{pid}", false},
        {"projects", "delete_project", "delete", "/api/projects/{pid}", false},
        {"sync", "push", "post", "/api/projects/{pid}/ops", false},
        {"sync", "pull", "get", "/api/projects/{pid}/ops", false},
        {"sync", "history", "get", "/api/projects/{pid}/history", false},
        {"sync", "state_at", "get", "/api/projects/{pid}/state", false},
        {"sync", "list_versions", "get", "/api/projects/{pid}/versions", false},
        {"sync", "create_version", "post", "/api/projects/{pid}/versions", false},
        {"sync", "restore", "post", "/api/projects/{pid}/restore", false},
        {"sync", "ticket", "post", "/api/projects/{pid}/ws-ticket", false},
        {"sync", "socket", "get", "/api/projects/{pid}/ws", true},
        {"blobs", "upload", "put", "/api/teams/{tid}/blobs/{sha}", false},
        {"blobs", "head", "head", "/api/teams/{tid}/blobs/{sha}", false},
        {"blobs", "download", "get", "/api/teams/{tid}/blobs/{sha}", false},
        {"library", "list", "get", "/api/teams/{tid}/library", false},
        {"library", "publish", "post", "/api/teams/{tid}/library", false},
        {"library", "get_item", "get", "/api/teams/{tid}/library/{iid}", false},
        {"library", "versions", "get", "/api/teams/{tid}/library/{iid}/versions", false},
        {"library", "get_version", "get", "/api/teams/{tid}/library/{iid}/versions/{v}", false},
        {"library", "new_version", "post", "/api/teams/{tid}/library/{iid}/versions", false},
        {"library", "delete_item", "delete", "/api/teams/{tid}/library/{iid}", false},
        {"shares", "create", "post", "/api/teams/{tid}/shares", false},
        {"shares", "list", "get", "/api/teams/{tid}/shares", false},
        {"shares", "revoke", "delete", "/api/teams/{tid}/shares/{sid}", false},
        {"shares", "info", "get", "/s/{sid}/info", true},
        {"shares", "download", "get", "/s/{sid}", true},
        {"community", "meta", "get", "/api/community/meta", true},
        {"community", "list", "get", "/api/community/items", true},
        {"community", "publish", "post", "/api/community/items", false},
        {"community", "get_item", "get", "/api/community/items/{id}", true},
        {"community", "patch_item", "patch", "/api/community/items/{id}", false},
        {"community", "delete_item", "delete", "/api/community/items/{id}", false},
        {"community", "new_version", "post", "/api/community/items/{id}/versions", false},
        {"community", "get_version", "get", "/api/community/items/{id}/versions/{v}", true},
        {"community", "download", "get", "/api/community/items/{id}/download", true},
        {"community", "lineage", "get", "/api/community/items/{id}/lineage", true},
        {"community", "thumb", "get", "/api/community/items/{id}/thumb", true},
        {"community", "like", "put", "/api/community/items/{id}/like", false},
        {"community", "unlike", "delete", "/api/community/items/{id}/like", false},
        {"community", "report", "post", "/api/community/items/{id}/report", false},
        {"community", "blob", "get", "/api/community/blobs/{sha}", true},
        {"community", "tags", "get", "/api/community/tags", true},
        {"community", "author", "get", "/api/community/authors/{username}", true},
        {"community", "set_profile", "put", "/api/community/me/profile", false},
        {"community", "quota", "get", "/api/community/me/quota", false},
        {"community", "admin_reports", "get", "/api/community/admin/reports", false},
        {"community", "admin_queue", "get", "/api/community/admin/queue", false},
        {"community", "moderate", "post", "/api/community/admin/items/{id}/moderate", false},
        {"community", "block_author", "post", "/api/community/admin/authors/{uid}/block", false},
        {"admin", "users", "get", "/api/admin/users", false},
        {"admin", "disable_user", "post", "/api/admin/users/{uid}/disable", false},
        {"admin", "audit", "get", "/api/admin/audit", false},
        {"admin", "admin_verify_link", "post", "/api/admin/users/{uid}/verify-link", false},
        {"admin", "admin_reset_link", "post", "/api/admin/users/{uid}/reset-link", false},
        {"admin", "admin_enable", "post", "/api/admin/users/{uid}/enable", false},
        {"admin", "list_invites", "get", "/api/admin/invites", false},
        {"admin", "create_invite", "post", "/api/admin/invites", false},
        {"admin", "delete_invite", "delete", "/api/admin/invites/{id}", false},
        {"admin", "admin_delete_user", "delete", "/api/admin/users/{uid}", false},
        {"admin", "stats", "get", "/api/admin/stats", false},
        {"admin", "admin_reports", "get", "/api/admin/messages/reports", false},
        {"admin", "moderate", "post", "/api/admin/messages/{mid}/moderate", false},
        {"admin", "mute", "post", "/api/admin/users/{uid}/mute", false},
        {"misc", "health", "get", "/api/health", true},
        {"misc", "public_config", "get", "/api/config/public", true},
        {"account", "change_email", "post", "/api/me/email", false},
        {"account", "verify_request", "post", "/api/me/email/verify-request", false},
        {"account", "verify_email", "post", "/api/auth/verify-email", true},
        {"account", "reset_request", "post", "/api/auth/password-reset/request", true},
        {"account", "reset", "post", "/api/auth/password-reset", true},
        {"account", "token_info", "get", "/api/auth/token-info", true},
        {"account", "get_settings", "get", "/api/me/settings", false},
        {"account", "put_settings", "put", "/api/me/settings", false},
        {"account", "export", "get", "/api/me/export", false},
        {"account", "delete_me", "delete", "/api/me", false},
        {"profiles", "get_profile", "get", "/api/users/{username}", true},
        {"profiles", "get_avatar", "get", "/api/users/{username}/avatar", true},
        {"profiles", "my_profile", "get", "/api/me/profile", false},
        {"profiles", "update_profile", "put", "/api/me/profile", false},
        {"profiles", "put_avatar", "put", "/api/me/avatar", false},
        {"profiles", "delete_avatar", "delete", "/api/me/avatar", false},
        {"chat", "team_history", "get", "/api/teams/{tid}/chat", false},
        {"chat", "team_post", "post", "/api/teams/{tid}/chat", false},
        {"chat", "project_history", "get", "/api/projects/{pid}/comments", false},
        {"chat", "project_post", "post", "/api/projects/{pid}/comments", false},
        {"chat", "item_history", "get", "/api/community/items/{id}/comments", true},
        {"chat", "item_post", "post", "/api/community/items/{id}/comments", false},
        {"chat", "edit", "patch", "/api/messages/{mid}", false},
        {"chat", "delete", "delete", "/api/messages/{mid}", false},
        {"chat", "report", "post", "/api/messages/{mid}/report", false},
        {"chat", "ticket", "post", "/api/ws-ticket", false},
        {"chat", "socket", "get", "/api/ws", true},
        {"notifications", "list", "get", "/api/notifications", false},
        {"notifications", "mark_read", "post", "/api/notifications/read", false},
    };
    return ops;
}

// The order matters: the document's tag list must equal this one element by element. The same
// names also serve as a set, to check which tags the operations use.
const std::vector<std::string> kTags = {"auth",   "teams",     "projects", "sync", "blobs",   "library",  "shares",
                                        "community", "admin", "misc",     "account", "profiles", "chat",
                                        "notifications"};
// The position in this list is the rank of a method within a path item. It covers the eight
// methods of an OpenAPI path item, so any other key found beside them fails the check.
const std::vector<std::string> kMethodOrder = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Returns the keys in iteration order. With `ordered_json` that is the order of the parsed text,
// which the order checks depend on; the default `nlohmann::json` sorts its keys and would hide a
// wrong order. An empty object gives an empty list, while a non-empty array would throw, since its
// iterators have no key.
template <class J>
std::vector<std::string> keys_of(const J& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// Strictly ascending: `is_sorted` alone lets equal neighbours pass, and `adjacent_find` rules them
// out. Strings compare byte by byte and a prefix comes first, so "/s/{sid}" precedes
// "/s/{sid}/info". An empty list passes.
bool byte_sorted(const std::vector<std::string>& v) {
    return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end();
}

// Brings the router's method names to the lower case of the document's keys. The cast to `unsigned
// char` is needed because `std::tolower` is undefined for negative values other than EOF.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The checks on one document, whichever way it left the program.
void check_document(const json& doc) {
    // Compares lists, not sets, so a member that is added, missing or moved at the top level
    // fails.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"openapi", "info", "paths", "components", "tags"}));
    EXPECT_EQ(doc["openapi"], "3.1.0");
    // The version is written out here, so a change to the described version has to be made in this
    // line too.
    EXPECT_EQ(doc["info"]["version"], "3.5.2");

    // Totals.
    const json& paths = doc["paths"];
    EXPECT_EQ(paths.size(), 83u);
    EXPECT_EQ(doc["components"]["schemas"].size(), 99u);
    // Fatal, unlike the two counts before it. An `ASSERT` leaves only this function; the calling
    // test then goes on with its next step.
    ASSERT_EQ(doc["tags"].size(), 14u);
    std::vector<std::string> tag_names;
    for (const auto& t : doc["tags"]) {
        // A tag holds its name and nothing more, so giving a tag a description would fail here.
        EXPECT_EQ(keys_of(t), std::vector<std::string>{"name"});
        tag_names.push_back(t["name"].get<std::string>());
    }
    EXPECT_EQ(tag_names, kTags);

    std::size_t operations = 0, open = 0, multi = 0;
    std::set<std::string> used_tags;
    // Finds an operation by method and path for the later checks. The pointers lead into `doc`,
    // which is const and outlives the map, so they stay valid to the end of the function.
    std::map<std::tuple<std::string, std::string>, const json*> by_route;
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        SCOPED_TRACE(it.key());
        // Methods in their fixed order; a path item has nothing but methods.
        std::vector<std::string> methods = keys_of(it.value());
        // The lowest rank the next method may have. For "get", "put", "head" the ranks are 0, 1
        // and 5, and `last` goes 0, 1, 2, 6. With "put" before "get", rank 0 would meet a `last`
        // of 2 and fail.
        std::size_t last = 0;
        for (const auto& m : methods) {
            auto pos = std::find(kMethodOrder.begin(), kMethodOrder.end(), m);
            // Must stop here on an unknown key: without a position in the list, the rank computed
            // below would mean nothing. A member such as "parameters" beside the methods ends up
            // here.
            ASSERT_NE(pos, kMethodOrder.end()) << m;
            std::size_t idx = static_cast<std::size_t>(pos - kMethodOrder.begin());
            EXPECT_TRUE(idx >= last) << "method order: " << m;
            last = idx + 1;
        }
        if (methods.size() > 1) ++multi;
        for (const auto& m : methods) {
            const json& op = it.value()[m];
            ++operations;
            by_route[{m, it.key()}] = &op;
            // Presence is checked first because `operator[]` on a const object does not insert a
            // missing key; it requires the key to be there. The same holds for `responses` below.
            ASSERT_TRUE(op.contains("tags"));
            ASSERT_EQ(op["tags"].size(), 1u);
            used_tags.insert(op["tags"][0].get<std::string>());
            // A missing `security` member is what counts as open. An empty list would not: it
            // would go to the other branch and fail the comparison there.
            if (!op.contains("security")) {
                ++open;
            } else {
                // Exactly one requirement, the bearer scheme with an empty scope list. A second
                // scheme or a named scope would fail.
                EXPECT_EQ(op["security"], json::parse(R"([{"bearer":[]}])"));
            }
            ASSERT_TRUE(op.contains("responses"));
            // Response keys are strings, and for three-digit status codes byte order is also
            // numeric order.
            EXPECT_TRUE(byte_sorted(keys_of(op["responses"])));
        }
    }
    // The totals depend on each other. Of the 83 paths, 60 have one method, 20 have two and 3 have
    // three: 60 + 40 + 9 = 109 operations, with 20 + 3 = 23 paths counted in `multi`.
    EXPECT_EQ(operations, 109u);
    EXPECT_EQ(open, 26u);
    EXPECT_EQ(multi, 23u);
    // Works in both directions: no operation uses an undeclared tag, and no declared tag is
    // without an operation. The order of the tags was already checked against `kTags`.
    EXPECT_EQ(used_tags, std::set<std::string>(kTags.begin(), kTags.end()));

    // Maps ordered by key in byte order.
    auto path_keys = keys_of(paths);
    EXPECT_TRUE(byte_sorted(path_keys));
    EXPECT_EQ(path_keys.front(), "/api/admin/audit");
    EXPECT_EQ(path_keys.back(), "/s/{sid}/info");
    EXPECT_TRUE(byte_sorted(keys_of(doc["components"]["schemas"])));
    for (auto it = doc["components"]["schemas"].begin(); it != doc["components"]["schemas"].end(); ++it) {
        // Schemas without a `properties` member are skipped; only their own place among the schema
        // names is checked.
        if (it.value().contains("properties")) EXPECT_TRUE(byte_sorted(keys_of(it.value()["properties"]))) << it.key();
    }
    // The three paths with three methods, written out in full. They show that the order is by rank
    // and not by alphabet, which would put "delete" before "get" and "head" before "put".
    EXPECT_EQ(keys_of(paths["/api/teams/{tid}/blobs/{sha}"]), (std::vector<std::string>{"get", "put", "head"}));
    EXPECT_EQ(keys_of(paths["/api/projects/{pid}"]), (std::vector<std::string>{"get", "delete", "patch"}));
    EXPECT_EQ(keys_of(paths["/api/community/items/{id}"]), (std::vector<std::string>{"get", "delete", "patch"}));

    // The operation list: tag, id and security of each operation, and nothing else.
    ASSERT_EQ(all_ops().size(), 109u);
    // Counts each id over the whole list, whatever its tag. The loop also compares the ids with
    // the document, so the counts taken from the list speak for the document too.
    std::map<std::string, int> id_count;
    for (const auto& o : all_ops()) {
        SCOPED_TRACE(std::string(o.method) + " " + o.path);
        ++id_count[o.id];
        auto found = by_route.find({o.method, o.path});
        // Has to be fatal, as the next line dereferences the iterator.
        ASSERT_NE(found, by_route.end());
        const json& op = *found->second;
        EXPECT_EQ(op["tags"], json::array({o.tag}));
        EXPECT_EQ(op["operationId"], o.id);
        EXPECT_EQ(op.contains("security"), !o.open);
    }
    // Closes the other direction. Each row was found in the document, so with equal sizes and rows
    // that name distinct routes, no described operation is missing from the list.
    EXPECT_EQ(by_route.size(), all_ops().size());

    // A summary on four operations only; five operations refer to no record at all.
    std::set<std::string> with_summary, without_record;
    for (const auto& [route, op] : by_route) {
        const std::string name = std::get<0>(route) + " " + std::get<1>(route);
        if (op->contains("summary")) with_summary.insert(name);
        // Searches the operation's serialized text, so a reference counts at any depth: request
        // body, parameters or responses. The quotes are part of the search, which keeps it to a
        // whole JSON string.
        if (op->dump().find("\"$ref\"") == std::string::npos) without_record.insert(name);
    }
    EXPECT_EQ(with_summary, (std::set<std::string>{"get /api/community/items/{id}/download", "get /api/community/blobs/{sha}",
                                                   "get /api/community/admin/queue",
                                                   "post /api/community/admin/authors/{uid}/block"}));
    EXPECT_EQ(without_record,
              (std::set<std::string>{"post /api/auth/logout", "head /api/teams/{tid}/blobs/{sha}",
                                     "delete /api/teams/{tid}/library/{iid}", "delete /api/teams/{tid}/shares/{sid}",
                                     "get /api/me/export"}));
    // Ids recur across tags, never within one.
    EXPECT_EQ(id_count["list"], 6);
    EXPECT_EQ(id_count["create"], 3);
    EXPECT_EQ(id_count["download"], 3);
    int recurring = 0;
    // Adds one for each id used more than once, however often it recurs: "list" with 6 uses counts
    // once, as does "audit" with 2. An id missing in the lookups above would have been inserted
    // with 0, which adds nothing here.
    for (const auto& [id, n] : id_count) recurring += n > 1;
    EXPECT_EQ(recurring, 14);
}

// Fetches the document over HTTP and from the `openapi` command, then runs the full check on both.
// Comparing the parsed values leaves out whitespace differences but not differences in member
// order.
TEST(ApiDescription, ServedAndPrintedDocumentsAreOneCompleteDocument) {
    zd::test::TestServer srv;
    auto r = srv.get("/api/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto printed = zd::test::run_command({"openapi"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const json served = json::parse(r.body);
    const json shown = json::parse(printed.out);
    EXPECT_EQ(served, shown);  // ordered: same members in the same order
    {
        // The same checks run twice, so the trace tells in a failure message which of the two
        // documents was at fault. The block ends the trace before the next one starts.
        SCOPED_TRACE("served");
        check_document(served);
    }
    {
        SCOPED_TRACE("printed");
        check_document(shown);
    }
}

// Each mounted API or share route has exactly one operation, and each operation a mounted route.
TEST(ApiDescription, RouteTableAndDocumentAgree) {
    std::set<std::pair<std::string, std::string>> mounted;
    // Adds a router's routes to `mounted` as pairs of method and pattern. The set is shared by
    // both calls, so a pair mounted twice fails, whether within one router or across the two.
    auto collect = [&](const zd::http::Router& router) {
        for (const auto& route : router.routes()) {
            for (const auto& [method, handler] : route.methods) {
                EXPECT_TRUE(mounted.insert({lower(method), route.pattern}).second) << method << " " << route.pattern;
            }
        }
    };
    // The argument is a value easy to recognise: it has to come back below as the body limit of
    // the blob upload.
    const auto api = zd::routes::api_router(12345);
    const auto share = zd::routes::share_router();
    EXPECT_EQ(api.routes().size(), 82u);
    EXPECT_EQ(share.routes().size(), 2u);
    // Two routes bring a body limit of their own: the blob upload (as given) and the avatar.
    std::map<std::string, std::uint64_t> limits;
    for (const auto* router : {&api, &share}) {
        for (const auto& route : router->routes()) {
            // Routes without a limit of their own are left out, so the comparison below also fails
            // when a further route gains one.
            if (route.body_limit) limits[route.pattern] = *route.body_limit;
        }
    }
    EXPECT_EQ(limits, (std::map<std::string, std::uint64_t>{{"/api/me/avatar", 1049600},
                                                            {"/api/teams/{tid}/blobs/{sha}", 12345}}));
    collect(api);
    collect(share);
    // The description leaves out only itself.
    EXPECT_EQ(mounted.erase({"get", "/api/openapi.json"}), 1u);

    // Taken straight from the generator, with no server running. The other test covers what is
    // served and printed.
    const auto doc = json::parse(zd::openapi::compact_json());
    std::set<std::pair<std::string, std::string>> described;
    for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) {
        for (auto m = it.value().begin(); m != it.value().end(); ++m) described.insert({m.key(), it.key()});
    }
    // Two loops rather than one comparison of the sets, so that each stray route is named along
    // with the side it is missing from.
    for (const auto& r : mounted) EXPECT_TRUE(described.count(r)) << "mounted, not described: " << r.first << " " << r.second;
    for (const auto& r : described) EXPECT_TRUE(mounted.count(r)) << "described, not mounted: " << r.first << " " << r.second;
    EXPECT_EQ(mounted.size(), 109u);

    // The pages are mounted elsewhere and stay out of the description.
    const auto pages = zd::routes::pages_router();
    // Counts handlers over the methods of the page routes. A route may hold several, hence 6
    // handlers on 3 routes.
    std::size_t page_handlers = 0;
    for (const auto& route : pages.routes()) {
        EXPECT_FALSE(doc["paths"].contains(route.pattern)) << route.pattern;
        page_handlers += route.methods.size();
    }
    EXPECT_EQ(pages.routes().size(), 3u);
    EXPECT_EQ(page_handlers, 6u);
}

// Records sharing a type name with another record are described under names of their own, and each
// operation refers to its own record.
TEST(ApiDescription, SharedRecordNamesStayDistinct) {
    const auto doc = json::parse(zd::openapi::compact_json());
    const json& s = doc["components"]["schemas"];
    // Follows an operation to the schema of its JSON request body and returns the bare component
    // name: "#/components/schemas/ParentReq" would give "ParentReq". The prefix check is an
    // `EXPECT` because gtest's `ASSERT` macros work only in functions returning void. The
    // operation must have a JSON body whose schema is a direct reference.
    auto body_ref = [&](const char* path, const char* method) -> std::string {
        const std::string ref =
            doc["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]["$ref"];
        const std::string prefix = "#/components/schemas/";
        EXPECT_TRUE(ref.starts_with(prefix)) << ref;
        return ref.substr(prefix.size());
    };
    // Returns a set, so these comparisons concern only which fields exist; `check_document` covers
    // their order.
    auto props = [&](const std::string& name) {
        std::set<std::string> out;
        for (const auto& k : keys_of(s[name]["properties"])) out.insert(k);
        return out;
    };
    const auto lib_publish = body_ref("/api/teams/{tid}/library", "post");
    const auto com_publish = body_ref("/api/community/items", "post");
    // The names are compared with each other, not with fixed strings, so the test does not depend
    // on how the generator tells the two records apart.
    EXPECT_NE(lib_publish, com_publish);
    EXPECT_EQ(props(lib_publish), (std::set<std::string>{"kind", "name", "data", "blobs"}));
    EXPECT_EQ(props(com_publish), (std::set<std::string>{"kind", "name", "data", "blobs", "summary", "description",
                                                         "license", "tags", "preview", "parent", "changelog"}));
    // "parent" may be null: a choice of null and the reference.
    EXPECT_NE(s[com_publish]["properties"]["parent"].dump().find(R"("$ref":"#/components/schemas/ParentReq")"),
              std::string::npos);

    const auto lib_version = body_ref("/api/teams/{tid}/library/{iid}/versions", "post");
    const auto com_version = body_ref("/api/community/items/{id}/versions", "post");
    EXPECT_NE(lib_version, com_version);
    EXPECT_EQ(props(lib_version), (std::set<std::string>{"data", "name", "blobs"}));
    EXPECT_EQ(props(com_version), (std::set<std::string>{"data", "name", "blobs", "preview", "changelog"}));

    // Same fields, different descriptions.
    const auto chat_report = body_ref("/api/messages/{mid}/report", "post");
    const auto com_report = body_ref("/api/community/items/{id}/report", "post");
    EXPECT_NE(chat_report, com_report);
    EXPECT_EQ(props(chat_report), props(com_report));
    // With equal field names, only the rest of the schema can differ. Two operations sharing one
    // record would already have failed on the names.
    EXPECT_NE(s[chat_report], s[com_report]);

    const auto chat_mod = body_ref("/api/admin/messages/{mid}/moderate", "post");
    const auto com_mod = body_ref("/api/community/admin/items/{id}/moderate", "post");
    EXPECT_NE(chat_mod, com_mod);
    EXPECT_EQ(props(chat_mod), props(com_mod));
    EXPECT_EQ(s[chat_mod]["properties"]["action"]["description"], "`hide`, `unhide`, `delete` or `dismiss`.");
    EXPECT_EQ(s[com_mod]["properties"]["action"]["description"],
              "`approve` / `unhide` (\xe2\x86\x92 public), `hide` / `reject` (\xe2\x86\x92 hidden), `delete`, "
              "`dismiss` (close the reports only).");

    // The component names are exactly the records' names, one component per record.
    std::set<std::string> expected = {
        "AcceptedResp", "Actor", "AdminUser", "AuditEntry", "AuthResponse", "AuthorProfile", "AuthorRef", "BlobInfo",
        "BlockReq", "CommunityItem", "CommunityItemDetail", "CommunityItemFull", "CommunityMeta",
        "CommunityVersionInfo", "Conflict", "CreateProjectReq", "CreateShareReq", "CreateTeamReq", "CreateVersionReq",
        "DeleteMeReq", "EditReq", "EmailReq", "ErrorBody", "Health", "HistoryEntry", "Invite", "InviteReq",
        "InviteResp", "ItemPage", "LibraryItem", "LibraryItemFull", "License", "LikeState", "Lineage", "LineageNode",
        "LinkResp", "LoginReq", "Member", "Message", "MessageAuthor", "MessagePage", "MessageReport", "MuteReq",
        "Notification", "NotificationPage", "ParentRef", "ParentReq", "PasswordReq", "PatchReq", "PostReq",
        "ProfileLink", "ProfileReq", "ProfileStats", "ProfileUpdate", "ProjectMeta", "ProjectWithSnapshot",
        "PublicConfig", "PublicProfile", "PullResult", "PushReq", "PushResult", "Quota", "ReadReq", "RefreshReq",
        "RegisterReq", "Rejected", "RenameReq", "Report", "ResetReq", "ResetRequestReq", "RestoreReq", "RevBatch",
        "Role", "SentResp", "SetMemberReq", "Settings", "Share", "ShareInfo", "StateAt", "Stats", "TagCount", "Team",
        "TicketResp", "TokenInfo", "TokenReq", "UnreadResp", "User", "UserTicket", "VerifiedResp", "Version",
        "VersionInfo"};
    // The eight names found through the operations join the 91 written out above. The total of 99
    // holds only if the eight differ from each other and from the whole list; the checks above
    // compare them only in pairs.
    for (const auto& n : {lib_publish, com_publish, lib_version, com_version, chat_report, com_report, chat_mod, com_mod})
        expected.insert(n);
    EXPECT_EQ(expected.size(), 99u);
    std::set<std::string> actual;
    for (const auto& k : keys_of(s)) actual.insert(k);
    // Equal sets rule out both a component that nobody listed and a listed record that has no
    // component.
    EXPECT_EQ(actual, expected);
}

}  // namespace
