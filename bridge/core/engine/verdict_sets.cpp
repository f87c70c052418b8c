#include "engine/verdict_sets.h"

#include <array>
#include <atomic>

namespace vqb {

namespace {

using bit_set = std::array<std::atomic<uint32_t>, 65536 / 32>;

std::array<bit_set, 4> g_sets{};

bit_set& set_of(verdict_set s) { return g_sets[static_cast<size_t>(s)]; }

uint32_t mask(uint16_t port) { return uint32_t{1} << (port % 32); }

void clear_port(verdict_set s, uint16_t port) {
    set_of(s)[port / 32].fetch_and(~mask(port), std::memory_order_relaxed);
}

void record(verdict_set chosen, uint16_t port) {
    set_port(verdict_set::decided, port);
    for (verdict_set s : {verdict_set::direct, verdict_set::proxied, verdict_set::blocked}) {
        if (s == chosen)
            set_port(s, port);
        else
            clear_port(s, port);
    }
}

}  // namespace

bool port_in(verdict_set s, uint16_t port) {
    return (set_of(s)[port / 32].load(std::memory_order_relaxed) & mask(port)) != 0;
}

void set_port(verdict_set s, uint16_t port) { set_of(s)[port / 32].fetch_or(mask(port), std::memory_order_relaxed); }

void record_direct(uint16_t port) { record(verdict_set::direct, port); }
void record_proxy(uint16_t port) { record(verdict_set::proxied, port); }
void record_block(uint16_t port) { record(verdict_set::blocked, port); }

void forget_port(uint16_t port) {
    for (verdict_set s : {verdict_set::decided, verdict_set::direct, verdict_set::proxied, verdict_set::blocked})
        clear_port(s, port);
}

void clear_decided_and_direct() {
    for (verdict_set s : {verdict_set::decided, verdict_set::direct})
        for (std::atomic<uint32_t>& word : set_of(s)) word.store(0, std::memory_order_relaxed);
}

}  // namespace vqb
