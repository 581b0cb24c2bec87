// Data at rest is readable by its owner only: what a real server run, a backup and a restore
// create is 0700 (directories) and 0600 (files) whatever the umask, and an existing data
// directory or database that others can read is warned about and left as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blobstore.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "private_files.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using test::TestServer;

// Sets the process umask for one case and puts the previous one back.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string octal(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
    return buf;
}

// Every directory (`root` included) that is not 0700 and every file that is not 0600, one per
// line with its mode; empty when all are owner-only. `count` receives the number of files.
std::string not_private(const fs::path& root, std::size_t* count = nullptr) {
    std::string out;
    std::size_t files = 0;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;  // gone meanwhile (a -shm checkpointed away)
        const mode_t want = S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode;
        if (!S_ISDIR(st.st_mode)) ++files;
        if ((st.st_mode & 07777) != want) out += p.string() + " " + octal(st.st_mode & 07777) + "\n";
    };
    check(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) check(it->path());
    EXPECT_FALSE(ec) << ec.message();
    if (count) *count = files;
    return out;
}

// A PNG signature and filler, so that the blob store accepts it.
std::string png(std::size_t n) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    out.resize(n, 'p');
    return out;
}

test::ProcessResult run(const std::vector<std::string>& args, const fs::path& data_dir) {
    test::ProcessOptions o;
    o.env["ZD_REVEV_DATA_DIR"] = data_dir.string();
    o.timeout_s = 60;
    return test::run_process(ZD_REVEV_EXE, args, o);
}

test::ServerOptions options_for(const fs::path& data_dir) {
    return test::ServerOptions{.env = {{"ZD_REVEV_DATA_DIR", data_dir.string()}}};
}

// With the usual umask and with none at all: a server run, an upload in progress, a backup and
// a restore leave nothing that others can read, and nested missing parents are made 0700 too.
TEST(FileModes, RunBackupAndRestoreAreOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{000}}) {
        SCOPED_TRACE("umask " + octal(mask));
        const Umask guard(mask);
        TempDir tmp;
        const fs::path data = tmp.path() / "nested" / "data";
        const std::string content = png(5000);
        {
            TestServer srv(options_for(data));
            auto reg = srv.request("POST", "/api/auth/register", {{"content-type", "application/json"}},
                                   R"({"username":"ann","password":"correct horse battery"})");
            ASSERT_EQ(reg.status, 201) << reg.body;
            const std::string token = json::parse(reg.body)["access_token"];
            const test::HeaderList auth = test::bearer(token);
            auto team = srv.request("POST", "/api/teams", test::bearer_json(token),
                                    R"({"name":"Studio"})");
            ASSERT_EQ(team.status, 201) << team.body;
            const std::string tid = json::parse(team.body)["id"];
            auto up = srv.request("PUT", "/api/teams/" + tid + "/blobs/" + crypto::sha256_hex(content), auth, content);
            ASSERT_EQ(up.status, 200) << up.body;

            // While the server runs: the database has written its -wal and -shm files, which
            // SQLite makes with the database file's mode.
            ASSERT_TRUE(fs::exists(data / "zd-revev.sqlite3-wal"));
            ASSERT_TRUE(fs::exists(data / "zd-revev.sqlite3-shm"));
            std::size_t files = 0;
            EXPECT_EQ(not_private(tmp.path() / "nested", &files), "");
            EXPECT_GE(files, 5u);  // database, -wal, -shm, secret.key, the blob
            const std::string sha = crypto::sha256_hex(content);
            EXPECT_EQ(mode_of(data / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha), kPrivateFileMode);
            EXPECT_EQ(srv.stderr_text().find("left unchanged"), std::string::npos) << srv.stderr_text();
            EXPECT_EQ(srv.stop(), 0);
        }

        // A temporary upload, while it is written: under a name where the file system has no
        // unnamed files (the server's own upload above went through an unnamed one).
        {
            BlobStore store = BlobStore::open(data);
            store.use_named_files();
            BlobWriter writer(store, 1 << 20);
            writer.write(content);
            EXPECT_EQ(mode_of(writer.tmp_path()), kPrivateFileMode);
            EXPECT_EQ(mode_of(data / "tmp"), kPrivateDirMode);
        }

        const fs::path out = tmp.path() / "backups" / "daily";
        auto b = run({"backup", "--out", out.string()}, data);
        ASSERT_EQ(b.status, 0) << b.err;
        std::size_t files = 0;
        EXPECT_EQ(not_private(tmp.path() / "backups", &files), "");
        EXPECT_EQ(files, 4u);  // database copy, blobs.tar.gz, secret.key, MANIFEST.json

        fs::path snap;
        for (const auto& e : fs::directory_iterator(out)) snap = e.path();
        const fs::path restored = tmp.path() / "again" / "data";
        auto r = run({"restore", "--from", snap.string()}, restored);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(not_private(tmp.path() / "again", &files), "");
        EXPECT_EQ(files, 3u);  // database, secret.key, the blob
    }
}

// The archive records the blobs' modes; a restore writes 0600 blobs whatever they say.
TEST(FileModes, RestoreIgnoresTheModesInTheArchive) {
    const Umask guard(000);
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    {
        TestServer srv(options_for(data));
        EXPECT_EQ(srv.stop(), 0);
    }
    const std::string content = png(300);
    const std::string sha = crypto::sha256_hex(content);
    const fs::path blob = data / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
    fs::create_directories(blob.parent_path());
    std::ofstream(blob, std::ios::binary) << content;
    fs::permissions(blob, fs::perms(0666));
    fs::permissions(blob.parent_path(), fs::perms(0777));
    ASSERT_EQ(run({"backup", "--out", (tmp.path() / "out").string()}, data).status, 0);
    fs::path snap;
    for (const auto& e : fs::directory_iterator(tmp.path() / "out")) snap = e.path();
    auto r = run({"restore", "--from", snap.string()}, tmp.path() / "restored");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(tmp.path() / "restored" / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha), kPrivateFileMode);
    EXPECT_EQ(not_private(tmp.path() / "restored"), "");
}

// An existing data directory or database that others can read is the operator's choice: serve
// names it with its mode in a warning and changes nothing.
TEST(FileModes, ServeWarnsAboutAnOpenDataDirectoryAndLeavesIt) {
    const Umask guard(022);
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0755));
    { Db::open(data / "zd-revev.sqlite3"); }
    fs::permissions(data / "zd-revev.sqlite3", fs::perms(0644));

    TestServer srv(options_for(data));
    EXPECT_EQ(srv.get("/api/health").status, 200);
    const std::string log = srv.stderr_text();
    EXPECT_NE(log.find("zd_revev: data directory " + data.string() +
                       " has mode 0755, open to other local accounts; left unchanged"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zd_revev: database " + (data / "zd-revev.sqlite3").string() +
                       " has mode 0644, open to other local accounts; left unchanged"),
              std::string::npos)
        << log;
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(mode_of(data / "zd-revev.sqlite3"), 0644u);
    // What the server adds itself is still owner-only.
    EXPECT_EQ(mode_of(data / "blobs"), kPrivateDirMode);
    EXPECT_EQ(mode_of(data / "secret.key"), kPrivateFileMode);
    EXPECT_EQ(srv.stop(), 0);
}

// The helpers themselves: what they create is owner-only, what already exists keeps its mode,
// except a file opened for writing, which is forced to 0600 (a leftover temporary file).
TEST(FileModes, HelpersCreateOwnerOnlyAndLeaveWhatExists) {
    const Umask guard(000);
    TempDir tmp;
    const fs::path open_dir = tmp.path() / "open";
    fs::create_directory(open_dir);
    fs::permissions(open_dir, fs::perms(0755));
    EXPECT_FALSE(create_private_dirs(open_dir / "a" / "b"));
    EXPECT_EQ(mode_of(open_dir), 0755u);
    EXPECT_EQ(mode_of(open_dir / "a"), kPrivateDirMode);
    EXPECT_EQ(mode_of(open_dir / "a" / "b"), kPrivateDirMode);
    EXPECT_FALSE(create_private_dirs(open_dir / "a" / "b"));  // already there

    const fs::path file = tmp.path() / "file";
    std::ofstream(file) << "x";
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(create_private_dirs(file / "sub"), std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(create_private_dirs(file), std::error_code(ENOTDIR, std::generic_category()));

    create_private_file(file);  // exists: left alone
    EXPECT_EQ(mode_of(file), 0644u);
    create_private_file(tmp.path() / "new");
    EXPECT_EQ(mode_of(tmp.path() / "new"), kPrivateFileMode);
    EXPECT_EQ(fs::file_size(tmp.path() / "new"), 0u);

    const int fd = open_private_file(file, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(file), kPrivateFileMode);

    std::ofstream(tmp.path() / "src", std::ios::binary) << std::string(100000, 'c');
    fs::permissions(tmp.path() / "src", fs::perms(0666));
    EXPECT_FALSE(copy_private_file(tmp.path() / "src", tmp.path() / "copy"));
    EXPECT_EQ(mode_of(tmp.path() / "copy"), kPrivateFileMode);
    EXPECT_EQ(fs::file_size(tmp.path() / "copy"), 100000u);
    EXPECT_EQ(copy_private_file(tmp.path() / "none", tmp.path() / "copy"), std::error_code(ENOENT, std::generic_category()));

    EXPECT_EQ(open_to_others(open_dir), mode_t{0755});
    EXPECT_EQ(open_to_others(tmp.path() / "copy"), std::nullopt);
    EXPECT_EQ(open_to_others(tmp.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace zd
