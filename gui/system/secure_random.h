// The system's secure random generator.
#pragma once

#include <cstddef>
#include <span>

namespace sys {

// Fills `out` from the system's secure random generator; throws std::system_error.
void secure_random(std::span<std::byte> out);

}  // namespace sys
