#include "base/text_copy.h"

#include <cstring>
#include <new>

namespace vqb {

std::unique_ptr<char[]> heap_copy(const char* text, size_t max_chars) {
    const size_t n = text == nullptr ? 0 : strnlen(text, max_chars);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
    if (copy == nullptr) return nullptr;
    if (n > 0) std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    return copy;
}

void copy_into(std::span<char> field, const char* text) {
    if (field.empty()) return;
    const size_t n = text == nullptr ? 0 : strnlen(text, field.size() - 1);
    if (n > 0) std::memcpy(field.data(), text, n);
    field[n] = '\0';
}

}  // namespace vqb
