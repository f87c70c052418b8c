/*
 * Turns environment variables set for the test run into URLs, a host:port and a CA certificate,
 * and encodes bytes for use in queries. Every lookup goes through one helper, which records a test
 * failure and still returns a text when a variable is missing, so callers need no check of their
 * own.
 */
#include "testing/http_origin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "system/process.h"

namespace qmvacc::testing {

namespace {

std::string origin_variable(const char* name) {
    const auto value = sys::environment_variable(name);
    if (!value) ADD_FAILURE() << name << " is not set: run the test under tools/http_origin/http_origin.py";
    return value.value_or("127.0.0.1:1");
}

}  // namespace

std::string http_origin(const std::string& path) { return "http://" + origin_variable("PELORIN_HTTP_ORIGIN") + path; }
std::string https_origin(const std::string& path) { return "https://" + origin_variable("PELORIN_HTTPS_ORIGIN") + path; }
std::string http_origin6(const std::string& path) { return "http://" + origin_variable("PELORIN_HTTP_ORIGIN6") + path; }
std::string http_origin_host() { return origin_variable("PELORIN_HTTP_ORIGIN"); }

std::string origin_ca_pem() {
    std::ifstream file(origin_variable("PELORIN_HTTP_ORIGIN_CA"), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (text.str().empty()) ADD_FAILURE() << "the test CA could not be read";
    return text.str();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast keeps bytes from 0x80 up non-negative, so the index stays within 0 to 15: byte
        // 0xE9 gives "e", then "9".
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string query_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            // Works on bytes, so a space becomes %20 and a multi-byte character gets one escape
            // per byte.
            out += "%" + hex(std::string_view(&c, 1));
        }
    }
    return out;
}

}  // namespace qmvacc::testing
