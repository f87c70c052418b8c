#include "divert/memory_driver.h"

#include <algorithm>
#include <cstring>

namespace vqb {

memory_driver::handle_state* memory_driver::find_locked(divert_handle handle) {
    for (const auto& h : handles_)
        if (h.get() == handle && !h->closed) return h.get();
    return nullptr;
}

uint32_t memory_driver::open(const char* filter, divert_layer layer, int16_t priority, uint64_t flags,
                             divert_handle& handle) {
    std::lock_guard lock(mutex_);
    opens_.push_back({filter ? filter : "", layer, priority, flags});
    handle = nullptr;
    if (open_error_ != 0) return open_error_;
    std::optional<filter_program> program = filter_program::compile(filter ? filter : "");
    if (!program) return win_error::invalid_parameter;
    handles_.push_back(std::make_unique<handle_state>(std::move(*program)));
    handle = handles_.back().get();
    return 0;
}

uint32_t memory_driver::set_param(divert_handle handle, divert_param param, uint64_t value) {
    std::lock_guard lock(mutex_);
    handle_state* h = find_locked(handle);
    const auto index = static_cast<size_t>(param);
    if (h == nullptr) return win_error::invalid_handle;
    if (index >= std::size(h->params)) return win_error::invalid_parameter;
    h->params[index] = value;
    return 0;
}

uint32_t memory_driver::recv(divert_handle handle, std::span<uint8_t> buffer, uint32_t& length,
                             divert_address& address) {
    std::unique_lock lock(mutex_);
    for (;;) {
        handle_state* h = find_locked(handle);
        if (h == nullptr) return win_error::invalid_handle;
        if (!h->queue.empty()) {
            packet p = std::move(h->queue.front());
            h->queue.pop_front();
            if (p.bytes.size() > buffer.size()) return win_error::insufficient_buffer;
            std::copy(p.bytes.begin(), p.bytes.end(), buffer.begin());
            length = static_cast<uint32_t>(p.bytes.size());
            address = p.address;
            return 0;
        }
        if (h->receive_shut) return win_error::no_data;
        changed_.wait(lock);
    }
}

uint32_t memory_driver::send(divert_handle handle, std::span<const uint8_t> bytes, const divert_address& address) {
    {
        std::lock_guard lock(mutex_);
        handle_state* h = find_locked(handle);
        if (h == nullptr) return win_error::invalid_handle;
        if (h->send_shut) return win_error::no_data;
        sent_.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), address});
    }
    changed_.notify_all();
    return 0;
}

uint32_t memory_driver::shutdown(divert_handle handle, divert_shutdown how) {
    {
        std::lock_guard lock(mutex_);
        handle_state* h = find_locked(handle);
        if (h == nullptr) return win_error::invalid_handle;
        const auto bits = static_cast<int32_t>(how);
        if (bits & static_cast<int32_t>(divert_shutdown::receive)) h->receive_shut = true;
        if (bits & static_cast<int32_t>(divert_shutdown::send)) h->send_shut = true;
    }
    changed_.notify_all();
    return 0;
}

uint32_t memory_driver::close(divert_handle handle) {
    {
        std::lock_guard lock(mutex_);
        handle_state* h = find_locked(handle);
        if (h == nullptr) return win_error::invalid_handle;
        h->closed = true;
        h->queue.clear();
    }
    changed_.notify_all();
    return 0;
}

void memory_driver::fail_open_with(uint32_t error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
}

bool memory_driver::push_packet(std::span<const uint8_t> bytes, const divert_address& address) {
    {
        std::lock_guard lock(mutex_);
        auto newest = std::find_if(handles_.rbegin(), handles_.rend(), [](const auto& h) { return !h->closed; });
        if (newest == handles_.rend()) return false;
        packet_headers headers;
        if (!parse(bytes, headers) || !(*newest)->filter.matches(bytes, headers, address)) return false;
        (*newest)->queue.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), address});
    }
    changed_.notify_all();
    return true;
}

std::vector<memory_driver::packet> memory_driver::wait_for_sent(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
    return sent_;
}

std::vector<memory_driver::open_call> memory_driver::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

uint64_t memory_driver::param(divert_param which) const {
    std::lock_guard lock(mutex_);
    if (handles_.empty()) return 0;
    return handles_.back()->params[static_cast<size_t>(which)];
}

size_t memory_driver::open_handle_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return !h->closed; }));
}

void memory_driver::release_history() {
    std::lock_guard lock(mutex_);
    std::erase_if(handles_, [](const auto& h) { return h->closed; });
    if (handles_.empty()) std::vector<std::unique_ptr<handle_state>>().swap(handles_);
    std::vector<open_call>().swap(opens_);
    std::vector<packet>().swap(sent_);
}

}  // namespace vqb
