// The page bridge in a real web view, with a router that the test answers by
// hand: a call reaches the router with its command, arguments, window and
// origin; its answer settles the promise of the page that made it (calls
// answered the other way round each with its own, also a call made while
// one waits and another was settled), and an answer that comes after the
// page was loaded anew settles nothing there. Each page registers a listener
// (both number theirs 1): an event for the earlier page's listener reaches
// nothing in the new one, and the new page's listener gets its own.
// Prints one line per check and ends 0 when all held (1 otherwise, or when
// the bounded wait runs out). Every step waits for the one before it: a
// load, a call reaching the router, the page reporting a settled promise.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_window_layer.h"
#include "shell/gtk/page_bridge.h"

namespace {

using namespace qmvacc;

int failures = 0;

void check(bool held, const std::string& what) {
    std::printf("%s: %s\n", held ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!held) ++failures;
}

// Each settled call of the page leaves "<name>:<value>" or "<name> rejected:<value>"
// in `settled` and tells the test through the message handler "settled",
// with the name the test gave the page: a page that was loaded anew still
// runs what its settled promises started, and says so too.
const std::string page =
    "<!doctype html><html><head><meta charset=utf-8><title>bridge</title>"
    "<script src=\"/page.js\"></script></head><body></body></html>";
const std::string page_script = R"js(
window.settled = [];
const settle = (entry) => {
  settled.push(entry);
  window.webkit.messageHandlers.settled.postMessage(pageName + " " + entry);
};
window.listen = () => {
  const ipc = globalThis.__PELORIN_IPC__;
  const handler = ipc.listener(({ payload }) => settle("event:" + JSON.stringify(payload)));
  ipc.invoke("event.listen", { event: "ping", handler });
};
window.call = (name, args) => {
  globalThis.__PELORIN_IPC__.invoke(name, args).then(
    (value) => settle(name + ":" + JSON.stringify(value)),
    (error) => settle(name + " rejected:" + JSON.stringify(error)));
  return 0;
};
)js";

struct run {
    gtk::gtk_app app;
    std::unique_ptr<gtk::page_bridge> bridge;
    std::vector<page_call> calls;
    std::vector<page_call> listens;  // event.listen, answered at once
    std::vector<std::string> settled;  // as the page reported them
    int loads = 0;
};

run* state = nullptr;

WebKitWebView* view() { return state->app.window()->view(); }

void finish() { gtk_main_quit(); }

// Runs `script` in the page and hands its result, as text, to `then`.
void evaluate(const std::string& script, std::function<void(std::string)> then) {
    auto* next = new std::function<void(std::string)>(std::move(then));
    webkit_web_view_evaluate_javascript(
        view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> next(static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string text = "(script failed)";
            if (value) {
                char* s = jsc_value_to_string(value);
                text = s;
                g_free(s);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*next)(text);
        },
        next);
}

const std::string second_answer = R"(second:{"n":[1,"二"]})";
const std::string fourth_answer = R"(fourth:4)";
const std::string third_answer = R"(third rejected:"Command third not found")";
const std::string new_page = "page 2 ";
const std::string new_page_event = R"(event:"for page 2")";

void on_call() {
    switch (state->calls.size()) {
    case 1: {
        const page_call& first = state->calls[0];
        check(first.command == "first", "the call reaches the router with its command");
        const json* args = std::get_if<json>(&first.args);
        check(args && *args == json{{"n", 1}, {"text", "加速"}}, "and with its arguments");
        check(first.window_label == "main" && first.origin == call_origin::own_content,
              "from the window main and its own content");
        // The page loads anew while "first" waits for its answer.
        webkit_web_view_reload(view());
        return;
    }
    case 2:
        return;  // "fourth" comes at once
    case 3:
        // The page of "first" is gone. Its answer goes first: had it reached
        // the new page, "second" would settle with it. Then the new page's
        // later call is answered first; "second" still waits.
        state->calls[0].answer.answer(answer_kind::result, R"("old")");
        state->calls[2].answer.answer(answer_kind::result, "4");
        return;
    case 4:
        // Made while "second" waits and "fourth" was settled: its answer,
        // given first, is its own and not the one "second" waits for.
        state->calls[3].answer.answer(answer_kind::error, R"("Command third not found")");
        state->calls[1].answer.answer(answer_kind::result, R"({"n":[1,"二"]})");
        return;
    default:
        check(false, "no call beyond the four made");
    }
}

// Each page registered one listener of "ping", numbered 1 in its page; the
// earlier page's event goes first, into the page shown now.
void deliver_events() {
    const std::vector<page_call>& listens = state->listens;
    check(listens.size() == 2, "each page registered its listener");
    if (listens.size() != 2) return finish();
    const json* first = std::get_if<json>(&listens[0].args);
    const json* second = std::get_if<json>(&listens[1].args);
    check(first && second && (*first)["handler"] == 1 && (*second)["handler"] == 1,
          "both pages numbered their listener 1");
    check(listens[0].document.size() == 32 && listens[1].document.size() == 32 &&
              listens[0].document != listens[1].document,
          "each under its own document's tag (" + listens[0].document + ", " + listens[1].document + ")");
    state->app.deliver_event("main", listens[0].document, 1, "ping", R"("for page 1")");
    state->app.deliver_event("main", listens[1].document, 1, "ping", R"("for page 2")");
}

void on_settled(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string entry = text;
    g_free(text);
    if (!entry.starts_with(new_page)) {
        // The first page may settle its own call with its own answer.
        check(entry == R"(page 1 first:"old")", "the earlier page settles only its own call (" + entry + ")");
        return;
    }
    state->settled.push_back(entry.substr(new_page.size()));
    if (state->settled.size() == 1) {
        check(state->settled[0] == fourth_answer, "an answer for the earlier page settles nothing in the new one, "
                                                  "whose later call settles first with its own answer (" +
                                                      state->settled[0] + ")");
        evaluate("call('third', {})", [](const std::string&) {});
    } else if (state->settled.size() == 2) {
        // Had it taken the number of the call that waits, that call would
        // never settle: the test ends here then.
        const bool own = state->settled[1] == third_answer;
        check(own, "a call made while one waits and another was settled settles with its own answer, and an error "
                   "answer rejects its promise with its value (" + state->settled[1] + ")");
        if (!own) finish();
    } else if (state->settled.size() == 3) {
        check(state->settled[2] == second_answer,
              "the call that waited settles last with its own answer (" + state->settled[2] + ")");
        evaluate("JSON.stringify(settled)", [](const std::string& all) {
            check(all == json{fourth_answer, third_answer, second_answer}.dump(),
                  "nothing else settled in the page (" + all + ")");
            deliver_events();
        });
    } else if (state->settled.size() == 4) {
        check(state->settled[3] == new_page_event, "the new page's listener gets its event, and nothing reached it "
                                                   "before (" + state->settled[3] + ")");
        finish();
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    ++state->loads;
    if (state->loads == 1) {
        evaluate("window.pageName = 'page 1'; listen(); call('first', {n: 1, text: '加速'})", [](const std::string&) {});
    }
    if (state->loads == 2) {
        evaluate("window.pageName = 'page 2'; listen(); call('second'); call('fourth')", [](const std::string&) {});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    run running;
    state = &running;
    running.bridge = std::make_unique<gtk::page_bridge>(
        [](page_call call) {
            if (call.command == "event.listen") {
                call.answer.answer(answer_kind::result, std::to_string(state->listens.size() + 1));
                state->listens.push_back(std::move(call));
                return;
            }
            state->calls.push_back(std::move(call));
            on_call();
        },
        "main");

    gtk::window_settings settings;
    settings.content_security_policy = "default-src 'self'";
    settings.files = [](std::string_view path) -> std::optional<page_file> {
        if (path == "/index.html") return page_file{page, "text/html"};
        if (path == "/page.js") return page_file{page_script, "text/javascript"};
        return std::nullopt;
    };
    settings.prepare_view = [](WebKitWebView* view) {
        state->bridge->attach(view);
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
        g_signal_connect(manager, "script-message-received::settled", G_CALLBACK(on_settled), nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, "settled");
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    };
    running.app.create_window(std::move(settings));
    // A bound, not a step: a check that never comes fails the test.
    g_timeout_add_seconds(
        90, [](gpointer) -> gboolean { check(false, "finished within 90 s"); gtk_main_quit(); return G_SOURCE_REMOVE; },
        nullptr);
    gtk_main();
    check(running.calls.size() == 4, "the pages made four calls");
    return failures == 0 ? 0 : 1;
}
