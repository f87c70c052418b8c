/*
 * Tests option texts by their form alone: whether a program list holds a usable name, and whether
 * a port list has only permitted characters.
 */
#include "option_checks.h"

#include "text/ascii.h"

namespace vqcli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view program_name(std::string_view piece) {
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    // A lone quote has size 1 and stays a name; a pair of quotes becomes empty. Without a closing
    // quote the rest of the piece is kept.
    if (piece.size() > 1 && piece.front() == '"') {
        piece.remove_prefix(1);
        piece = piece.substr(0, piece.find('"'));
    }
    return piece;
}

}  // namespace

bool names_a_program(std::string_view list) {
    while (true) {
        // The split ignores quotes, so a separator inside them still ends the piece.
        const size_t end = list.find_first_of(",;");
        if (!program_name(list.substr(0, end)).empty()) return true;
        if (end == std::string_view::npos) return false;
        list.remove_prefix(end + 1);
    }
}

bool is_port_block_list(std::string_view list) {
    bool digit = false;
    for (char c : list) {
        if (is_digit(c))
            digit = true;
        else if (c != ',' && c != '-')
            return false;
    }
    return digit;
}

}  // namespace vqcli
