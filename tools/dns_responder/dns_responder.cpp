#include "dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "dns_wire_builder.h"

namespace {

// The question of a plain query: uncompressed name (lower-cased), type, and
// where the question ends. False for anything else.
bool parse_question(const uint8_t* msg, size_t len, std::string* name, uint16_t* qtype, size_t* end) {
    if (len < 12 || (msg[4] << 8 | msg[5]) != 1) return false;
    size_t p = 12;
    name->clear();
    while (p < len && msg[p] != 0) {
        const size_t label = msg[p];
        if (label > 63 || p + 1 + label > len) return false;
        if (!name->empty()) *name += '.';
        for (size_t i = 0; i < label; ++i) *name += static_cast<char>(std::tolower(msg[p + 1 + i]));
        p += 1 + label;
    }
    if (p + 5 > len) return false;
    *qtype = static_cast<uint16_t>(msg[p + 1] << 8 | msg[p + 2]);
    *end = p + 5;
    return true;
}

}  // namespace

dns_responder::dns_responder(const std::string& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 || pipe(stop_pipe_) != 0) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

dns_responder::~dns_responder() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    for (int fd : stop_pipe_)
        if (fd >= 0) close(fd);
}

void dns_responder::add(const std::string& name, const std::string& addr_text, uint32_t ttl) {
    const bool v6 = addr_text.find(':') != std::string::npos;
    std::lock_guard lock(mutex_);
    records_[name].push_back({static_cast<uint16_t>(v6 ? 28 : 1), v6 ? ipv6_bytes(addr_text) : ipv4_bytes(addr_text), ttl});
}

void dns_responder::ignore(const std::string& name) {
    std::lock_guard lock(mutex_);
    ignored_.insert(name);
}

int dns_responder::queries(const std::string& name, uint16_t qtype) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find({name, qtype});
    return it == counts_.end() ? 0 : it->second;
}

void dns_responder::hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    holding_.insert(name);
}

void dns_responder::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    holding_.erase(name);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->name != name) {
            ++it;
            continue;
        }
        send(*it);
        it = held_.erase(it);
    }
}

bool dns_responder::wait_for_queries(const std::string& name, uint16_t qtype, int n,
                                     std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, deadline, [&] {
        const auto it = counts_.find({name, qtype});
        return it != counts_.end() && it->second >= n;
    });
}

void dns_responder::send(const outgoing& o) {
    sendto(fd_, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), o.to_len);
}

void dns_responder::serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        uint8_t buf[4096];
        outgoing o{};
        o.to_len = sizeof(o.to);
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&o.to), &o.to_len);
        if (n <= 0) continue;
        answer(buf, static_cast<size_t>(n), &o.bytes, &o.name);
        if (o.bytes.empty()) continue;
        // Kept, or sent, under the lock that release() takes: none is left behind.
        std::lock_guard lock(mutex_);
        if (holding_.count(o.name)) held_.push_back(std::move(o));
        else send(o);
    }
}

void dns_responder::answer(const uint8_t* query, size_t len, std::vector<uint8_t>* reply, std::string* asked) {
    std::string name;
    uint16_t qtype = 0;
    size_t question_end = 0;
    if (!parse_question(query, len, &name, &qtype, &question_end)) return;
    std::vector<record> matching;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        ++counts_[{name, qtype}];
        asked_.notify_all();
        if (ignored_.count(name)) return;
        const auto it = records_.find(name);
        known = it != records_.end();
        if (known)
            for (const record& r : it->second)
                if (r.type == qtype) matching.push_back(r);
    }
    dns_wire_builder b;
    const auto id = static_cast<uint16_t>(query[0] << 8 | query[1]);
    b.header(id, known ? 0x8180 : 0x8183, 1, static_cast<uint16_t>(matching.size()), 0, 0);
    b.raw(std::vector<uint8_t>(query + 12, query + question_end));
    for (const record& r : matching) b.pointer(12).rr_body(r.type, r.ttl, r.addr);
    *reply = b.bytes();
    *asked = name;
}
