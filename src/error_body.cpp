/*
 * Describes by hand the two members that ApiError::body_json() writes, so the two must change
 * together.
 */
#include "error_body.hpp"

namespace zd {

openapi::Schema ErrorBody::compose() {
    return openapi::object()
        .req("error", openapi::str().desc("Machine-readable error code."))
        .req("message", openapi::str());
}

void ErrorBody::schemas(openapi::SchemaList& out) { out.emplace_back("ErrorBody", compose()); }

}  // namespace zd
