/*
 * Writes the help text to standard output in one run of printf calls, with no result and no state
 * kept. The exit code is the caller's affair, so the same text serves a help request, which ends
 * with 0, and a run without a usable program list, which ends with 1. The process test holds a
 * full copy of the text, so a change of wording or spacing here has to be made there as well.
 */
#include "usage.h"

#include <cstdio>

namespace vqcli {

void print_usage(const char* program_path) {
    // The examples name the installed program, whatever path started this one.
    constexpr const char* installed_name = "vq_bridge_cli.exe";
    std::printf("Usage:\n");
    // The path goes in through %s, so a percent sign in it is printed as it stands; it must not be
    // null. The line stays open until the next call ends it.
    std::printf("  %s --process <exe,...>", program_path);
    std::printf(" [options]\n\n");
    std::printf("Required:\n");
    std::printf("  --process <list>     One or more executables\n");
    std::printf("\n");
    std::printf("Proxy (required for --action PROXY):\n");
    std::printf("  --proxy <url>        SOCKS5 proxy URL, e.g. socks5://127.0.0.1:28123\n\n");
    std::printf("Port block (drop matching traffic for --process):\n");
    std::printf("  --block-tcp-ports <list>  Block TCP to listed destination ports (comma-separated)\n");
    std::printf("  --block-udp-ports <list>  Block UDP to listed destination ports (comma-separated)\n");
    std::printf("  --block-stun              Block STUN/ICE UDP (RFC 5389) for --process; whitelist exempt\n");
    std::printf(
        "  --block-doh               Block known DoH resolver IPs (TCP/UDP 443) for --process; whitelist exempt\n");
    std::printf("  --whitelist-process <list>  Process names exempt from proxy/block, --block-stun, --block-doh\n\n");
    std::printf("General:\n");
    std::printf("  --appinfo [0|1]      Send source exe name as SOCKS5 username (default: 0)\n");
    std::printf("  --localhost-via-proxy [0|1]  Route localhost via proxy (default: 0)\n");
    std::printf("  --no-loopback-filter         Omit loopback from WinDivert filter\n");
    std::printf("  --traffic-log [0|1]          Enable traffic logging (default: 0)\n");
    std::printf("  --verbose <0-3>      0=silent, 1=logs, 2=connections, 3=both\n");
    std::printf("  -?, -h, --help       Show this help\n\n");
    std::printf("Example:\n");
    // Each example is split over two calls, the first without a newline, so both parts come out as
    // one line.
    std::printf("  %s --proxy socks5://127.0.0.1:28123 --process msedge.exe", installed_name);
    std::printf(" --verbose 3\n");
    std::printf("  %s --proxy socks5://127.0.0.1:28123 --process msedge.exe", installed_name);
    std::printf(" --block-stun\n\n");
}

}  // namespace vqcli
