// Stands in for the WMI query of the system's DNS-over-HTTPS servers
// (ROOT\StandardCimv2, MSFT_DnsClientDohServerAddress, ServerAddress).
#pragma once

#include <string>
#include <vector>

namespace vqcli {

struct doh_server_query_result {
    bool failed = false;
    std::vector<std::string> addresses;  // as reported, UTF-8, before any filtering
};

// Windows: the WMI query. Linux has no such list: the query fails, except in
// test builds, where VQ_CLI_TEST_DOH_LIST may name a file with one address a
// line.
doh_server_query_result query_doh_servers();

}  // namespace vqcli
