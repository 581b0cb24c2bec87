// The API description model and assembler, checked on a small registered fixture set whose whole
// document is known byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error_body.hpp"
#include "openapi.hpp"

namespace {

using namespace zd::openapi;

// ---- fixture declarations --------------------------------------------------------------------

Schema owner() { return object().req("username", str()); }
Schema thing() {
    // Declared out of name order on purpose: the writer sorts properties, "required" keeps this order.
    return object()
        .req("name", str())
        .req("id", str())
        .opt("note", str_or_null().desc("Free text \u2192 shown as is."))
        .req("rev", int64())
        .opt("owner", nullable_ref("Owner"))
        .opt("tags", array(str()).desc("Labels."));
}
Schema create_thing_req() {
    return object().req("name", str()).opt("parent", ref("Owner").desc("Remix of this."));
}
Schema health() { return object().req("ok", boolean()).req("version", str()); }

// The path_ structs each pair operation(), which describes one endpoint, with schemas(), which
// appends the named schemas it needs. Tag, method and path are not given here but in
// fixture_list(). The tid parameter isn't declared either, yet it appears in the expected document
// because the path template names it.
struct path_list {
    static Operation operation() {
        return Operation("list")
            .query("limit", int64_or_null(), false, "Page size (1-200).")
            .respond_array("200", "Thing")
            .bearer_auth();
    }
    static void schemas(SchemaList& out) {
        out.emplace_back("Thing", thing());
        out.emplace_back("Owner", owner());
    }
};

struct path_create {
    static Operation operation() {
        // Responses declared out of order: the writer sorts them by status text.
        return Operation("create")
            .json_body("CreateThingReq")
            .respond_ref("403", "ErrorBody")
            .respond_ref("201", "Thing")
            .respond_ref("400", "ErrorBody")
            .bearer_auth();
    }
    // Owner is appended twice with the same content, to show that a repeated name is accepted and
    // ends up as a single entry under components.
    static void schemas(SchemaList& out) {
        out.emplace_back("CreateThingReq", create_thing_req());
        out.emplace_back("Owner", owner());
        out.emplace_back("Thing", thing());
        out.emplace_back("Owner", owner());
        zd::ErrorBody::schemas(out);
    }
};

// Neither path parameter is declared, so both come from the template with a plain string schema.
// The statuses are given as 404 then 200 and must come out sorted.
struct path_head {
    static Operation operation() { return Operation("head").respond("404").respond("200").bearer_auth(); }
    static void schemas(SchemaList&) {}
};

// Declaring sha only adds a description to the parameter that the template already yields; it must
// not be listed twice. There is no bearer_auth() call, so the expected entry has no security
// member.
struct path_download {
    static Operation operation() {
        // The query parameter and the second path parameter come first in the declaration;
        // the document still lists the path parameters first, in template order.
        return Operation("download")
            .query("inline", boolean().or_null())
            .path_param("sha", "Hex SHA-256.")
            .respond_media("200", "application/octet-stream")
            .respond_ref("404", "ErrorBody", "Unknown blob.");
    }
    static void schemas(SchemaList& out) { zd::ErrorBody::schemas(out); }
};

// The raw body is described with the schema that bytes() produces, an array of non-negative int32
// items, under the given media type.
struct path_upload {
    static Operation operation() {
        return Operation("upload").bytes_body("application/octet-stream", "Raw bytes.").respond("204").bearer_auth();
    }
    static void schemas(SchemaList&) {}
};

struct path_health {
    static Operation operation() { return Operation("health").respond_ref("200", "Health"); }
    static void schemas(SchemaList& out) { out.emplace_back("Health", health()); }
};

// The operation id "download" is also used by path_download. That is allowed because the two are
// registered under different tags, "shares" and "blobs".
struct path_share_download {
    static Operation operation() {
        return Operation("download")
            .with_summary("Download a shared file")
            .header("x-share-password", str(), false, "Password of a protected link.")
            .respond_media("200", "application/octet-stream")
            .respond_ref("401", "ErrorBody");
    }
    static void schemas(SchemaList& out) { zd::ErrorBody::schemas(out); }
};

// Seed schemas act as a base that operations may override. Owner starts as an empty object and
// must end up with its username property, while Seeded is referenced by no operation and must
// still reach the document.
void fixture_seed(SchemaList& out) {
    out.emplace_back("Owner", object());  // replaced by the operations' registration of Owner
    out.emplace_back("Seeded", object().opt("n", integer()));
}

// Scrambled on purpose: the order of the list must not show in the document.
const std::vector<Registration>& fixture_list() {
    // The function-local static is built once and returned by reference, so a caller can take
    // iterators from separate calls, as the reversed-order test does with rbegin() and rend().
    static const std::vector<Registration> list{
        reg<path_head>("blobs", Method::Head, "/api/teams/{tid}/blobs/{sha}"),
        reg<path_share_download>("shares", Method::Get, "/s/{sid}"),
        reg<path_upload>("blobs", Method::Put, "/api/teams/{tid}/blobs/{sha}"),
        reg<path_create>("teams", Method::Post, "/api/teams/{tid}/things"),
        reg<path_health>("misc", Method::Get, "/api/health"),
        reg<path_download>("blobs", Method::Get, "/api/teams/{tid}/blobs/{sha}"),
        reg<path_list>("teams", Method::Get, "/api/teams/{tid}/things"),
    };
    return list;
}

Document fixture_doc() { return assemble(&fixture_seed, fixture_list()); }

// ---- expected document -----------------------------------------------------------------------

const std::string kRef = R"("$ref":"#/components/schemas/)";
// Form of a path parameter known only from the template: it is required, typed as a string, and
// has no description member at all.
const std::string kTid = R"({"name":"tid","in":"path","required":true,"schema":{"type":"string"}})";
const std::string kSha = R"({"name":"sha","in":"path","required":true,"schema":{"type":"string"}})";
const std::string kBearer = R"("security":[{"bearer":[]}])";
// A response writes its description even when it is empty, whereas parameters, request bodies and
// schemas leave an unset one out. This text covers the whole response object, including its
// closing braces.
std::string json_ref(const std::string& name) {
    return R"({"description":"","content":{"application/json":{"schema":{)" + kRef + name + R"("}}}})";
}
const std::string kErrorBodySchema =
    R"({"type":"object","required":["error","message"],"properties":{"error":{"type":"string",)"
    R"("description":"Machine-readable error code."},"message":{"type":"string"}}})";

// Builds the expected text by hand instead of through the model, so a mistake in the writer can't
// hide in both sides of the comparison. The paths are joined in byte order: "/api/health", then
// the blobs path, the things path and finally "/s/{sid}".
std::string expected_document() {
    std::string health_path = R"("/api/health":{"get":{"tags":["misc"],"operationId":"health","responses":{"200":)" +
                              json_ref("Health") + "}}}";
    // Three registrations share this path and merge into one item, in the order get, put, head.
    // The get entry lists tid and sha before the inline query parameter, although inline was
    // declared first.
    std::string blob_path =
        R"("/api/teams/{tid}/blobs/{sha}":{)"
        R"("get":{"tags":["blobs"],"operationId":"download","parameters":[)" + kTid +
        R"(,{"name":"sha","in":"path","description":"Hex SHA-256.","required":true,"schema":{"type":"string"}})"
        R"(,{"name":"inline","in":"query","required":false,"schema":{"type":["boolean","null"]}}],)"
        R"("responses":{"200":{"description":"","content":{"application/octet-stream":{}}},)"
        R"("404":{"description":"Unknown blob.","content":{"application/json":{"schema":{)" + kRef +
        R"(ErrorBody"}}}}}},)"
        R"("put":{"tags":["blobs"],"operationId":"upload","parameters":[)" + kTid + "," + kSha +
        R"(],"requestBody":{"description":"Raw bytes.","content":{"application/octet-stream":{"schema":)"
        R"({"type":"array","items":{"type":"integer","format":"int32","minimum":0}}}},"required":true},)"
        R"("responses":{"204":{"description":""}},)" + kBearer + "},"
        R"("head":{"tags":["blobs"],"operationId":"head","parameters":[)" + kTid + "," + kSha +
        R"(],"responses":{"200":{"description":""},"404":{"description":""}},)" + kBearer + "}}";
    // The 400 and 403 responses follow 201 here although create declares 403 first. In the list
    // operation the array schema is written in place and only its items refer to Thing.
    std::string things_path =
        R"("/api/teams/{tid}/things":{)"
        R"("get":{"tags":["teams"],"operationId":"list","parameters":[)" + kTid +
        R"(,{"name":"limit","in":"query","description":"Page size (1-200).","required":false,)"
        R"("schema":{"type":["integer","null"],"format":"int64"}}],)"
        R"("responses":{"200":{"description":"","content":{"application/json":{"schema":{"type":"array","items":{)" +
        kRef + R"(Thing"}}}}}},)" + kBearer + "},"
        R"("post":{"tags":["teams"],"operationId":"create","parameters":[)" + kTid +
        R"(],"requestBody":{"content":{"application/json":{"schema":{)" + kRef +
        R"(CreateThingReq"}}},"required":true},"responses":{"201":)" + json_ref("Thing") +
        R"(,"400":)" + json_ref("ErrorBody") + R"(,"403":)" + json_ref("ErrorBody") + "}," + kBearer + "}}";
    std::string share_path =
        R"("/s/{sid}":{"get":{"tags":["shares"],"summary":"Download a shared file","operationId":"download",)"
        R"("parameters":[{"name":"sid","in":"path","required":true,"schema":{"type":"string"}},)"
        R"({"name":"x-share-password","in":"header","description":"Password of a protected link.",)"
        R"("required":false,"schema":{"type":"string"}}],)"
        R"("responses":{"200":{"description":"","content":{"application/octet-stream":{}}},"401":)" +
        json_ref("ErrorBody") + "}}}";
    // Schemas are sorted by name and so are the properties inside them, but "required" keeps
    // declaration order: Thing lists name, id, rev there and starts its properties with id. The
    // arrow stands in an ordinary literal between raw ones, because raw strings don't process
    // escapes.
    std::string schemas =
        R"("CreateThingReq":{"type":"object","required":["name"],"properties":{"name":{"type":"string"},)"
        R"("parent":{)" + kRef + R"(Owner","description":"Remix of this."}}},)"
        R"("ErrorBody":)" + kErrorBodySchema + ","
        R"("Health":{"type":"object","required":["ok","version"],"properties":{"ok":{"type":"boolean"},)"
        R"("version":{"type":"string"}}},)"
        R"("Owner":{"type":"object","required":["username"],"properties":{"username":{"type":"string"}}},)"
        R"("Seeded":{"type":"object","properties":{"n":{"type":"integer"}}},)"
        R"("Thing":{"type":"object","required":["name","id","rev"],"properties":{"id":{"type":"string"},)"
        R"("name":{"type":"string"},"note":{"type":["string","null"],"description":"Free text )"
        "\xE2\x86\x92"
        R"( shown as is."},"owner":{"oneOf":[{"type":"null"},{)" + kRef + R"(Owner"}]},)"
        R"("rev":{"type":"integer","format":"int64"},)"
        R"("tags":{"type":"array","items":{"type":"string"},"description":"Labels."}}})";
    // All fourteen tags are expected although the fixtures use only four of them, and in a fixed
    // order that is not alphabetical. The tag list therefore doesn't depend on the registrations.
    std::string tags =
        R"([{"name":"auth"},{"name":"teams"},{"name":"projects"},{"name":"sync"},{"name":"blobs"},)"
        R"({"name":"library"},{"name":"shares"},{"name":"community"},{"name":"admin"},{"name":"misc"},)"
        R"({"name":"account"},{"name":"profiles"},{"name":"chat"},{"name":"notifications"}])";
    return R"({"openapi":"3.1.0","info":{"title":"Zendrofax Revev","description":"Self-hostable sync server )"
           R"(for Zendrofax Studio and Launcher. Protocol notes: docs/spec/ROVER-ozudi.md","version":"3.5.2"},)"
           R"("paths":{)" +
           health_path + "," + blob_path + "," + things_path + "," + share_path + "}," +
           R"("components":{"schemas":{)" + schemas +
           R"(},"securitySchemes":{"bearer":{"type":"http","scheme":"bearer"}}},"tags":)" + tags + "}";
}

// ---- tests -----------------------------------------------------------------------------------

TEST(OpenApi, FixtureDocumentComesOutMemberForMember) {
    // Comparing the body as text, not as parsed JSON, makes member order and spacing part of the
    // check.
    ServeAnswer a = answer(fixture_doc());
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, expected_document());
}

TEST(OpenApi, RegistrationOrderDoesNotShow) {
    // The seed is still passed separately and isn't reversed, so it keeps its role as the base
    // that registered schemas replace.
    std::vector<Registration> reversed(fixture_list().rbegin(), fixture_list().rend());
    // Reversing also reverses the schema registrations; every name still gets the same schema.
    EXPECT_EQ(answer(assemble(&fixture_seed, reversed)).body, expected_document());
}

TEST(OpenApi, IndentedAndCompactLayouts) {
    Document doc = fixture_doc();
    std::string compact = answer(doc).body;
    std::string pretty = indented(doc);
    // The next three checks search the raw text, values included. They hold because no fixture
    // description contains a newline or a comma followed by a blank; adding one would fail the
    // test without any change in layout.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    EXPECT_EQ(compact.find(", "), std::string::npos);
    EXPECT_TRUE(pretty.starts_with("{\n  \"openapi\": \"3.1.0\",\n  \"info\": {\n    \"title\": \"Zendrofax Revev\",\n"))
        << pretty.substr(0, 120);
    EXPECT_NE(pretty.back(), '\n');
    // Pins two-space indentation at depth. An operation's members sit at eight spaces, below
    // paths, the path and the method, so the array element starts at ten and its member at twelve.
    EXPECT_NE(pretty.find("\"security\": [\n          {\n            \"bearer\": []\n          }\n        ]"),
              std::string::npos);
    // Non-ASCII text is written as UTF-8 in both layouts, never escaped.
    EXPECT_NE(compact.find("\xE2\x86\x92"), std::string::npos);
    EXPECT_NE(pretty.find("\xE2\x86\x92"), std::string::npos);
    EXPECT_EQ(compact.find("\\u"), std::string::npos);
    // nlohmann::json sorts object keys when parsing, so this compares content only. Member order
    // is covered by the text comparisons.
    EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(pretty));
}

TEST(OpenApi, WriterFailureGivesFallbacks) {
    Document doc = fixture_doc();
    // The byte 0xFF can't occur in valid UTF-8, so serialising the description fails. Neither
    // function lets that failure escape: indented() falls back to an empty object, and answer()
    // gives a 500 with a non-empty plain text body.
    doc.info.description = "bad \xFF byte";
    EXPECT_EQ(indented(doc), "{}");
    ServeAnswer a = answer(doc);
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(a.body.empty());
}

TEST(OpenApi, ErrorBodySchemaExactly) {
    EXPECT_EQ(zd::ErrorBody::compose().to_json().dump(), kErrorBodySchema);
    SchemaList out;
    // schemas() must append exactly one entry under the name that the fixture operations refer to,
    // or their references would have no target.
    zd::ErrorBody::schemas(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "ErrorBody");
}

TEST(OpenApi, SchemaMemberOrders) {
    struct Case {
        Schema schema;
        const char* json;
    };
    // Member order in the output is fixed and doesn't follow the call order: min(0) is called
    // before desc(), yet "minimum" comes after "description". Repeated calls are covered too. A
    // second req("a") replaces the schema without listing "a" twice in "required", and a second
    // or_null() changes nothing.
    Case cases[] = {
        {str_or_null().desc("d"), R"({"type":["string","null"],"description":"d"})"},
        {int64_or_null().min(0).desc("Long-poll seconds (0-30)."),
         R"({"type":["integer","null"],"format":"int64","description":"Long-poll seconds (0-30).","minimum":0})"},
        {array(ref("X")).desc("list").min_count(1).max_count(5),
         R"({"type":"array","items":{"$ref":"#/components/schemas/X"},"description":"list","minItems":1,"maxItems":5})"},
        {str().with_title("T").with_format("email").desc("d").with_default("a").with_enum({"a", "b"})
             .min_len(1).max_len(9).with_example("a"),
         R"({"type":"string","title":"T","format":"email","description":"d","default":"a","enum":["a","b"],)"
         R"("minLength":1,"maxLength":9,"example":"a"})"},
        {object().opt("b", object().additional(true)).req("a", integer("uint64").min(0).max(10)),
         R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer","format":"uint64","minimum":0,)"
         R"("maximum":10},"b":{"type":"object","additionalProperties":true}}})"},
        {ref("Y").desc("why"), R"({"$ref":"#/components/schemas/Y","description":"why"})"},
        {object().req("a", str()).req("a", int64()), R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer","format":"int64"}}})"},
        {str().or_null().or_null(), R"({"type":["string","null"]})"},
        {bytes(), R"({"type":"array","items":{"type":"integer","format":"int32","minimum":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.schema.to_json().dump(), c.json);
}

TEST(OpenApi, PropertiesSortInByteOrder) {
    // Upper-case letters sort before lower-case ones, and "a_b" before "ab" ('_' < 'b').
    Schema s = object().opt("b", str()).opt("ab", str()).opt("a_b", str()).opt("Z", str());
    // All four properties are optional, so their order can only be seen in "properties"; it is
    // read back by walking the written object.
    auto j = s.to_json();
    std::vector<std::string> keys;
    for (auto it = j["properties"].begin(); it != j["properties"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a_b", "ab", "b"}));
}

TEST(OpenApi, EveryMethodInItsOrder) {
    PathItem item;
    // The methods are added in scrambled order so that the result can't match by accident. Get is
    // added last and must still be written first.
    for (Method m : {Method::Trace, Method::Patch, Method::Head, Method::Options, Method::Delete, Method::Post,
                     Method::Put, Method::Get}) {
        item.operations[m] = Operation("x");
    }
    std::vector<std::string> keys;
    auto j = item.to_json();
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"get", "put", "post", "delete", "options", "head", "patch", "trace"}));
}

TEST(OpenApi, DocumentsAreFreshAndEqual) {
    // Two separate assemblies must give the same text, so building a document may leave nothing
    // behind that changes the next one.
    EXPECT_EQ(indented(fixture_doc()), indented(fixture_doc()));
    EXPECT_EQ(zd::ApiDoc::openapi().to_json(), zd::ApiDoc::openapi().to_json());
    // Ties the two published forms to their layouts: spec_json() is the indented text of the
    // program's document, and serve_body() carries the compact text.
    EXPECT_EQ(spec_json(), indented(api_doc()));
    EXPECT_EQ(serve_body().body, compact_json());
}

TEST(OpenApi, ProgramDocumentShell) {
    // ordered_json is needed here because plain nlohmann::json would sort the keys while parsing
    // and hide the order that the writer chose.
    auto j = nlohmann::ordered_json::parse(spec_json());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "info", "paths", "components", "tags"}));
    EXPECT_EQ(j["components"]["securitySchemes"].dump(), R"({"bearer":{"type":"http","scheme":"bearer"}})");
    EXPECT_EQ(j["tags"].size(), 14u);
    EXPECT_FALSE(j.contains("servers"));
    // The route of the description itself is left out of the paths; the registration test below
    // holds the list to the same rule.
    EXPECT_FALSE(j["paths"].contains("/api/openapi.json"));
}

// Guards the registration list as lines are added to it.
TEST(OpenApi, RegistrationListIsConsistent) {
    // begin() and end() come from two separate calls, so tag_names() has to return the same
    // container each time. The set holds only views, so that container must also outlive it.
    std::set<std::string_view> tags(tag_names().begin(), tag_names().end());
    std::set<std::pair<std::string_view, Method>> routes;
    // The operation id is stored as an owning string because op is a local of the loop body, and a
    // view into it would dangle after each round.
    std::set<std::pair<std::string_view, std::string>> ids;
    for (const auto& r : registrations()) {
        EXPECT_TRUE(tags.count(r.tag)) << r.path;
        // insert() reports false in .second when the pair is already present, which is how a
        // repeated path and method shows up. The same path with another method is fine.
        EXPECT_TRUE(routes.insert({r.path, r.method}).second) << "twice: " << r.path;
        Operation op = r.operation();
        // An operation must leave its tags empty, because the tag belongs to the registration and
        // ends up in the document from there.
        EXPECT_TRUE(op.tags.empty()) << r.path;
        EXPECT_FALSE(op.operation_id.empty()) << r.path;
        // Ids need to be unique only within a tag, so the pair is the key: "download" may exist
        // under both "blobs" and "shares", but not twice under either.
        EXPECT_TRUE(ids.insert({r.tag, op.operation_id}).second) << "operation id twice in a tag: " << r.path;
        EXPECT_TRUE(r.path.starts_with("/api/") || r.path.starts_with("/s/")) << r.path;
        EXPECT_NE(r.path, "/api/openapi.json");
    }
    // Every reference in the document names a registered schema.
    auto j = nlohmann::json::parse(spec_json());
    // Walks the whole document with an explicit stack instead of recursion. The entries are
    // pointers into j, so j must stay alive and keep its structure until the loop ends.
    std::vector<const nlohmann::json*> stack{&j};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        if (node->is_object()) {
            if (auto it = node->find("$ref"); it != node->end()) {
                // Strips the common prefix to get the bare name: "#/components/schemas/Thing"
                // becomes "Thing", which must then be a key under components.
                std::string name = it->get<std::string>().substr(kRefPrefix.size());
                EXPECT_TRUE(j["components"]["schemas"].contains(name)) << name;
            }
            // Children are pushed even when the object holds a reference, since other members such
            // as a description can stand beside it. Scalars push nothing, so the stack empties in
            // the end.
            for (const auto& [k, v] : node->items()) stack.push_back(&v);
        } else if (node->is_array()) {
            for (const auto& v : *node) stack.push_back(&v);
        }
    }
}

}  // namespace
