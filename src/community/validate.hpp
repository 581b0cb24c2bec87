// What the data of each catalogue kind may contain. A pure function of its arguments: it reads no
// database and no file. It also checks that referenced blobs are attached and of the right type,
// derives the small preview documents of patterns, palettes and scripts, and says whether a
// version waits for review (plugins, while review is configured).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zd::community::validate {

using json = nlohmann::json;

struct BlobInfo {
    std::uint64_t size = 0;
    std::string content_type;
};
// Keyed by the blob's 64-character lowercase hexadecimal SHA-256.
using BlobInfos = std::unordered_map<std::string, BlobInfo>;

struct Verdict {
    std::optional<json> preview;
    bool needs_review = false;
};

struct Outcome {
    std::optional<Verdict> verdict;  // set when the data passed
    std::string error;               // the first fault otherwise, answered as 400
};

// `blobs`: the version's attached blobs, sorted and without repeats; `infos`: their size and
// content type.
Outcome validate(std::string_view kind, const json& data, const std::vector<std::string>& blobs,
                 const BlobInfos& infos, bool plugin_review);

// The building blocks below throw Rejected with the rule's message.
class Rejected : public std::exception {
public:
    explicit Rejected(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The value as an object, else "<label> must be a JSON object".
const json::object_t& obj(const json& value, std::string_view label);
// The key's string, else "`key` must be a string" (a value that is no object counts as missing).
const std::string& str_field(const json& object, std::string_view key);
// The key's integer in 1..max, else "`key` must be an integer" or "`key` must be 1..max".
std::int64_t int_in(const json& object, std::string_view key, std::int64_t max);

// "#" and six hexadecimal digits of either case.
bool is_hex_color(std::string_view text) noexcept;
// Reverse-DNS plugin identifier: at least two dot-separated segments of a-z, 0-9 and "-".
bool is_plugin_id(std::string_view text) noexcept;
// MAJOR.MINOR.PATCH with optional "-pre" / "+build" parts, at most 64 bytes.
bool is_semver(std::string_view text) noexcept;
// 64 characters 0-9 and a-f.
bool is_blob_hash(std::string_view text) noexcept;

}  // namespace zd::community::validate
