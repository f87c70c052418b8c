// Test probe: routes one page call (argv[1] with the JSON arguments argv[2])
// through the shell and waits; a call that ends the program ends it here.
#include <chrono>
#include <iostream>
#include <thread>

#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace {
class no_windows final : public qmvacc::window_port {
public:
    std::optional<std::string> create_tray() override { return std::nullopt; }
    bool show_window(std::string_view) override { return false; }
    void deliver_event(std::string_view, std::uint64_t, std::string_view, std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto context = qmvacc::generate_app_context({});
    no_windows windows;
    qmvacc::command_runtime runtime;
    qmvacc::shell_app app(context, windows, runtime);
    std::cout << "routed\n";  // left in the buffer: the end must flush it
    app.route({argv[1], qmvacc::json::parse(argv[2]), "main", qmvacc::call_origin::own_content,
               qmvacc::answer_channel([](qmvacc::answer_kind, std::string text) { std::cerr << text << '\n'; })});
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 3;
}
