#pragma once

namespace vqcli {

// The whole program: reads the options, checks them, loads and configures the
// library, runs it until a stop request and answers the exit code.
int run_vq_bridge_cli(int argc, char** argv);

}  // namespace vqcli
