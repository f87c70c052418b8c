/*
 * Passes the arguments on and returns the result as exit code.
 */
#include "run/run_sequence.h"

int main(int argc, char** argv) { return vqcli::run_vq_bridge_cli(argc, argv); }
