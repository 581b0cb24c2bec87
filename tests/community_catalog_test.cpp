// The catalogue's licence table, remix licence rule, tag normalisation and search terms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "community/catalog.hpp"

using namespace zd::community;

namespace {

// The loop compares addresses, so license() has to return a pointer into LICENSES itself and not
// to a copy. The order matters beyond this test: RemixMatrix reads its rows and columns by
// position in the same table.
TEST(Licenses, TableOrderAndExactLookup) {
    const char* ids[] = {"CC0-1.0", "CC-BY-4.0", "CC-BY-SA-4.0", "CC-BY-NC-4.0", "CC-BY-NC-SA-4.0", "MIT"};
    ASSERT_EQ(LICENSES.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(LICENSES[i].id, ids[i]);
        EXPECT_EQ(license(ids[i]), &LICENSES[i]);
        EXPECT_TRUE(LICENSES[i].url.starts_with("https://"));
    }
    EXPECT_EQ(license("CC-BY-NC-SA-4.0"), &LICENSES[4]);
    EXPECT_EQ(LICENSES[4].name, "CC BY-NC-SA 4.0");
    EXPECT_EQ(LICENSES[0].name, "CC0 1.0 (public domain)");
    EXPECT_EQ(LICENSES[5].name, "MIT (code: scripts, plugins)");
    // Near misses have to give nullptr: another case, a space on either side, a bare prefix such
    // as "CC0" and the empty string. The lookup neither folds, trims nor completes an id.
    for (const char* bad : {"cc-by-4.0", "mit", " MIT", "MIT ", "", "CC-BY", "CC0"}) EXPECT_EQ(license(bad), nullptr) << bad;
    // The dumped text is compared whole, so the order of the keys is fixed along with their
    // values.
    EXPECT_EQ(license_json(LICENSES[2]).dump(),
              R"({"id":"CC-BY-SA-4.0","name":"CC BY-SA 4.0","url":"https://creativecommons.org/licenses/by-sa/4.0/",)"
              R"("share_alike":true,"non_commercial":false,"attribution":true})");
}

TEST(Licenses, RemixMatrix) {
    // Parent down, child across, in table order.
    const char* matrix[6] = {"yyyyyy", "yyyyyy", "nnynnn", "nnnyyn", "nnnnyn", "yyyyyy"};
    // Row 3, "nnnyyn", reads: a CC-BY-NC-4.0 parent allows a remix under CC-BY-NC-4.0 or
    // CC-BY-NC-SA-4.0 and refuses the other four. The two share-alike rows allow only themselves.
    for (std::size_t p = 0; p < 6; ++p)
        for (std::size_t c = 0; c < 6; ++c)
            EXPECT_EQ(remix_license_ok(LICENSES[p], LICENSES[c]), matrix[p][c] == 'y')
                << LICENSES[p].id << " -> " << LICENSES[c].id;
}

TEST(Kinds, NineKindsMatchedExactly) {
    EXPECT_TRUE(is_kind("pattern"));
    EXPECT_TRUE(is_kind("show"));
    EXPECT_FALSE(is_kind("Pattern"));
    EXPECT_FALSE(is_kind(""));
    EXPECT_EQ(kind_message(),
              "kind must be one of pattern, palette, picture, rig, profile, preset, script, plugin, show");
}

// The argument arrives with its quotes and escapes already in place, because how a tag is escaped
// inside the message is part of what the cases check.
std::string invalid(const std::string& quoted) {
    return "invalid tag " + quoted + " (letters, digits, - and _, at most 32 characters)";
}

// In the first case " #Sky " loses its spaces and hash and becomes "sky", the second "sky" is
// dropped as a duplicate, the double space in "Night  Sky" turns into one hyphen, and "#" leaves
// nothing and is skipped without an error. Duplicates go before the count is checked: thirteen
// entries with "1" twice make twelve tags and pass.
TEST(Tags, Normalisation) {
    const struct {
        std::vector<std::string> in;
        std::vector<std::string> out;
        // An empty error marks a case that must succeed.
        std::string error;
    } cases[] = {
        {{" #Sky ", "sky", "Night  Sky", "#"}, {"sky", "night-sky"}, ""},
        {{"##Sky"}, {"sky"}, ""},
        {{"Warm  Colours"}, {"warm-colours"}, ""},
        {{"# Sky"}, {"sky"}, ""},
        {{"a\u3000b"}, {"a-b"}, ""},  // ideographic space is white space
        {{"   ", "###", ""}, {}, ""},
        {{}, {}, ""},
        {{"snake_case", "kebab-case", "2024"}, {"snake_case", "kebab-case", "2024"}, ""},
        {{"ÉTÉ", "Straße", "ΣΊΣΥΦΟΣ"}, {"été", "straße", "σίσυφος"}, ""},
        // Full mapping: dotted capital I becomes i and U+0307, a combining mark that is no letter.
        {{"İstanbul"}, {}, invalid("\"i\xCC\x87stanbul\"")},
        {{"½", "中文"}, {"½", "中文"}, ""},
        {{std::string(32, 'a')}, {std::string(32, 'a')}, ""},
        {{"Sky!"}, {}, invalid("\"sky!\"")},
        {{"a+b"}, {}, invalid("\"a+b\"")},
        {{"a.b"}, {}, invalid("\"a.b\"")},
        {{"x/y"}, {}, invalid("\"x/y\"")},
        {{"say \"hi\""}, {}, invalid(R"("say-\"hi\"")")},
        {{"back\\slash"}, {}, invalid(R"("back\\slash")")},
        {{"a\x01z"}, {}, invalid(R"("a\u{1}z")")},
        {{std::string(33, 'a')}, {}, invalid("\"" + std::string(33, 'a') + "\"")},
        // The first invalid tag is reported even when the count is also too high.
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "bad!"}, {}, invalid("\"bad!\"")},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}, {}, "at most 12 tags"},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "1"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
         ""},
    };
    for (const auto& c : cases) {
        TagList r = normalize_tags(c.in);
        EXPECT_EQ(r.error, c.error) << (c.in.empty() ? "" : c.in[0]);
        // The tags are compared only on success, so the empty lists in the failing cases say
        // nothing about what r.tags holds after an error.
        if (c.error.empty()) {
            EXPECT_EQ(r.tags, c.out) << (c.in.empty() ? "" : c.in[0]);
        }
    }
    // Characters are counted, not bytes: 32 accented letters pass, 33 fail.
    std::string e32, e33;
    // In UTF-8 "é" takes two bytes, so e32 is 64 bytes long and would fail a limit of 32 bytes.
    for (int i = 0; i < 32; ++i) e32 += "é";
    e33 = e32 + "é";
    EXPECT_EQ(normalize_tags({e32}).tags, std::vector<std::string>{e32});
    EXPECT_EQ(normalize_tags({e33}).error, invalid("\"" + e33 + "\""));
}

// Each run of letters and digits becomes a quoted prefix term, and the terms are joined by spaces.
// The quotes make words such as NEAR, OR and AND plain text to FTS5 instead of operators. Only the
// first eight terms are kept, and input without a term gives nullopt, not an empty expression.
TEST(SearchQuery, Terms) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"***\"\"'()", std::nullopt},
        {"  Neon-glow 80s!! ", R"("Neon"* "glow"* "80s"*)"},
        {"a b c d e f g h i j", R"("a"* "b"* "c"* "d"* "e"* "f"* "g"* "h"*)"},
        {"neon neon", R"("neon"* "neon"*)"},
        {"rock'n_roll", R"("rock"* "n"* "roll"*)"},
        {"café 中文 ½", "\"café\"* \"中文\"* \"½\"*"},
        {"NEAR(a b) OR col:x AND \"y\"*", R"("NEAR"* "a"* "b"* "OR"* "col"* "x"* "AND"* "y"*)"},
        {std::string("bad\xFFutf8"), R"("bad"* "utf8"*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_query(c.in), c.out) << c.in;

    // A term longer than 64 characters is cut, not refused: 70 letters come back as 64.
    const std::string w70(70, 'w');
    EXPECT_EQ(fts_query(w70), "\"" + std::string(64, 'w') + "\"*");
    std::string cyr64;
    // The Cyrillic letter takes two bytes, so 64 of them are 128 bytes and still pass whole. A cut
    // by bytes would halve the term.
    for (int i = 0; i < 64; ++i) cyr64 += "ж";
    EXPECT_EQ(fts_query(cyr64), "\"" + cyr64 + "\"*");
    EXPECT_EQ(fts_query(cyr64 + "ж"), "\"" + cyr64 + "\"*");
}

}  // namespace
