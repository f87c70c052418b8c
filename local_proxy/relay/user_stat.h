// The user-stat file: one number telling whether the node accepted the
// credentials (1) or refused them (0). Written only when the value changes.
#pragma once

// The last value written, -1 before the first write.
int user_stat_value();

// Opens the file on first use ("w+": created or truncated) and keeps it open;
// then writes the value at its start and flushes. A failed write closes the
// file so the next update opens it again.
void update_user_stat(const char* path, int value);

// Closes the file and forgets the last value (teardown).
void close_user_stat();
