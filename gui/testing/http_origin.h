// The test origin's addresses and CA (tools/http_origin/http_origin.py runs
// the tests that use them).
#pragma once

#include <string>
#include <string_view>

namespace qmvacc::testing {

// "http://127.0.0.1:<port>" + path, "https://127.0.0.1:<port>" + path and
// "http://[::1]:<port>" + path. A missing origin fails the test.
std::string http_origin(const std::string& path);
std::string https_origin(const std::string& path);
std::string http_origin6(const std::string& path);

// host:port of the plain HTTP origin.
std::string http_origin_host();

// The test CA's certificate, PEM.
std::string origin_ca_pem();

// The bytes as lower-case hex digits, for the origin's `body` parameter.
std::string hex(std::string_view bytes);

// The text percent-encoded for a query value (all but letters and digits).
std::string query_value(std::string_view text);

}  // namespace qmvacc::testing
