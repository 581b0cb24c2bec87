#include "routes/admin.hpp"

#include <nlohmann/json.hpp>

#include "lib.hpp"

namespace zd::routes::admin {

using http::Ctx;
using http::Response;

boost::asio::awaitable<Response> health(Ctx& ctx) {
    bool ok = false;
    try {
        auto one = co_await ctx.state.db.run([](Tx& tx) {
            return tx.row("SELECT 1", Params{}, [](const Row& r) { return r.i64(0); });
        });
        ok = one && *one == 1;
    } catch (...) {
        // Any failure only means "unhealthy"; the 503 itself is what gets logged.
        ok = false;
    }
    nlohmann::ordered_json body;
    body["ok"] = ok;
    body["version"] = ZD_VERSION;
    body["db"] = ok;
    body["mail"] = ctx.state.mail_enabled() ? "smtp" : "off";
    co_return Response::json(ok ? 200 : 503, body);
}

boost::asio::awaitable<Response> public_config(Ctx& ctx) {
    const Config& c = *ctx.state.config;
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        if (v) return *v;
        return nullptr;
    };
    nlohmann::ordered_json body;
    body["registration_open"] = c.allow_registration;
    body["max_blob_bytes"] = c.max_blob_bytes;
    body["public_url"] = c.public_url;
    body["email_enabled"] = ctx.state.mail_enabled();
    body["require_verified_email"] = c.require_verified_email;
    body["community_enabled"] = c.community_enabled;
    body["invite_only"] = !c.allow_registration;
    body["contact_email"] = opt(c.contact_email);
    body["privacy_url"] = opt(c.privacy_url);
    body["terms_url"] = opt(c.terms_url);
    co_return Response::json(200, body);
}

openapi::Operation path_health::operation() { return openapi::Operation("health").respond_ref("200", "Health"); }

void path_health::schemas(openapi::SchemaList& out) {
    out.emplace_back("Health", openapi::object()
                                   .req("ok", openapi::boolean())
                                   .req("version", openapi::str())
                                   .req("db", openapi::boolean().desc("The database answers."))
                                   .req("mail", openapi::str().desc("`off` or `smtp`.")));
}

openapi::Operation path_public_config::operation() {
    return openapi::Operation("public_config").respond_ref("200", "PublicConfig");
}

void path_public_config::schemas(openapi::SchemaList& out) {
    out.emplace_back(
        "PublicConfig",
        openapi::object()
            .req("registration_open", openapi::boolean())
            .req("max_blob_bytes", openapi::integer())
            .req("public_url", openapi::str())
            .req("email_enabled",
                 openapi::boolean().desc("Verification / reset mails are sent (else administrators hand out links)."))
            .req("require_verified_email", openapi::boolean())
            .req("community_enabled", openapi::boolean())
            .req("invite_only", openapi::boolean().desc("Registration needs an invite."))
            .opt("contact_email", openapi::str_or_null())
            .opt("privacy_url", openapi::str_or_null())
            .opt("terms_url", openapi::str_or_null()));
}

}  // namespace zd::routes::admin
