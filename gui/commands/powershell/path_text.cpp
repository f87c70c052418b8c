/*
 * Takes Windows paths apart purely as text, without asking the file system. after_prefix cuts off
 * the drive, share or device part, final_component walks the rest and keeps the last real
 * component, and file_stem drops the extension from that. The views passed between them point into
 * the caller's text and are valid only as long as it is.
 */
#include "commands/powershell/path_text.h"

namespace qmvacc {
namespace {

constexpr std::string_view verbatim_prefix = "\\\\?\\";

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The next component of `rest` (separators before it skipped), removed from `rest`.
std::string_view take_component(std::string_view& rest) {
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end);
    return component;
}

bool is_drive(std::string_view text) {
    // Setting bit 0x20 folds ASCII capitals to small letters ('C' 0x43 becomes 'c' 0x63), so one
    // range test covers both.
    return text.size() >= 2 && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':';
}

// `path` after its prefix: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share",
// "\\.\device" and the like.
std::string_view after_prefix(std::string_view path) {
    // Must come before the plain network test, which would match too: it would take "?" and "UNC"
    // as server and share, and "\\?\UNC\server\share" would then end in a component "share"
    // instead of in none.
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && (path[2] == '?' || path[2] == '.') &&
        is_separator(path[3])) {
        std::string_view rest = path.substr(4);
        const std::string_view first = take_component(rest);
        if (first == "UNC") {
            take_component(rest);
            take_component(rest);
        }
        return rest;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::string_view rest = path.substr(2);
        take_component(rest);
        take_component(rest);
        return rest;
    }
    return is_drive(path) ? path.substr(2) : path;
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view text) {
    if (text.size() > 3 && text.starts_with(verbatim_prefix)) text.remove_prefix(verbatim_prefix.size());
    return std::string(text);
}

std::optional<std::string_view> final_component(std::string_view path) {
    std::string_view rest = after_prefix(path);
    std::optional<std::string_view> last;
    while (!rest.empty()) {
        const std::string_view component = take_component(rest);
        // A trailing separator yields one last empty component, so "dir\" keeps "dir".
        if (!component.empty() && component != ".") last = component;
    }
    // Tested after the walk because only the last component counts: "a\..\b" still gives "b".
    if (last == "..") return std::nullopt;
    return last;
}

std::string file_stem(std::string_view path) {
    const auto name = final_component(path);
    if (!name) return {};
    const std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(*name);
    return std::string(name->substr(0, dot));
}

}  // namespace qmvacc
