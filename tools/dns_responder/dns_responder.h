// A small DNS server for tests: answers A and AAAA queries over UDP from a
// table the test fills, counts every question it is asked, stays silent for
// names it is told to ignore, and keeps the answers for a name until the test
// lets them go. It serves on a thread of its own until it is destroyed.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class dns_responder {
public:
    // Binds UDP `ip`:`port`; ok() tells whether that worked.
    explicit dns_responder(const std::string& ip, uint16_t port = 53);
    ~dns_responder();
    dns_responder(const dns_responder&) = delete;
    dns_responder& operator=(const dns_responder&) = delete;

    bool ok() const { return fd_ >= 0; }
    // An address record (type 1 or 28 from the address text's family).
    // A name with no record of the asked type gets an empty answer; a name
    // with no record at all gets NXDOMAIN.
    void add(const std::string& name, const std::string& addr_text, uint32_t ttl);
    void ignore(const std::string& name);
    // Answers for the name are kept until release(name).
    void hold(const std::string& name);
    // Sends the answers kept for the name, in the order they were asked for,
    // and answers it at once from then on.
    void release(const std::string& name);
    int queries(const std::string& name, uint16_t qtype) const;
    // Waits until the name was asked for at least `n` times with that type;
    // false after `deadline`.
    bool wait_for_queries(const std::string& name, uint16_t qtype, int n, std::chrono::milliseconds deadline);

private:
    struct outgoing;
    void serve();
    // The reply to a query (empty: none) and the name it is for.
    void answer(const uint8_t* query, size_t len, std::vector<uint8_t>* reply, std::string* name);
    void send(const outgoing& o);

    struct record {
        uint16_t type;
        std::vector<uint8_t> addr;
        uint32_t ttl;
    };
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<record>> records_;
    std::set<std::string> ignored_;
    std::set<std::string> holding_;
    std::map<std::pair<std::string, uint16_t>, int> counts_;
    std::condition_variable asked_;  // counts_ grew
    struct outgoing {
        std::string name;
        std::vector<uint8_t> bytes;
        sockaddr_storage to;
        socklen_t to_len;
    };
    std::deque<outgoing> held_;  // kept replies, in the order they were asked for
    std::thread thread_;
};
