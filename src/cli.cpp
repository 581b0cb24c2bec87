#include "cli.hpp"

namespace zd::cli {

int main(int, char**) { return 2; }

}  // namespace zd::cli
