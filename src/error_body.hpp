// The JSON body of every error answer, {"error": code, "message": text}, and its API schema.
#pragma once

#include <string>

#include "openapi.hpp"

namespace zd {

struct ErrorBody {
    std::string error;
    std::string message;

    // The component schema "ErrorBody".
    static openapi::Schema compose();
    // Appends ("ErrorBody", schema); it has no nested records.
    static void schemas(openapi::SchemaList& out);
};

}  // namespace zd
