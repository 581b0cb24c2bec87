/*
 * Decides whether submitted data fits its catalogue kind. validate picks one function by the
 * kind's name, and that function walks the JSON with small getters whose string and array results
 * refer into the caller's data. The first broken rule throws Rejected through reject, and validate
 * turns it into the Outcome's message, so the order of the checks decides which fault is reported.
 * Data that passes yields a Verdict, with a copied or sampled preview where the kind has one.
 * Nothing is kept between calls.
 */
#include "community/validate.hpp"

#include <algorithm>
#include <limits>

#include "community/catalog.hpp"
#include "community/zdscript.hpp"
#include "crypto.hpp"
#include "unicode.hpp"

namespace zd::community::validate {

namespace {

// Being noreturn lets callers go straight on after a failed test: arr and int_in dereference their
// pointer or optional with no else branch.
[[noreturn]] void reject(std::string msg) { throw Rejected(std::move(msg)); }

// The member `key` of `v`, or null when `v` is no object or has no such member.
const json* member(const json& v, std::string_view key) {
    // get_ref throws a json type error on a value of another type, and validate does not catch
    // that. Returning null lets a wrong shape end in the ordinary message for a missing field.
    if (!v.is_object()) return nullptr;
    const auto& o = v.get_ref<const json::object_t&>();
    auto it = o.find(std::string(key));
    return it == o.end() ? nullptr : &it->second;
}

// A JSON integer (no fraction or exponent) that fits a signed 64-bit integer.
std::optional<std::int64_t> as_int(const json* v) {
    if (!v) return std::nullopt;
    // is_number_integer is also true for unsigned values, so these have to be taken first. Here
    // 9223372036854775807 still converts, while 9223372036854775808 gives none instead of wrapping
    // to a negative number.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

const std::string* as_str(const json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

const json::array_t& arr(const json& data, std::string_view key) {
    const json* v = member(data, key);
    if (!v || !v->is_array()) reject("`" + std::string(key) + "` must be an array");
    return v->get_ref<const json::array_t&>();
}

bool has_blob(const std::vector<std::string>& blobs, std::string_view sha) {
    return std::find(blobs.begin(), blobs.end(), sha) != blobs.end();
}

const BlobInfo* info_of(const BlobInfos& infos, std::string_view sha) {
    auto it = infos.find(std::string(sha));
    return it == infos.end() ? nullptr : &it->second;
}

// "ab12.png" gives "ab12". Without a dot, find returns npos and the whole text comes back, so a
// bare hash is unchanged.
std::string_view before_dot(std::string_view s) { return s.substr(0, s.find('.')); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

Verdict pattern(const json& data) {
    obj(data, "pattern");
    const auto& pixels = arr(data, "pixels");
    if (pixels.empty() || pixels.size() > 4096) reject("a pattern has 1..4096 pixels");
    for (const auto& p : pixels)
        if (!p.is_string() || !is_hex_color(p.get_ref<const std::string&>())) reject("pattern pixels must be #rrggbb colours");
    const std::string& fit = str_field(data, "fit");
    if (fit != "stretch" && fit != "repeat" && fit != "crop" && fit != "center")
        reject("`fit` must be stretch, repeat, crop or center");
    json preview = json::object();
    preview["fit"] = fit;
    const std::size_t n = pixels.size();
    if (n <= 256) {
        preview["pixels"] = pixels;
    } else {
        json::array_t sampled;
        sampled.reserve(256);
        // Takes 256 evenly spaced pixels, rounding the index down. With n = 1000, i = 1 gives
        // pixel 3 and i = 255 gives pixel 996; i < 256 keeps the index below n.
        for (std::size_t i = 0; i < 256; ++i) sampled.push_back(pixels[i * n / 256]);
        preview["pixels"] = std::move(sampled);
    }
    return Verdict{std::move(preview), false};
}

Verdict palette(const json& data) {
    obj(data, "palette");
    const auto& stops = arr(data, "stops");
    if (stops.empty() || stops.size() > 64) reject("a palette has 1..64 stops");
    // Stops need not be in order of `pos`, and two may share a position. A stop that is no object
    // fails at the first member lookup.
    for (const auto& s : stops) {
        const json* pos = member(s, "pos");
        if (!pos || !pos->is_number()) reject("stop `pos` must be a number");
        const double p = pos->get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. 0 and 1 themselves pass.
        if (!(p >= 0.0 && p <= 1.0)) reject("stop `pos` must be 0..1");
        const std::string* color = as_str(member(s, "color"));
        if (!color || !is_hex_color(*color)) reject("stop `color` must be #rrggbb");
    }
    json preview = json::object();
    preview["stops"] = stops;
    return Verdict{std::move(preview), false};
}

Verdict picture(const json& data, const std::vector<std::string>& blobs, const BlobInfos& infos) {
    obj(data, "picture");
    const std::string& asset = str_field(data, "assetId");
    const std::string_view sha = before_dot(asset);
    // The text after the dot is not examined; whether the asset is an image is judged by the
    // blob's content type below.
    if (!is_blob_hash(sha)) reject("`assetId` must be <sha256>.<ext>");
    if (!has_blob(blobs, sha)) reject("the picture's image must be attached in `blobs`");
    const BlobInfo* info = info_of(infos, sha);
    if (!info || !info->content_type.starts_with("image/")) reject("the picture asset must be an image");
    int_in(data, "width", 65535);
    int_in(data, "height", 1024);
    return {};
}

Verdict rig(const json& data) {
    obj(data, "rig");
    const auto& devices = arr(data, "devices");
    if (devices.size() > 512) reject("a rig has at most 512 devices");
    const auto& groups = arr(data, "groups");
    // `performers` is optional, and its length counts only when it is an array. `devices` and
    // `groups` must be arrays but may be empty.
    const json* performers = member(data, "performers");
    if (groups.size() > 512 || (performers && performers->is_array() && performers->size() > 256))
        reject("too many groups or performers");
    for (const auto& d : devices) {
        str_field(d, "id");
        str_field(d, "profileId");
    }
    return {};
}

Verdict profile(const json& data) {
    obj(data, "profile");
    // Comparing optionals covers absence as well: a missing or non-integer version is none, which
    // differs from 1. A version written as 1.0 is a JSON float and is refused.
    if (as_int(member(data, "schemaVersion")) != std::optional<std::int64_t>(1))
        reject("profile `schemaVersion` must be 1");
    const std::string& id = str_field(data, "id");
    const bool id_ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
    if (!id_ok) reject("profile `id` must match [a-z0-9_.-]+");
    str_field(data, "type");
    const json* pixels = member(data, "pixels");
    // The pointer is dereferenced for `count`, so null must be refused first. A `pixels` that is
    // no object gets int_in's message about `count`.
    if (!pixels) reject("profile `pixels` is required");
    int_in(*pixels, "count", 4096);
    const json* geometry = member(data, "geometry");
    if (!geometry || !geometry->is_object()) reject("profile `geometry` must be a JSON object");
    return {};
}

Verdict preset(const json& data) {
    obj(data, "preset");
    const json* p = member(data, "preset");
    if (!p) reject("`preset` is required");
    str_field(*p, "effect");
    const json* params = member(*p, "params");
    if (!params || !params->is_object()) reject("preset `params` must be a JSON object");
    return {};
}

Verdict script(const json& data) {
    obj(data, "script");
    const std::string& source = str_field(data, "source");
    if (source.empty() || source.size() > 262144) reject("script `source` must be 1..262144 bytes");
    if (!contains(source, "render")) reject("a script must export a render function");
    const std::string* bytecode = as_str(member(data, "bytecode"));
    if (!bytecode) reject("`bytecode` (base64 of the compiled script blob) is required");
    // White space around the base64 text is dropped before decoding. verify_script works on the
    // raw bytes, and its own message reaches the submitter behind a fixed prefix.
    auto blob = crypto::base64_decode(unicode::trim_white_space(*bytecode));
    if (!blob) reject("`bytecode` is not valid base64");
    auto verified = zdscript::verify_script(*blob);
    if (!verified.info) reject("compiled script rejected: " + verified.error);
    json preview = json::object();
    preview["pixel_budget"] = verified.info->pixel_budget;
    // A longer source is left out, not cut, so a source in a preview is complete: 16384 bytes are
    // included, 16385 are not.
    if (source.size() <= 16384) preview["source"] = source;
    return Verdict{std::move(preview), false};
}

Verdict plugin(const json& data, bool plugin_review) {
    obj(data, "plugin bundle");
    const std::string* format = as_str(member(data, "format"));
    if (!format || *format != "zdplugin" || as_int(member(data, "formatVersion")) != std::optional<std::int64_t>(1))
        reject("a plugin must be a .zdplugin bundle (format \"zdplugin\", formatVersion 1)");
    const json* manifest = member(data, "manifest");
    if (!manifest) reject("`manifest` is required");
    obj(*manifest, "manifest");
    if (!is_plugin_id(str_field(*manifest, "id")))
        reject("manifest `id` must be reverse-DNS, e.g. com.example.my-plugin");
    const std::string* version = as_str(member(*manifest, "version"));
    if (!version || !is_semver(*version)) reject("manifest `version` must be semver");
    const std::string* kind = as_str(member(*manifest, "kind"));
    if (!kind || (*kind != "generator" && *kind != "autoshow-style"))
        reject("manifest `kind` must be generator or autoshow-style");
    const std::string* entry = as_str(member(*manifest, "entry"));
    if (!entry || entry->size() < 3 || !entry->ends_with(".js") || contains(*entry, "/") || contains(*entry, "\\"))
        reject("manifest `entry` must be a plain .js file name");
    const json* perms = member(*manifest, "permissions");
    // Two spellings mean no permissions: the string "none" and an empty array. Leaving the member
    // out is refused, so a manifest has to state it.
    const bool perms_ok = perms && ((perms->is_string() && perms->get_ref<const std::string&>() == "none") ||
                                    (perms->is_array() && perms->empty()));
    if (!perms_ok) reject("plugins must declare permissions \"none\"");
    const std::string* sha = as_str(member(*manifest, "sha256"));
    // The manifest may write the hash in either case. A lowered copy is used because is_blob_hash
    // accepts only lowercase and the digest comparison below is exact.
    std::string want;
    if (sha) {
        want = *sha;
        for (char& c : want)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!sha || !is_blob_hash(want)) reject("manifest `sha256` must be 64 hex characters");
    const std::string& source = str_field(data, "source");
    if (source.empty() || source.size() > 2097152) reject("plugin `source` must be 1 byte..2 MiB");
    // The digest covers the string after JSON decoding, byte for byte, so a changed line ending or
    // an added final newline is enough to fail.
    if (crypto::sha256_hex(source) != want) reject("plugin source does not match manifest sha256");
    // A substring search, so the letters also count inside a comment, a string literal or a longer
    // word such as "important".
    if (contains(source, "import")) reject("plugin source must be one classic script (the word `import` must not appear)");
    return Verdict{std::nullopt, plugin_review};
}

Verdict show(const json& data, const std::vector<std::string>& blobs, const BlobInfos& infos) {
    obj(data, "show template");
    const json* project = member(data, "project");
    if (!project) reject("`project` (the .zdproj document) is required");
    obj(*project, "`project`");
    arr(*project, "tracks");
    arr(*project, "devices");
    // Leaving `assets` out passes. A JSON null counts as present and is refused, because it is no
    // array.
    if (const json* assets = member(data, "assets")) {
        if (!assets->is_array()) reject("`assets` must be an array");
        for (const auto& a : assets->get_ref<const json::array_t&>()) {
            const std::string* s = as_str(&a);
            const std::string_view sha = s ? before_dot(*s) : std::string_view();
            if (!s || !is_blob_hash(sha)) reject("`assets` entries must be <sha256>.<ext>");
            if (!has_blob(blobs, sha)) reject("asset " + std::string(sha) + " must be attached in `blobs`");
        }
    }
    if (const json* zdshow = member(data, "zdshow")) {
        const std::string* s = as_str(zdshow);
        // Unlike an `assets` entry, this is a bare hash: an extension would make the text longer
        // than 64 characters and fail here. The null test of `info` below must precede reading its
        // content type.
        if (!s || !is_blob_hash(*s)) reject("`zdshow` must be a sha256");
        const BlobInfo* info = info_of(infos, *s);
        if (!has_blob(blobs, *s) || !info || info->content_type != "application/zip")
            reject("`zdshow` must reference an attached .zdshow (zip) blob");
    }
    return {};
}

}  // namespace

const json::object_t& obj(const json& value, std::string_view label) {
    if (!value.is_object()) reject(std::string(label) + " must be a JSON object");
    return value.get_ref<const json::object_t&>();
}

const std::string& str_field(const json& object, std::string_view key) {
    const std::string* s = as_str(member(object, key));
    if (!s) reject("`" + std::string(key) + "` must be a string");
    return *s;
}

// The lower bound is fixed at 1. With max = 1024, 1 and 1024 pass while 0, -5 and 1025 do not.
std::int64_t int_in(const json& object, std::string_view key, std::int64_t max) {
    auto v = as_int(member(object, key));
    if (!v) reject("`" + std::string(key) + "` must be an integer");
    if (*v < 1 || *v > max) reject("`" + std::string(key) + "` must be 1.." + std::to_string(max));
    return *v;
}

bool is_hex_color(std::string_view t) noexcept {
    if (t.size() != 7 || t[0] != '#') return false;
    return std::all_of(t.begin() + 1, t.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_blob_hash(std::string_view t) noexcept {
    return t.size() == 64 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_plugin_id(std::string_view t) noexcept {
    if (t.size() > 128) return false;
    std::size_t segments = 0;
    std::size_t start = 0;
    // Each turn takes the text up to the next dot. A leading, doubled or trailing dot gives an
    // empty segment and is refused; after "com." start equals the size, where substr is still
    // valid and returns an empty view.
    while (true) {
        const std::size_t dot = t.find('.', start);
        const std::string_view seg = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (seg.empty()) return false;
        for (char c : seg)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        const char c0 = seg.front();
        // The first segment must begin with a letter; later ones may begin with a digit but not
        // with "-". So "com.3d-tools" passes, while "3d.tools" and "com.-x" do not.
        if (segments == 0 ? !(c0 >= 'a' && c0 <= 'z') : !((c0 >= 'a' && c0 <= 'z') || (c0 >= '0' && c0 <= '9')))
            return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return segments >= 2;
}

bool is_semver(std::string_view t) noexcept {
    if (t.size() > 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
              c == '+'))
            return false;
    // Only the part before the first "-" or "+" is held to the three-number form: "1.10.0-beta+5"
    // leaves "1.10.0". What follows has passed the character test above and gets no other.
    const std::string_view core = t.substr(0, t.find_first_of("-+"));
    int runs = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = core.find('.', start);
        const std::string_view run = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A number may be 0 but may not start with 0 otherwise: "0.1.0" passes, "01.2.3" fails,
        // and "1..3" fails on its empty run.
        if (run.empty() || (run.size() > 1 && run[0] == '0')) return false;
        for (char c : run)
            if (c < '0' || c > '9') return false;
        ++runs;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return runs == 3;
}

// Only Rejected becomes an answer; other exceptions, such as a failed allocation, reach the
// caller. A kind outside the list returns the text of kind_message without throwing.
Outcome validate(std::string_view kind, const json& data, const std::vector<std::string>& blobs,
                 const BlobInfos& infos, bool plugin_review) {
    try {
        Verdict v;
        if (kind == "pattern") v = pattern(data);
        else if (kind == "palette") v = palette(data);
        else if (kind == "picture") v = picture(data, blobs, infos);
        else if (kind == "rig") v = rig(data);
        else if (kind == "profile") v = profile(data);
        else if (kind == "preset") v = preset(data);
        else if (kind == "script") v = script(data);
        else if (kind == "plugin") v = plugin(data, plugin_review);
        else if (kind == "show") v = show(data, blobs, infos);
        else return Outcome{std::nullopt, kind_message()};
        return Outcome{std::move(v), {}};
    } catch (const Rejected& r) {
        return Outcome{std::nullopt, r.message()};
    }
}

}  // namespace zd::community::validate
