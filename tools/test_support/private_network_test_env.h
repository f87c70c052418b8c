// Runs every test of a GoogleTest program in a network namespace of its own
// (ctest starts each test case as a process of its own), so the fixed ports a
// test binds never meet the host's or another test's. Include this header in
// one source file of the test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net_namespace.h"

class private_network_environment : public testing::Environment {
public:
    // Runs before any test, while the process is still single-threaded.
    void SetUp() override {
        std::string error;
        if (enter_private_network_namespace(&error)) return;
        // A failed global set-up makes GoogleTest skip every case, and a
        // skipped case is no failure to ctest's entries of one case each: in CI the
        // program ends as failed instead, before any case runs.
        if (std::getenv("CI") != nullptr) {
            std::fprintf(stderr, "no private network namespace: %s\n", error.c_str());
            std::exit(1);
        }
        FAIL() << error;
    }
};

inline testing::Environment* const private_network_env =
    testing::AddGlobalTestEnvironment(new private_network_environment);
