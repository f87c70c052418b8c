#include "commands/http/http_client.h"

#include <utility>

namespace qmvacc {

asio::awaitable<command_outcome> perform_http_request(command_runtime& runtime, HttpRequest request,
                                                      http_client_settings settings) {
    if (!is_method_token(request.method)) co_return command_error{"Invalid method: invalid HTTP method"};
    const http_outcome outcome = co_await fetch_async(runtime, std::move(request), std::move(settings));
    if (const auto* error = std::get_if<http_error>(&outcome)) {
        const char* prefix = error->failed == http_error::stage::read_body ? "Failed to read response body: " : "Request failed: ";
        co_return command_error{prefix + error->text};
    }
    const auto& answer = std::get<http_answer>(outcome);
    co_return to_json(HttpResponse{answer.status, answer.header, answer.body, ""});
}

asio::awaitable<command_outcome> send_http_request(command_runtime& runtime, command_args args) {
    auto request = args.get<HttpRequest>("request");
    http_client_settings settings;
    co_return co_await perform_http_request(runtime, std::move(request), std::move(settings));
}

}  // namespace qmvacc
