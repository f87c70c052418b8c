#include "shell/pattern_match.h"

#include <vector>

namespace qmvacc {

bool pattern_matches(std::string_view pattern, std::string_view text) {
    // reachable[j]: the pattern read so far can match the first j characters.
    // One row per pattern step keeps the work at pattern x text, whatever the input.
    std::vector<char> reachable(text.size() + 1, 0);
    reachable[0] = 1;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '*') {
            const bool any = i + 1 < pattern.size() && pattern[i + 1] == '*';
            i += any ? 2 : 1;
            for (std::size_t j = 1; j <= text.size(); ++j) {
                if (!reachable[j] && reachable[j - 1] && (any || text[j - 1] != '/')) reachable[j] = 1;
            }
            continue;
        }
        for (std::size_t j = text.size(); j > 0; --j) reachable[j] = reachable[j - 1] && text[j - 1] == pattern[i];
        reachable[0] = 0;
        ++i;
    }
    return reachable[text.size()] != 0;
}

}  // namespace qmvacc
