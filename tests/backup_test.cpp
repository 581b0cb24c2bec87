// Snapshot format, creation, verification, retention and restore, called in-process.
#include "backup.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "db.hpp"
#include "support/server.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;
using backup::Manifest;
using test::TempDir;

// Parent directories are created first, so a test can name a nested path in one call. An existing
// file is truncated, which lets the tests overwrite a database, an archive or a manifest in place.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads in binary mode, so the bytes come back unchanged. A file that cannot be opened gives an
// empty string rather than a failure, so a comparison with known content also proves that the file
// exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A blob is stored under the hash of its own content, below two directory levels cut from the
// first four hex digits. For "hello", whose hash begins 2cf24dba, the path is
// blobs/2c/f2/2cf24dba... with the full 64 digits as the file name.
fs::path blob_path(const fs::path& data, const std::string& content) {
    const std::string sha = crypto::sha256_hex(content);
    return data / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
}

void put_blob(const fs::path& data, const std::string& content) { write(blob_path(data, content), content); }

// A missing directory gives an empty set, the same as an empty one. The set also removes any
// dependence on the order in which the file system lists entries.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A data directory with a migrated database, a server key and two blobs.
struct DataDir {
    // The declaration order matters. The initialisers of data and out read tmp, so tmp has to come
    // first, and because members are destroyed in reverse, the database is closed before the
    // directory that holds it goes away.
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path out = tmp.path() / "out";
    std::optional<Db> db;

    // With blobs off, the blobs directory is not created at all, which is a different case from an
    // empty one. With the default blobs the tree holds two files of 5 and 70000 bytes, and the
    // counts of 2 in the verification tests rest on that.
    explicit DataDir(bool key = true, bool blobs = true) {
        fs::create_directories(data);
        db.emplace(Db::open(data / "zd-revev.sqlite3"));
        if (key) write(data / "secret.key", std::string(32, 'k'));
        if (blobs) {
            put_blob(data, "hello");
            put_blob(data, std::string(70000, 'z'));
        }
    }
    // The clock value is passed in, so snapshot names and created_at can be predicted. The two
    // counts go to the retention that runs after the backup, so a second run on the same fixture
    // can delete the result of the first.
    backup::Result<backup::BackupReport> run(std::int64_t at, std::uint64_t daily = 14, std::uint64_t weekly = 8) {
        return backup::backup_at(*db, data, out, daily, weekly, at);
    }
};

constexpr std::int64_t kT = 1704447000123;  // 2024-01-05 09:30:00.123 UTC

// ---------------------------------------------------------------------------------------------
// Format helpers

TEST(BackupFormat, ManifestBytes) {
    // The files are inserted with the database first, yet the expected text lists blobs.tar.gz
    // first: entries come out sorted by name, while the other keys keep a fixed order. The text
    // ends at the closing brace with no newline. Reading it back must give an equal record, so
    // writer and reader are pinned against each other.
    Manifest m;
    m.format = "zd-cloud-backup";
    m.format_version = 1;
    m.server_version = "3.5.2";
    m.created_at = kT;
    m.files["zd-revev.sqlite3"] = {std::string(64, 'a'), 4096};
    m.files["blobs.tar.gz"] = {std::string(64, 'b'), 1024};
    m.blob_count = 0;
    m.blob_bytes = 0;
    m.users = 3;
    // A negative count is written and read back as it stands, so this field is signed, unlike
    // blob_count, for which the reader refuses -1.
    m.projects = -1;
    const std::string expected = "{\n"
                                 "  \"format\": \"zd-cloud-backup\",\n"
                                 "  \"format_version\": 1,\n"
                                 "  \"server_version\": \"3.5.2\",\n"
                                 "  \"created_at\": 1704447000123,\n"
                                 "  \"files\": {\n"
                                 "    \"blobs.tar.gz\": {\n"
                                 "      \"sha256\": \"" + std::string(64, 'b') + "\",\n"
                                 "      \"size\": 1024\n"
                                 "    },\n"
                                 "    \"zd-revev.sqlite3\": {\n"
                                 "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
                                 "      \"size\": 4096\n"
                                 "    }\n"
                                 "  },\n"
                                 "  \"blob_count\": 0,\n"
                                 "  \"blob_bytes\": 0,\n"
                                 "  \"users\": 3,\n"
                                 "  \"projects\": -1\n"
                                 "}";
    EXPECT_EQ(backup::manifest_json(m), expected);
    auto back = backup::read_manifest(expected);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), m);

    // An empty map is written as {} on one line, not as a brace pair spread over two.
    m.files.clear();
    EXPECT_NE(backup::manifest_json(m).find("\n  \"files\": {},\n"), std::string::npos);
}

TEST(BackupFormat, ManifestReader) {
    const std::string files = R"({"zd-revev.sqlite3":{"sha256":"x","size":1}})";
    // Builds a complete record and puts inner just before the closing brace, so a test can add
    // keys without repeating the rest. With an empty inner, the result is the reference document
    // for the comparisons below.
    auto doc = [&](const std::string& inner) {
        return R"({"format":"zd-cloud-backup","format_version":1,"server_version":"3.5.2","created_at":5,"files":)" + files +
               R"(,"blob_count":2,"blob_bytes":3,"users":4,"projects":5)" + inner + "}";
    };
    auto base = backup::read_manifest(doc(""));
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(base->files.at("zd-revev.sqlite3"), (backup::FileEntry{"x", 1}));

    // Unknown keys, whatever their value, are skipped; values are not judged.
    auto noted = backup::read_manifest(doc(R"(,"note":{"deep":[1,{"x":null}]})") + " \n\t");
    ASSERT_TRUE(noted.ok()) << noted.error();
    EXPECT_EQ(noted.value(), base.value());
    std::string other = doc("");
    // The replaced lengths match the searched texts exactly: zd-cloud-backup has 15 characters and
    // the version key with its value has 18. The reader accepts both changes; refusing a foreign
    // format is left to verify, which does so in the tampering test.
    other.replace(other.find("zd-cloud-backup"), 15, "other");
    other.replace(other.find(R"("format_version":1)"), 18, R"("format_version":2)");
    auto v2 = backup::read_manifest(other);
    ASSERT_TRUE(v2.ok()) << v2.error();
    EXPECT_EQ(v2->format_version, 2u);
    EXPECT_EQ(v2->format, "other");

    // The array form of the same record.
    auto arr = backup::read_manifest(R"(["zd-cloud-backup",1,"3.5.2",5,{"zd-revev.sqlite3":["x",1]},2,3,4,5])");
    // Values are taken by position here, in the order in which the keys are written, and the
    // nested file entry may be an array too. The result must equal the record read from the object
    // form.
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr.value(), base.value());

    // Each input is paired with its complete message, position included. The column is where the
    // problem becomes certain: in {"format":"x"} the missing field is known only at the closing
    // brace, character 14, while a duplicate key is reported at the end of its second occurrence,
    // character 22. The value 4294967296 is 2^32, one more than a u32 can hold.
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"format":"x"})", "missing field `format_version` at line 1 column 14"},
        {R"({"format":"a","format":"b"})", "duplicate field `format` at line 1 column 22"},
        {R"(["zd-cloud-backup",1])", "invalid length 2, expected struct Manifest with 9 elements at line 1 column 21"},
        {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {"{\n\"users\": true}", "invalid type: boolean `true`, expected i64 at line 2 column 13"},
        {R"({"format_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"blob_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"files":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"files":{"a":{"sha256":"x"}}})", "missing field `size` at line 1 column 28"},
        {R"({"files":{"a":["x"]}})", "invalid length 1, expected struct FileEntry with 2 elements at line 1 column 19"},
        {R"({} x)", "trailing characters at line 1 column 4"},
    };
    // The input is attached to both checks, since a bare message mismatch would not tell which row
    // failed.
    for (const auto& c : cases) {
        auto r = backup::read_manifest(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
    // A missing field among otherwise complete ones is named, followed by the position.
    std::string without_users = doc("");
    // The text cut out, with its leading comma, is 10 characters long, so the document stays valid
    // JSON and lacks just this one field.
    without_users.replace(without_users.find(R"(,"users":4)"), 10, "");
    auto missing = backup::read_manifest(without_users);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("missing field `users` at line 1 column ")) << missing.error();
    // A longer array than the record is refused.
    auto longer = backup::read_manifest(R"(["zd-cloud-backup",1,"3.5.2",5,{},2,3,4,5,6])");
    // This array has ten elements against nine fields. The first nine are consumed, and the tenth
    // is reported as trailing characters, not as a wrong length as in the case of a short array.
    ASSERT_FALSE(longer.ok());
    EXPECT_TRUE(longer.error().starts_with("trailing characters at line 1 column ")) << longer.error();
    // A name that occurs twice in files keeps its last entry.
    std::string twice = doc("");
    // The whole files object is exchanged, which gives two entries named a with different hashes
    // and sizes. Both values of the second must win together.
    twice.replace(twice.find(files), files.size(), R"({"a":{"sha256":"1","size":1},"a":{"sha256":"2","size":2}})");
    auto last = backup::read_manifest(twice);
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->files.at("a"), (backup::FileEntry{"2", 2}));
}

TEST(BackupFormat, Sha256File) {
    TempDir dir;
    write(dir.path() / "empty", "");
    auto e = backup::sha256_file(dir.path() / "empty");
    ASSERT_TRUE(e.ok());
    // This is the well-known SHA-256 of empty input, so an empty file must give a proper digest
    // and size 0, not an error.
    EXPECT_EQ(e->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(e->size, 0u);
    // The file is 64 KiB long and is checked against the hash computed in one call over the same
    // bytes, so the digest must not depend on how the file is read.
    const std::string block(65536, 'q');
    write(dir.path() / "block", block);
    auto b = backup::sha256_file(dir.path() / "block");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value(), (backup::FileEntry{crypto::sha256_hex(block), 65536}));
    // A failure to open names the path. The directory below can be opened on Linux and fails only
    // when it is read, so its message starts with "read:" and carries no path.
    auto missing = backup::sha256_file(dir.path() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (dir.path() / "none").string() + ": No such file or directory (os error 2)");
    auto directory = backup::sha256_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), "read: Is a directory (os error 21)");
}

TEST(BackupFormat, Stamps) {
    EXPECT_EQ(backup::snapshot_name(kT), "zdc-20240105T093000Z");
    // Five milliseconds before the epoch still gives the epoch second and not 23:59:59 of the day
    // before, so a small negative time is not rounded down.
    EXPECT_EQ(backup::snapshot_name(-5), "zdc-19700101T000000Z");
    // The year 2000 is divisible by 400 and therefore has a 29 February, which a rule that skips
    // every century year would miss.
    EXPECT_EQ(backup::snapshot_name(951782400000), "zdc-20000229T000000Z");
    auto s = backup::parse_stamp("zdc-20240105T093000Z");
    ASSERT_TRUE(s);
    // The millisecond part of kT is gone, since names carry whole seconds. The day is the count
    // since the epoch: 19727 * 86400 = 1704412800, and the remaining 34200 seconds are 09:30.
    EXPECT_EQ(s->second, 1704447000);
    EXPECT_EQ(s->day, 19727);
    // Loose fields are accepted as the names carry them.
    EXPECT_EQ(backup::parse_stamp("zdc-20250431T000060Z")->second, backup::parse_stamp("zdc-20250501T000100Z")->second);
    // The hour field is the two characters -1, so this stamp lies one hour before the epoch. A
    // sign is taken as part of the number here, while in the month field below it leads to a value
    // out of range.
    EXPECT_EQ(backup::parse_stamp("zdc-19700101T-10000Z")->second, -3600);
    // The first five names are each just outside one field's range: month 13, day 0, hour 24,
    // minute 60 and second 61. Second 60 is still accepted, as shown above. The rest break the
    // shape: a letter among the digits, a blank for the T, no final Z, a suffix, another prefix
    // and a negative month.
    for (const char* bad : {"zdc-20241305T093000Z", "zdc-20240100T093000Z", "zdc-20240105T243000Z", "zdc-20240105T096000Z",
                            "zdc-20240105T093061Z", "zdc-2024010ST093000Z", "zdc-20240105 093000Z", "zdc-20240105T093000",
                            "zdc-20240105T093000Z.partial", "zdx-20240105T093000Z", "zdc-2024-105T093000Z"})
        EXPECT_FALSE(backup::parse_stamp(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------
// Creation

std::string gunzip(const std::string& gz) {
    // Unpacks with zlib directly, so the archive bytes are judged independently of the code that
    // wrote them. Problems are recorded as test failures and the output gathered so far is
    // returned, because a function that returns a value cannot use the ASSERT macros.
    z_stream zs{};
    // The 15 selects the largest window, 32 KiB, and the added 16 tells zlib to expect a gzip
    // header and trailer instead of the zlib wrapping.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    char buf[65536];
    // zlib declares its input pointer without const, although inflate does not write through it,
    // hence the cast.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    // Each pass hands out the whole buffer again and appends just the part that inflate filled.
    // Input that ends early makes inflate return an error code instead of Z_STREAM_END, so a
    // truncated stream leaves the loop through the failure branch instead of spinning.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ADD_FAILURE() << "inflate " << rc;
            break;
        }
        out.append(buf, sizeof buf - zs.avail_out);
    }
    // Bytes still unread after the end of the stream would be a second member or trailing data.
    EXPECT_EQ(zs.avail_in, 0u) << "one gzip member only";
    inflateEnd(&zs);
    return out;
}

// The fields keep their raw bytes, padding and terminators included, so a test can compare the
// exact header layout. The name alone is cut at its first zero byte.
struct TarHeader {
    std::string name, mode, uid, size, magic, uname, devmajor;
    char type;
};

// Walks the archive block by block and returns one record per header. A long-name record appears
// as an entry of its own, because nothing is merged here. Each step depends on the size field of
// the header before it, so one wrong size puts all later headers out of place.
std::vector<TarHeader> headers(const std::string& tar) {
    std::vector<TarHeader> out;
    std::size_t at = 0;
    while (at + 512 <= tar.size()) {
        std::string_view h(tar.data() + at, 512);
        // The first block of zeros ends the walk while at still points to its start. The closing
        // check relies on that when it expects exactly 1024 more bytes.
        if (h.find_first_not_of('\0') == std::string_view::npos) break;
        auto field = [&](std::size_t off, std::size_t len) { return std::string(h.substr(off, len)); };
        // Offsets and lengths are those of the tar header block. The magic is read with 8 bytes
        // because it is compared together with the version that follows it, and the type is the
        // single byte at 156.
        TarHeader t{field(0, 100), field(100, 8), field(108, 8), field(124, 12), field(257, 8), field(265, 32), field(329, 8), h[156]};
        t.name = t.name.substr(0, t.name.find('\0'));
        out.push_back(t);
        // The size is written as 11 octal digits followed by a terminator, so the last byte is
        // left out and the digits are parsed in base 8.
        const std::uint64_t size = std::stoull(t.size.substr(0, 11), nullptr, 8);
        // Content is padded to full blocks. A 5-byte file advances by 512 for the header and (5 +
        // 511) / 512 * 512 = 512 for the data, 1024 in all; an empty file advances by its header
        // alone.
        at += 512 + (size + 511) / 512 * 512;
    }
    // Two zero blocks close the archive, and nothing follows.
    EXPECT_EQ(tar.size(), at + 1024);
    EXPECT_EQ(tar.substr(at).find_first_not_of('\0'), std::string::npos);
    return out;
}

TEST(BackupCreate, ArchiveLayout) {
    // The default blobs are left out so that the tree consists exactly of the files made below,
    // and the expected order and totals can be listed in full.
    DataDir d(true, false);
    const fs::path b = d.data / "blobs";
    put_blob(d.data, "hello");
    write(b / "README", "stray");
    write(b / "a" / "b", "1");
    write(b / "a-b" / "x", "22");
    // The name field of a tar header holds 100 bytes. With "blobs/zz/" in front, this name comes
    // to 119 characters and cannot fit, which forces the long-name record.
    const std::string long_name(110, 'n');
    write(b / "zz" / long_name, "333");
    // The empty directory and the symbolic link must leave no trace: neither shows up in the
    // expected names, and neither is part of the count of 5.
    fs::create_directories(b / "empty");
    fs::create_symlink(b / "README", b / "link");
    // The modes are set explicitly because the header check below compares them, and freshly
    // written files would depend on the umask of whoever runs the tests.
    for (const auto& e : fs::recursive_directory_iterator(b))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));

    auto r = d.run(kT);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, d.out / "zdc-20240105T093000Z");
    // Strays such as README count like proper blobs, as the backup takes each regular file below
    // the directory. The sizes in the next check are those of hello, stray, 1, 22 and 333, 16
    // bytes together.
    EXPECT_EQ(r->manifest.blob_count, 5u);
    EXPECT_EQ(r->manifest.blob_bytes, 5u + 5 + 1 + 2 + 3);

    const std::string gz = slurp(r->path / "blobs.tar.gz");
    // gzip header: deflate, no flags, mtime 0, extra flags 4, OS 255.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
    const auto hs = headers(gunzip(gz));
    std::vector<std::string> names;
    for (const auto& h : hs) names.push_back(h.name);
    const std::string sha = crypto::sha256_hex("hello");
    // Component by component: "2c" < "README" < "a" < "a-b" < "zz" ("a-b" would sort before
    // "a/b" as whole texts).
    const std::vector<std::string> expected{"blobs/" + sha.substr(0, 2) + "/" + sha.substr(2, 2) + "/" + sha,
                                            "blobs/README", "blobs/a/b", "blobs/a-b/x",
                                            "././@LongLink", ("blobs/zz/" + long_name).substr(0, 100)};
    // The long name takes up two headers: the @LongLink record, whose data holds the full name,
    // and then the file's own header with the first 100 bytes of it. That makes six headers for
    // five files.
    EXPECT_EQ(names, expected);
    for (const auto& h : hs) {
        // Two blanks and a zero after "ustar" mark the GNU variant; the POSIX form has a zero
        // followed by the digits 00. The user name and the device field must be all zero bytes, so
        // no account name from the machine enters the archive.
        EXPECT_EQ(h.magic, std::string("ustar  \0", 8)) << h.name;
        EXPECT_EQ(h.uname, std::string(32, '\0'));
        EXPECT_EQ(h.devmajor, std::string(8, '\0'));
        if (h.name == "././@LongLink") {
            EXPECT_EQ(h.type, 'L');
        } else {
            EXPECT_EQ(h.type, '0') << h.name;
            // The stored mode includes the file type bits (0100000 for a regular file) along with
            // the permissions 0644.
            EXPECT_EQ(h.mode, std::string("0100644\0", 8)) << h.name;
        }
    }
    // The archive reader sees the long name whole.
    auto v = backup::verify(r->path);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->blobs, 5u);
    // Neither counting nor verifying leaves SQLite side files in the snapshot.
    EXPECT_EQ(names_in(r->path),
              (std::set<std::string>{"MANIFEST.json", "blobs.tar.gz", "secret.key", "zd-revev.sqlite3"}));
}

TEST(BackupCreate, WithoutBlobsOrKey) {
    // Neither a key nor a blobs directory exists here. The backup must still succeed, and it
    // writes an archive even though there is nothing to put in it.
    DataDir d(false, false);
    auto r = d.run(kT);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->manifest.created_at, kT);
    EXPECT_EQ(r->manifest.blob_count, 0u);
    EXPECT_EQ(r->manifest.blob_bytes, 0u);
    // The manifest does not list itself, since it could not contain its own hash. The absent key
    // is left out instead of being listed as empty.
    std::set<std::string> listed;
    for (const auto& [n, e] : r->manifest.files) listed.insert(n);
    EXPECT_EQ(listed, (std::set<std::string>{"blobs.tar.gz", "zd-revev.sqlite3"}));
    EXPECT_FALSE(fs::exists(r->path / "secret.key"));
    const std::string manifest = slurp(r->path / "MANIFEST.json");
    // The file holds exactly the text of manifest_json, with no newline added at the end.
    EXPECT_EQ(manifest.back(), '}');
    EXPECT_EQ(manifest, backup::manifest_json(r->manifest));
    // An archive without entries is just the two closing zero blocks, 2 * 512 bytes. Verification
    // must read this as zero blobs and not as a damaged file.
    EXPECT_EQ(gunzip(slurp(r->path / "blobs.tar.gz")), std::string(1024, '\0'));
    auto v = backup::verify(r->path);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->blobs, 0u);
}

TEST(BackupCreate, NamesKeyAndLeftovers) {
    DataDir d;
    // The source key is made readable for others on purpose. The copy must come out with 0600
    // whatever the mode of the original.
    fs::permissions(d.data / "secret.key", fs::perms(0644));
    // A leftover attempt of the chosen name is replaced.
    write(d.out / "zdc-20240105T093000Z.partial" / "junk", "x");
    auto first = d.run(kT);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->path.filename(), "zdc-20240105T093000Z");
    EXPECT_FALSE(fs::exists(first->path / "junk"));
    EXPECT_FALSE(fs::exists(d.out / "zdc-20240105T093000Z.partial"));
    EXPECT_EQ(slurp(first->path / "secret.key"), std::string(32, 'k'));
    EXPECT_EQ(fs::status(first->path / "secret.key").permissions(), fs::perms(0600));

    // The same second again: named one second later, created_at unchanged.
    auto second = d.run(kT);
    // The name moves on to the next free second, while created_at keeps the time that was passed
    // in. The two can therefore differ, and the name is not a reliable source for the exact
    // creation time.
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->path.filename(), "zdc-20240105T093001Z");
    EXPECT_EQ(second->manifest.created_at, kT);
    // Retention keeps only the newer of two snapshots of one day.
    EXPECT_EQ(second->removed, (std::vector<std::string>{"zdc-20240105T093000Z"}));

    // When both names are taken the run picks the second one again and fails at the rename,
    // leaving its complete attempt behind under the ".partial" name.
    write(d.out / "zdc-20240105T093000Z" / "other", "x");
    auto third = d.run(kT);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), "finalise snapshot: Directory not empty (os error 39)");
    EXPECT_TRUE(fs::exists(d.out / "zdc-20240105T093001Z.partial" / "MANIFEST.json"));

    // An output directory that cannot be created names itself.
    write(d.tmp.path() / "file", "x");
    // The parent of the requested directory is a regular file, so creating it fails with error 20
    // before anything is written.
    auto bad = backup::backup_at(*d.db, d.data, d.tmp.path() / "file" / "out", 1, 0, kT);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), (d.tmp.path() / "file" / "out").string() + ": Not a directory (os error 20)");
}

TEST(BackupCreate, RetentionRunsAfterEachBackupAndKeepsTheNewOne) {
    DataDir d;
    // An older snapshot stamped in the future (a clock that was once set ahead).
    fs::create_directories(d.out / "zdc-20991231T000000Z");
    fs::create_directories(d.out / "zdc-20240104T000000Z");
    // With one day and no weeks, the snapshot from 2099 uses up the whole allowance. The new one
    // survives because the backup protects its own result, and only the snapshot of the day before
    // is removed.
    auto r = d.run(kT, 1, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::exists(r->path / "MANIFEST.json"));
    EXPECT_EQ(r->removed, (std::vector<std::string>{"zdc-20240104T000000Z"}));
    EXPECT_EQ(names_in(d.out), (std::set<std::string>{"zdc-20991231T000000Z", "zdc-20240105T093000Z"}));
}

// The copy holds one read transaction, so a writer committing all the time cannot make it start
// over and over.
TEST(BackupCreate, DatabaseCopyFinishesUnderConstantWrites) {
    TempDir dir;
    Db db = Db::open(dir.path() / "live.sqlite3");
    // About 20 MB of rows make the copy long enough for the writer to commit while it is running.
    db.run_sync([](Tx& tx) {
        tx.exec("CREATE TABLE filler (x TEXT)");
        for (int i = 0; i < 20000; ++i) tx.exec("INSERT INTO filler (x) VALUES (?1)", {std::string(1000, 'f')});
    });
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    // The writer uses its own SQLite connection, separate from db. The busy timeout lets it wait
    // up to five seconds for a lock instead of failing at once.
    std::thread writer([&] {
        sqlite3* c = nullptr;
        sqlite3_open((dir.path() / "live.sqlite3").c_str(), &c);
        sqlite3_busy_timeout(c, 5000);
        // Commits as fast as possible, so that one lands between almost any two copy steps.
        sqlite3_exec(c, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        // The deadline keeps a broken copy from hanging the test. If commits made the copy restart
        // again and again, the writer would give up after 20 seconds, the copy could finish, and
        // the 10 second limit below would report the fault.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < until)
            if (sqlite3_exec(c, "INSERT INTO filler (x) VALUES ('w')", nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
        sqlite3_close(c);
    });
    while (commits < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto started = std::chrono::steady_clock::now();
    const int before = commits;
    db.backup_to(dir.path() / "copy.sqlite3");
    const auto took = std::chrono::steady_clock::now() - started;
    const int during = commits - before;
    // The writer is stopped and joined before the results are judged, so no thread is still using
    // the database while the copy is opened and counted.
    stop = true;
    writer.join();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GT(during, 0) << "the writer was not running during the copy";
    Db copy = Db::open(dir.path() / "copy.sqlite3");
    auto rows = copy.run_sync([](Tx& tx) { return *tx.row("SELECT count(*) FROM filler", {}, [](const Row& r) { return r.i64(0); }); });
    // The lower bound is all that can be stated: the copy holds the 20000 initial rows plus
    // however many inserts were committed before its read transaction began.
    EXPECT_GE(rows, 20000);
}

// ---------------------------------------------------------------------------------------------
// Retention

struct Out {
    TempDir tmp;
    fs::path dir = tmp.path();
    // An empty directory is enough, as retention decides by name and file type and does not look
    // for a manifest.
    void snap(const std::string& name) { fs::create_directories(dir / name); }
    // Returns the deleted names in the order reported. If retention fails, the failure is recorded
    // and an empty list comes back, so the calling test goes on without reading a value that is
    // not there.
    std::vector<std::string> run(std::uint64_t daily, std::uint64_t weekly) {
        auto r = backup::retention(dir, daily, weekly);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r.value() : std::vector<std::string>{};
    }
};

// Turns a day number, as parse_stamp returns it, into a snapshot name at the given hour. Day 19727
// at the default hour gives (19727 * 86400 + 43200) * 1000 milliseconds, which is
// zdc-20240105T120000Z.
std::string day_name(std::int64_t day, int hour = 12) {
    return backup::snapshot_name((day * 86400 + hour * 3600) * 1000);
}

TEST(BackupRetention, HundredDailySnapshots) {
    Out o;
    const std::int64_t first = backup::parse_stamp("zdc-20250101T000000Z")->day;
    // Index 0 is 1 January and index 99 is 10 April, since January, February and March of 2025
    // have 90 days together.
    for (int i = 0; i < 100; ++i) o.snap(day_name(first + i));
    const auto removed = o.run(14, 8);
    // Newest is 2025-04-10: the 14 days from 03-28, plus the newest of the weeks starting 03-17,
    // 03-10, 03-03, 02-24 and 02-17 (03-24 .. 04-07 are covered by the days already).
    std::set<std::string> kept = names_in(o.dir);
    std::set<std::string> expected;
    // Indexes 86 to 99 are the 14 newest days, 28 March to 10 April. The dates added next are
    // Sundays, the last day and so the newest snapshot of each of the five older weeks.
    for (int i = 86; i < 100; ++i) expected.insert(day_name(first + i));
    for (const char* d : {"20250323", "20250316", "20250309", "20250302", "20250223"}) expected.insert(std::string("zdc-") + d + "T120000Z");
    EXPECT_EQ(kept, expected);
    // 14 daily and 5 weekly snapshots stay, so 100 - 19 = 81 go. They are reported newest first:
    // 27 March heads the list because its week is already represented by a later day.
    ASSERT_EQ(removed.size(), 81u);
    EXPECT_EQ(removed.front(), "zdc-20250327T120000Z");
    EXPECT_EQ(removed.back(), "zdc-20250101T120000Z");
    EXPECT_TRUE(std::is_sorted(removed.rbegin(), removed.rend()));
}

// Each row gives the snapshots present, the two counts and the names that must go. The removed
// list is compared in order, newest first, not as a set.
TEST(BackupRetention, Rules) {
    struct Case {
        std::vector<std::string> present;
        std::uint64_t daily, weekly;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        // Two on one day: the earlier one goes, whatever the counts.
        {{"zdc-20250105T080000Z", "zdc-20250105T200000Z"}, 14, 8, {"zdc-20250105T080000Z"}},
        // Days without snapshots do not use up the count.
        {{"zdc-20250101T000000Z", "zdc-20250105T000000Z", "zdc-20250109T000000Z"}, 2, 0, {"zdc-20250101T000000Z"}},
        // Sunday 2025-01-05 and Monday 2025-01-06 are different weeks.
        {{"zdc-20250105T000000Z", "zdc-20250106T000000Z"}, 1, 2, {}},
        {{"zdc-20250105T000000Z", "zdc-20250106T000000Z"}, 1, 1, {"zdc-20250105T000000Z"}},
        // Monday to Sunday is one week.
        {{"zdc-20250106T000000Z", "zdc-20250112T000000Z"}, 0, 1, {"zdc-20250106T000000Z"}},
        // Both counts 0: only the newest stays.
        {{"zdc-20250101T000000Z", "zdc-20250102T000000Z", "zdc-20250103T000000Z"}, 0, 0,
         {"zdc-20250102T000000Z", "zdc-20250101T000000Z"}},
        // Loose stamps are candidates like any other.
        {{"zdc-20250431T000060Z", "zdc-20250601T000000Z"}, 0, 0, {"zdc-20250431T000060Z"}},
        {{}, 3, 3, {}},
    };
    // Each row gets its own directory. The returned list is checked first and then the disk, so a
    // name that is reported but not deleted is caught as well.
    for (const auto& c : cases) {
        Out o;
        for (const auto& n : c.present) o.snap(n);
        EXPECT_EQ(o.run(c.daily, c.weekly), c.removed) << c.present.size() << " " << c.daily << "/" << c.weekly;
        for (const auto& n : c.removed) EXPECT_FALSE(fs::exists(o.dir / n));
    }
}

TEST(BackupRetention, LeavesEverythingElseAlone) {
    Out o;
    o.snap("zdc-20250101T000000Z");
    o.snap("zdc-20250102T000000Z");
    o.snap("zdc-20251301T000000Z");                         // month 13
    write(o.dir / "zdc-20240101T000000Z", "a file");         // not a directory
    // The link carries a valid, older name and points to a directory, yet it is not a candidate.
    // Its target is the snapshot that is removed below, and the link itself must remain.
    fs::create_directory_symlink(o.dir / "zdc-20250101T000000Z", o.dir / "zdc-20240102T000000Z");
    o.snap("notes");
    // All ages below are measured from this one instant, so that the two attempts around the limit
    // differ by exactly one second.
    const auto now = fs::file_time_type::clock::now();
    o.snap("zdc-20250103T000000Z.partial");
    // An attempt of exactly 86400 seconds is still kept, although a few milliseconds more have
    // passed when retention runs. The age therefore has to exceed one day by a full second before
    // the attempt is dropped.
    fs::last_write_time(o.dir / "zdc-20250103T000000Z.partial", now - std::chrono::seconds(86400));
    o.snap("zdc-20250104T000000Z.partial");
    fs::last_write_time(o.dir / "zdc-20250104T000000Z.partial", now - std::chrono::seconds(86401));
    // Age alone is not enough: this one is 100 hours old but a plain file, so it stays. So does
    // the next one, a directory whose modification time lies in the future.
    write(o.dir / "zdc-20250105T000000Z.partial", "file");
    fs::last_write_time(o.dir / "zdc-20250105T000000Z.partial", now - std::chrono::hours(100));
    o.snap("zdc-20250106T000000Z.partial");
    fs::last_write_time(o.dir / "zdc-20250106T000000Z.partial", now + std::chrono::hours(100));

    // The outdated attempt from 4 January is deleted too, as the listing below shows, but the
    // returned names cover finished snapshots only.
    EXPECT_EQ(o.run(1, 0), (std::vector<std::string>{"zdc-20250101T000000Z"}));
    EXPECT_EQ(names_in(o.dir), (std::set<std::string>{"zdc-20250102T000000Z", "zdc-20251301T000000Z", "zdc-20240101T000000Z",
                                                      "zdc-20240102T000000Z", "notes", "zdc-20250103T000000Z.partial",
                                                      "zdc-20250105T000000Z.partial", "zdc-20250106T000000Z.partial"}));
    auto missing = backup::retention(o.dir / "none", 1, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "list backups: No such file or directory (os error 2)");
}

TEST(BackupRetention, TheSnapshotJustWrittenAlwaysStays) {
    Out o;
    o.snap("zdc-20991231T000000Z");
    o.snap("zdc-20250105T000000Z");
    o.snap("zdc-20250104T000000Z");
    // The fourth argument names the snapshot to protect. The one from 2099 takes the single daily
    // place, so without this argument 2025-01-05 would be removed along with 2025-01-04.
    auto r = backup::retention(o.dir, 1, 0, "zdc-20250105T000000Z");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"zdc-20250104T000000Z"}));
    EXPECT_TRUE(fs::exists(o.dir / "zdc-20250105T000000Z"));
    EXPECT_TRUE(fs::exists(o.dir / "zdc-20991231T000000Z"));
}

// ---------------------------------------------------------------------------------------------
// Verification

using OJson = nlohmann::ordered_json;

OJson manifest_of(const fs::path& snap) { return OJson::parse(slurp(snap / "MANIFEST.json")); }
void set_manifest(const fs::path& snap, const OJson& j) { write(snap / "MANIFEST.json", j.dump(2)); }
// Makes the manifest agree with a file that was changed on purpose. The checksum comparison then
// passes, and the later checks on the archive or the database are reached.
void rehash(const fs::path& snap, const std::string& name) {
    OJson j = manifest_of(snap);
    auto e = backup::sha256_file(snap / name);
    j["files"][name]["sha256"] = e->sha256;
    j["files"][name]["size"] = e->size;
    set_manifest(snap, j);
}

// XOR with a non-zero constant is certain to change the byte, whatever it was. The position must
// lie inside the file, as it is not checked.
void flip_byte(const fs::path& p, std::size_t at) {
    std::string b = slurp(p);
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    write(p, b);
}

TEST(BackupVerify, Tamperings) {
    DataDir d;
    auto made = d.run(kT);
    ASSERT_TRUE(made.ok()) << made.error();
    const fs::path original = made->path;
    // Taken from the report before any tampering, these are the values that the manifest of each
    // copy starts out with.
    const auto files = made->manifest.files;
    const std::string arch_sha = files.at("blobs.tar.gz").sha256;

    // The expected text is a function because some messages contain the hash of the changed file
    // or the path of the copy, and neither is known until the damage has been done.
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> tamper;
        // The expected text, given the tampered snapshot; empty when it must verify.
        std::function<std::string(const fs::path&)> error;
    };
    // The lambda keeps its own copy of the string, since the case list outlives the argument.
    auto text = [](std::string s) { return [s](const fs::path&) { return s; }; };
    auto file_sha = [](const fs::path& p) { return backup::sha256_file(p)->sha256; };
    // The cases pin which check speaks first. Extra files and a newer format_version are
    // tolerated. A wrong size is reported in the words of a checksum mismatch, with the same hash
    // printed twice. Names with a separator or two dots in a row are refused, even where the dots
    // are harmless as in zz..x.
    const std::vector<Case> cases{
        {"intact", [](const fs::path&) {}, text("")},
        {"extra file in the directory", [](const fs::path& s) { write(s / "notes.txt", "hi"); }, text("")},
        {"format_version 2", [](const fs::path& s) { auto j = manifest_of(s); j["format_version"] = 2; set_manifest(s, j); },
         text("")},
        {"changed archive", [](const fs::path& s) { flip_byte(s / "blobs.tar.gz", 40); },
         [&](const fs::path& s) {
             return "blobs.tar.gz: checksum mismatch (manifest " + arch_sha + ", file " + file_sha(s / "blobs.tar.gz") + ")";
         }},
        {"changed database", [](const fs::path& s) { flip_byte(s / "zd-revev.sqlite3", 5000); },
         [&](const fs::path& s) {
             return "zd-revev.sqlite3: checksum mismatch (manifest " + files.at("zd-revev.sqlite3").sha256 + ", file " +
                    file_sha(s / "zd-revev.sqlite3") + ")";
         }},
        {"missing key file", [](const fs::path& s) { fs::remove(s / "secret.key"); },
         [](const fs::path& s) { return (s / "secret.key").string() + ": No such file or directory (os error 2)"; }},
        {"missing manifest", [](const fs::path& s) { fs::remove(s / "MANIFEST.json"); },
         text("read MANIFEST.json: No such file or directory (os error 2)")},
        {"wrong hash", [](const fs::path& s) { auto j = manifest_of(s); j["files"]["blobs.tar.gz"]["sha256"] = std::string(64, '0'); set_manifest(s, j); },
         text("blobs.tar.gz: checksum mismatch (manifest " + std::string(64, '0') + ", file " + arch_sha + ")")},
        {"hash in capitals", [&](const fs::path& s) {
             // The hash has the same value in capitals, yet it must be refused: the two are
             // compared as text, and the file's hash is printed in lower case.
             auto j = manifest_of(s);
             std::string up = arch_sha;
             for (auto& c : up) c = static_cast<char>(std::toupper(c));
             j["files"]["blobs.tar.gz"]["sha256"] = up;
             set_manifest(s, j);
         },
         [&](const fs::path& s) {
             std::string up = arch_sha;
             for (auto& c : up) c = static_cast<char>(std::toupper(c));
             return "blobs.tar.gz: checksum mismatch (manifest " + up + ", file " + arch_sha + ")";
         }},
        {"wrong size", [&](const fs::path& s) { auto j = manifest_of(s); j["files"]["blobs.tar.gz"]["size"] = files.at("blobs.tar.gz").size + 1; set_manifest(s, j); },
         text("blobs.tar.gz: checksum mismatch (manifest " + arch_sha + ", file " + arch_sha + ")")},
        {"listed file that is not there", [](const fs::path& s) { auto j = manifest_of(s); j["files"]["extra.bin"] = {{"sha256", "x"}, {"size", 1}}; set_manifest(s, j); },
         [](const fs::path& s) { return (s / "extra.bin").string() + ": No such file or directory (os error 2)"; }},
        {"unsafe name", [](const fs::path& s) { auto j = manifest_of(s); j["files"]["../x"] = {{"sha256", "x"}, {"size", 1}}; set_manifest(s, j); },
         text("unsafe file name in manifest: ../x")},
        {"backslash name", [](const fs::path& s) { auto j = manifest_of(s); j["files"]["zz\\x"] = {{"sha256", "x"}, {"size", 1}}; set_manifest(s, j); },
         text("unsafe file name in manifest: zz\\x")},
        {"dots inside a name", [](const fs::path& s) { auto j = manifest_of(s); j["files"]["zz..x"] = {{"sha256", "x"}, {"size", 1}}; set_manifest(s, j); },
         text("unsafe file name in manifest: zz..x")},
        {"other format", [](const fs::path& s) { auto j = manifest_of(s); j["format"] = "zd-cloud-backup "; set_manifest(s, j); },
         text("not a zd-cloud backup")},
        {"no files", [](const fs::path& s) { auto j = manifest_of(s); j["files"] = OJson::object(); set_manifest(s, j); },
         text("zd-revev.sqlite3 missing from the manifest")},
        {"database only", [](const fs::path& s) { auto j = manifest_of(s); j["files"].erase("blobs.tar.gz"); j["files"].erase("secret.key"); set_manifest(s, j); },
         text("blobs.tar.gz missing from the manifest")},
        {"one blob more in the manifest", [](const fs::path& s) { auto j = manifest_of(s); j["blob_count"] = 3; set_manifest(s, j); },
         text("blobs.tar.gz holds 2 files, the manifest says 3")},
        {"one blob fewer in the manifest", [](const fs::path& s) { auto j = manifest_of(s); j["blob_count"] = 1; set_manifest(s, j); },
         text("blobs.tar.gz holds 2 files, the manifest says 1")},
        {"manifest without users", [](const fs::path& s) { auto j = manifest_of(s); j.erase("users"); set_manifest(s, j); },
         text("parse MANIFEST.json: missing field `users` at line 23 column 1")},
        {"truncated archive", [](const fs::path& s) {
             std::string b = slurp(s / "blobs.tar.gz");
             // The manifest still has the old hash, so this is found before the archive is opened.
             // The next case repeats the same cut with a matching manifest, which leaves it to the
             // unpacking to notice.
             write(s / "blobs.tar.gz", b.substr(0, b.size() / 2));
         },
         [&](const fs::path& s) {
             return "blobs.tar.gz: checksum mismatch (manifest " + arch_sha + ", file " + file_sha(s / "blobs.tar.gz") + ")";
         }},
        {"truncated archive, manifest rewritten to match", [](const fs::path& s) {
             std::string b = slurp(s / "blobs.tar.gz");
             write(s / "blobs.tar.gz", b.substr(0, b.size() / 2));
             rehash(s, "blobs.tar.gz");
         },
         text("tar entry: truncated gzip input")},
        {"archive that is not gzip, manifest rewritten to match", [](const fs::path& s) {
             write(s / "blobs.tar.gz", std::string(2048, 'x'));
             rehash(s, "blobs.tar.gz");
         },
         text("tar entry: Unrecognized archive format")},
        {"damaged database, manifest rewritten to match", [](const fs::path& s) {
             // The file has no SQLite header, so the integrity check cannot even start. Its
             // message begins with "integrity_check:", whereas a problem found by a check that did
             // run begins with "database integrity_check:".
             write(s / "zd-revev.sqlite3", std::string(8192, 'x'));
             rehash(s, "zd-revev.sqlite3");
         },
         text("integrity_check: file is not a database")},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case works on its own full copy, so the damage of one cannot affect the next and
        // the original stays intact.
        const fs::path s = d.tmp.path() / ("case" + std::to_string(n++));
        fs::copy(original, s, fs::copy_options::recursive);
        c.tamper(s);
        auto v = backup::verify(s);
        // This has to come after the tampering, because some of the functions hash the changed
        // file.
        const std::string expected = c.error(s);
        if (expected.empty()) {
            EXPECT_TRUE(v.ok()) << c.what << ": " << (v.ok() ? "" : v.error());
        } else {
            // If the damaged snapshot verifies there is no error to compare, so the test stops
            // here and names the case.
            ASSERT_FALSE(v.ok()) << c.what;
            EXPECT_EQ(v.error(), expected) << c.what;
        }
    }
}

TEST(BackupVerify, PathsWithUriCharacters) {
    DataDir d;
    auto made = d.run(kT);
    ASSERT_TRUE(made.ok()) << made.error();
    // The database copy is opened through a file: URI; none of these may change its meaning.
    const fs::path odd = d.tmp.path() / "a b%3F?x#y&z=1";
    fs::copy(made->path, odd, fs::copy_options::recursive);
    auto v = backup::verify(odd);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->blobs, 2u);
    fs::remove(odd / "zd-revev.sqlite3");
    // Its absence is found by the hash check first.
    auto gone = backup::verify(odd);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), (odd / "zd-revev.sqlite3").string() + ": No such file or directory (os error 2)");
}

TEST(BackupVerify, CorruptDatabaseReportsTheFirstProblem) {
    DataDir d(false, false);
    // The index gives the integrity check something to compare the table against, and 300 rows of
    // over 500 bytes spread the content over many pages.
    d.db->run_sync([](Tx& tx) {
        tx.exec("CREATE TABLE filler (x TEXT)");
        tx.exec("CREATE INDEX filler_x ON filler (x)");
        for (int i = 0; i < 300; ++i) tx.exec("INSERT INTO filler (x) VALUES (?1)", {std::to_string(i) + std::string(500, 'p')});
    });
    auto made = d.run(kT);
    ASSERT_TRUE(made.ok()) << made.error();
    // Overwrite the middle of the last page (index or table content) and keep the manifest
    // consistent with it: only the integrity check can notice.
    const fs::path db = made->path / "zd-revev.sqlite3";
    std::string b = slurp(db);
    // The overwritten range is 2000 bytes long and stops 1000 bytes before the end of the file.
    // The file size stays the same, so the database still opens.
    for (std::size_t i = b.size() - 3000; i < b.size() - 1000; ++i) b[i] = static_cast<char>(0x7f);
    write(db, b);
    rehash(made->path, "zd-revev.sqlite3");
    auto v = backup::verify(made->path);
    ASSERT_FALSE(v.ok());
    // Only the first row of the check's answer is reported.
    sqlite3* c = nullptr;
    // The expected text is not written out because it depends on the page that was hit. The test
    // puts the same question to SQLite directly, read-only so that the snapshot is not changed.
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // SQLite owns the returned text and frees it with the statement, so it is copied into a string
    // before the finalize.
    const std::string first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(c);
    // Guards the test itself: if the damage had hit unused bytes, the answer would be "ok" and the
    // comparison below would prove nothing.
    EXPECT_NE(first, "ok");
    EXPECT_EQ(v.error(), "database integrity_check: " + first);
}

// ---------------------------------------------------------------------------------------------
// Restore

struct Entry {
    std::string path;
    std::string content;
    mode_t type = AE_IFREG;
};

// A snapshot whose archive holds exactly `entries`, with a manifest that matches it.
fs::path crafted(const fs::path& where, const std::vector<Entry>& entries, bool key = false) {
    const fs::path snap = where / "snap";
    fs::create_directories(snap);
    {
        // The inner scope closes the source database as soon as the copy has been made.
        Db db = Db::open(where / "src.sqlite3");
        db.backup_to(snap / "zd-revev.sqlite3");
    }
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_filename(a, (snap / "blobs.tar.gz").c_str()), ARCHIVE_OK);
    std::uint64_t regular = 0;
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.path.c_str());
        archive_entry_set_filetype(ae, e.type);
        archive_entry_set_perm(ae, 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.content.c_str());
        if (e.type == AE_IFREG) {
            // The size belongs to the header, which is written before the data, so it has to be
            // set first.
            archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
            // Each regular entry is counted whatever its name, because that is the number verify
            // compares with the manifest. Links and directories are left out.
            ++regular;
        }
        archive_write_header(a, ae);
        if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(ae);
    }
    // Closing writes the end of the archive and flushes the gzip stream. The hash below must not
    // be taken earlier, or it would describe an incomplete file.
    archive_write_close(a);
    archive_write_free(a);
    if (key) write(snap / "secret.key", "key");
    Manifest m;
    m.format = "zd-cloud-backup";
    m.format_version = 1;
    m.server_version = "3.5.2";
    // Files that were not made are skipped, so a snapshot without a key has a manifest that does
    // not mention one.
    for (const char* n : {"zd-revev.sqlite3", "blobs.tar.gz", "secret.key"})
        if (fs::exists(snap / n)) m.files[n] = backup::sha256_file(snap / n).value();
    m.blob_count = regular;
    write(snap / "MANIFEST.json", backup::manifest_json(m));
    return snap;
}

// The path of a blob inside the archive, in the layout of blob_path. Callers drop the first six
// characters, "blobs/", to get the path relative to the blob tree.
std::string name_of(const std::string& content) {
    const std::string sha = crypto::sha256_hex(content);
    return "blobs/" + sha.substr(0, 2) + "/" + sha.substr(2, 2) + "/" + sha;
}

// Paths are relative to dir and sorted, because the iteration order is unspecified. Directories
// are left out, so a tree of empty directories counts as empty, and so does a missing one.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BackupRestore, OnlyWellFormedBlobEntriesAreRestored) {
    TempDir dir;
    const std::string sha = crypto::sha256_hex("one");
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Just the first two entries have an acceptable form. The others fail on one point each: not a
    // regular file, capitals in the hash, 63 or 65 digits, a leading ./ or /, no hash, or another
    // top directory. They are skipped silently and do not stop the restore.
    const fs::path snap = crafted(dir.path(), {
        {name_of("one"), "one"},
        {"blobs/00/00/" + crypto::sha256_hex("two"), "two"},  // middle directories are not compared
        {"blobs/ab", "", AE_IFDIR},
        {"blobs/ab/cd/" + crypto::sha256_hex("dir"), "", AE_IFDIR},
        {"blobs/ab/cd/" + crypto::sha256_hex("link"), "elsewhere", AE_IFLNK},
        {"blobs/ab/cd/" + upper, "one"},
        {"blobs/ab/cd/" + sha.substr(0, 63), "one"},
        {"blobs/ab/cd/" + sha + "0", "one"},
        {"./" + name_of("one"), "one"},
        {"/" + name_of("one"), "one"},
        {"blobs/README", "stray"},
        {"other/ab/cd/" + sha, "one"},
    });
    const fs::path data = dir.path() / "data";
    auto plan = backup::restore(snap, data, false, false);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->blobs, 2u);
    EXPECT_FALSE(plan->moved_aside);
    // The two counts measure different things: verification counts the nine regular entries in the
    // archive, the restore just the two blobs it wrote.
    EXPECT_EQ(plan->report.blobs, 9u);
    EXPECT_EQ(files_below(data / "blobs"), (std::vector<std::string>{"00/00/" + crypto::sha256_hex("two"),
                                                                     name_of("one").substr(6)}));
    // The restore creates this directory and must leave nothing behind in it.
    EXPECT_TRUE(fs::is_directory(data / "tmp"));
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
    EXPECT_FALSE(fs::exists(data / "secret.key"));
}

TEST(BackupRestore, BadEntriesStopTheRestoreAndLeaveNothingInTheBlobTree) {
    TempDir dir;
    const std::string bad_name = crypto::sha256_hex("claimed");
    struct Case {
        std::vector<Entry> entries;
        std::string error;
        std::vector<std::string> blobs;  // what the blob tree holds afterwards
    };
    // In the first case the entry before the bad one is already in place and stays, while the one
    // after it is never reached. In the second, a path with two dots ends the restore at once,
    // unlike the merely odd names of the test above, which are passed over.
    const Case cases[] = {
        {{{name_of("good"), "good"}, {"blobs/ab/cd/" + bad_name, "actual"}, {name_of("late"), "late"}},
         "blob " + bad_name + " does not match its content",
         {name_of("good").substr(6)}},
        {{{"blobs/../ab/" + bad_name, "claimed"}}, "refused unsafe path blobs/../ab/" + bad_name, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path where = dir.path() / std::to_string(n++);
        const fs::path snap = crafted(where, c.entries);
        const fs::path data = where / "data";
        auto plan = backup::restore(snap, data, false, false);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error(), c.error);
        EXPECT_EQ(files_below(data / "blobs"), c.blobs);
        EXPECT_TRUE(files_below(data / "tmp").empty());
        EXPECT_FALSE(fs::exists(where / "ab"));
        // The database was copied before the blobs.
        EXPECT_TRUE(fs::exists(data / "zd-revev.sqlite3"));
    }
}

TEST(BackupRestore, MovesNonEmptyDataAside) {
    TempDir dir;
    const fs::path snap = crafted(dir.path(), {{name_of("one"), "one"}}, true);
    const fs::path data = dir.path() / "data";
    // The old data includes a write-ahead log, because SQLite finds that file by name. Left beside
    // the restored database, it would be taken as belonging to it.
    write(data / "zd-revev.sqlite3", "old db");
    write(data / "zd-revev.sqlite3-wal", "old wal");
    write(data / "secret.key", "old key");

    // Not forced: refused, nothing changes.
    auto refused = backup::restore(snap, data, false, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), data.string() + " is not empty: stop the server and pass --force to move the current data aside");
    EXPECT_EQ(slurp(data / "zd-revev.sqlite3"), "old db");
    // A dry run neither refuses nor touches anything, forced or not.
    for (bool force : {false, true}) {
        // The plan of a dry run reports no blobs and no move, and the listing shows that no
        // sibling directory was made.
        auto dry = backup::restore(snap, data, force, true);
        ASSERT_TRUE(dry.ok()) << dry.error();
        EXPECT_EQ(dry->blobs, 0u);
        EXPECT_FALSE(dry->moved_aside);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"data", "snap", "src.sqlite3"}));
    }

    // Forced: one rename to a sibling.
    auto plan = backup::restore(snap, data, true, false);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_TRUE(plan->moved_aside);
    EXPECT_TRUE(plan->moved_aside->string().starts_with(data.string() + ".pre-restore-"));
    // The suffix ".pre-restore-" has 13 characters and a stamp such as 20240105T093000Z has 16.
    // Checking the length avoids a dependence on the current time.
    EXPECT_EQ(plan->moved_aside->string().size(), data.string().size() + 13 + 16);
    EXPECT_EQ(slurp(*plan->moved_aside / "zd-revev.sqlite3"), "old db");
    EXPECT_EQ(slurp(data / "secret.key"), "key");
    EXPECT_EQ(slurp(data / "zd-revev.sqlite3"), slurp(snap / "zd-revev.sqlite3"));
    EXPECT_FALSE(fs::exists(data / "zd-revev.sqlite3-wal"));
    EXPECT_EQ(plan->blobs, 1u);

    // With a trailing slash the sibling name lies inside the directory itself: the entries are
    // moved one by one into a "pre-restore-" directory inside it, earlier ones left in place.
    fs::create_directories(data / "pre-restore-20200101T000000Z");
    const fs::path slashed = data.string() + "/";
    auto again = backup::restore(snap, slashed, true, false);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(again->moved_aside);
    const fs::path inside = *again->moved_aside;
    EXPECT_EQ(inside.parent_path(), data);
    EXPECT_TRUE(inside.filename().string().starts_with("pre-restore-"));
    EXPECT_TRUE(fs::exists(inside / "zd-revev.sqlite3"));
    EXPECT_TRUE(fs::exists(inside / "blobs"));
    EXPECT_TRUE(fs::exists(data / "pre-restore-20200101T000000Z"));
    EXPECT_FALSE(fs::exists(inside / "pre-restore-20200101T000000Z"));
    // The restore runs normally after the entries were moved, so the blob exists twice: once in
    // the directory set aside and once in the new tree.
    EXPECT_EQ(again->blobs, 1u);
    EXPECT_TRUE(fs::exists(data / name_of("one")));
}

TEST(BackupRestore, ASnapshotWithoutKeyLeavesNone) {
    TempDir dir;
    const fs::path snap = crafted(dir.path(), {});
    const fs::path data = dir.path() / "data";
    write(data / "secret.key", "old key");
    // The existing key makes the directory non-empty, so force is needed. The old key must move
    // aside with the rest, since left in place it would sit beside a database from another
    // snapshot.
    auto plan = backup::restore(snap, data, true, false);
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_FALSE(fs::exists(data / "secret.key"));
    EXPECT_EQ(slurp(*plan->moved_aside / "secret.key"), "old key");
    EXPECT_EQ(plan->blobs, 0u);
}

TEST(BackupRestore, DataDirectoryThatCannotBeListedIsRefused) {
    TempDir dir;
    const fs::path snap = crafted(dir.path(), {{name_of("one"), "one"}});
    write(dir.path() / "file", "x");
    // Force and dry run make no difference here: the target is a file, so listing it fails before
    // there is anything to move.
    for (bool dry : {false, true}) {
        auto plan = backup::restore(snap, dir.path() / "file", true, dry);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error(), "list data dir: Not a directory (os error 20)");
    }
    EXPECT_EQ(slurp(dir.path() / "file"), "x");
    // A snapshot that fails verification changes nothing either.
    fs::remove(snap / "MANIFEST.json");
    // The snapshot is verified before the target is touched, so the data directory is not even
    // created.
    auto plan = backup::restore(snap, dir.path() / "fresh", false, false);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), "read MANIFEST.json: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "fresh"));
}

}  // namespace
}  // namespace zd
