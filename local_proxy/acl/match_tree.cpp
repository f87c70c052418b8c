/*
 * Stores reversed names as a character tree in one growable array. Insert follows or adds one node
 * per byte and packs the rule into the word of the last one; match walks the same path and reads
 * it back. Nodes refer to each other by index, with 0 for none, because growing or shrinking may
 * move the array. A pointer or reference to a node is therefore valid only until the next
 * allocation or shrink.
 */
#include "acl/match_tree.h"

#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/log.h"

namespace {

// Layout of a node word: character in bits 0 to 7, action in 8 to 11, the three flags in 12 to 14,
// group in 16 to 31. A wildcard rule ending in "g" (0x67) with action 2 and group 3 gives
// 0x00037267.
constexpr uint32_t kCharMask = 0xFFu;
constexpr int kActionShift = 8;
constexpr uint32_t kEndOfRule = 1u << 12;
constexpr uint32_t kWildcard = 1u << 13;
constexpr uint32_t kInUse = 1u << 14;
constexpr int kGroupShift = 16;
constexpr size_t kGrowthBytes = 262144;

bool is_rule_end(uint32_t word) { return (word & (kInUse | kEndOfRule)) == (kInUse | kEndOfRule); }
int action_of(uint32_t word) { return static_cast<int>((word >> kActionShift) & 0xF); }

// Walks the parent's list of children, newest first. Characters are compared as unsigned bytes, so
// values from 0x80 up match too.
uint32_t find_child(const match_tree* tree, uint32_t parent, uint8_t c) {
    for (uint32_t n = tree->nodes[parent].child; n != 0; n = tree->nodes[n].sibling)
        if ((tree->nodes[n].word & kCharMask) == c) return n;
    return 0;
}

}  // namespace

uint32_t match_tree_alloc_node(match_tree* tree) {
    if (!tree) return 0;
    if (tree->used >= tree->capacity) {
        // Room for one more node is the minimum; normally the fixed step is larger, which spares a
        // reallocation per node.
        const size_t wanted = static_cast<size_t>(tree->used + 1) * sizeof(match_tree_node);
        const size_t stepped = static_cast<size_t>(tree->capacity) * sizeof(match_tree_node) + kGrowthBytes;
        const size_t bytes = wanted > stepped ? wanted : stepped;
        const size_t capacity = bytes / sizeof(match_tree_node);
        if (capacity > UINT32_MAX) {
            LOGW("match_tree_alloc_node: realloc failed to resize to %zu bytes", bytes);
            return 0;
        }
        auto* grown = static_cast<match_tree_node*>(safe_realloc(tree->nodes, bytes));
        if (!grown) {
            LOGW("match_tree_alloc_node: realloc failed to resize to %zu bytes", bytes);
            return 0;
        }
        // realloc leaves the added part undefined, so it is cleared from the old capacity onwards.
        memset(grown + tree->capacity, 0, (capacity - tree->capacity) * sizeof(match_tree_node));
        tree->nodes = grown;
        tree->capacity = static_cast<uint32_t>(capacity);
    }
    const uint32_t n = tree->used++;
    tree->nodes[n] = {};
    return n;
}

match_tree* match_tree_init() {
    auto* tree = static_cast<match_tree*>(safe_malloc(sizeof(match_tree)));
    if (!tree) {
        LOGE("match_tree_init: malloc failed");
        return nullptr;
    }
    tree->nodes = static_cast<match_tree_node*>(safe_calloc(kMatchTreeInitialNodes * sizeof(match_tree_node)));
    if (!tree->nodes) {
        LOGE("match_tree_init: calloc failed");
        free(tree);
        return nullptr;
    }
    tree->capacity = kMatchTreeInitialNodes;
    tree->used = 1;  // node 0 stands for "none"
    // With index 0 set aside, the root gets index 1 and cannot be mistaken for "none".
    tree->root = match_tree_alloc_node(tree);
    return tree;
}

void match_tree_free(match_tree* tree) {
    if (!tree) return;
    free(tree->nodes);
    free(tree);
}

int match_tree_insert(match_tree* tree, const char* reversed, size_t len, bool wildcard, int action,
                      uint32_t group) {
    if (!tree) return -1;
    if (!reversed || len == 0) return 0;
    uint32_t cur = tree->root;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<uint8_t>(reversed[i]);
        uint32_t n = find_child(tree, cur, c);
        if (n == 0) {
            n = match_tree_alloc_node(tree);  // may move the array: index only
            if (n == 0) return -1;
            tree->nodes[n].word = c | kInUse;
            // The old first child must be saved as sibling before the parent points to the new
            // node, or the existing children would be cut off.
            tree->nodes[n].sibling = tree->nodes[cur].child;
            tree->nodes[cur].child = n;
        }
        cur = n;
    }
    uint32_t& word = tree->nodes[cur].word;
    if (group > 0xFFFF) group = 0;  // no room for it in the node word
    // The first rule to end at a node stays. Wildcard and exact rules share that node, so
    // "$*example.org" after "$example.org" is ignored as well.
    if (!(word & kEndOfRule)) {
        word = (word & kCharMask) | kInUse | kEndOfRule | (wildcard ? kWildcard : 0) |
               (static_cast<uint32_t>(action & 0xF) << kActionShift) | (group << kGroupShift);
    }
    return 0;
}

// Keeps the last rule that applies on the way down, so with `longest` the deepest one wins;
// without it the walk stops at the first.
int match_tree_match(const match_tree* tree, const char* reversed, size_t len, bool longest, uint32_t* group) {
    int action = -1;
    uint32_t action_group = 0;
    if (tree && reversed && len > 0) {
        uint32_t cur = tree->root;
        size_t walked = 0;
        while (walked < len) {
            const uint32_t n = find_child(tree, cur, static_cast<uint8_t>(reversed[walked]));
            if (n == 0) break;
            cur = n;
            ++walked;
            const uint32_t word = tree->nodes[n].word;
            // A wildcard rule applies to any name that begins with it in reversed form, an exact
            // rule only when the whole name is used up.
            if (is_rule_end(word) && ((word & kWildcard) || walked == len)) {
                action = action_of(word);
                action_group = word >> kGroupShift;
                if (!longest) break;
            }
        }
        // A "*." rule on exactly this name: the walk ends right before its ".".
        if (walked == len) {
            // "$*.example.org" ends in a "." node one step below example.org. It replaces an exact
            // rule found for that name, even without `longest`.
            const uint32_t dot = find_child(tree, cur, '.');
            if (dot != 0 && is_rule_end(tree->nodes[dot].word) && (tree->nodes[dot].word & kWildcard)) {
                action = action_of(tree->nodes[dot].word);
                action_group = tree->nodes[dot].word >> kGroupShift;
            }
        }
    }
    if (group) *group = action >= 0 ? action_group : 0;
    return action;
}

void match_tree_shrink(match_tree* tree) {
    if (!tree || tree->used >= tree->capacity) return;
    auto* shrunk = static_cast<match_tree_node*>(safe_realloc(tree->nodes, tree->used * sizeof(match_tree_node)));
    if (!shrunk) return;  // the larger array stays valid
    tree->nodes = shrunk;
    // No spare nodes remain, so a later insert that needs one goes through the growth path again.
    tree->capacity = tree->used;
}
