// The shell's open as the Windows test program sees it: the shipped program
// is built without this.
#pragma once

#ifdef QMVACC_TEST_SEAMS  // test builds only, never the shipped program
#include <functional>

namespace sys {

// Runs `hook` on the calling thread as each open is about to ask the shell,
// with the thread's COM as the call meets it; nullptr: nothing again. The
// hook must outlive every open that runs it.
void set_shell_open_hook(const std::function<void()>* hook);

}  // namespace sys
#endif
