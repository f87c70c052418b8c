// Test probe: routes one page call (argv[1] with the JSON arguments argv[2])
// through the shell and waits; a call that ends the program ends it here.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace {
// The probe has no window layer: every request finds nothing.
class no_windows final : public qmvacc::frame::app_handle {
public:
    qmvacc::frame::window_handle* find_window(std::string_view) override { return nullptr; }
    qmvacc::frame::tray_facility& tray() override { std::abort(); }
    void stop_program(std::string_view) override { std::abort(); }
    void deliver_event(std::string_view, std::string_view, std::uint64_t, std::string_view, std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto context = qmvacc::generate_app_context({});
    no_windows windows;
    qmvacc::command_runtime runtime;
    qmvacc::shell_app app(context, windows, runtime);
    std::cout << "routed\n";  // left in the buffer: the end must flush it
    app.route({argv[1], qmvacc::json::parse(argv[2]), "main", "probe", qmvacc::call_origin::own_content,
               qmvacc::answer_channel([](qmvacc::answer_kind, std::string text) { std::cerr << text << '\n'; })});
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 3;
}
