// API description of the chat endpoints and their records.
#include "error_body.hpp"
#include "routes/chat.hpp"

namespace zd::routes::chat {

namespace o = openapi;

// Mirrors the MessageAuthor record: id, username and display_name are required, while avatar_url
// is an optional key that may also be null. A field added to the record has to be added here by
// hand, since nothing derives one from the other.
o::Schema message_author_schema() {
    return o::object()
        .req("id", o::str())
        .req("username", o::str())
        .req("display_name", o::str())
        .opt("avatar_url", o::str_or_null());
}

o::Schema message_schema() {
    // Built as a local because the description belongs to one alternative inside the one_of, not
    // to the property as a whole. back() relies on nullable_ref putting the null alternative last;
    // with another order the note would land on the MessageAuthor reference.
    o::Schema author = o::nullable_ref("MessageAuthor");
    author.one_of.back().description = "`null` for deleted accounts.";
    return o::object()
        .req("id", o::str())
        .req("scope", o::str().desc("`team`, `project` or `item`."))
        .req("scope_id", o::str())
        .opt("author", std::move(author))
        .req("body", o::str().desc("Empty when `deleted` or `hidden`."))
        .opt("anchor", o::str_or_null())
        .opt("reply_to", o::str_or_null())
        .req("created_at", o::int64())
        .opt("edited_at", o::int64_or_null())
        .req("deleted", o::boolean())
        .req("hidden", o::boolean());
}

// Refers to Message by name only, so a list that registers this schema must register Message too,
// as history_schemas does.
o::Schema message_page_schema() {
    return o::object()
        .req("messages", o::array(o::ref("Message")).desc("Oldest first."))
        .req("has_more", o::boolean());
}

// The length and link limits of clean_body (1-4000 characters, at most 10 links) are not expressed
// here, so a body can match this schema and still be answered with 400.
o::Schema post_req_schema() {
    return o::object()
        .req("body", o::str())
        .opt("reply_to", o::str_or_null())
        .opt("anchor", o::str_or_null().desc("Project comments only: what the comment is about (`clip:<id>`, `track:<id>`, `t:<ms>`)."));
}

o::Schema edit_req_schema() { return o::object().req("body", o::str()); }

// detail may be left out, in line with the defaulted field of ReportReq, but unlike reply_to in
// PostReq it is not described as nullable.
o::Schema report_req_schema() { return o::object().req("reason", o::str()).opt("detail", o::str()); }

o::Schema message_report_schema() {
    return o::object()
        .req("id", o::str())
        .req("message", o::ref("Message").desc("The reported message with its body (administrators see hidden bodies here)."))
        .req("reporter", o::str())
        .req("reason", o::str())
        .req("detail", o::str())
        .req("created_at", o::int64())
        .req("resolved", o::boolean())
        .opt("resolution", o::str_or_null());
}

o::Schema moderate_req_schema() {
    return o::object().req("action", o::str().desc("`hide`, `unhide`, `delete` or `dismiss`.")).opt("reason", o::str());
}

// minutes counts only towards a mute that ends: absent or null means no end, and mute_until
// rejects values that are not positive with 400, a rule the schema does not state.
o::Schema mute_req_schema() {
    return o::object()
        .req("muted", o::boolean())
        .opt("minutes", o::int64_or_null().desc("Duration; absent = until unmuted."))
        .opt("reason", o::str());
}

namespace {

// Registers Message together with MessageAuthor, because the author property refers to it; adding
// Message alone would leave that reference unresolved.
void message_schemas(o::SchemaList& out) {
    out.emplace_back("Message", message_schema());
    out.emplace_back("MessageAuthor", message_author_schema());
}

// Shared by the three history endpoints. It leaves out bearer_auth so that each caller decides:
// team and project add it, item does not. An out-of-range limit is clamped by page_size rather
// than refused, so 500 gives 200 and 0 gives 1.
o::Operation history_op(const char* id) {
    return o::Operation(id)
        .query("before", o::int64_or_null(), false, "Messages created before this time (unix ms), newest page first. Default: now.")
        .query("after", o::int64_or_null(), false,
               "Messages created after this time (catch-up after a reconnect). Takes precedence over `before`.")
        .query("limit", o::int64_or_null(), false, "1..200, default 50.")
        .respond_ref("200", "MessagePage")
        .respond_ref("404", "ErrorBody");
}

// Follows the references down from the answer: MessagePage needs Message, which needs
// MessageAuthor.
void history_schemas(o::SchemaList& out) {
    out.emplace_back("MessagePage", message_page_schema());
    message_schemas(out);
    ErrorBody::schemas(out);
}

// Unlike history_op, this includes bearer_auth, since all three conversations need a signed-in
// author for posting. The 429 stands for the posting limits checked by rate_check.
o::Operation post_op(const char* id) {
    return o::Operation(id)
        .json_body("PostReq")
        .respond_ref("201", "Message")
        .respond_ref("403", "ErrorBody")
        .respond_ref("429", "ErrorBody")
        .bearer_auth();
}

// ErrorBody::schemas is called once per error response of post_op, here 403 and 429;
// history_schemas has a single call for its 404.
void post_schemas(o::SchemaList& out) {
    out.emplace_back("PostReq", post_req_schema());
    message_schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

}  // namespace

o::Operation path_team_history::operation() { return history_op("team_history").bearer_auth(); }
void path_team_history::schemas(o::SchemaList& out) { history_schemas(out); }
o::Operation path_project_history::operation() { return history_op("project_history").bearer_auth(); }
void path_project_history::schemas(o::SchemaList& out) { history_schemas(out); }
// Item conversations are readable without signing in.
o::Operation path_item_history::operation() { return history_op("item_history"); }
void path_item_history::schemas(o::SchemaList& out) { history_schemas(out); }

o::Operation path_team_post::operation() { return post_op("team_post"); }
void path_team_post::schemas(o::SchemaList& out) { post_schemas(out); }
o::Operation path_project_post::operation() { return post_op("project_post"); }
void path_project_post::schemas(o::SchemaList& out) { post_schemas(out); }
o::Operation path_item_post::operation() { return post_op("item_post"); }
void path_item_post::schemas(o::SchemaList& out) { post_schemas(out); }

o::Operation path_edit::operation() {
    return o::Operation("edit")
        .json_body("EditReq")
        .respond_ref("200", "Message")
        .respond_ref("403", "ErrorBody")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_edit::schemas(o::SchemaList& out) {
    out.emplace_back("EditReq", edit_req_schema());
    message_schemas(out);
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

// The struct can be called path_delete because the macro pastes the name onto a prefix; the
// handler is delete_message, as delete alone is a keyword.
o::Operation path_delete::operation() {
    return o::Operation("delete").respond("204").respond_ref("403", "ErrorBody").respond_ref("404", "ErrorBody").bearer_auth();
}
// The 204 answer has no body, so only the error schemas are needed.
void path_delete::schemas(o::SchemaList& out) {
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

o::Operation path_report::operation() {
    return o::Operation("report")
        .json_body("ReportReq")
        .respond("201")
        .respond_ref("409", "ErrorBody")
        .respond_ref("429", "ErrorBody")
        .bearer_auth();
}
void path_report::schemas(o::SchemaList& out) {
    out.emplace_back("ReportReq", report_req_schema());
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

// The answer is a bare array of MessageReport without a paging wrapper; the length is bounded by
// kReportQueueMax, not by a query parameter.
o::Operation path_admin_reports::operation() {
    return o::Operation("admin_reports")
        .query("all", o::boolean().or_null(), false, "Include resolved reports.")
        .respond_array("200", "MessageReport")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
// MessageReport embeds a Message, so the message schemas are registered here as well.
void path_admin_reports::schemas(o::SchemaList& out) {
    out.emplace_back("MessageReport", message_report_schema());
    message_schemas(out);
    ErrorBody::schemas(out);
}

o::Operation path_moderate::operation() {
    return o::Operation("moderate")
        .json_body("ModerateReq")
        .respond_ref("200", "Message")
        .respond_ref("403", "ErrorBody")
        .bearer_auth();
}
// Message is registered for the 200 answer, which returns the moderated message, not for the
// request.
void path_moderate::schemas(o::SchemaList& out) {
    out.emplace_back("ModerateReq", moderate_req_schema());
    message_schemas(out);
    ErrorBody::schemas(out);
}

o::Operation path_mute::operation() {
    return o::Operation("mute")
        .json_body("MuteReq")
        .respond("204")
        .respond_ref("403", "ErrorBody")
        .respond_ref("404", "ErrorBody")
        .bearer_auth();
}
void path_mute::schemas(o::SchemaList& out) {
    out.emplace_back("MuteReq", mute_req_schema());
    ErrorBody::schemas(out);
    ErrorBody::schemas(out);
}

}  // namespace zd::routes::chat
