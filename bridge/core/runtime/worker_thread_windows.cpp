// Windows: each worker holds a reference to the module its code lives in and
// leaves through FreeLibraryAndExitThread, so an unload of the library can
// only happen once no worker runs in it.
#include <windows.h>

#include <new>

#include "runtime/worker_thread.h"

namespace vqb {

struct worker_thread::native {
    HANDLE handle = nullptr;
};

namespace {

struct launch {
    void (*run)(void*);
    void* context;
    HMODULE module;
};

DWORD WINAPI thread_start(LPVOID parameter) {
    const launch l = *static_cast<launch*>(parameter);
    delete static_cast<launch*>(parameter);
    l.run(l.context);
    FreeLibraryAndExitThread(l.module, 0);
}

}  // namespace

worker_thread::native_ptr launch_native_thread(void (*run)(void*), void* context) {
    HMODULE module = nullptr;
    // The module holding this code: the DLL, or the program when linked in.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_start),
                            &module))
        return nullptr;
    auto* l = new (std::nothrow) launch{run, context, module};
    worker_thread::native_ptr t(new (std::nothrow) worker_thread::native);
    if (l != nullptr && t != nullptr) t->handle = CreateThread(nullptr, 0, &thread_start, l, 0, nullptr);
    if (t == nullptr || t->handle == nullptr) {
        delete l;
        FreeLibrary(module);
        return nullptr;
    }
    return t;
}

void worker_thread::native_deleter::operator()(native* t) const { delete t; }

void join_native_thread(worker_thread::native& t) {
    if (t.handle == nullptr) return;
    WaitForSingleObject(t.handle, INFINITE);
    CloseHandle(t.handle);
    t.handle = nullptr;
}

void detach_native_thread(worker_thread::native& t) {
    if (t.handle == nullptr) return;
    CloseHandle(t.handle);
    t.handle = nullptr;
}

}  // namespace vqb
