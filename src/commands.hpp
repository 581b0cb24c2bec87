// The commands that the dispatcher hands the rest of the command line to. Each returns the
// process exit status (0 success, 1 failure, 2 usage error).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zd::cli {

// `args` are the arguments after the command word; `config` the --config path, if any.
int admin(const std::optional<std::string>& config, std::vector<std::string> args);
int backup(const std::optional<std::string>& config, std::vector<std::string> args);
int backup_verify(const std::string& snapshot_dir);
int restore(const std::optional<std::string>& config, std::vector<std::string> args);
int healthcheck(const std::optional<std::string>& config, std::vector<std::string> args);

}  // namespace zd::cli
