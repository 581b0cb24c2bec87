// The 32-byte server key kept in the data directory ("secret.key"): the key of share-link
// signatures.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace zd {

using SecretKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kSecretFileName = "secret.key";

// Blocking. `key_file` is the key file itself (data_dir / kSecretFileName).
// Returns the stored key when the file holds 64 hexadecimal characters (either case, surrounding
// whitespace ignored). A missing file or malformed content is replaced by a fresh random key,
// written as 64 lowercase hexadecimal characters through "secret.tmp" (mode 0600, fsync,
// rename). Any other read failure (a directory in its place, permissions, I/O) throws
// ApiError::io rather than silently replacing the key; so do write, sync and rename failures.
SecretKey load_or_create_secret(const std::filesystem::path& key_file);

}  // namespace zd
