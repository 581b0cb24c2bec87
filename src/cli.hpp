// Command line: dispatch, option removal and the failure exit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::cli {

int main(int argc, char** argv);

}  // namespace zd::cli
