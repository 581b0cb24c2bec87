// The API description: a small OpenAPI 3.1 document model, the builders that route modules use to
// declare their operations and record schemas, and the assembler that turns the registration list
// into the document.
//
// How a route module contributes (example for a handler `health` of routes::admin):
//
//   struct path_health {
//       static openapi::Operation operation() {
//           return openapi::Operation("health").respond_ref("200", "Health");
//       }
//       static void schemas(openapi::SchemaList& out) { out.emplace_back("Health", Health::compose()); }
//   };
//
// and one line in src/openapi_registry.cpp:
//   openapi::reg<routes::admin::path_health>("misc", openapi::Method::Get, "/api/health"),
//
// Output member orders are fixed here, in to_json(), so declarations never have to care about them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zd::openapi {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kRefPrefix = "#/components/schemas/";

// One schema object. A reference schema (ref set) writes "$ref" and, when given, "description"
// and nothing else.
struct Schema {
    std::string ref;                 // component name; non-empty makes this a reference object
    std::vector<std::string> types;  // one type writes "type": "x"; more write the list
    std::optional<std::string> title;
    std::optional<std::string> format;
    std::optional<std::string> description;
    std::optional<Json> default_value;
    std::vector<Json> enum_values;
    std::vector<std::string> required;                      // declared order
    std::vector<std::pair<std::string, Schema>> properties;  // written sorted by name
    std::optional<Json> additional_properties;              // true/false or a schema's JSON
    std::vector<Schema> items;                              // at most one: the array's item schema
    std::vector<Schema> one_of;                             // declared order
    std::vector<Schema> all_of;                             // declared order
    std::optional<Json> minimum;
    std::optional<Json> maximum;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    std::optional<std::uint64_t> min_items;
    std::optional<std::uint64_t> max_items;
    std::optional<Json> example;

    Json to_json() const;

    // Chainable modifiers for declarations written as one expression.
    Schema desc(std::string text) &&;
    Schema with_title(std::string text) &&;
    Schema with_format(std::string fmt) &&;
    Schema with_default(Json value) &&;
    Schema with_enum(std::vector<Json> values) &&;
    Schema with_example(Json value) &&;
    Schema min(Json value) &&;
    Schema max(Json value) &&;
    Schema min_len(std::uint64_t n) &&;
    Schema max_len(std::uint64_t n) &&;
    Schema min_count(std::uint64_t n) &&;
    Schema max_count(std::uint64_t n) &&;
    Schema additional(Json value) &&;
    // Adds "null" to the type list: ["string", "null"].
    Schema or_null() &&;
    // Object properties: `req` also appends the name to the required list, `opt` does not.
    // A name given twice replaces the earlier property.
    Schema req(std::string name, Schema schema) &&;
    Schema opt(std::string name, Schema schema) &&;
};

// Schema builders.
Schema of_type(std::string type);
Schema str();                       // {"type": "string"}
Schema str_or_null();               // {"type": ["string", "null"]}
Schema boolean();                   // {"type": "boolean"}
Schema integer();                   // {"type": "integer"}
Schema integer(std::string format);  // {"type": "integer", "format": format}
Schema int64();                     // {"type": "integer", "format": "int64"}
Schema int64_or_null();             // {"type": ["integer", "null"], "format": "int64"}
Schema int32();                     // {"type": "integer", "format": "int32"}
Schema number();                    // {"type": "number"}
Schema object();                    // {"type": "object"}: a record declaration or a free object
Schema array(Schema items);         // {"type": "array", "items": items}
Schema ref(std::string_view name);  // {"$ref": "#/components/schemas/<name>"}
// {"oneOf": [{"type": "null"}, {"$ref": ...}]}: an optional member whose type is a record.
Schema nullable_ref(std::string_view name);
// {"allOf": [parts...]}: a record that extends another one.
Schema all_of(std::vector<Schema> parts);
// A byte sequence: an array of integers (int32, minimum 0), one per byte.
Schema bytes();

// Component name → schema pairs, nested records after their parent. Later entries under the same
// name replace earlier ones.
using SchemaList = std::vector<std::pair<std::string, Schema>>;

struct MediaType {
    std::string type;  // "application/json"
    std::optional<Schema> schema;
};

struct Parameter {
    std::string name;
    std::string in;  // "path", "query" or "header"
    std::optional<std::string> description;
    bool required = false;
    Schema schema;

    Json to_json() const;
};

struct RequestBody {
    std::optional<std::string> description;
    std::vector<MediaType> content;  // declared order
    bool required = true;

    Json to_json() const;
};

struct Response {
    std::string description;         // empty unless declared
    std::vector<MediaType> content;  // declared order; empty for a response without a body

    Json to_json() const;
};

enum class Method { Get, Put, Post, Delete, Options, Head, Patch, Trace };
// "get", "put", ...
std::string_view method_name(Method m);

// One operation object. Declarations carry no tags: the assembler adds the registration's tag.
struct Operation {
    std::vector<std::string> tags;
    std::optional<std::string> summary;
    std::optional<std::string> description;
    std::string operation_id;
    std::vector<Parameter> parameters;  // declared order; path parameters are written first
    std::optional<RequestBody> request_body;
    std::map<std::string, Response> responses;  // by status text, written in byte order
    bool bearer = false;                        // writes "security": [{"bearer": []}]

    Operation() = default;
    explicit Operation(std::string id) : operation_id(std::move(id)) {}

    Json to_json() const;

    // Builders. Path parameters need no declaration unless they carry a description: the
    // assembler writes one {"type": "string"} parameter per template expression.
    Operation& with_summary(std::string text);
    Operation& with_description(std::string text);
    Operation& path_param(std::string name, std::optional<std::string> description = std::nullopt);
    Operation& query(std::string name, Schema schema, bool required = false,
                     std::optional<std::string> description = std::nullopt);
    Operation& header(std::string name, Schema schema, bool required = false,
                      std::optional<std::string> description = std::nullopt);
    // "application/json" body referring to a record, "required": true.
    Operation& json_body(std::string_view component, std::optional<std::string> description = std::nullopt);
    // A raw body of the given media type ("application/octet-stream", "image/png") described as
    // an array of bytes, "required": true.
    Operation& bytes_body(std::string media_type, std::optional<std::string> description = std::nullopt);
    // Response without content.
    Operation& respond(std::string status, std::string description = {});
    // Response with "application/json" content referring to a record.
    Operation& respond_ref(std::string status, std::string_view component, std::string description = {});
    // Response with "application/json" content: an array of references to a record.
    Operation& respond_array(std::string status, std::string_view component, std::string description = {});
    // Response with "application/json" content of any schema.
    Operation& respond_json(std::string status, Schema schema, std::string description = {});
    // Response with raw content of a media type, without a schema.
    Operation& respond_media(std::string status, std::string media_type, std::string description = {});
    // The caller must be signed in.
    Operation& bearer_auth();
};

// One line of the registration list: an operation declaration with its tag, method and path.
struct Registration {
    Operation (*operation)();
    void (*schemas)(SchemaList&);
    std::string_view tag;
    Method method;
    std::string_view path;
};

template <class Decl>
constexpr Registration reg(std::string_view tag, Method method, std::string_view path) {
    return Registration{&Decl::operation, &Decl::schemas, tag, method, path};
}

// A path item: its operations by method, written in method order.
struct PathItem {
    std::map<Method, Operation> operations;
    Json to_json() const;
};

struct Info {
    std::string title;
    std::string description;
    std::string version;
};

struct Document {
    std::string openapi = "3.1.0";
    Info info;
    std::map<std::string, PathItem> paths;
    std::map<std::string, Schema> schemas;
    std::vector<std::string> tags;
    bool bearer_scheme = false;

    Json to_json() const;
};

// The 14 tags, in document order.
std::span<const std::string_view> tag_names();

// The fixed registration list (src/openapi_registry.cpp).
std::span<const Registration> registrations();
// Records registered ahead of every operation: those pushed over the user socket.
void seed_schemas(SchemaList& out);

// Builds a document from a seed and a registration list. A path parameter is written for every
// "{name}" of the path template, in template order, before the declared other parameters.
Document assemble(void (*seed)(SchemaList&), std::span<const Registration> list);

// The program's document: assemble(seed_schemas, registrations()).
Document api_doc();

// A document as indented JSON (2 spaces, ": ", no trailing newline), or "{}" when it cannot be
// written (a text that is not valid UTF-8).
std::string indented(const Document& doc);

// The program's document as indented JSON: indented(api_doc()).
std::string spec_json();

// The document as compact JSON. Throws nlohmann::json::exception when it cannot be written.
std::string compact_json();

// The answer of GET /api/openapi.json: 200 "application/json" with the compact document, or 500
// "text/plain; charset=utf-8" with the writer's message.
struct ServeAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};
ServeAnswer answer(const Document& doc);
// answer(api_doc()), built afresh on every call.
ServeAnswer serve_body();

}  // namespace zd::openapi

namespace zd {

// The document of the HTTP API, built afresh on every call.
struct ApiDoc {
    static openapi::Document openapi() { return openapi::api_doc(); }
};

}  // namespace zd
