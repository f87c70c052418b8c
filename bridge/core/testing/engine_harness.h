// Test helper: the packet engine driven one packet at a time over the
// in-memory driver, with owner tables and a clock of the caller's, collecting
// what the engine sent and the connection reports it made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "divert/memory_driver.h"
#include "engine/engine_context.h"
#include "testing/fake_owner_tables.h"

namespace vqb {

class engine_harness {
public:
    // A packet the engine sent, with the whole record the driver was handed.
    using sent_packet = memory_driver::packet;

    // Opens a handle with the library's own filter (loopback capture as set).
    engine_harness();
    ~engine_harness();
    engine_harness(const engine_harness&) = delete;
    engine_harness& operator=(const engine_harness&) = delete;

    // One packet through the engine, with the address record the driver
    // gives it; what it sent in answer (empty: dropped, or a packet the
    // driver never hands over, which the driver's refusals then name).
    std::vector<sent_packet> run(std::vector<uint8_t> packet, bool outbound, uint32_t pid = 0);
    // The same with the packet's whole address record, which the driver's
    // capture rule sees as well.
    std::vector<sent_packet> run(std::vector<uint8_t> packet, divert_address address);

    // Sets the connection callback that collects the reports (as at construction).
    static void listen_for_reports();
    // Reports as "name pid source | destination:port | route".
    static std::vector<std::string> reports();
    static void clear_reports();
    // Empties the engine's tables, caches and reports (not the rules).
    static void reset_engine_state();

    fake_owner_tables tables;
    memory_driver driver;
    divert_handle handle = nullptr;
};

}  // namespace vqb
