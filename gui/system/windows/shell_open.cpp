// The shell's open on Windows: the target handed to its default handler
// through ShellExecuteW. A file of its own, compiled a second time with its
// test seam for the Windows test program (CMakeLists.txt).
#include <windows.h>
#include <shellapi.h>

#include "system/child_process.h"
#include "system/windows/com_apartment.h"
#include "system/windows/last_error.h"
#include "system/windows/shell_open_seam.h"
#include "system/windows/wide_text.h"

#ifdef QMVACC_TEST_SEAMS
#include <atomic>
#endif

namespace sys {
namespace {

#ifdef QMVACC_TEST_SEAMS
std::atomic<const std::function<void()>*> test_hook{nullptr};
#endif

void before_the_shell_call() {
#ifdef QMVACC_TEST_SEAMS
    if (const std::function<void()>* hook = test_hook.load()) (*hook)();
#endif
}

}  // namespace

#ifdef QMVACC_TEST_SEAMS
void set_shell_open_hook(const std::function<void()>* hook) { test_hook.store(hook); }
#endif

// The shell may hand the target to extensions of its own, made through COM,
// some of which want a single-threaded apartment. A thread already in the
// multithreaded one stays there: most targets need no extension at all.
std::optional<os_error> open_with_default_handler(const std::string& target) {
    const com_apartment com(apartment::single_threaded);
    before_the_shell_call();
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", to_wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return last_error();
    return std::nullopt;
}

}  // namespace sys
