// A small DNS server for tests: answers A and AAAA queries over UDP from a
// table the test fills, counts every question it is asked, and stays silent
// for names it is told to ignore. It serves on a thread of its own until it
// is destroyed.
#pragma once

#include <sys/socket.h>

#include <chrono>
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
    // Answers for the name leave `ms` milliseconds after the query came.
    void delay(const std::string& name, int ms);
    int queries(const std::string& name, uint16_t qtype) const;

private:
    void serve();
    // The reply to a query (empty: none) and how long it waits before it leaves.
    void answer(const uint8_t* query, size_t len, std::vector<uint8_t>* reply, int* delay_ms);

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
    std::map<std::string, int> delays_;
    std::map<std::pair<std::string, uint16_t>, int> counts_;
    struct outgoing {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        sockaddr_storage to;
        socklen_t to_len;
    };
    std::deque<outgoing> held_;  // delayed replies, in the order they are due (one delay per test)
    std::thread thread_;
};
