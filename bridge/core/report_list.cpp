/*
 * Trims the shared report list to its leading entries under the connection lock and frees the rest
 * once the lock is released; clearing is a trim to zero.
 */
#include "report_list.h"

#include <mutex>

#include "linked_chain.h"
#include "locks.h"
#include "log_message.h"
#include "no_destructor.h"

namespace vqb {

namespace {

struct report_list {
    std::unique_ptr<report_entry> head;
    size_t count = 0;
};

report_list& list() {
    static no_destructor<report_list> instance;
    return *instance;
}

}  // namespace

void report_list_clear() { report_list_trim(0); }

void report_list_trim(size_t keep) {
    std::unique_ptr<report_entry> cut;
    {
        std::unique_lock lock(connection_lock());
        report_list& l = list();
        if (l.count <= keep) return;
        // With five entries and keep 2, link stops at the second entry's next and three are cut;
        // with keep 0 it stays on head.
        std::unique_ptr<report_entry>* link = &l.head;
        for (size_t i = 0; i < keep && *link; ++i) link = &(*link)->next;
        cut = std::move(*link);
        l.count = keep;
    }
    free_chain(std::move(cut));
}

}  // namespace vqb

extern "C" VQBRIDGE_API void VQBRIDGE_CALL VQBridge_ClearConnectionLogs(void) {
    vqb::report_list_clear();
    vqb::log_message("Connection logs cleared");
}
