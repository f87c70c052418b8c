// A tree of reversed host names: one node per character, children in a
// sibling list, all nodes in one growable array (index 0 means none).
#pragma once

#include <cstddef>
#include <cstdint>

struct match_tree_node {
    uint32_t child;    // first child
    uint32_t sibling;  // next sibling
    // bits 0-7 character, 8-11 action, 12 end of a rule, 13 wildcard,
    // 14 in use, 16-31 group number
    uint32_t word;
};

struct match_tree {
    uint32_t root;
    match_tree_node* nodes;
    uint32_t capacity;  // nodes allocated
    uint32_t used;      // nodes handed out, node 0 included
};

constexpr uint32_t kMatchTreeInitialNodes = 21845;

// A tree with its root, or nullptr after logging.
match_tree* match_tree_init();
void match_tree_free(match_tree* tree);
// Index of a fresh zeroed node, or 0 when the array cannot grow (logged).
uint32_t match_tree_alloc_node(match_tree* tree);
// Stores a rule under a reversed name. The first of two rules for the same
// name stays. 0, or -1 for a missing tree or a failed allocation.
int match_tree_insert(match_tree* tree, const char* reversed, size_t len, bool wildcard, int action,
                      uint32_t group);
// The action of the matching rule for a reversed name (the deepest one with
// `longest`, else the first one met), or -1; its group goes to *group.
int match_tree_match(const match_tree* tree, const char* reversed, size_t len, bool longest, uint32_t* group);
// Gives back the unused part of the node array.
void match_tree_shrink(match_tree* tree);
