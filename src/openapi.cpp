/*
 * Builds the OpenAPI description of the server from its route registrations and serialises it as
 * JSON. Schemas and operations are put together with chained builder calls; assemble then merges
 * the registered operations, their parameters and the component schemas into one Document. Each
 * part has a to_json that calls those of the parts nested in it, so Document::to_json yields the
 * whole tree. Nothing is cached: every call of api_doc assembles the document afresh, and the
 * output functions at the end differ only in layout and in how they treat a serialisation error.
 */
#include "openapi.hpp"

#include <algorithm>
#include <array>

#ifndef ZD_VERSION
// Used only when the build does not define the version itself; it ends up in the info block of the
// document.
#define ZD_VERSION "3.5.2"
#endif

namespace zd::openapi {

namespace {

// Looks at the first type only, so an array that may also be null, with the types "array" and
// "null", still counts as an array. This relies on or_null appending at the end.
bool is_array(const Schema& s) { return !s.types.empty() && s.types.front() == "array"; }

// A media type without a schema still gets its key, with an empty object as the value.
Json media_json(const std::vector<MediaType>& content) {
    Json out = Json::object();
    for (const auto& m : content) {
        Json media = Json::object();
        if (m.schema) media["schema"] = m.schema->to_json();
        out[m.type] = std::move(media);
    }
    return out;
}

// Names of the "{name}" expressions of a path template, in order.
std::vector<std::string> template_names(std::string_view path) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = path.find('{', pos)) != std::string_view::npos) {
        auto end = path.find('}', pos);
        // An opening brace that is never closed ends the scan, and the names found so far are
        // kept.
        if (end == std::string_view::npos) break;
        // For "/a/{id}" the braces sit at 3 and 6, so this takes two characters from position 4,
        // "id".
        names.emplace_back(path.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return names;
}

// A path parameter is always marked required, as OpenAPI demands, and is typed as a plain string.
Parameter path_parameter(std::string name, std::optional<std::string> description) {
    return Parameter{std::move(name), "path", std::move(description), true, str()};
}

}  // namespace

// ---- Schema ----------------------------------------------------------------------------------

Json Schema::to_json() const {
    Json j = Json::object();
    // A reference stands alone: apart from the description, everything else set on the schema is
    // left out of the output.
    if (!ref.empty()) {
        j["$ref"] = std::string(kRefPrefix) + ref;
        if (description) j["description"] = *description;
        return j;
    }
    // One type is written as a plain string, several as a list such as ["string", "null"]. With
    // none the key is absent, as for the pure oneOf and allOf schemas.
    if (types.size() == 1) {
        j["type"] = types.front();
    } else if (types.size() > 1) {
        j["type"] = types;
    }
    if (title) j["title"] = *title;
    if (!one_of.empty()) {
        Json list = Json::array();
        for (const auto& s : one_of) list.push_back(s.to_json());
        j["oneOf"] = std::move(list);
    }
    if (!all_of.empty()) {
        Json list = Json::array();
        for (const auto& s : all_of) list.push_back(s.to_json());
        j["allOf"] = std::move(list);
    }
    // An array schema names its items before anything else it says about itself.
    if (is_array(*this) && !items.empty()) j["items"] = items.front().to_json();
    if (format) j["format"] = *format;
    if (description) j["description"] = *description;
    if (default_value) j["default"] = *default_value;
    if (!enum_values.empty()) j["enum"] = enum_values;
    if (!required.empty()) j["required"] = required;
    // Properties are stored in the order they were added but written sorted by name. The map holds
    // pointers to avoid copying whole schemas, which is fine because this object does not change
    // meanwhile. The required list above keeps its own order.
    if (!properties.empty()) {
        std::map<std::string, const Schema*> sorted;
        for (const auto& [name, schema] : properties) sorted[name] = &schema;
        Json props = Json::object();
        for (const auto& [name, schema] : sorted) props[name] = schema->to_json();
        j["properties"] = std::move(props);
    }
    if (additional_properties) j["additionalProperties"] = *additional_properties;
    // The condition is the exact opposite of the one for arrays above, so items is written at most
    // once.
    if (!is_array(*this) && !items.empty()) j["items"] = items.front().to_json();
    if (minimum) j["minimum"] = *minimum;
    if (maximum) j["maximum"] = *maximum;
    if (min_length) j["minLength"] = *min_length;
    if (max_length) j["maxLength"] = *max_length;
    if (min_items) j["minItems"] = *min_items;
    if (max_items) j["maxItems"] = *max_items;
    if (example) j["example"] = *example;
    return j;
}

// The builder methods are rvalue-qualified: they work on a temporary or on an explicitly moved
// schema, and hand the contents on by value. A named schema needs std::move first and must be
// replaced by the result.
Schema Schema::desc(std::string text) && {
    description = std::move(text);
    return std::move(*this);
}
Schema Schema::with_title(std::string text) && {
    title = std::move(text);
    return std::move(*this);
}
Schema Schema::with_format(std::string fmt) && {
    format = std::move(fmt);
    return std::move(*this);
}
Schema Schema::with_default(Json value) && {
    default_value = std::move(value);
    return std::move(*this);
}
Schema Schema::with_enum(std::vector<Json> values) && {
    enum_values = std::move(values);
    return std::move(*this);
}
Schema Schema::with_example(Json value) && {
    example = std::move(value);
    return std::move(*this);
}
Schema Schema::min(Json value) && {
    minimum = std::move(value);
    return std::move(*this);
}
Schema Schema::max(Json value) && {
    maximum = std::move(value);
    return std::move(*this);
}
Schema Schema::min_len(std::uint64_t n) && {
    min_length = n;
    return std::move(*this);
}
Schema Schema::max_len(std::uint64_t n) && {
    max_length = n;
    return std::move(*this);
}
Schema Schema::min_count(std::uint64_t n) && {
    min_items = n;
    return std::move(*this);
}
Schema Schema::max_count(std::uint64_t n) && {
    max_items = n;
    return std::move(*this);
}
Schema Schema::additional(Json value) && {
    additional_properties = std::move(value);
    return std::move(*this);
}
// Calling it twice adds "null" once. It has no visible effect on a reference, because to_json
// writes no types for one; nullable_ref covers that case.
Schema Schema::or_null() && {
    if (std::find(types.begin(), types.end(), "null") == types.end()) types.emplace_back("null");
    return std::move(*this);
}
// The name is copied into required before opt takes it by move, so the two steps cannot be
// swapped. Repeating a name does not list it twice.
Schema Schema::req(std::string name, Schema schema) && {
    if (std::find(required.begin(), required.end(), name) == required.end()) required.push_back(name);
    return std::move(*this).opt(std::move(name), std::move(schema));
}
// A name that already exists has its schema replaced in place, so property names stay unique. The
// required list is not touched: a property added with req and set again with opt remains required.
Schema Schema::opt(std::string name, Schema schema) && {
    for (auto& [n, s] : properties) {
        if (n == name) {
            s = std::move(schema);
            return std::move(*this);
        }
    }
    properties.emplace_back(std::move(name), std::move(schema));
    return std::move(*this);
}

Schema of_type(std::string type) {
    Schema s;
    s.types.push_back(std::move(type));
    return s;
}
Schema str() { return of_type("string"); }
Schema str_or_null() { return str().or_null(); }
Schema boolean() { return of_type("boolean"); }
Schema integer() { return of_type("integer"); }
Schema integer(std::string format) { return integer().with_format(std::move(format)); }
Schema int64() { return integer("int64"); }
Schema int64_or_null() { return int64().or_null(); }
Schema int32() { return integer("int32"); }
Schema number() { return of_type("number"); }
Schema object() { return of_type("object"); }
// The item schema lives in a list because a type cannot contain itself by value. to_json reads
// only the first entry.
Schema array(Schema items) {
    Schema s = of_type("array");
    s.items.push_back(std::move(items));
    return s;
}
Schema ref(std::string_view name) {
    Schema s;
    s.ref = std::string(name);
    return s;
}
// Expressed as oneOf with a null type and the reference, since a reference carries no type list to
// which "null" could be added.
Schema nullable_ref(std::string_view name) {
    Schema s;
    s.one_of.push_back(of_type("null"));
    s.one_of.push_back(ref(name));
    return s;
}
Schema all_of(std::vector<Schema> parts) {
    Schema s;
    s.all_of = std::move(parts);
    return s;
}
// Describes binary data as a list of int32 numbers with a minimum of 0, not as a string.
Schema bytes() { return array(int32().min(0)); }

// ---- Operation parts -------------------------------------------------------------------------

Json Parameter::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["in"] = in;
    if (description) j["description"] = *description;
    // Written even when false, unlike the flag of a request body, which appears only when true.
    j["required"] = required;
    j["schema"] = schema.to_json();
    return j;
}

Json RequestBody::to_json() const {
    Json j = Json::object();
    if (description) j["description"] = *description;
    j["content"] = media_json(content);
    if (required) j["required"] = true;
    return j;
}

Json Response::to_json() const {
    Json j = Json::object();
    j["description"] = description;
    // The description is always present, but a response without a body has no content key at all.
    if (!content.empty()) j["content"] = media_json(content);
    return j;
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "get";
        case Method::Put: return "put";
        case Method::Post: return "post";
        case Method::Delete: return "delete";
        case Method::Options: return "options";
        case Method::Head: return "head";
        case Method::Patch: return "patch";
        case Method::Trace: return "trace";
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return "get";
}

Json Operation::to_json() const {
    Json j = Json::object();
    if (!tags.empty()) j["tags"] = tags;
    if (summary) j["summary"] = *summary;
    if (description) j["description"] = *description;
    if (!operation_id.empty()) j["operationId"] = operation_id;
    if (!parameters.empty()) {
        Json list = Json::array();
        // Two passes put the path parameters ahead of the query and header ones while keeping the
        // relative order within each group.
        for (const auto& p : parameters) {
            if (p.in == "path") list.push_back(p.to_json());
        }
        for (const auto& p : parameters) {
            if (p.in != "path") list.push_back(p.to_json());
        }
        j["parameters"] = std::move(list);
    }
    if (request_body) j["requestBody"] = request_body->to_json();
    Json resp = Json::object();
    for (const auto& [status, r] : responses) resp[status] = r.to_json();
    j["responses"] = std::move(resp);
    // Gives [{"bearer": []}]. The name must match the key under securitySchemes in
    // Document::to_json, or the requirement would point at nothing.
    if (bearer) j["security"] = Json::array({Json{{"bearer", Json::array()}}});
    return j;
}

// Unlike the Schema builders, these change the operation in place and return a reference to it, so
// they also work on a named variable.
Operation& Operation::with_summary(std::string text) {
    summary = std::move(text);
    return *this;
}
Operation& Operation::with_description(std::string text) {
    description = std::move(text);
    return *this;
}
// Mainly useful for adding a description: assemble creates a plain entry for any template name
// that was not declared.
Operation& Operation::path_param(std::string name, std::optional<std::string> desc) {
    parameters.push_back(path_parameter(std::move(name), std::move(desc)));
    return *this;
}
Operation& Operation::query(std::string name, Schema schema, bool required, std::optional<std::string> desc) {
    parameters.push_back(Parameter{std::move(name), "query", std::move(desc), required, std::move(schema)});
    return *this;
}
Operation& Operation::header(std::string name, Schema schema, bool required, std::optional<std::string> desc) {
    parameters.push_back(Parameter{std::move(name), "header", std::move(desc), required, std::move(schema)});
    return *this;
}
// An operation holds one request body, so a second call, or one to bytes_body, replaces the first.
// Both mark the body as required.
Operation& Operation::json_body(std::string_view component, std::optional<std::string> desc) {
    request_body = RequestBody{std::move(desc), {MediaType{"application/json", ref(component)}}, true};
    return *this;
}
Operation& Operation::bytes_body(std::string media_type, std::optional<std::string> desc) {
    request_body = RequestBody{std::move(desc), {MediaType{std::move(media_type), bytes()}}, true};
    return *this;
}
// Responses are keyed by status, so a later respond call of whatever kind with the same status
// replaces the earlier one.
Operation& Operation::respond(std::string status, std::string desc) {
    responses[std::move(status)] = Response{std::move(desc), {}};
    return *this;
}
Operation& Operation::respond_ref(std::string status, std::string_view component, std::string desc) {
    return respond_json(std::move(status), ref(component), std::move(desc));
}
Operation& Operation::respond_array(std::string status, std::string_view component, std::string desc) {
    return respond_json(std::move(status), array(ref(component)), std::move(desc));
}
Operation& Operation::respond_json(std::string status, Schema schema, std::string desc) {
    responses[std::move(status)] = Response{std::move(desc), {MediaType{"application/json", std::move(schema)}}};
    return *this;
}
// The missing schema leads media_json to write the media type with an empty object.
Operation& Operation::respond_media(std::string status, std::string media_type, std::string desc) {
    responses[std::move(status)] = Response{std::move(desc), {MediaType{std::move(media_type), std::nullopt}}};
    return *this;
}
Operation& Operation::bearer_auth() {
    bearer = true;
    return *this;
}

// ---- Document --------------------------------------------------------------------------------

Json PathItem::to_json() const {
    Json j = Json::object();
    // std::map over Method runs in the declared method order: get, put, post, delete, ...
    for (const auto& [method, op] : operations) j[std::string(method_name(method))] = op.to_json();
    return j;
}

Json Document::to_json() const {
    Json j = Json::object();
    j["openapi"] = openapi;
    j["info"] = Json{{"title", info.title}, {"description", info.description}, {"version", info.version}};
    Json p = Json::object();
    for (const auto& [path, item] : paths) p[path] = item.to_json();
    j["paths"] = std::move(p);
    Json components = Json::object();
    Json s = Json::object();
    for (const auto& [name, schema] : schemas) s[name] = schema.to_json();
    components["schemas"] = std::move(s);
    if (bearer_scheme) {
        // Declares the scheme that operations refer to by the name "bearer".
        components["securitySchemes"] = Json{{"bearer", Json{{"type", "http"}, {"scheme", "bearer"}}}};
    }
    j["components"] = std::move(components);
    Json t = Json::array();
    for (const auto& name : tags) t.push_back(Json{{"name", name}});
    j["tags"] = std::move(t);
    return j;
}

// The order here is the order of the tags in the document. The array is static, so the returned
// span stays valid after the call. Its size is spelled out and has to be raised with each added
// name; a size too large would leave empty names at the end.
std::span<const std::string_view> tag_names() {
    static constexpr std::array<std::string_view, 14> kTags{
        "auth",   "teams", "projects", "sync",    "blobs",    "library", "shares",
        "community", "admin", "misc", "account", "profiles", "chat",    "notifications",
    };
    return kTags;
}

// Works in two rounds over the registrations, first operations, then schemas. The seed function
// may be null, and so may the schemas function of an entry.
Document assemble(void (*seed)(SchemaList&), std::span<const Registration> list) {
    Document doc;
    doc.info = Info{
        "Zendrofax Revev",
        "Self-hostable sync server for Zendrofax Studio and Launcher. Protocol notes: docs/spec/ROVER-ozudi.md",
        ZD_VERSION,
    };

    for (const auto& entry : list) {
        Operation op = entry.operation();
        op.tags.emplace_back(entry.tag);

        // Path parameters follow the template; a declared one keeps its description.
        std::vector<Parameter> params;
        std::vector<Parameter> declared_path;
        std::vector<Parameter> others;
        // Splits the declared parameters so that the path ones can be matched by name. With the
        // template "/t/{a}/{b}", a declared b and a query parameter q, the final order is a with
        // no description, b as declared, then q.
        for (auto& p : op.parameters) (p.in == "path" ? declared_path : others).push_back(std::move(p));
        for (auto& name : template_names(entry.path)) {
            auto it = std::find_if(declared_path.begin(), declared_path.end(),
                                   [&](const Parameter& p) { return p.name == name; });
            if (it != declared_path.end()) {
                params.push_back(std::move(*it));
                // Erasing the matched entry leaves in declared_path only names the template does
                // not contain. It also keeps a moved-from parameter from being added again below.
                declared_path.erase(it);
            } else {
                params.push_back(path_parameter(std::move(name), std::nullopt));
            }
        }
        // Declared path parameters without a place in the template are kept, after the matched
        // ones and before the query and header parameters.
        for (auto& p : declared_path) params.push_back(std::move(p));
        for (auto& p : others) params.push_back(std::move(p));
        op.parameters = std::move(params);

        // Registrations that share a path are merged into one path item. If the method is the same
        // too, the later one wins.
        doc.paths[std::string(entry.path)].operations[entry.method] = std::move(op);
    }

    SchemaList pairs;
    if (seed) seed(pairs);
    for (const auto& entry : list) {
        if (entry.schemas) entry.schemas(pairs);
    }
    // Seeded schemas come first in the list and a repeated name overwrites the earlier one, so a
    // registration can replace a seeded schema.
    for (auto& [name, schema] : pairs) doc.schemas[name] = std::move(schema);

    for (auto t : tag_names()) doc.tags.emplace_back(t);
    doc.bearer_scheme = true;
    return doc;
}

Document api_doc() { return assemble(&seed_schemas, registrations()); }

// The strict handler throws on text that is not valid UTF-8; here that gives an empty JSON object,
// so a caller cannot tell the failure from the return type.
std::string indented(const Document& doc) {
    try {
        return doc.to_json().dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string spec_json() { return indented(api_doc()); }

// An indent of -1 puts everything on one line. There is no catch here, so a serialisation error
// reaches the caller, unlike in indented and answer.
std::string compact_json() {
    return api_doc().to_json().dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Turns a serialisation error into a plain-text 500 carrying the exception's message. Only the
// work on a finished document is covered: serve_body assembles it before this call, so an
// exception from that step passes through.
ServeAnswer answer(const Document& doc) {
    try {
        return ServeAnswer{200, "application/json", doc.to_json().dump(-1, ' ', false, Json::error_handler_t::strict)};
    } catch (const std::exception& e) {
        return ServeAnswer{500, "text/plain; charset=utf-8", e.what()};
    }
}

ServeAnswer serve_body() { return answer(api_doc()); }

}  // namespace zd::openapi
