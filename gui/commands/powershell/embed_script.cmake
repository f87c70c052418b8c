# Writes OUTPUT, a C++ source whose function FUNCTION returns the bytes of
# INPUT exactly as they are stored (no line-end or encoding change).
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
math(EXPR byte_count "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"commands/powershell/embedded_scripts.h\"

namespace {
constexpr char bytes[${byte_count} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view qmvacc::${FUNCTION}() { return {bytes, ${byte_count}}; }
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
