// The cache of stored operation texts behind the pull: its byte budget, what it shares and what
// a project's removal takes (the pull answers it serves are compared in answer_text_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ops_cache.hpp"

namespace zd {
namespace {

OpsText text_of(std::size_t size, char fill) { return std::make_shared<const StoredOps>(std::string(size, fill)); }

TEST(OpsTextCache, LeastRecentlyUsedLeaveBeyondTheBudget) {
    constexpr std::size_t kText = 1000;
    constexpr std::size_t kCost = kText + OpsTextCache::kEntryOverhead;
    OpsTextCache cache(3 * kCost);
    cache.put("p", 1, text_of(kText, 'a'));
    cache.put("p", 2, text_of(kText, 'b'));
    cache.put("q", 1, text_of(kText, 'c'));
    EXPECT_EQ(cache.bytes(), 3 * kCost);
    // Using p/1 makes p/2 the least recently used; the next entry pushes it out.
    ASSERT_TRUE(cache.find("p", {1})[0]);
    cache.put("q", 2, text_of(kText, 'd'));
    const auto p = cache.find("p", {1, 2, 3});
    const auto q = cache.find("q", {1, 2});
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0]->text(), std::string(kText, 'a'));
    EXPECT_FALSE(p[1]) << "the least recently used entry left";
    EXPECT_FALSE(p[2]);
    EXPECT_EQ(q[0]->text(), std::string(kText, 'c'));
    EXPECT_EQ(q[1]->text(), std::string(kText, 'd'));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * kCost);

    // A text larger than the whole budget is not kept and pushes nothing out.
    cache.put("r", 1, text_of(3 * kCost - OpsTextCache::kEntryOverhead + 1, 'e'));
    EXPECT_FALSE(cache.find("r", {1})[0]);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(OpsTextCache, SharedTextsOutliveTheirEntriesAndRemoveTakesOneProject) {
    OpsTextCache cache(std::size_t{1} << 20);
    cache.put("p", 1, text_of(10, 'a'));
    cache.put("p", 2, text_of(10, 'b'));
    cache.put("q", 1, text_of(10, 'c'));
    cache.put("p", 1, text_of(10, 'z'));  // a revision's text never changes: the first stays
    const OpsText held = cache.find("p", {1})[0];
    cache.remove("p");
    cache.remove("nope");
    EXPECT_EQ(held->text(), std::string(10, 'a')) << "a holder keeps its text";
    EXPECT_FALSE(cache.find("p", {1})[0]);
    EXPECT_FALSE(cache.find("p", {2})[0]);
    EXPECT_TRUE(cache.find("q", {1})[0]);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 10 + OpsTextCache::kEntryOverhead);
    // A handle shares the same cache.
    const OpsTextCache handle = cache;
    handle.remove("q");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace zd
