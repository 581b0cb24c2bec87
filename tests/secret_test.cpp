/*
 * Checks load_or_create_secret against real files: a missing or malformed secret is replaced by a
 * new random key, a well-formed one is read and left untouched, and other I/O failures surface as
 * ApiError. Each case works in its own TempDir and compares the returned key with the file's
 * content, mostly along with its mode or the absence of secret.tmp.
 */
#include "secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "crypto.hpp"
#include "error.hpp"

namespace fs = std::filesystem;

namespace {

// The random UUID in the name keeps test runs apart, and the destructor removes the whole tree.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("zd-secret-test-" + zd::crypto::uuid_v4());
        fs::create_directories(path);
    }
    ~TempDir() {
        // With an error_code a failed removal does not throw; an exception leaving a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file can be compared with plain 0600.
    return st.st_mode & 07777;
}

std::string hex_of(const zd::SecretKey& k) { return zd::crypto::hex(std::span<const std::uint8_t>(k)); }

bool is_lower_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Secret, CreatedWithMode0600AndStableAcrossLoads) {
    TempDir dir;
    const fs::path file = dir.path / zd::kSecretFileName;
    const zd::SecretKey first = zd::load_or_create_secret(file);
    const std::string stored = read_file(file);
    EXPECT_TRUE(is_lower_hex64(stored)) << stored;
    EXPECT_EQ(stored, hex_of(first));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(dir.path / "secret.tmp"));

    EXPECT_EQ(zd::load_or_create_secret(file), first);
    EXPECT_EQ(read_file(file), stored);

    TempDir other;
    EXPECT_NE(zd::load_or_create_secret(other.path / zd::kSecretFileName), first);
}

TEST(Secret, WellFormedVariantsAreAcceptedUnchanged) {
    const std::string hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& content : {hex, hex + "\n", upper, "  \t" + hex + "\r\n\n"}) {
        TempDir dir;
        const fs::path file = dir.path / zd::kSecretFileName;
        std::ofstream(file, std::ios::binary) << content;
        // hex_of is compared in lower case, so the upper-case variant must yield the same key
        // while its file keeps the capitals.
        EXPECT_EQ(hex_of(zd::load_or_create_secret(file)), hex) << content;
        EXPECT_EQ(read_file(file), content);
    }
}

TEST(Secret, MalformedContentIsReplaced) {
    const std::string hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    for (const std::string& content : {hex.substr(0, 62), hex + "00", std::string(), std::string("   \n"),
                                       "zz" + hex.substr(2), hex.substr(0, 32) + " " + hex.substr(32),
                                       hex.substr(0, 63)}) {
        TempDir dir;
        const fs::path file = dir.path / zd::kSecretFileName;
        std::ofstream(file, std::ios::binary) << content;
        const zd::SecretKey key = zd::load_or_create_secret(file);
        const std::string stored = read_file(file);
        EXPECT_TRUE(is_lower_hex64(stored)) << content;
        EXPECT_EQ(stored, hex_of(key));
        // Some bad inputs begin with these 62 digits, so a key made by padding or cutting the old
        // content would fail here.
        EXPECT_NE(stored.substr(0, 62), hex.substr(0, 62));
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

TEST(Secret, LeftoverTempFileDoesNotLoosenTheMode) {
    TempDir dir;
    const fs::path tmp = dir.path / "secret.tmp";
    // Longer than the 64 digits of a key, so any stale bytes left behind would show in the
    // comparison.
    std::ofstream(tmp) << "stale stale stale stale stale stale stale stale stale stale stale stale";
    // Opening an existing file for writing keeps its mode, so simply reusing this one would end at
    // 0644.
    fs::permissions(tmp, fs::perms(0644));
    const fs::path file = dir.path / zd::kSecretFileName;
    const zd::SecretKey key = zd::load_or_create_secret(file);
    EXPECT_EQ(read_file(file), hex_of(key));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(Secret, ReadFailuresOtherThanMissingAreIoErrors) {
    TempDir dir;
    const fs::path file = dir.path / zd::kSecretFileName;
    fs::create_directory(file);  // opens, but cannot be read as a file
    // Here the parent directory is missing, so the file cannot be created either.
    fs::path no_dir = dir.path / "absent" / zd::kSecretFileName;
    for (const fs::path& p : {file, no_dir}) {
        try {
            zd::load_or_create_secret(p);
            ADD_FAILURE() << "loaded " << p;
        } catch (const zd::ApiError& e) {
            EXPECT_EQ(e.status(), 500);
            EXPECT_EQ(e.detail().rfind("io: ", 0), 0u) << e.detail();
        }
    }
    EXPECT_TRUE(fs::is_directory(file));  // not replaced
}

}  // namespace
