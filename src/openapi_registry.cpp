// The registration list of the API description: one line per documented operation, giving its
// declaration, tag, method and path. Add a line here beside every new handler's declaration
// (include the route module's header above). The order of the lines does not change the document.
#include <vector>

#include "openapi.hpp"
#include "routes/admin.hpp"

namespace zd::openapi {

void seed_schemas(SchemaList& out) {
    // Records pushed to clients over the user socket are registered before any operation:
    // the records nested in Notification (Actor), then Notification, then Actor.
    // Notifications are not built yet; add here:
    //   out.emplace_back("Actor", Actor::compose());
    //   out.emplace_back("Notification", Notification::compose());
    //   out.emplace_back("Actor", Actor::compose());
    (void)out;
}

std::span<const Registration> registrations() {
    // One line per operation, for example
    //   reg<routes::admin::path_health>("misc", Method::Get, "/api/health"),
    static const std::vector<Registration> kList{
        reg<routes::admin::path_health>("misc", Method::Get, "/api/health"),
        reg<routes::admin::path_public_config>("misc", Method::Get, "/api/config/public"),
    };
    return kList;
}

}  // namespace zd::openapi
