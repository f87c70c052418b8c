#include "testing/scapy_reader.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "testing/packet_builder.h"

namespace vqb {

std::vector<std::string> scapy_read(const std::vector<engine_harness::sent_packet>& packets, bool udp_data) {
    if (packets.empty()) return {};
    char path[] = "/tmp/vq_packets_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    {
        std::ofstream out(path);
        for (const auto& p : packets) out << to_hex(p.bytes) << '\n';
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + VQ_PACKET_VERIFIER + " " + path + (udp_data ? " --udp-data" : "");
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    if (pipe != nullptr) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            lines.push_back(std::move(text));
        }
        pclose(pipe);
    }
    std::remove(path);
    if (lines.size() != packets.size()) throw std::runtime_error("the packet verifier (python3-scapy) did not answer");
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = (packets[i].address.outbound() ? "out " : "in ") + lines[i];
    return lines;
}

}  // namespace vqb
