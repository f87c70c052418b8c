#include "acl_fixtures.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "subprocess.h"

bool write_acl_lists(const std::vector<acl_list_file>& files) {
    if (files.empty()) return true;
    // One tab-separated argument line per file, each text in a file of its own.
    const std::string batch = files.front().path + ".batch";
    std::vector<std::string> plains;
    std::ofstream jobs(batch);
    for (const auto& f : files) {
        plains.push_back(f.path + ".plain");
        std::ofstream(plains.back(), std::ios::binary) << f.text;
        const acl_list_build& how = f.how;
        jobs << f.path << "\t--input\t" << plains.back() << "\t--wrapper\t" << how.wrapper << "\t--members\t"
             << how.members << "\t--cut-compressed\t" << how.cut_compressed << "\t--append-bytes\t" << how.append_bytes;
        if (how.password) jobs << "\t--password\t" << *how.password;
        if (how.pad_byte) jobs << "\t--pad-byte\t" << *how.pad_byte;
        jobs << "\n";
    }
    jobs.close();
    subprocess p({"/usr/bin/python3", MAKE_ACL_LIST, "--batch", batch});
    const auto status = p.wait(std::chrono::seconds(60));
    std::filesystem::remove(batch);
    for (const auto& plain : plains) std::filesystem::remove(plain);
    if (!jobs || status != 0) {
        fprintf(stderr, "make_acl_list.py failed: %s\n", p.err().c_str());
        return false;
    }
    return true;
}

bool write_acl_list(const std::string& path, std::string_view text, const acl_list_build& how) {
    return write_acl_lists({{path, std::string(text), how}});
}

std::string geo_fixture(const char* name) { return std::string(ACL_FIXTURE_DIR) + "/" + name; }

uint32_t ipv4_net(const char* text) {
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

temp_dir::temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velbo-acl-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}
