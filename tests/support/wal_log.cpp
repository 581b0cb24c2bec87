/*
 * Reads the state of a SQLite write-ahead log from its shared-memory index file, without opening
 * the database. log_frames() and log_copied() each read one counter at a fixed offset, and sizes
 * are computed from them for 4096-byte pages. LogPeak samples the frame count on a thread and
 * keeps the highest.
 */
#include "support/wal_log.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zd::test {

std::filesystem::path memory_or_temp() {
    const std::filesystem::path memory = "/dev/shm";
    std::error_code ec;
    return std::filesystem::is_directory(memory, ec) ? memory : std::filesystem::temp_directory_path();
}

std::atomic<bool> copies_held{false};

void hold_copy() {
    while (copies_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::uint32_t log_frames(const std::filesystem::path& shm) {
    std::ifstream in(shm, std::ios::binary);
    // Starts as zeros, so a missing or too short file counts as no frames.
    std::uint32_t header[5] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return header[4];
}

namespace {
// The file's header, then each frame's header and page.
std::uintmax_t file_bytes(std::uint32_t frames) { return std::uintmax_t{frames} * (4096 + 24) + 32; }
}  // namespace

std::uintmax_t log_used(const std::filesystem::path& shm) { return file_bytes(log_frames(shm)); }

std::uint32_t log_copied(const std::filesystem::path& shm) {
    // The index's two 48-byte copies of its header, then the copies' record, nBackfill first.
    std::ifstream in(shm, std::ios::binary);
    in.seekg(96);
    std::uint32_t copied = 0;
    in.read(reinterpret_cast<char*>(&copied), sizeof copied);
    return copied;
}

std::uintmax_t old_file_ahead(const std::filesystem::path& shm, const std::filesystem::path& wal) {
    const std::uint32_t frames = log_frames(shm);
    // Once every frame is copied the log can start over after its 32-byte header; otherwise it
    // goes on after the last frame. With 10 frames in a file of 82432 bytes (room for 20), that
    // leaves 82400 bytes ahead if all 10 are copied, else 82432 - 41232 = 41200.
    const std::uintmax_t from = frames > 0 && log_copied(shm) == frames ? file_bytes(0) : file_bytes(frames);
    std::error_code ec;
    const std::uintmax_t file = std::filesystem::file_size(wal, ec);
    return !ec && file > from ? file - from : 0;
}

LogPeak::LogPeak(std::filesystem::path shm) : shm_(std::move(shm)) {
    thread_ = std::thread([this] {
        while (sampling_.load()) {
            most_ = std::max(most_.load(), log_frames(shm_));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

LogPeak::~LogPeak() {
    // Cleared before the join, or the sampling loop would never end.
    sampling_ = false;
    thread_.join();
}

std::uintmax_t LogPeak::bytes() const { return file_bytes(most_.load()); }

}  // namespace zd::test
