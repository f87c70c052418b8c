#include "relay/user_stat.h"

#include <cstdio>

#include "common/log.h"

namespace {
FILE* stat_file = nullptr;
int last_value = -1;
}  // namespace

int user_stat_value() { return last_value; }

void update_user_stat(const char* path, int value) {
    if (!path) return;
    if (!stat_file) {
        stat_file = fopen(path, "w+");
        if (!stat_file) {
            LOGE("Open file:%s failed!", log_escape(path).c_str());
            return;
        }
    }
    if (fseek(stat_file, 0, SEEK_SET) != 0 || fprintf(stat_file, "%d", value) < 0 || fflush(stat_file) != 0) {
        fclose(stat_file);
        stat_file = nullptr;
        return;
    }
    last_value = value;
}

void close_user_stat() {
    if (stat_file) fclose(stat_file);
    stat_file = nullptr;
    last_value = -1;
}
