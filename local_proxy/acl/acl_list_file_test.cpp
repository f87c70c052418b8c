/*
 * Checks the reader end to end: fixtures write an encrypted list to a temporary folder, the public
 * entry point reads it back, and return code, delivered lines and captured log are compared. One
 * table covers line splitting, the length limit, gzip members and damage to size, padding, wrapper
 * and stream end. Separate tests cover missing and empty files, text larger than the inflate
 * window, a handler that stops, and null arguments. A read has to happen between starting and
 * collecting the stderr capture, or its log is missed.
 */
#include "acl/acl_list_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acl_fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Copies each line, since the pointer refers to the splitter's buffer, which the next line
// overwrites.
int collect(const char* line, int len, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(line, static_cast<size_t>(len));
    return 0;
}

struct read_outcome {
    int rc;
    std::vector<std::string> lines;
    std::string log;
};

read_outcome read_list(const std::string& path, const char* password) {
    read_outcome out;
    CaptureStderr();
    out.rc = vq_decrypt_file_foreach_line(path.c_str(), password, collect, &out.lines);
    out.log = GetCapturedStderr();
    return out;
}

const std::string kLong300(300, 'a');
// 1 + 254 bytes, exactly the limit: the longest line still delivered.
const std::string kExact255 = "$" + std::string(254, 'b');
// Log prefix of the warnings from vq_decrypt_file_foreach_line; skipped long lines carry it too,
// as the splitter logs under that name.
const std::string kDecryptFailed = " WARN  [vq_decrypt_file_foreach_line:";

TEST(AclListFile, ReadsLinesAndRefusesBrokenFiles) {
    struct Case {
        const char* name;
        std::string text;
        acl_list_build how;
        int rc;
        std::vector<std::string> lines;
        std::string log;  // expected in the log; empty: the log must be empty
    } cases[] = {
        {"LF lines", "$a.org:1\n10.0.0.0/8:2\n", {}, 0, {"$a.org:1", "10.0.0.0/8:2"}, ""},
        {"CR, LF, CR LF and empty lines", "a\r\n\r\nb", {}, 0, {"a", "b"}, ""},
        {"lone CRs and a last line without end", "x\ry\n\nz\r\rw", {}, 0, {"x", "y", "z", "w"}, ""},
        {"one letter, no line end", "q", {}, 0, {"q"}, ""},
        {"empty text", "", {}, 0, {}, ""},
        {"line of exactly 255 bytes", kExact255 + "\n", {}, 0, {kExact255}, ""},
        {"longer line skipped whole, not cut", "$ok\n" + kLong300 + "\r\n$next", {}, 0, {"$ok", "$next"},
         "rule line of 300 bytes is longer than 255, skipped\r\n"},
        {"256-byte last line skipped", "$ok\n" + std::string(256, 'c'), {}, 0, {"$ok"},
         "rule line of 256 bytes is longer than 255, skipped\r\n"},
        {"three gzip members, a line across a boundary", "$first\n$second-line-long\n$third\n",
         {.members = 3}, 0, {"$first", "$second-line-long", "$third"}, ""},
        {"size not a multiple of 16", "$a\n", {.append_bytes = 5}, -1, {}, "Decryption failed. Wrong password?\r\n"},
        {"wrong password (another file name)", "$a\n", {.password = "daily.acl"}, -1, {},
         "Decryption failed. Wrong password?\r\n"},
        {"last byte 0", "$a\n", {.pad_byte = 0}, -1, {}, "Decryption failed. Wrong password?\r\n"},
        {"last byte 17", "$a\n", {.pad_byte = 17}, -1, {}, "Decryption failed. Wrong password?\r\n"},
        {"padding bytes that differ", "$a\n", {.pad_byte = 3}, -1, {}, "Decryption failed. Wrong password?\r\n"},
        {"zlib wrapper", "$a\n", {.wrapper = "zlib"}, -1, {}, "Decompression failed.\r\n"},
        {"raw deflate", "$a\n", {.wrapper = "raw"}, -1, {}, "Decompression failed.\r\n"},
        {"gzip cut in its trailer", "$a\n$b\n", {.cut_compressed = 4}, -1, {"$a", "$b"}, "Decompression failed.\r\n"},
        {"gzip cut in its data", "$a\n$b\n", {.cut_compressed = 12}, -1, {}, "Decompression failed.\r\n"},
    };
    // Every file is named cn.acl.20260108 (the password), each in a folder of its own.
    temp_dir dir;
    // Files and cases share an index, so the order built here must stay the order read below.
    std::vector<acl_list_file> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::filesystem::create_directory(dir.file(std::to_string(i)));
        files.push_back({dir.file(std::to_string(i) + "/cn.acl.20260108"), cases[i].text, cases[i].how});
    }
    ASSERT_TRUE(write_acl_lists(files));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Names the table row in failure messages.
        SCOPED_TRACE(c.name);
        const read_outcome r = read_list(files[i].path, "cn.acl.20260108");
        EXPECT_EQ(r.rc, c.rc);
        // For a failing case with no lines listed, the lines are left unchecked, as a cut stream
        // may deliver some before the error. Where lines are listed, as for the cut trailer, they
        // must have arrived although rc is -1.
        if (c.rc == 0 || !c.lines.empty()) {
            EXPECT_EQ(r.lines, c.lines);
        }
        if (c.log.empty()) {
            EXPECT_EQ(r.log, "");
        } else {
            EXPECT_NE(r.log.find(kDecryptFailed), std::string::npos) << r.log;
            EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
        }
    }
}

// Both reads fail with -1, but only the missing file gets an error from crypt_read_file; the empty
// one is reported by its caller alone.
TEST(AclListFile, MissingAndEmptyFiles) {
    temp_dir dir;
    const read_outcome missing = read_list(dir.file("nope.acl"), "nope.acl");
    EXPECT_EQ(missing.rc, -1);
    EXPECT_NE(missing.log.find(" ERROR [crypt_read_file:"), std::string::npos) << missing.log;
    EXPECT_NE(missing.log.find("file[" + dir.file("nope.acl") + "] NOT found!\r\n"), std::string::npos);
    EXPECT_NE(missing.log.find("Failed to read encrypted file.\r\n"), std::string::npos);

    std::ofstream(dir.file("empty.acl")).close();
    const read_outcome empty = read_list(dir.file("empty.acl"), "empty.acl");
    EXPECT_EQ(empty.rc, -1);
    EXPECT_NE(empty.log.find(" WARN  [vq_decrypt_file_foreach_line:"), std::string::npos) << empty.log;
    EXPECT_NE(empty.log.find("Failed to read encrypted file.\r\n"), std::string::npos);
    EXPECT_EQ(empty.log.find("NOT found"), std::string::npos);
}

TEST(AclListFile, LinesAcrossManyInflateWindows) {
    // About 150 KiB of text: lines cross the 16 KiB output windows.
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 6000; ++i) {
        // The running number makes each line unique, so a lost, doubled or reordered line shows up
        // in the comparison; i = 7 gives "$host-7.example.org:2".
        expected.push_back("$host-" + std::to_string(i) + ".example.org:" + std::to_string(i % 5));
        // Odd lines end in CR LF and even ones in LF, so both forms are mixed in one stream.
        text += expected.back() + (i % 2 ? "\r\n" : "\n");
    }
    temp_dir dir;
    const std::string path = dir.file("oversea.acl.20260108");
    ASSERT_TRUE(write_acl_list(path, text, {.members = 2}));
    const read_outcome r = read_list(path, "oversea.acl.20260108");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.lines, expected);
}

TEST(AclListFile, HandlerStopsTheRead) {
    temp_dir dir;
    const std::string path = dir.file("daily.acl");
    ASSERT_TRUE(write_acl_list(path, "one\ntwo\nthree"));
    int calls = 0;
    // Any non-zero result stops the read; the 7 shows that the value itself is not passed on, as
    // the caller sees -1.
    const auto stop_at_two = [](const char*, int, void* user) { return ++*static_cast<int*>(user) == 2 ? 7 : 0; };
    EXPECT_EQ(vq_decrypt_file_foreach_line(path.c_str(), "daily.acl", stop_at_two, &calls), -1);
    // Exactly two calls: "three" is not offered once the handler has refused "two".
    EXPECT_EQ(calls, 2);
    // The last line, delivered after the end marker, can stop it too.
    calls = 0;
    const auto stop_at_three = [](const char*, int, void* user) { return ++*static_cast<int*>(user) == 3 ? 1 : 0; };
    EXPECT_EQ(vq_decrypt_file_foreach_line(path.c_str(), "daily.acl", stop_at_three, &calls), -1);
    EXPECT_EQ(calls, 3);
}

// The null checks come before any file access or handler call. Opening "/nonexistent" would log an
// error, so the empty log shows that the function returned early; that also keeps collect from
// using its null user pointer.
TEST(AclListFile, MissingArgumentsFailSilently) {
    CaptureStderr();
    EXPECT_EQ(vq_decrypt_file_foreach_line(nullptr, "p", collect, nullptr), -1);
    EXPECT_EQ(vq_decrypt_file_foreach_line("/nonexistent", nullptr, collect, nullptr), -1);
    EXPECT_EQ(vq_decrypt_file_foreach_line("/nonexistent", "p", nullptr, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
