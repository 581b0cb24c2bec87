// Per-kind payload rules: one passing and one failing case per rule, the previews and the review
// flag.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "community/canonical.hpp"
#include "community/validate.hpp"
#include "community/zdscript.hpp"
#include "crypto.hpp"

using namespace zd::community::validate;
using json = nlohmann::json;

namespace {

// Repeated letters a to d are valid lower-case hex, so these pass as SHA-256 names without being
// the hash of real content.
const std::string IMG(64, 'a');   // an attached PNG
const std::string ZIP(64, 'b');   // an attached zip
const std::string WAV(64, 'c');   // an attached sound
const std::string LOOSE(64, 'd'); // not attached
// LOOSE is left out of both tables: it has the right form but is not attached, which separates the
// "must be attached" errors from the "must be <sha256>" ones. Globals in one source file are
// initialised from top to bottom, so the hashes have to stay above this line.
const std::vector<std::string> BLOBS = {IMG, ZIP, WAV};
// The content type given here decides whether a blob passes as an image or as a zip, so WAV can
// stand for an attached blob of the wrong type. No blob content exists behind these entries.
const BlobInfos INFOS = {{IMG, {100, "image/png"}}, {ZIP, {200, "application/zip"}}, {WAV, {300, "audio/wav"}}};

// The smallest valid script blob: one END.
const std::string SCRIPT_BLOB("\x01\x00\x00\x00\x01\x00\x00\x00\xFF\xFF\x07\x00\x01\x00\x00\x00\x00", 17);
// Its hash goes into the manifest built by base(), so a case that edits the source has to set a
// new hash or it meets the mismatch error.
const std::string PLUGIN_SRC = "function main() { return 1; }";

// Returns a fresh valid document for each kind, which the cases then break in one place. The
// values also cover accepted variants: mixed-case colours, an integer and a floating-point `pos`,
// an extra `name` on a stop. Empty lists are written as json::array(), because empty braces do not
// make an empty array in nlohmann::json.
json base(const std::string& kind) {
    if (kind == "pattern") return {{"pixels", {"#ff0000", "#00FF00", "#0000ff"}}, {"fit", "repeat"}};
    if (kind == "palette")
        return {{"stops", {{{"pos", 0}, {"color", "#000000"}}, {{"pos", 1.0}, {"color", "#FFFFFF"}, {"name", "w"}}}}};
    // 640 x 480 lies well inside both limits, which differ: width goes up to 65535 but height only
    // up to 1024.
    if (kind == "picture") return {{"assetId", IMG + ".png"}, {"width", 640}, {"height", 480}};
    if (kind == "rig")
        return {{"devices", {{{"id", "d1"}, {"profileId", "p1"}}}}, {"groups", json::array()}, {"performers", json::array()}};
    if (kind == "profile")
        return {{"schemaVersion", 1}, {"id", "acme.par-64_v2"}, {"type", "par"}, {"pixels", {{"count", 4}}},
                {"geometry", json::object()}};
    if (kind == "preset") return {{"preset", {{"effect", "rainbow"}, {"params", {{"speed", 2}}}}}};
    // The bytecode is the base64 of 17 bytes. As 17 leaves a remainder of 2 when divided by 3, the
    // text ends in one padding sign, which the case without padding relies on.
    if (kind == "script")
        return {{"source", "export function render(px) {}"}, {"bytecode", zd::crypto::base64(SCRIPT_BLOB)}};
    // The version has both a pre-release and a build part, so the base document already covers the
    // long form of semver. The hash is computed from PLUGIN_SRC and not typed in, so the two
    // cannot drift apart.
    if (kind == "plugin")
        return {{"format", "zdplugin"},
                {"formatVersion", 1},
                {"manifest",
                 {{"id", "com.example.my-plugin"},
                  {"version", "1.2.3-beta.1+build.5"},
                  {"kind", "generator"},
                  {"entry", "main.js"},
                  {"permissions", "none"},
                  {"sha256", zd::crypto::sha256_hex(PLUGIN_SRC)}}},
                {"source", PLUGIN_SRC}};
    // One asset is named with an extension and one without, as both forms are accepted. `zdshow`
    // takes the bare hash only and must point at a blob attached as a zip.
    if (kind == "show")
        return {{"project", {{"tracks", json::array()}, {"devices", json::array()}}},
                {"assets", {IMG + ".png", ZIP}},
                {"zdshow", ZIP}};
    // Reached for the misspelt kind "Pattern", where the error must come from the kind itself and
    // not from the empty document.
    return json::object();
}

// Keeps the attached blobs the same for all calls, so a result depends only on the kind, the data
// and the review switch.
Outcome run(const std::string& kind, const json& data, bool review = true) {
    return validate(kind, data, BLOBS, INFOS, review);
}

// One row of the rule table. `change` edits a copy of the base document in place and may replace
// it altogether, for example with an array. std::function is needed because some rows capture a
// local variable, which a plain function pointer cannot hold.
struct Case {
    const char* kind;
    const char* name;
    std::function<void(json&)> change;
    // Compared in full with the message that validate returns, so a change of wording there needs
    // the same change here.
    std::string error;  // empty: passes
};

std::string big_string(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(PayloadRules, BaseDocumentsPass) {
    for (const char* k : {"pattern", "palette", "picture", "rig", "profile", "preset", "script", "plugin", "show"}) {
        auto o = run(k, base(k));
        EXPECT_TRUE(o.verdict.has_value()) << k << ": " << o.error;
        // If the verdict is missing, the && stops before it is dereferenced, so a failing kind is
        // reported and the loop goes on to the next.
        EXPECT_EQ(o.verdict && o.verdict->needs_review, std::string(k) == "plugin") << k;
    }
}

TEST(PayloadRules, OnePassAndOneFailurePerRule) {
    const std::string sha_up = zd::crypto::sha256_hex(PLUGIN_SRC);
    // The manifest hash is accepted in upper case, unlike the hash in a picture's `assetId`, which
    // must be lower case.
    std::string sha_upper = sha_up;
    // toupper is undefined for negative values, hence the step through unsigned char. Digits come
    // back unchanged.
    for (char& c : sha_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Limits come in pairs, the last accepted value and the first refused one, such as 4096 and
    // 4097 pixels. A whole number written as a float is refused where an integer is required:
    // width 1.0 and schemaVersion 1.0 both fail. Some rows pin down loose rules that must stay
    // loose: `render` may stand in a comment, `performers` may be missing or no array, and
    // whitespace around the bytecode is allowed while a space inside it is not. Where two fields
    // are wrong, the error names the one checked first, as with width before height.
    const Case cases[] = {
        // Kind dispatch.
        {"Pattern", "kind is exact", [](json&) {},
         "kind must be one of pattern, palette, picture, rig, profile, preset, script, plugin, show"},
        // Pattern.
        {"pattern", "not an object", [](json& d) { d = json::array(); }, "pattern must be a JSON object"},
        {"pattern", "pixels missing", [](json& d) { d.erase("pixels"); }, "`pixels` must be an array"},
        {"pattern", "no pixels", [](json& d) { d["pixels"] = json::array(); }, "a pattern has 1..4096 pixels"},
        {"pattern", "4096 pixels", [](json& d) { d["pixels"] = json(std::vector<std::string>(4096, "#abcdef")); }, ""},
        {"pattern", "4097 pixels", [](json& d) { d["pixels"] = json(std::vector<std::string>(4097, "#abcdef")); },
         "a pattern has 1..4096 pixels"},
        {"pattern", "#ABCDEF", [](json& d) { d["pixels"] = {"#ABCDEF"}; }, ""},
        {"pattern", "#abcdeg", [](json& d) { d["pixels"] = {"#abcdeg"}; }, "pattern pixels must be #rrggbb colours"},
        {"pattern", "#abc", [](json& d) { d["pixels"] = {"#abc"}; }, "pattern pixels must be #rrggbb colours"},
        {"pattern", "pixel not a string", [](json& d) { d["pixels"] = {"#abcdef", 7}; },
         "pattern pixels must be #rrggbb colours"},
        {"pattern", "fit missing", [](json& d) { d.erase("fit"); }, "`fit` must be a string"},
        {"pattern", "fit center", [](json& d) { d["fit"] = "center"; }, ""},
        {"pattern", "fit other", [](json& d) { d["fit"] = "tile"; }, "`fit` must be stretch, repeat, crop or center"},
        // Palette.
        {"palette", "not an object", [](json& d) { d = "x"; }, "palette must be a JSON object"},
        {"palette", "stops not an array", [](json& d) { d["stops"] = json::object(); }, "`stops` must be an array"},
        {"palette", "no stops", [](json& d) { d["stops"] = json::array(); }, "a palette has 1..64 stops"},
        {"palette", "64 stops", [](json& d) { d["stops"] = json(std::vector<json>(64, {{"pos", 0.5}, {"color", "#123456"}})); }, ""},
        {"palette", "65 stops", [](json& d) { d["stops"] = json(std::vector<json>(65, {{"pos", 0.5}, {"color", "#123456"}})); },
         "a palette has 1..64 stops"},
        {"palette", "pos as string", [](json& d) { d["stops"][0]["pos"] = "0"; }, "stop `pos` must be a number"},
        {"palette", "stop not an object", [](json& d) { d["stops"][0] = 0.5; }, "stop `pos` must be a number"},
        {"palette", "pos 1", [](json& d) { d["stops"][0]["pos"] = 1; }, ""},
        {"palette", "pos 1.0001", [](json& d) { d["stops"][0]["pos"] = 1.0001; }, "stop `pos` must be 0..1"},
        {"palette", "pos -0.1", [](json& d) { d["stops"][1]["pos"] = -0.1; }, "stop `pos` must be 0..1"},
        {"palette", "color missing", [](json& d) { d["stops"][1].erase("color"); }, "stop `color` must be #rrggbb"},
        {"palette", "color short", [](json& d) { d["stops"][1]["color"] = "#fff"; }, "stop `color` must be #rrggbb"},
        // Picture.
        {"picture", "not an object", [](json& d) { d = nullptr; }, "picture must be a JSON object"},
        {"picture", "assetId missing", [](json& d) { d.erase("assetId"); }, "`assetId` must be a string"},
        {"picture", "hash without extension", [](json& d) { d["assetId"] = IMG; }, ""},
        {"picture", "upper-case hash", [](json& d) { d["assetId"] = std::string(64, 'A') + ".png"; },
         "`assetId` must be <sha256>.<ext>"},
        {"picture", "short hash", [](json& d) { d["assetId"] = "abc.png"; }, "`assetId` must be <sha256>.<ext>"},
        {"picture", "not attached", [](json& d) { d["assetId"] = LOOSE + ".png"; },
         "the picture's image must be attached in `blobs`"},
        {"picture", "not an image", [](json& d) { d["assetId"] = WAV + ".wav"; }, "the picture asset must be an image"},
        {"picture", "width missing", [](json& d) { d.erase("width"); }, "`width` must be an integer"},
        {"picture", "width 1.0", [](json& d) { d["width"] = 1.0; }, "`width` must be an integer"},
        {"picture", "width 65535", [](json& d) { d["width"] = 65535; }, ""},
        {"picture", "width 65536", [](json& d) { d["width"] = 65536; }, "`width` must be 1..65535"},
        {"picture", "width 0", [](json& d) { d["width"] = 0; }, "`width` must be 1..65535"},
        {"picture", "height 1025", [](json& d) { d["height"] = 1025; }, "`height` must be 1..1024"},
        {"picture", "width and height wrong: width first", [](json& d) { d["width"] = -1; d["height"] = "x"; },
         "`width` must be 1..65535"},
        // Rig.
        {"rig", "not an object", [](json& d) { d = 1; }, "rig must be a JSON object"},
        {"rig", "devices missing", [](json& d) { d.erase("devices"); }, "`devices` must be an array"},
        {"rig", "no devices", [](json& d) { d["devices"] = json::array(); }, ""},
        {"rig", "513 devices", [](json& d) { d["devices"] = json(std::vector<json>(513, {{"id", "a"}, {"profileId", "b"}})); },
         "a rig has at most 512 devices"},
        {"rig", "groups missing", [](json& d) { d.erase("groups"); }, "`groups` must be an array"},
        {"rig", "100 groups, no performers", [](json& d) { d["groups"] = json(std::vector<int>(100, 0)); d.erase("performers"); }, ""},
        {"rig", "513 groups", [](json& d) { d["groups"] = json(std::vector<int>(513, 0)); }, "too many groups or performers"},
        {"rig", "257 performers", [](json& d) { d["performers"] = json(std::vector<int>(257, 0)); },
         "too many groups or performers"},
        {"rig", "performers not an array", [](json& d) { d["performers"] = "many"; }, ""},
        {"rig", "device without id", [](json& d) { d["devices"][0].erase("id"); }, "`id` must be a string"},
        {"rig", "device not an object", [](json& d) { d["devices"][0] = "d1"; }, "`id` must be a string"},
        {"rig", "device without profileId", [](json& d) { d["devices"][0]["profileId"] = 3; }, "`profileId` must be a string"},
        // Profile.
        {"profile", "not an object", [](json& d) { d = json::array(); }, "profile must be a JSON object"},
        {"profile", "schemaVersion 1.0", [](json& d) { d["schemaVersion"] = 1.0; }, "profile `schemaVersion` must be 1"},
        {"profile", "schemaVersion 2", [](json& d) { d["schemaVersion"] = 2; }, "profile `schemaVersion` must be 1"},
        {"profile", "id missing", [](json& d) { d.erase("id"); }, "`id` must be a string"},
        {"profile", "id 128 bytes", [](json& d) { d["id"] = big_string(128, 'a'); }, ""},
        {"profile", "id 129 bytes", [](json& d) { d["id"] = big_string(129, 'a'); }, "profile `id` must match [a-z0-9_.-]+"},
        {"profile", "id empty", [](json& d) { d["id"] = ""; }, "profile `id` must match [a-z0-9_.-]+"},
        {"profile", "id upper case", [](json& d) { d["id"] = "Acme"; }, "profile `id` must match [a-z0-9_.-]+"},
        {"profile", "type missing", [](json& d) { d["type"] = json::array(); }, "`type` must be a string"},
        {"profile", "pixels missing", [](json& d) { d.erase("pixels"); }, "profile `pixels` is required"},
        {"profile", "pixels not an object", [](json& d) { d["pixels"] = 4; }, "`count` must be an integer"},
        {"profile", "count 4096", [](json& d) { d["pixels"]["count"] = 4096; }, ""},
        {"profile", "count 4097", [](json& d) { d["pixels"]["count"] = 4097; }, "`count` must be 1..4096"},
        {"profile", "geometry missing", [](json& d) { d.erase("geometry"); }, "profile `geometry` must be a JSON object"},
        {"profile", "geometry array", [](json& d) { d["geometry"] = json::array(); }, "profile `geometry` must be a JSON object"},
        // Preset.
        {"preset", "not an object", [](json& d) { d = "p"; }, "preset must be a JSON object"},
        {"preset", "preset missing", [](json& d) { d.erase("preset"); }, "`preset` is required"},
        {"preset", "preset not an object", [](json& d) { d["preset"] = 5; }, "`effect` must be a string"},
        {"preset", "effect not a string", [](json& d) { d["preset"]["effect"] = 5; }, "`effect` must be a string"},
        {"preset", "params missing", [](json& d) { d["preset"].erase("params"); }, "preset `params` must be a JSON object"},
        {"preset", "params empty object", [](json& d) { d["preset"]["params"] = json::object(); }, ""},
        // Script.
        {"script", "not an object", [](json& d) { d = 0; }, "script must be a JSON object"},
        {"script", "source missing", [](json& d) { d.erase("source"); }, "`source` must be a string"},
        {"script", "source empty", [](json& d) { d["source"] = ""; }, "script `source` must be 1..262144 bytes"},
        {"script", "source 262144 bytes", [](json& d) { d["source"] = "render" + big_string(262138); }, ""},
        {"script", "source 262145 bytes", [](json& d) { d["source"] = "render" + big_string(262139); },
         "script `source` must be 1..262144 bytes"},
        {"script", "render only in a comment", [](json& d) { d["source"] = "// render\nfunction x() {}"; }, ""},
        {"script", "no render", [](json& d) { d["source"] = "function draw() {}"; }, "a script must export a render function"},
        {"script", "bytecode missing", [](json& d) { d.erase("bytecode"); },
         "`bytecode` (base64 of the compiled script blob) is required"},
        {"script", "bytecode in newlines", [](json& d) { d["bytecode"] = "\n " + d["bytecode"].get<std::string>() + "\r\n"; }, ""},
        {"script", "bytecode without padding",
         [](json& d) {
             // The copy is cut and written back, leaving 23 of 24 characters. The remaining text
             // would still determine every byte, but the decoder insists on the padding.
             auto b = d["bytecode"].get<std::string>();
             while (b.back() == '=') b.pop_back();
             d["bytecode"] = b;
         },
         "`bytecode` is not valid base64"},
        {"script", "bytecode with a space inside", [](json& d) { d["bytecode"] = "AQAA AAEA"; }, "`bytecode` is not valid base64"},
        {"script", "bytecode url alphabet", [](json& d) { d["bytecode"] = "-_8="; }, "`bytecode` is not valid base64"},
        {"script", "bytecode rejected", [](json& d) { d["bytecode"] = zd::crypto::base64(std::string("\x01\x02", 2)); },
         "compiled script rejected: blob too short (2 < 16 bytes)"},
        // Plugin.
        {"plugin", "not an object", [](json& d) { d = json::array(); }, "plugin bundle must be a JSON object"},
        {"plugin", "formatVersion as string", [](json& d) { d["formatVersion"] = "1"; },
         "a plugin must be a .zdplugin bundle (format \"zdplugin\", formatVersion 1)"},
        {"plugin", "format other", [](json& d) { d["format"] = "zip"; },
         "a plugin must be a .zdplugin bundle (format \"zdplugin\", formatVersion 1)"},
        {"plugin", "manifest missing", [](json& d) { d.erase("manifest"); }, "`manifest` is required"},
        {"plugin", "manifest not an object", [](json& d) { d["manifest"] = "m"; }, "manifest must be a JSON object"},
        {"plugin", "id not a string", [](json& d) { d["manifest"]["id"] = 1; }, "`id` must be a string"},
        {"plugin", "id one segment", [](json& d) { d["manifest"]["id"] = "plugin"; },
         "manifest `id` must be reverse-DNS, e.g. com.example.my-plugin"},
        {"plugin", "id digit-led later segment", [](json& d) { d["manifest"]["id"] = "io.3d-tools"; }, ""},
        {"plugin", "id digit-led first segment", [](json& d) { d["manifest"]["id"] = "3d.tools"; },
         "manifest `id` must be reverse-DNS, e.g. com.example.my-plugin"},
        {"plugin", "id empty segment", [](json& d) { d["manifest"]["id"] = "com..x"; },
         "manifest `id` must be reverse-DNS, e.g. com.example.my-plugin"},
        {"plugin", "id upper case", [](json& d) { d["manifest"]["id"] = "com.Example"; },
         "manifest `id` must be reverse-DNS, e.g. com.example.my-plugin"},
        {"plugin", "id 129 bytes", [](json& d) { d["manifest"]["id"] = "a." + big_string(127, 'b'); },
         "manifest `id` must be reverse-DNS, e.g. com.example.my-plugin"},
        {"plugin", "version 1.0.0", [](json& d) { d["manifest"]["version"] = "1.0.0"; }, ""},
        {"plugin", "version 01.0.0", [](json& d) { d["manifest"]["version"] = "01.0.0"; }, "manifest `version` must be semver"},
        {"plugin", "version 1.0", [](json& d) { d["manifest"]["version"] = "1.0"; }, "manifest `version` must be semver"},
        {"plugin", "version with _", [](json& d) { d["manifest"]["version"] = "1.0.0-a_b"; }, "manifest `version` must be semver"},
        {"plugin", "version number", [](json& d) { d["manifest"]["version"] = 1; }, "manifest `version` must be semver"},
        {"plugin", "kind autoshow-style", [](json& d) { d["manifest"]["kind"] = "autoshow-style"; }, ""},
        {"plugin", "kind other", [](json& d) { d["manifest"]["kind"] = "effect"; },
         "manifest `kind` must be generator or autoshow-style"},
        {"plugin", "entry .js", [](json& d) { d["manifest"]["entry"] = ".js"; }, ""},
        {"plugin", "entry in a folder", [](json& d) { d["manifest"]["entry"] = "dist/main.js"; },
         "manifest `entry` must be a plain .js file name"},
        {"plugin", "entry with a backslash", [](json& d) { d["manifest"]["entry"] = "dist\\main.js"; },
         "manifest `entry` must be a plain .js file name"},
        {"plugin", "entry .mjs", [](json& d) { d["manifest"]["entry"] = "main.mjs"; },
         "manifest `entry` must be a plain .js file name"},
        {"plugin", "permissions empty array", [](json& d) { d["manifest"]["permissions"] = json::array(); }, ""},
        {"plugin", "permissions missing", [](json& d) { d["manifest"].erase("permissions"); },
         "plugins must declare permissions \"none\""},
        {"plugin", "permissions listed", [](json& d) { d["manifest"]["permissions"] = {"net"}; },
         "plugins must declare permissions \"none\""},
        {"plugin", "sha256 upper case", [&](json& d) { d["manifest"]["sha256"] = sha_upper; }, ""},
        {"plugin", "sha256 short", [](json& d) { d["manifest"]["sha256"] = "abc"; }, "manifest `sha256` must be 64 hex characters"},
        {"plugin", "source missing", [](json& d) { d.erase("source"); }, "`source` must be a string"},
        {"plugin", "source empty", [](json& d) { d["source"] = ""; }, "plugin `source` must be 1 byte..2 MiB"},
        {"plugin", "source other", [](json& d) { d["source"] = PLUGIN_SRC + " "; },
         "plugin source does not match manifest sha256"},
        {"plugin", "source imports",
         [](json& d) {
             // The text holds only `imports`, and only inside a comment, yet it is refused: the
             // search finds the letters anywhere, also as part of a longer word.
             d["source"] = "// imports\nfunction main() {}";
             // The hash must follow the new source, so that the import rule is the only one broken
             // and the mismatch error cannot take its place.
             d["manifest"]["sha256"] = zd::crypto::sha256_hex("// imports\nfunction main() {}");
         },
         "plugin source must be one classic script (the word `import` must not appear)"},
        // Show.
        {"show", "not an object", [](json& d) { d = true; }, "show template must be a JSON object"},
        {"show", "project missing", [](json& d) { d.erase("project"); }, "`project` (the .zdproj document) is required"},
        {"show", "project not an object", [](json& d) { d["project"] = "p"; }, "`project` must be a JSON object"},
        {"show", "tracks missing", [](json& d) { d["project"].erase("tracks"); }, "`tracks` must be an array"},
        {"show", "devices missing", [](json& d) { d["project"]["devices"] = 1; }, "`devices` must be an array"},
        {"show", "no assets, no zdshow", [](json& d) { d.erase("assets"); d.erase("zdshow"); }, ""},
        {"show", "assets not an array", [](json& d) { d["assets"] = IMG; }, "`assets` must be an array"},
        {"show", "asset not a hash", [](json& d) { d["assets"] = {"logo.png"}; }, "`assets` entries must be <sha256>.<ext>"},
        {"show", "asset not a string", [](json& d) { d["assets"] = {1}; }, "`assets` entries must be <sha256>.<ext>"},
        {"show", "asset not attached", [](json& d) { d["assets"] = {LOOSE + ".png"}; },
         "asset " + LOOSE + " must be attached in `blobs`"},
        {"show", "zdshow not a hash", [](json& d) { d["zdshow"] = ZIP + ".zdshow"; }, "`zdshow` must be a sha256"},
        {"show", "zdshow not a zip", [](json& d) { d["zdshow"] = IMG; },
         "`zdshow` must reference an attached .zdshow (zip) blob"},
        {"show", "zdshow not attached", [](json& d) { d["zdshow"] = LOOSE; },
         "`zdshow` must reference an attached .zdshow (zip) blob"},
    };
    // The checks in this loop are EXPECTs, so one wrong row does not hide the rows after it. Kind
    // and name are printed with each failure to find the row.
    for (const auto& c : cases) {
        // Built anew for every row, since `change` modifies it and edits would otherwise pile up
        // from row to row.
        json d = base(c.kind);
        c.change(d);
        Outcome o = run(c.kind, d);
        if (c.error.empty()) {
            EXPECT_TRUE(o.verdict.has_value()) << c.kind << " / " << c.name << ": " << o.error;
        } else {
            // Both halves are checked: there must be no verdict, and the reason must be the
            // expected one. A document refused by a different rule would pass the first check but
            // fail the second.
            EXPECT_FALSE(o.verdict.has_value()) << c.kind << " / " << c.name;
            EXPECT_EQ(o.error, c.error) << c.kind << " / " << c.name;
        }
    }
}

TEST(PayloadRules, PatternPreviewSamples256) {
    std::vector<std::string> px;
    for (int i = 0; i < 300; ++i) {
        char buf[8];
        // The colour is the pixel's index in hex, so the preview shows which pixels were picked.
        std::snprintf(buf, sizeof buf, "#%06x", i);
        px.push_back(buf);
    }
    auto o = run("pattern", {{"pixels", px}, {"fit", "crop"}});
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    // This refers into `o`, which gets a new value further down. After that `p` must not be used,
    // and the last check reads the preview from `o` again.
    const json& p = *o.verdict->preview;
    // Has to be an ASSERT: indexing a const json array past its end is undefined, so the test must
    // stop here if the preview is shorter.
    ASSERT_EQ(p["pixels"].size(), 256u);
    EXPECT_EQ(p["pixels"][0], "#000000");
    EXPECT_EQ(p["pixels"][255], "#00012a");  // pixel 298 = floor(255 * 300 / 256)
    EXPECT_EQ(p["fit"], "crop");
    // With exactly 256 pixels the same formula picks floor(x * 256 / 256) = x, so the preview
    // equals the full list.
    px.resize(256);
    o = run("pattern", {{"pixels", px}, {"fit", "crop"}});
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    EXPECT_EQ((*o.verdict->preview)["pixels"], json(px));
}

TEST(PayloadRules, PalettePreviewKeepsStopsUnchanged) {
    const json d = base("palette");
    auto o = run("palette", d);
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    // Comparing canonical text is stricter than comparing json values, where 1 and 1.0 are equal.
    // The text shows that 0 and 1.0 keep their written form, that the colour keeps its case and
    // that the extra `name` is carried along. Keys appear in sorted order.
    EXPECT_EQ(zd::community::canonical_json(*o.verdict->preview).text,
              R"({"stops":[{"color":"#000000","pos":0},{"color":"#FFFFFF","name":"w","pos":1.0}]})");
    EXPECT_FALSE(o.verdict->needs_review);
}

TEST(PayloadRules, ScriptPreviewHasBudgetAndShortSource) {
    auto o = run("script", base("script"));
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    // The data has no budget field and its source does not mention one, so the 7 has to come from
    // the decoded bytecode.
    EXPECT_EQ(zd::community::canonical_json(*o.verdict->preview).text,
              R"({"pixel_budget":7,"source":"export function render(px) {}"})");
    json d = base("script");
    // `render` gives 6 bytes and satisfies the rule that the source must mention it; 6 + 16379 =
    // 16385. This is far below the 262144 bytes a script may have, so the document is still valid
    // and only its preview loses the source.
    d["source"] = "render" + big_string(16379);  // 16385 bytes: no source in the preview
    o = run("script", d);
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    // The budget stays in the preview when the source is left out.
    EXPECT_EQ(zd::community::canonical_json(*o.verdict->preview).text, R"({"pixel_budget":7})");
    d["source"] = "render" + big_string(16378);  // 16384 bytes: kept
    o = run("script", d);
    ASSERT_TRUE(o.verdict && o.verdict->preview);
    // The limit is inclusive: 6 + 16378 = 16384 bytes are still shown.
    EXPECT_TRUE(o.verdict->preview->contains("source"));
}

TEST(PayloadRules, ReviewOnlyForPluginsAndOnlyWhenConfigured) {
    for (bool review : {true, false}) {
        for (const char* k : {"pattern", "palette", "picture", "rig", "profile", "preset", "script", "plugin", "show"}) {
            // The kind must pass with either setting, because the review switch changes the flag
            // in the verdict and not whether the data is accepted.
            auto o = validate(k, base(k), BLOBS, INFOS, review);
            ASSERT_TRUE(o.verdict) << k << ": " << o.error;
            // Both conditions are needed: a plugin with review switched off is not flagged, and no
            // other kind is flagged with it on.
            EXPECT_EQ(o.verdict->needs_review, review && std::string(k) == "plugin") << k;
            // The other six kinds must leave the preview empty. A kind that gains a preview has to
            // be added here.
            const bool has_preview = std::string(k) == "pattern" || std::string(k) == "palette" || std::string(k) == "script";
            // Checks both directions, so a preview that appears for a picture or a rig fails just
            // like one that is missing for a script.
            EXPECT_EQ(o.verdict->preview.has_value(), has_preview) << k;
        }
    }
}

TEST(PayloadRules, Predicates) {
    EXPECT_TRUE(is_semver("0.0.0"));
    EXPECT_TRUE(is_semver("10.20.30+meta-x.1"));
    EXPECT_TRUE(is_semver("1.0.0-"));  // nothing is required of the pre-release part
    // Exactly three numbers are required, so a fourth is refused just like a missing one.
    EXPECT_FALSE(is_semver("1.0.0.0"));
    EXPECT_FALSE(is_semver(""));
    // An empty number between two dots does not count as zero.
    EXPECT_FALSE(is_semver("1..0"));
    // The length limit covers the whole version text: 6 bytes for `1.0.0-` and 58 letters make 64.
    EXPECT_TRUE(is_semver("1.0.0-" + big_string(58, 'a')));   // 64 bytes
    EXPECT_FALSE(is_semver("1.0.0-" + big_string(59, 'a')));  // 65 bytes
    // Two segments of one letter each are the shortest form that passes.
    EXPECT_TRUE(is_plugin_id("a.b"));
    // The dot counts towards the limit: 2 + 126 = 128 bytes.
    EXPECT_TRUE(is_plugin_id("a." + big_string(126, 'b')));  // 128 bytes
    // A dot at either end leaves an empty segment, which is refused as it is in the middle.
    EXPECT_FALSE(is_plugin_id("a.b."));
    EXPECT_FALSE(is_plugin_id(".a.b"));
    // A hyphen may end a segment but not start one, as this line and the next show.
    EXPECT_FALSE(is_plugin_id("a.-b"));
    EXPECT_TRUE(is_plugin_id("a.b-"));
    // One digit short. The next value has the right length of 7 but the # in the wrong place, so
    // length and first character are tested separately.
    EXPECT_FALSE(is_hex_color("#12345"));
    EXPECT_FALSE(is_hex_color("123456#"));
    EXPECT_TRUE(is_hex_color("#aBc09F"));
}

}  // namespace
