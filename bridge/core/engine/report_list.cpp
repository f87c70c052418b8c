#include "engine/report_list.h"

#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/linked_chain.h"
#include "base/no_destructor.h"
#include "runtime/locks.h"
#include "runtime/log_message.h"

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

bool report_seen(const report_key& key) {
    std::shared_lock lock(connection_lock());
    for (const report_entry* e = list().head.get(); e; e = e->next.get())
        if (e->key == key) return true;
    return false;
}

void report_remember(const report_key& key) {
    std::unique_ptr<report_entry> entry(new (std::nothrow) report_entry);
    if (entry == nullptr) return;
    entry->key = key;
    report_list_trim(report_list_limit - 1);
    std::unique_lock lock(connection_lock());
    report_list& l = list();
    entry->next = std::move(l.head);
    l.head = std::move(entry);
    ++l.count;
}

void report_list_clear() { report_list_trim(0); }

void report_list_trim(size_t keep) {
    std::unique_ptr<report_entry> cut;
    {
        std::unique_lock lock(connection_lock());
        report_list& l = list();
        if (l.count <= keep) return;
        std::unique_ptr<report_entry>* link = &l.head;
        for (size_t i = 0; i < keep && *link; ++i) link = &(*link)->next;
        cut = std::move(*link);
        l.count = keep;
    }
    free_chain(std::move(cut));
}

void clear_connection_logs() {
    report_list_clear();
    log_message("Connection logs cleared");
}

}  // namespace vqb
