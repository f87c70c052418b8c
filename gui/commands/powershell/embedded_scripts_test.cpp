#include "commands/powershell/embedded_scripts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

namespace qmvacc {
namespace {

// No real PowerShell runs these scripts in the tests, so their bytes are
// pinned: a change to a script fails here until it has been tried on Windows
// and the pins below are updated with it.
struct pinned_script {
    const char* name;
    std::string_view text;
    std::size_t size;
    unsigned long crc32;
    std::set<std::string> environment;  // the $env: names it reads
};

std::set<std::string> environment_names(std::string_view text) {
    std::set<std::string> names;
    for (std::size_t at = text.find("$env:"); at != std::string_view::npos; at = text.find("$env:", at + 1)) {
        std::size_t end = at + 5;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        names.emplace(text.substr(at + 5, end - at - 5));
    }
    return names;
}

TEST(EmbeddedScripts, BytesArePinned) {
    const pinned_script scripts[] = {
        {"description", description_script_text(), 1023, 0x4f2b29f0, {"QMV_EXE_PATH_FILE", "QMV_RESULT_PATH"}},
        {"icon", icon_script_text(), 1227, 0xe2e6baca, {"QMV_EXE_PATH_FILE", "QMV_RESULT_PATH", "QMV_LOG_PATH"}},
        {"launcher",
         launcher_script_text(),
         1262,
         0x63164135,
         {"QMV_ADMIN_PROGRAM_FILE", "QMV_ADMIN_ARGUMENTS_FILE", "QMV_ADMIN_DIRECTORY_FILE", "QMV_ADMIN_OUTPUT_PATH",
          "QMV_ADMIN_ERROR_PATH"}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        const auto* bytes = reinterpret_cast<const Bytef*>(script.text.data());
        EXPECT_EQ(script.text.size(), script.size);
        EXPECT_EQ(crc32(0, bytes, static_cast<uInt>(script.text.size())), script.crc32);
        // Plain ASCII with line feeds: the byte-order mark is the writer's to add.
        EXPECT_TRUE(std::all_of(script.text.begin(), script.text.end(),
                                [](char c) { return c == '\n' || (c >= ' ' && c < 0x7f); }));
        EXPECT_TRUE(script.text.ends_with("\n"));
        EXPECT_EQ(environment_names(script.text), script.environment);
    }
}

}  // namespace
}  // namespace qmvacc
