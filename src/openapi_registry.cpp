// The registration list of the API description: one line per documented operation, giving its
// declaration, tag, method and path. Add a line here beside every new handler's declaration
// (include the route module's header above). The order of the lines does not change the document.
#include <vector>

#include "openapi.hpp"
#include "routes/account.hpp"
#include "routes/account_data.hpp"
#include "routes/admin.hpp"
#include "routes/admin_accounts.hpp"
#include "routes/auth.hpp"
#include "routes/blobs.hpp"
#include "routes/library.hpp"
#include "routes/profiles.hpp"
#include "routes/chat.hpp"
#include "routes/community_read.hpp"
#include "routes/community_publish.hpp"
#include "routes/community_social.hpp"
#include "routes/notifications.hpp"
#include "routes/projects.hpp"
#include "routes/shares.hpp"
#include "routes/teams.hpp"
#include "routes/userws.hpp"
#include "routes/ws.hpp"

namespace zd::openapi {

// Passed by address as the seed of assemble(), so the signature has to stay void(SchemaList&). It
// adds nothing of its own and hands the caller's list straight on. Seeding is needed because a
// record that is only pushed over a socket is the body of no operation, so the operation
// declarations alone need not bring it in. A name seeded here may be declared again by an
// operation: later entries under the same name replace earlier ones, so the two declarations
// should describe the same record.
void seed_schemas(SchemaList& out) {
    // Records pushed to clients over the user socket are registered before any operation:
    // the records nested in Notification (Actor), then Notification, then Actor.
    routes::notifications::seed_schemas(out);
}

// Building the list runs no declaration: reg<> only stores the addresses of the type's static
// operation() and schemas(), which are called later. A type lacking either function, or having one
// with another signature, therefore fails to compile at its line. Tag and path are kept as string
// views, so they must be literals or text that lives as long as the program. A path may appear on
// several lines with different methods: Put, Head and Get on "/api/teams/{tid}/blobs/{sha}" are
// three operations under one path. The text in braces becomes the parameter name in the document,
// here tid and sha.
std::span<const Registration> registrations() {
    // One line per operation, for example
    //   reg<routes::admin::path_health>("misc", Method::Get, "/api/health"),
    static const std::vector<Registration> kList{
        reg<routes::admin::path_health>("misc", Method::Get, "/api/health"),
        reg<routes::admin::path_public_config>("misc", Method::Get, "/api/config/public"),
        reg<routes::admin::path_users>("admin", Method::Get, "/api/admin/users"),
        reg<routes::admin::path_disable_user>("admin", Method::Post, "/api/admin/users/{uid}/disable"),
        reg<routes::admin::path_audit>("admin", Method::Get, "/api/admin/audit"),
        reg<routes::auth::path_register>("auth", Method::Post, "/api/auth/register"),
        reg<routes::auth::path_login>("auth", Method::Post, "/api/auth/login"),
        reg<routes::auth::path_refresh>("auth", Method::Post, "/api/auth/refresh"),
        reg<routes::auth::path_logout>("auth", Method::Post, "/api/auth/logout"),
        reg<routes::auth::path_me>("auth", Method::Get, "/api/me"),
        reg<routes::auth::path_change_password>("auth", Method::Post, "/api/me/password"),
        reg<routes::account::path_list_invites>("admin", Method::Get, "/api/admin/invites"),
        reg<routes::account::path_create_invite>("admin", Method::Post, "/api/admin/invites"),
        reg<routes::account::path_delete_invite>("admin", Method::Delete, "/api/admin/invites/{id}"),
        reg<routes::account::path_change_email>("account", Method::Post, "/api/me/email"),
        reg<routes::account::path_verify_request>("account", Method::Post, "/api/me/email/verify-request"),
        reg<routes::account::path_verify_email>("account", Method::Post, "/api/auth/verify-email"),
        reg<routes::account::path_token_info>("account", Method::Get, "/api/auth/token-info"),
        reg<routes::account::path_reset_request>("account", Method::Post, "/api/auth/password-reset/request"),
        reg<routes::account::path_reset>("account", Method::Post, "/api/auth/password-reset"),
        reg<routes::account::path_get_settings>("account", Method::Get, "/api/me/settings"),
        reg<routes::account::path_put_settings>("account", Method::Put, "/api/me/settings"),
        reg<routes::teams::path_list>("teams", Method::Get, "/api/teams"),
        reg<routes::teams::path_create>("teams", Method::Post, "/api/teams"),
        reg<routes::teams::path_members>("teams", Method::Get, "/api/teams/{tid}/members"),
        reg<routes::teams::path_set_member>("teams", Method::Put, "/api/teams/{tid}/members"),
        reg<routes::teams::path_remove_member>("teams", Method::Delete, "/api/teams/{tid}/members/{uid}"),
        reg<routes::teams::path_audit>("teams", Method::Get, "/api/teams/{tid}/audit"),
        reg<routes::projects::path_list>("projects", Method::Get, "/api/teams/{tid}/projects"),
        reg<routes::projects::path_create>("projects", Method::Post, "/api/teams/{tid}/projects"),
        reg<routes::projects::path_get_project>("projects", Method::Get, "/api/projects/{pid}"),
        reg<routes::projects::path_rename>("projects", Method::Patch, "/api/projects/{pid}"),
        reg<routes::projects::path_delete_project>("projects", Method::Delete, "/api/projects/{pid}"),
        reg<routes::projects::path_push>("sync", Method::Post, "/api/projects/{pid}/ops"),
        reg<routes::projects::path_pull>("sync", Method::Get, "/api/projects/{pid}/ops"),
        reg<routes::projects::path_history>("sync", Method::Get, "/api/projects/{pid}/history"),
        reg<routes::projects::path_state_at>("sync", Method::Get, "/api/projects/{pid}/state"),
        reg<routes::projects::path_list_versions>("sync", Method::Get, "/api/projects/{pid}/versions"),
        reg<routes::projects::path_create_version>("sync", Method::Post, "/api/projects/{pid}/versions"),
        reg<routes::projects::path_restore>("sync", Method::Post, "/api/projects/{pid}/restore"),
        reg<routes::ws::path_ticket>("sync", Method::Post, "/api/projects/{pid}/ws-ticket"),
        reg<routes::ws::path_socket>("sync", Method::Get, "/api/projects/{pid}/ws"),
        reg<routes::userws::path_ticket>("chat", Method::Post, "/api/ws-ticket"),
        reg<routes::userws::path_socket>("chat", Method::Get, "/api/ws"),
        reg<routes::community::path_publish>("community", Method::Post, "/api/community/items"),
        reg<routes::community::path_new_version>("community", Method::Post, "/api/community/items/{id}/versions"),
        reg<routes::community::path_patch_item>("community", Method::Patch, "/api/community/items/{id}"),
        reg<routes::community::path_delete_item>("community", Method::Delete, "/api/community/items/{id}"),
        reg<routes::community::path_quota>("community", Method::Get, "/api/community/me/quota"),
        reg<routes::community::path_report>("community", Method::Post, "/api/community/items/{id}/report"),
        reg<routes::community::path_moderate>("community", Method::Post, "/api/community/admin/items/{id}/moderate"),
        reg<routes::community::path_admin_reports>("community", Method::Get, "/api/community/admin/reports"),
        reg<routes::community::path_admin_queue>("community", Method::Get, "/api/community/admin/queue"),
        reg<routes::community::path_like>("community", Method::Put, "/api/community/items/{id}/like"),
        reg<routes::community::path_unlike>("community", Method::Delete, "/api/community/items/{id}/like"),
        reg<routes::community::path_block_author>("community", Method::Post, "/api/community/admin/authors/{uid}/block"),
        reg<routes::community::path_author>("community", Method::Get, "/api/community/authors/{username}"),
        reg<routes::community::path_set_profile>("community", Method::Put, "/api/community/me/profile"),
        reg<routes::chat::path_team_history>("chat", Method::Get, "/api/teams/{tid}/chat"),
        reg<routes::chat::path_team_post>("chat", Method::Post, "/api/teams/{tid}/chat"),
        reg<routes::chat::path_project_history>("chat", Method::Get, "/api/projects/{pid}/comments"),
        reg<routes::chat::path_project_post>("chat", Method::Post, "/api/projects/{pid}/comments"),
        reg<routes::chat::path_item_history>("chat", Method::Get, "/api/community/items/{id}/comments"),
        reg<routes::chat::path_item_post>("chat", Method::Post, "/api/community/items/{id}/comments"),
        reg<routes::chat::path_edit>("chat", Method::Patch, "/api/messages/{mid}"),
        reg<routes::chat::path_delete>("chat", Method::Delete, "/api/messages/{mid}"),
        reg<routes::chat::path_report>("chat", Method::Post, "/api/messages/{mid}/report"),
        reg<routes::chat::path_admin_reports>("admin", Method::Get, "/api/admin/messages/reports"),
        reg<routes::chat::path_moderate>("admin", Method::Post, "/api/admin/messages/{mid}/moderate"),
        reg<routes::chat::path_mute>("admin", Method::Post, "/api/admin/users/{uid}/mute"),
        reg<routes::notifications::path_list>("notifications", Method::Get, "/api/notifications"),
        reg<routes::notifications::path_mark_read>("notifications", Method::Post, "/api/notifications/read"),
        reg<routes::blobs::path_upload>("blobs", Method::Put, "/api/teams/{tid}/blobs/{sha}"),
        reg<routes::blobs::path_head>("blobs", Method::Head, "/api/teams/{tid}/blobs/{sha}"),
        reg<routes::blobs::path_download>("blobs", Method::Get, "/api/teams/{tid}/blobs/{sha}"),
        reg<routes::library::path_list>("library", Method::Get, "/api/teams/{tid}/library"),
        reg<routes::library::path_publish>("library", Method::Post, "/api/teams/{tid}/library"),
        reg<routes::library::path_get_item>("library", Method::Get, "/api/teams/{tid}/library/{iid}"),
        reg<routes::library::path_versions>("library", Method::Get, "/api/teams/{tid}/library/{iid}/versions"),
        reg<routes::library::path_get_version>("library", Method::Get, "/api/teams/{tid}/library/{iid}/versions/{v}"),
        reg<routes::library::path_new_version>("library", Method::Post, "/api/teams/{tid}/library/{iid}/versions"),
        reg<routes::library::path_delete_item>("library", Method::Delete, "/api/teams/{tid}/library/{iid}"),
        reg<routes::profiles::path_get_profile>("profiles", Method::Get, "/api/users/{username}"),
        reg<routes::profiles::path_get_avatar>("profiles", Method::Get, "/api/users/{username}/avatar"),
        reg<routes::profiles::path_my_profile>("profiles", Method::Get, "/api/me/profile"),
        reg<routes::profiles::path_update_profile>("profiles", Method::Put, "/api/me/profile"),
        reg<routes::profiles::path_put_avatar>("profiles", Method::Put, "/api/me/avatar"),
        reg<routes::profiles::path_delete_avatar>("profiles", Method::Delete, "/api/me/avatar"),
        reg<routes::shares::path_list>("shares", Method::Get, "/api/teams/{tid}/shares"),
        reg<routes::shares::path_create>("shares", Method::Post, "/api/teams/{tid}/shares"),
        reg<routes::shares::path_revoke>("shares", Method::Delete, "/api/teams/{tid}/shares/{sid}"),
        reg<routes::shares::path_download>("shares", Method::Get, "/s/{sid}"),
        reg<routes::shares::path_info>("shares", Method::Get, "/s/{sid}/info"),
        reg<routes::account::path_export>("account", Method::Get, "/api/me/export"),
        reg<routes::account::path_delete_me>("account", Method::Delete, "/api/me"),
        reg<routes::account::path_stats>("admin", Method::Get, "/api/admin/stats"),
        reg<routes::account::path_admin_verify_link>("admin", Method::Post, "/api/admin/users/{uid}/verify-link"),
        reg<routes::account::path_admin_reset_link>("admin", Method::Post, "/api/admin/users/{uid}/reset-link"),
        reg<routes::account::path_admin_enable>("admin", Method::Post, "/api/admin/users/{uid}/enable"),
        reg<routes::account::path_admin_delete_user>("admin", Method::Delete, "/api/admin/users/{uid}"),
        reg<routes::community::path_meta>("community", Method::Get, "/api/community/meta"),
        reg<routes::community::path_list>("community", Method::Get, "/api/community/items"),
        reg<routes::community::path_get_item>("community", Method::Get, "/api/community/items/{id}"),
        reg<routes::community::path_get_version>("community", Method::Get, "/api/community/items/{id}/versions/{v}"),
        reg<routes::community::path_download>("community", Method::Get, "/api/community/items/{id}/download"),
        reg<routes::community::path_lineage>("community", Method::Get, "/api/community/items/{id}/lineage"),
        reg<routes::community::path_thumb>("community", Method::Get, "/api/community/items/{id}/thumb"),
        reg<routes::community::path_blob>("community", Method::Get, "/api/community/blobs/{sha}"),
        reg<routes::community::path_tags>("community", Method::Get, "/api/community/tags"),
    };
    // The span points into the function's static vector, which is built once on the first call,
    // even when threads race for it, and is const afterwards. Callers may therefore keep the span
    // for the life of the program. With a plain local vector it would dangle as soon as the
    // function returned.
    return kList;
}

}  // namespace zd::openapi
