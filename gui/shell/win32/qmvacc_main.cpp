// qmvacc on Windows: the program entry over Win32, a GUI-subsystem program.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "shell/win32/win32_platform.h"

int main() {
    // The program's lines end with a line feed alone, as on every platform;
    // text mode would put a carriage return before it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    qmvacc::win32::win32_platform platform;
    return qmvacc::program_main(platform);
}
