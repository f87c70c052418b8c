#include <cstdlib>
#include <fstream>

#include "doh_server_query.h"

namespace vqcli {

doh_server_query_result query_doh_servers() {
    doh_server_query_result result;
    result.failed = true;
#ifdef VQ_CLI_TEST_BUILD
    const char* list = std::getenv("VQ_CLI_TEST_DOH_LIST");
    if (list == nullptr) return result;
    std::ifstream file(list);
    if (!file) return result;
    result.failed = false;
    for (std::string line; std::getline(file, line);) result.addresses.push_back(line);
#endif
    return result;
}

}  // namespace vqcli
