// Fixtures for velbo's rule-list and GeoIP tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How make_acl_list.py builds (or damages) a list file.
struct acl_list_build {
    std::optional<std::string> password = std::nullopt;  // default: the file's own name
    std::string wrapper = "gzip";         // "gzip", "zlib" or "raw"
    int members = 1;                      // gzip members
    int cut_compressed = 0;               // bytes cut from the compressed stream's end
    std::optional<int> pad_byte = std::nullopt;  // overwrites the last padding byte
    int append_bytes = 0;                 // bytes appended to the encrypted file
};

// Writes `text` as an encrypted list file at `path`; false (with the
// generator's output on stderr) when the generator fails.
bool write_acl_list(const std::string& path, std::string_view text, const acl_list_build& how = {});

// The same for many files in one run of the generator.
struct acl_list_file {
    std::string path;
    std::string text;
    acl_list_build how;
};
bool write_acl_lists(const std::vector<acl_list_file>& files);

// A MaxMind DB written at build time: "geo_main.mmdb", "geo_code_numbers.mmdb"
// or "geo_ipv4_only.mmdb" (network lists beside the generator).
std::string geo_fixture(const char* name);

// An IPv4 address text in network byte order (0 when it does not parse).
uint32_t ipv4_net(const char* text);

// A fresh directory, removed with everything in it at the end of its scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
