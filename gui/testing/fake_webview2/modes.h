// The runtime's failures a test asks for with the mode (fake_webview2.mode,
// one line, read each time an environment is asked for; README.md lists
// them with the reference page each comes from):
//   no-runtime                 the loader's function: ERROR_FILE_NOT_FOUND
//   environment-fails          the environment's completion: E_FAIL
//   controller-fails           every controller's completion: E_FAIL
//   controller-fails-once      the same for the next environment only
//   controller-waits           every controller's completion waits for the
//                              tests' complete-controller command
//   busy <step> <n> <code>     the next n environments asked for fail at
//                              `step` (call, environment or controller)
//                              with `code` (invalid-state or busy)
//   page-exits                 its web views' page process exits at every load
//   browser-exits              their browser process exits at every load
//   late-script-completion     the next environment's web view completes its
//                              added scripts only once its browser process
//                              has failed
// A mode "spent" is written back as what is left of it ("" once nothing is).
// A line that is none of these is logged as `bad-mode <line>` and fails
// nothing.
#pragma once

#include <windows.h>

#include "testing/fake_webview2/webview.h"

namespace qmvacc::webview2::fake {

// What one environment meets; S_OK where nothing fails.
struct environment_faults {
    HRESULT call = S_OK;        // the loader's function returns it
    HRESULT completion = S_OK;  // the environment's completion gets it, with no environment
    HRESULT controller = S_OK;  // each of its controllers' completions gets it, with no controller
    bool controller_waits = false;  // each of its controllers' completions waits for the tests
    page_fault page = page_fault::none;
};

// Reads the mode for the environment asked for now, and spends it.
environment_faults faults_of_next_environment();

}  // namespace qmvacc::webview2::fake
