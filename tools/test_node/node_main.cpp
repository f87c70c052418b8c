/*
 * Parses the arguments and runs the node; bad ones print the error with the usage text and exit
 * with 2.
 */
#include <cstdio>
#include <span>
#include <string>

#include "node_server.h"

int main(int argc, char** argv) {
    std::string error;
    const auto config = parse_node_args(std::span<char* const>(argv + 1, argc - 1), &error);
    if (!config) {
        std::fprintf(stderr, "velbo_test_node: %s\n%s", error.c_str(), kNodeUsage);
        return 2;
    }
    return run_node(*config);
}
