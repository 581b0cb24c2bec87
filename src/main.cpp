// Process entry: everything else lives in the library.
#include "cli.hpp"

int main(int argc, char** argv) { return zd::cli::main(argc, argv); }
