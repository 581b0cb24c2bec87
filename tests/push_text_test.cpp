// The push answer written as text must be the very bytes of the record's JSON form.
#include <gtest/gtest.h>

#include "routes/projects.hpp"

namespace zd::routes::projects {
namespace {

using ops::Op;
using nlohmann::json;
using nlohmann::ordered_json;

// Each record goes through both writers and the strings are compared whole, so a difference in key
// order, spacing or escaping fails.
TEST(PushResultText, SameBytesAsTheRecordsJsonForm) {
    PushResult empty;
    PushResult full;
    full.rev = 42;
    full.batches.push_back(RevBatch{41, "c\"1\\", "u-1", "", 1700000000000, {}});
    // The lone \xff is not valid UTF-8 and the time is negative. Two of the sets pass a third
    // argument, first an empty inner optional and then a string, so both differ from the plain set
    // before them.
    full.batches.push_back(RevBatch{
        42,
        "client \xc3\xa9\xe2\x82\xac",
        "u-2",
        "bad \xff utf8",
        -5,
        {Op::set({"a", "b c"}, json::parse(R"({"z":[1,2.5,-3e300,null,true],"a":{"\u0001":"\u00e9"},"m":"x"})")),
         Op::set({"list"}, json(7), std::optional<std::optional<std::string>>(std::optional<std::string>())),
         Op::set({"list"}, json("v"), std::optional<std::optional<std::string>>(std::string("id-1"))),
         Op::del({}),
         Op::order({"list"}, {"b", "a"})}});
    full.conflicts.push_back(Conflict{3, {"a", "b"}, 40, "other", "olga"});
    full.rejected.push_back(Rejected{0, ops::Reject::MissingParent});
    full.rejected.push_back(Rejected{4, ops::Reject::Invalid});
    for (const PushResult* r : {&empty, &full}) {
        // The replace handler writes U+FFFD for the \xff byte; the default strict handler would
        // throw on it.
        const std::string expected = ordered_json(*r).dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(push_result_text(*r), expected);
    }
}

}  // namespace
}  // namespace zd::routes::projects
