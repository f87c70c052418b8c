// qmvacc on Linux: the program entry over GTK 3 and WebKitGTK 4.1.
#include "shell/gtk/gtk_platform.h"

int main(int argc, char** argv) {
    qmvacc::gtk::gtk_platform platform({argv, argv + argc});
    return qmvacc::program_main(platform);
}
