// velbo_keygen KEY [FILLER_COUNT]: prints the -k text for KEY.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key_encoder.h"

namespace {

const char* const kUsage =
    "usage: velbo_keygen KEY [FILLER_COUNT]\n"
    "Prints velbo's -k text for KEY (1 to 255 bytes) under this build's key mask.\n"
    "The text differs on every run: it carries FILLER_COUNT random filler bytes\n"
    "(1 to 5, default 3) that the decoder skips, so every text printed for the\n"
    "same KEY decodes to that KEY.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fputs(kUsage, stderr);
        return 1;
    }
    const size_t key_len = strlen(argv[1]);
    const int filler = argc == 3 ? atoi(argv[2]) : 3;
    if (key_len < 1 || key_len > 255 || filler < 1 || filler > 5) {
        fprintf(stderr, "velbo_keygen: the key must be 1 to 255 bytes and the filler count 1 to 5\n");
        return 1;
    }
    printf("%s\n", encode_velbo_key(argv[1], static_cast<size_t>(filler)).c_str());
    return 0;
}
