#include <cstdio>
#include <cstring>
#include <string>

#include "sockets.h"
#include "origin_server.h"

int main(int argc, char** argv) {
    std::string host;
    uint16_t port = 0;
    if (argc != 3 || std::strcmp(argv[1], "--listen") != 0 || !split_host_port(argv[2], &host, &port)) {
        std::fprintf(stderr, "usage: velbo_test_origin --listen HOST:PORT   (port 0: any free port)\n");
        return 2;
    }
    return run_origin(host, port);
}
