// Linux: the shared library's constructor and destructor are its load and
// unload entry point.
#include "control/lifecycle.h"

namespace {

__attribute__((constructor)) void on_load() { vqb::library_load(); }

__attribute__((destructor)) void on_unload() { vqb::library_unload(vqb::unload_kind::library_unload); }

}  // namespace
