#include "main_loop.h"

// A failed start ends with status 2; option errors have already ended the
// process with status 1 inside the parser.
int main(int argc, char** argv) {
    return vq_local_main_loop(argc, argv, nullptr, nullptr) == 0 ? 0 : 2;
}
