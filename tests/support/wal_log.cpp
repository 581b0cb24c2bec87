#include "support/wal_log.hpp"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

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
    std::uint32_t header[5] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return header[4];
}

std::uintmax_t log_used(const std::filesystem::path& shm) { return std::uintmax_t{log_frames(shm)} * (4096 + 24) + 32; }

}  // namespace zd::test
