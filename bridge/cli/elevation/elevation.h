// Stands in for the token elevation query: whether this process may divert
// packets.
#pragma once

namespace vqcli {

// Windows: the process token is elevated. Linux: effective root, or the
// network administration capability in the effective set.
bool process_is_elevated();

}  // namespace vqcli
