// A folder of its own for one run of the command-line tool: a copy of the
// program with the library of the test's choice beside it, readable by any
// user, removed when the test ends.
#pragma once

#include <string>
#include <vector>

class cli_folder {
public:
    // `library` is copied in as the library the program loads; empty for none.
    explicit cli_folder(const std::string& library);
    ~cli_folder();
    cli_folder(const cli_folder&) = delete;
    cli_folder& operator=(const cli_folder&) = delete;

    const std::string& program() const { return program_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string program_;
};

// The lines of a text file; empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);
