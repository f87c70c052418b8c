#include "engine/verdict_sets.h"

#include <array>
#include <atomic>

namespace vqb {

namespace {

using bit_set = std::array<std::atomic<uint32_t>, 65536 / 32>;

constexpr size_t set_count = 4;
std::array<std::array<bit_set, set_count>, 2> g_sets{};

bit_set& set_of(transport proto, verdict_set s) {
    return g_sets[proto == transport::tcp ? 0 : 1][static_cast<size_t>(s)];
}

uint32_t mask(uint16_t port) { return uint32_t{1} << (port % 32); }

void clear_port(transport proto, verdict_set s, uint16_t port) {
    set_of(proto, s)[port / 32].fetch_and(~mask(port), std::memory_order_relaxed);
}

void record(transport proto, verdict_set chosen, uint16_t port) {
    set_port(proto, verdict_set::decided, port);
    for (verdict_set s : {verdict_set::direct, verdict_set::proxied, verdict_set::blocked}) {
        if (s == chosen)
            set_port(proto, s, port);
        else
            clear_port(proto, s, port);
    }
}

}  // namespace

bool port_in(transport proto, verdict_set s, uint16_t port) {
    return (set_of(proto, s)[port / 32].load(std::memory_order_relaxed) & mask(port)) != 0;
}

void set_port(transport proto, verdict_set s, uint16_t port) {
    set_of(proto, s)[port / 32].fetch_or(mask(port), std::memory_order_relaxed);
}

void record_direct(transport proto, uint16_t port) { record(proto, verdict_set::direct, port); }
void record_proxy(transport proto, uint16_t port) { record(proto, verdict_set::proxied, port); }
void record_block(transport proto, uint16_t port) { record(proto, verdict_set::blocked, port); }

void forget_port(transport proto, uint16_t port) {
    for (verdict_set s : {verdict_set::decided, verdict_set::direct, verdict_set::proxied, verdict_set::blocked})
        clear_port(proto, s, port);
}

void clear_all_verdicts() {
    for (auto& per_transport : g_sets)
        for (bit_set& set : per_transport)
            for (std::atomic<uint32_t>& word : set) word.store(0, std::memory_order_relaxed);
}

}  // namespace vqb
