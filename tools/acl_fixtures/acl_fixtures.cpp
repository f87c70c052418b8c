#include "acl_fixtures.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "subprocess.h"

bool write_acl_list(const std::string& path, std::string_view text, const acl_list_build& how) {
    const std::string plain = path + ".plain";
    {
        std::ofstream f(plain, std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!f) return false;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", MAKE_ACL_LIST, path, "--input", plain,
                                     "--wrapper", how.wrapper, "--members", std::to_string(how.members),
                                     "--cut-compressed", std::to_string(how.cut_compressed),
                                     "--append-bytes", std::to_string(how.append_bytes)};
    if (how.password) argv.insert(argv.end(), {"--password", *how.password});
    if (how.pad_byte) argv.insert(argv.end(), {"--pad-byte", std::to_string(*how.pad_byte)});
    subprocess p(argv);
    const auto status = p.wait(std::chrono::seconds(30));
    std::filesystem::remove(plain);
    if (status != 0) {
        fprintf(stderr, "make_acl_list.py failed: %s\n", p.err().c_str());
        return false;
    }
    return true;
}

std::string geo_fixture(const char* name) { return std::string(ACL_FIXTURE_DIR) + "/" + name; }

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
