// Commands whose work is not built yet. They fail loudly rather than pretend to succeed.
#include "cli.hpp"
#include "commands.hpp"

namespace zd::cli {

namespace {
int not_available() { return fail(std::string_view("command not available yet")); }
}  // namespace

int backup(const std::optional<std::string>&, std::vector<std::string>) { return not_available(); }
int backup_verify(const std::string&) { return not_available(); }
int restore(const std::optional<std::string>&, std::vector<std::string>) { return not_available(); }

}  // namespace zd::cli
