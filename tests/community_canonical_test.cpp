// Canonical JSON of catalogue data: the exact bytes that are hashed, and the number reading.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "community/canonical.hpp"
#include "crypto.hpp"
#include "jsonutil.hpp"

using namespace zd::community;
using json = nlohmann::json;

namespace {

// Reads the text with the request reader, then writes it canonically. Text the reader refuses
// throws and fails the calling test. A refusal by the writer is recorded here, and the test goes
// on with the returned text.
std::string canon(std::string_view request_text) {
    auto r = canonical_json(zd::jsonutil::parse_request(request_text));
    EXPECT_TRUE(r.ok()) << r.error;
    return r.text;
}

// Calls the double writer without a JSON value around it, so nothing else can affect the digits.
std::string dbl(double d) {
    std::string s;
    write_double(d, s);
    return s;
}

TEST(CanonicalJson, KeysInByteOrderNoWhitespaceAndTheHashOfThoseBytes) {
    const std::string text = canon(R"({"b":1,"a":[1, 2]})");
    EXPECT_EQ(text, R"({"a":[1,2],"b":1})");
    // Counting the bytes shows that the space after the comma in the request is gone: seventeen
    // remain.
    EXPECT_EQ(text.size(), 17u);
    EXPECT_EQ(zd::crypto::sha256_hex(text), zd::crypto::sha256_hex(R"({"a":[1,2],"b":1})"));
    // Unsigned byte order: upper case before lower case, "é" (0xC3 0xA9) after every ASCII key,
    // a prefix before its extensions; nested objects sorted too.
    EXPECT_EQ(canon(R"({"é":1,"b":2,"B":3,"ab":4,"a":{"z":0,"y":[{"d":1,"c":2}]}})"),
              R"({"B":3,"a":{"y":[{"c":2,"d":1}],"z":0},"ab":4,"b":2,"é":1})");
    EXPECT_EQ(canon(" [ ] "), "[]");
    EXPECT_EQ(canon("{ }"), "{}");
    EXPECT_EQ(canon("[true,false,null]"), "[true,false,null]");
}

TEST(CanonicalJson, KeyGivenTwiceKeepsItsLastValue) {
    // The request reader refuses duplicates; values built elsewhere keep the last assignment.
    json v = json::object();
    // Assigning through the key replaces the member, so the writer sees a single "k" holding 2.
    v["k"] = 1;
    v["k"] = 2;
    EXPECT_EQ(canonical_json(v).text, R"({"k":2})");
}

TEST(CanonicalJson, StringEscapes) {
    const struct {
        const char* request;
        const char* canonical;
    } cases[] = {
        {R"("a\"b\\c")", R"("a\"b\\c")"},
        {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
        {R"("\u000B")", R"("\u000b")"},
        {R"("\/ and \u007f")", "\"/ and \x7f\""},
        {R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        {"\"plain \xC3\xA9\"", "\"plain \xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(canon(c.request), c.canonical) << c.request;
}

TEST(CanonicalJson, IntegerAndDoubleForms) {
    // Doubles keep ".0" or an exponent, so 1 and 1.0 stay different bytes. Plain notation reaches
    // down to 0.00001 and up to 1e15; 0.000001 becomes 1e-6 and 1e16 becomes 1e+16. Negative zero
    // loses its sign in both forms, and a number too small for a double becomes 0.0 instead of an
    // error.
    const struct {
        const char* request;
        const char* canonical;
    } cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"42", "42"},
        {"-42", "-42"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        // Outside both 64-bit ranges: a double.
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        // Fraction or exponent: always a double.
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"100.0", "100.0"},
        {"0.5", "0.5"},
        {"-0.5", "-0.5"},
        {"0.00001", "0.00001"},
        {"1e-5", "0.00001"},
        {"1.5e-7", "1.5e-7"},
        {"0.000001", "1e-6"},
        {"1e15", "1000000000000000.0"},
        {"999999999999999.9", "999999999999999.9"},
        {"1e16", "1e+16"},
        {"12345678901234567890.0", "1.2345678901234567e+19"},
        {"0.0", "0.0"},
        {"-0.0", "0.0"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"123.456", "123.456"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"1e-400", "0.0"},
        {"2.5E+3", "2500.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(canon(c.request), c.canonical) << c.request;
}

TEST(CanonicalJson, ShortestDigitsReadBackExactly) {
    // A spread of doubles across magnitudes and both notations: the written text is the shortest
    // that reads back to the same double.
    const double values[] = {0.1,    1.0 / 3,  2.0 / 3,  1e-5,   9.999e-6,   123456789.125, 1e15 + 0.5,
                             1e300,  4.9e-324, 2.2250738585072014e-308, 3.14159, 6.02214076e23, 1e22};
    for (double d : values) {
        const std::string s = dbl(d);
        json back = json::parse(s);
        // A whole-valued double written without ".0" or an exponent could come back as an integer.
        ASSERT_TRUE(back.is_number_float()) << s;
        // Exact comparison on purpose, since a tolerance would hide a lost last digit.
        EXPECT_EQ(back.get<double>(), d) << s;
        // No shorter digit string reads back: the same count of digits as the shortest form
        // std::to_chars finds.
        char buf[64];
        // Without a precision argument to_chars produces the shortest digits that read back
        // exactly. Scientific form puts them all before the 'e'. No terminating NUL is written, so
        // the end comes from r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string sci(buf, r.ptr);
        // Counts significant digits before any exponent. The point and leading zeros are skipped,
        // inner zeros count: "0.00001" gives 1 and "1.05" gives 3.
        auto digits = [](std::string_view t) {
            int n = 0;
            bool lead = true;
            for (char c : t.substr(0, t.find('e'))) {
                if (c < '0' || c > '9') continue;
                if (c == '0' && lead) continue;
                lead = false;
                ++n;
            }
            return n;
        };
        std::string mantissa = s.substr(0, s.find('e'));
        // Strips padding after the point and then the point itself: "100.0" becomes "100." and
        // then "100". The loop needs a point to run, so zeros of the integer part are left for the
        // next step.
        while (mantissa.find('.') != std::string::npos && (mantissa.back() == '0' || mantissa.back() == '.')) {
            if (mantissa.back() == '.') {
                mantissa.pop_back();
                break;
            }
            mantissa.pop_back();
        }
        // Trailing zeros of a plain integer part are not significant digits.
        std::string sig = mantissa;
        // "100" shrinks to "1", matching the single digit of "1e+02". The size check keeps at
        // least one character.
        if (sig.find('.') == std::string::npos)
            while (sig.size() > 1 && sig.back() == '0') sig.pop_back();
        EXPECT_EQ(digits(sig), digits(sci)) << s << " vs " << sci;
    }
}

TEST(CanonicalJson, NonFiniteNumbersAreRefusedNeverWritten) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        // JSON text cannot spell infinity or NaN, so the value is built in memory. It sits inside
        // an object in an array in an object, which makes the check search nested containers.
        json v = {{"stops", json::array({json{{"pos", bad}}})}};
        auto r = canonical_json(v);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, kNonFiniteMessage);
        // A refusal returns no partial text that could be hashed by mistake.
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(find_non_finite(v), kNonFiniteMessage);
    }
    // Large but finite numbers pass, and nullopt means that nothing was found.
    EXPECT_EQ(find_non_finite(json::parse(R"({"a":[1.5,{"b":-2e300}]})")), std::nullopt);
    // The request reader refuses a number beyond the double range itself, before any handler, as
    // a syntax fault (answered 400).
    for (const char* body : {R"({"pos":1e400})", R"([-1e400])", R"({"a":{"b":[1.8e308]}})"}) {
        try {
            zd::jsonutil::parse_request(body);
            // ADD_FAILURE does not return, so the remaining bodies are still tried.
            ADD_FAILURE() << body << " was read";
        } catch (const zd::jsonutil::ParseError& e) {
            EXPECT_EQ(e.category(), zd::jsonutil::ParseError::Category::Syntax) << body;
        }
    }
}

TEST(CanonicalJson, Depth127IsWrittenAnd128IsRefused) {
    // Each bracket pair is one level, the empty innermost one included: nested(2) is "[[]]".
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    };
    const std::string deep = nested(127);
    EXPECT_EQ(canon(deep), deep);
    // 128 levels have no canonical form, also when the request reader lets such a body through.
    auto deeper = canonical_json(zd::jsonutil::parse_stored_or_throw(nested(128)));
    EXPECT_EQ(deeper.error, kTooDeepMessage);
    EXPECT_THROW(zd::jsonutil::parse_request(nested(129)), zd::jsonutil::ParseError);
    // The empty array is level one and the loop adds 126 more, giving 127. json::array is spelled
    // out because json{v} may copy v instead of wrapping it, depending on the compiler.
    json v = json::array();
    for (int i = 1; i < 127; ++i) v = json::array({v});
    EXPECT_TRUE(canonical_json(v).ok());
    json obj = json::object();
    for (int i = 1; i < 127; ++i) obj = json{{"k", obj}};
    EXPECT_TRUE(canonical_json(obj).ok());
    // One more object around the 127 levels makes 128, the first depth refused. The next line does
    // the same with arrays, so both container kinds count alike.
    EXPECT_EQ(canonical_json(json{{"k", obj}}).error, kTooDeepMessage);
    EXPECT_EQ(canonical_json(json::array({v})).error, kTooDeepMessage);
}

TEST(CanonicalJson, OutputIsStableUnderReReading) {
    const char* docs[] = {R"({"z":[0.1,-0,1e-7,{"y":"\u0001"}],"a":null})", R"([1.5e300,-2.5e-300,"é\"\\"])",
                          // Found by fuzzing: strings lacked their closing quote, so the text did not read back.
                          R"({"preset": {"effect": "e", "params": {}}})"};
    for (const char* d : docs) {
        const std::string once = canon(d);
        // The first pass may change the text, for example -0 to 0, but the second must change
        // nothing. It also parses the first result, so output that is not valid JSON throws here.
        EXPECT_EQ(canon(once), once) << d;
    }
}

TEST(NumberReader, IntegersDoublesAndRefusals) {
    using S = NumberRead::Status;
    // "0" is read as unsigned and "-0" as signed, though both are written as 0.
    // 2.4703282292062328e-324 lies just above half the smallest double, so it rounds up to 5e-324
    // and not to zero. Underflow is accepted while overflow is NonFinite. The whole text must be a
    // number, so the trailing space in "1 " makes it malformed.
    const struct {
        const char* text;
        S status;
        json::value_t type;
        const char* canonical;
    } cases[] = {
        {"0", S::Ok, json::value_t::number_unsigned, "0"},
        {"-0", S::Ok, json::value_t::number_integer, "0"},
        {"18446744073709551615", S::Ok, json::value_t::number_unsigned, "18446744073709551615"},
        {"-9223372036854775808", S::Ok, json::value_t::number_integer, "-9223372036854775808"},
        {"18446744073709551616", S::Ok, json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775809", S::Ok, json::value_t::number_float, "-9.223372036854776e+18"},
        {"1.0", S::Ok, json::value_t::number_float, "1.0"},
        {"1E2", S::Ok, json::value_t::number_float, "100.0"},
        {"1e-400", S::Ok, json::value_t::number_float, "0.0"},
        {"2.4703282292062328e-324", S::Ok, json::value_t::number_float, "5e-324"},
        {"1e400", S::NonFinite, json::value_t::null, ""},
        {"-1.8e308", S::NonFinite, json::value_t::null, ""},
        {"", S::Malformed, json::value_t::null, ""},
        {"-", S::Malformed, json::value_t::null, ""},
        {"01", S::Malformed, json::value_t::null, ""},
        {"1.", S::Malformed, json::value_t::null, ""},
        {".5", S::Malformed, json::value_t::null, ""},
        {"1e", S::Malformed, json::value_t::null, ""},
        {"+1", S::Malformed, json::value_t::null, ""},
        {"1 ", S::Malformed, json::value_t::null, ""},
        {"0x10", S::Malformed, json::value_t::null, ""},
        {"NaN", S::Malformed, json::value_t::null, ""},
        {"inf", S::Malformed, json::value_t::null, ""},
    };
    for (const auto& c : cases) {
        NumberRead r = read_number(c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        // Refused rows end here, so their type and canonical columns are only fillers.
        if (c.status != S::Ok) continue;
        // Checked on its own because JSON value equality treats 100 and 100.0 as equal.
        EXPECT_EQ(r.value.type(), c.type) << c.text;
        EXPECT_EQ(canonical_json(r.value).text, c.canonical) << c.text;
        // The request reader reads the same value of the same kind.
        EXPECT_EQ(zd::jsonutil::parse_request(c.text), r.value) << c.text;
    }
}

}  // namespace
