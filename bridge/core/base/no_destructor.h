// Library-wide state that must outlive every static destructor: the unload
// entry point runs after them and still needs the tables and locks.
#pragma once

#include <new>
#include <utility>

namespace vqb {

template <typename T>
class no_destructor {
public:
    template <typename... Args>
    explicit no_destructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    no_destructor(const no_destructor&) = delete;
    no_destructor& operator=(const no_destructor&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vqb
