// Copies of caller texts: the library never keeps a caller's pointer. Longer
// texts are cut to the room given, never refused.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vqb {

// Heap copy of at most `max_chars` characters of `text` (nullptr counts as
// empty); nullptr only when memory runs out.
std::unique_ptr<char[]> heap_copy(const char* text, size_t max_chars);

// Copies `text` (nullptr counts as empty) into a fixed field, cut to fit.
void copy_into(std::span<char> field, const char* text);

inline bool is_empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace vqb
