// Bucket chains of owned entries: the tables unlink under their lock and free
// afterwards, one entry at a time so long chains never recurse.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vqb {

template <typename Entry>
void free_chain(std::unique_ptr<Entry> head) {
    while (head) head = std::move(head->next);
}

// Unlinks every entry `expired` accepts from the chain at `link` and returns
// them as a chain of their own.
template <typename Entry, typename Pred>
std::unique_ptr<Entry> unlink_if(std::unique_ptr<Entry>* link, Pred expired) {
    std::unique_ptr<Entry> removed;
    while (*link) {
        if (expired(**link)) {
            std::unique_ptr<Entry> victim = std::move(*link);
            *link = std::move(victim->next);
            victim->next = std::move(removed);
            removed = std::move(victim);
        } else {
            link = &(*link)->next;
        }
    }
    return removed;
}

// Frees every entry `expired` accepts, one bucket at a time: each is unlinked
// under `lock` held exclusively and freed after it is released.
template <typename Entry, size_t N, typename Pred>
void sweep_buckets(std::array<std::unique_ptr<Entry>, N>& buckets, std::shared_mutex& lock, Pred expired) {
    for (std::unique_ptr<Entry>& bucket : buckets) {
        std::unique_ptr<Entry> removed;
        {
            std::unique_lock guard(lock);
            removed = unlink_if(&bucket, expired);
        }
        free_chain(std::move(removed));
    }
}

}  // namespace vqb
