// velbo_keygen KEY [FILLER_COUNT]: prints the -k text for KEY.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key_encoder.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s KEY [FILLER_COUNT 1-5]\n", argv[0]);
        return 1;
    }
    const size_t key_len = strlen(argv[1]);
    const int filler = argc == 3 ? atoi(argv[2]) : 3;
    if (key_len < 1 || key_len > 255 || filler < 1 || filler > 5) {
        fprintf(stderr, "key must be 1 to 255 bytes and the filler count 1 to 5\n");
        return 1;
    }
    printf("%s\n", encode_velbo_key(argv[1], static_cast<size_t>(filler)).c_str());
    return 0;
}
