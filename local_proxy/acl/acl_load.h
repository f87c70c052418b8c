// Loading one encrypted rule-list file into the host and IP rule stores.
#pragma once

// 0; -1 when the host tree cannot be created; -2 when reading the file failed
// (the host rules are then dropped, IP rules already stored stay).
int vq_secure_acl_init(const char* path, const char* password);

// The line handler of the load: "$" lines are host rules, lines starting with
// a digit IP rules, the rest is ignored. Non-zero stops the load.
int acl_line_cb(const char* line, int len, void* user);
