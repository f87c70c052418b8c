#include "shell/win32/webview2/webview_host.h"

#include <shlwapi.h>

#include <cstdio>
#include <utility>

#include "shell/page/ipc_scripts.h"
#include "shell/page/page_address.h"
#include "shell/page/page_messages.h"
#include "shell/page/page_response.h"
#include "system/windows/wide_text.h"

namespace qmvacc::webview2 {
namespace {

// One line of the program's own on standard error.
void say(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// A text the runtime handed out, freed as the convention wants.
std::string take_text(LPWSTR text) {
    std::string taken = text != nullptr ? sys::from_wide(text, sys::unpaired_surrogates::replace) : std::string();
    CoTaskMemFree(text);
    return taken;
}

std::optional<std::string> own_page_path(std::string_view uri) { return page_path_under(uri, page_root); }

ComPtr<IStream> stream_of(const std::string& bytes) {
    return adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

// "60 s", or "250 ms" for a figure of no whole seconds.
std::string duration_text(recovery_bounds::clock::duration duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// ERROR_INVALID_STATE means, in the runtime's reference, that the user data
// folder is in use with other options, which no new environment mends. Here
// the options are fixed (none) and the folder is the program's own, so what
// holds it is this program's previous instance, whose browser processes are
// still closing after a quick restart; so does ERROR_BUSY. Both are waited out.
bool previous_instance_closing(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) || result == HRESULT_FROM_WIN32(ERROR_BUSY);
}

}  // namespace

webview_host::webview_host(HWND parent, host_settings settings)
    : parent_(parent), settings_(std::move(settings)), self_(std::make_shared<webview_host*>(this)) {}

webview_host::~webview_host() {
    self_.reset();
    if (mailbox_) mailbox_->close();
    drop_web_view();
}

template <class Interface, class Method>
ComPtr<Interface> webview_host::bind(Method method) {
    return make_handler<Interface>(
        [alive = std::weak_ptr(self_), method, serial = web_view_serial_](auto... args) -> HRESULT {
            const lifeline host = alive.lock();
            return host && (*host)->web_view_serial_ == serial ? ((*host)->*method)(args...) : S_OK;
        });
}

// A controller nobody will show would stay in the window, drawing nothing
// but taking the runtime's resources: it is closed at once.
ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> webview_host::controller_completion() {
    return make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [alive = std::weak_ptr(self_), serial = web_view_serial_](HRESULT result,
                                                                  ICoreWebView2Controller* controller) -> HRESULT {
            const lifeline host = alive.lock();
            if (host && (*host)->web_view_serial_ == serial) return (*host)->on_controller(result, controller);
            if (SUCCEEDED(result) && controller != nullptr) controller->Close();
            return S_OK;
        });
}

std::optional<std::string> webview_host::start() {
    mailbox_ = ui_mailbox::make();
    if (!mailbox_) return "cannot make the web view's mailbox window";
    auto loaded = runtime_loader::load(settings_.loader_folder);
    if (auto* failure = std::get_if<std::string>(&loaded)) return *failure;
    loader_.emplace(std::move(std::get<runtime_loader>(loaded)));
    const HRESULT result = create_environment();
    if (FAILED(result) && !tried_again(result, environment_failure_text(result), making_step::environment)) {
        return environment_failure_text(result);
    }
    return std::nullopt;
}

HRESULT webview_host::create_environment() {
    return loader_->create_environment(
        settings_.user_data_folder,
        bind<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(&webview_host::on_environment).Get());
}

HRESULT webview_host::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        making_failed(FAILED(result) ? result : E_POINTER, making_step::environment);
        return S_OK;
    }
    environment_ = environment;
    result = environment_->CreateCoreWebView2Controller(parent_, controller_completion().Get());
    if (FAILED(result)) making_failed(result, making_step::controller);
    return S_OK;
}

HRESULT webview_host::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        making_failed(FAILED(result) ? result : E_POINTER, making_step::controller);
        return S_OK;
    }
    controller_ = controller;
    if (FAILED(controller_->get_CoreWebView2(&view_)) || view_ == nullptr) {
        failed("the web view has no page");
        return S_OK;
    }
    apply_settings();
    follow_client_area();
    follow_visibility(IsWindowVisible(parent_) != FALSE);
    add_event_handlers();
    if (settings_.began) std::exchange(settings_.began, nullptr)();
    // The bridge must be in place before the page's first script runs: the
    // first navigation waits for it.
    const std::wstring script = sys::to_wide(webview2_ipc_script());
    result = view_->AddScriptToExecuteOnDocumentCreated(
        script.c_str(),
        bind<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(&webview_host::on_bridge_installed)
            .Get());
    if (FAILED(result)) failed("cannot give the page its bridge: " + environment_failure_text(result));
    return S_OK;
}

HRESULT webview_host::on_bridge_installed(HRESULT result, LPCWSTR) {
    if (FAILED(result)) {
        failed("cannot give the page its bridge: " + environment_failure_text(result));
        return S_OK;
    }
    const std::string start = std::string(page_root) + settings_.start_path.substr(1);
    view_->Navigate(sys::to_wide(start).c_str());
    return S_OK;
}

// What the window's configuration asks of its web view: no zoom hotkeys,
// developer tools off and the default context menus on (a release build's
// defaults), messages from the page on. File drops go to the web view by
// the runtime's own default.
void webview_host::apply_settings() {
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(view_->get_Settings(&settings)) || settings == nullptr) return;
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
}

void webview_host::add_event_handlers() {
    EventRegistrationToken token{};
    if (SUCCEEDED(view_->add_NavigationStarting(
            bind<ICoreWebView2NavigationStartingEventHandler>(&webview_host::on_navigation_starting).Get(), &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_NavigationStarting);
    }
    if (SUCCEEDED(view_->add_NavigationCompleted(
            bind<ICoreWebView2NavigationCompletedEventHandler>(&webview_host::on_navigation_completed).Get(), &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_NavigationCompleted);
    }
    if (SUCCEEDED(view_->add_WebResourceRequested(
            bind<ICoreWebView2WebResourceRequestedEventHandler>(&webview_host::on_resource_requested).Get(),
            &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_WebResourceRequested);
    }
    const std::wstring filter = sys::to_wide(std::string(page_root) + "*");
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (SUCCEEDED(view_->add_WebMessageReceived(
            bind<ICoreWebView2WebMessageReceivedEventHandler>(&webview_host::on_web_message).Get(), &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_WebMessageReceived);
    }
    if (SUCCEEDED(view_->add_NewWindowRequested(
            bind<ICoreWebView2NewWindowRequestedEventHandler>(&webview_host::on_new_window).Get(), &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_NewWindowRequested);
    }
    if (SUCCEEDED(view_->add_ProcessFailed(
            bind<ICoreWebView2ProcessFailedEventHandler>(&webview_host::on_process_failed).Get(), &token))) {
        registrations_.emplace_back(token, &ICoreWebView2::remove_ProcessFailed);
    }
}

// The page stays within its own files; a navigation that would leave them
// does not start.
HRESULT webview_host::on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) return S_OK;
    if (!own_page_path(take_text(uri))) args->put_Cancel(TRUE);
    return S_OK;
}

// Requests under the program's origin get the embedded file or a 404;
// anything else is not ours to answer and stays unanswered.
HRESULT webview_host::on_resource_requested(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(&request)) || request == nullptr || FAILED(request->get_Uri(&uri))) return S_OK;
    const std::optional<std::string> path = own_page_path(take_text(uri));
    if (!path || settings_.assets == nullptr) return S_OK;
    const page_response answer = page_response_for(*settings_.assets, settings_.content_security_policy, *path);
    const ComPtr<IStream> body = answer.status == 200 ? stream_of(answer.body) : nullptr;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(body.Get(), answer.status,
                                                          sys::to_wide(answer.reason).c_str(),
                                                          sys::to_wide(header_lines(answer)).c_str(), &response))) {
        args->put_Response(response.Get());
    }
    return S_OK;
}

// A call of the page: only from the program's own page, only with an
// address its answer can carry back.
HRESULT webview_host::on_web_message(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source)) || !own_page_path(take_text(source))) return S_OK;
    LPWSTR text = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&text))) return S_OK;
    const json message = json::parse(take_text(text), nullptr, false);
    std::optional<call_address> address = return_address(message);
    if (!address) return S_OK;
    std::optional<page_call_message> call = parse_call(message);
    if (!call) {
        post_json(addressed_reply_text(*address, answer_kind::error, json_string_text("not a call")));
        return S_OK;
    }
    settings_.route({std::move(call->command), std::move(call->args), settings_.window_label,
                     std::move(call->document), call_origin::own_content,
                     answer_channel([mailbox = std::weak_ptr(mailbox_), alive = std::weak_ptr(self_),
                                     address = std::move(*address)](answer_kind kind, std::string answer_json) {
                         post_json_later(mailbox, alive, addressed_reply_text(address, kind, answer_json));
                     })});
    return S_OK;
}

// A window the page asks for is handled here by opening none.
HRESULT webview_host::on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    return S_OK;
}

// The page's process gone or hung: the page is loaded again. When the
// browser process itself has gone, so has the whole web view: it is made
// anew. The runtime recovers the other processes by itself. A web view that
// keeps failing so is reported (recovery.h).
HRESULT webview_host::on_process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    args->get_ProcessFailedKind(&kind);
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        page_unresponsive();
        return S_OK;
    }
    say("the web view's process failed (kind " + std::to_string(kind) + ")");
    const recovery_bounds& bounds = settings_.recovery;
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            if (failures_.browser_may_remake()) {
                make_web_view_anew_later();
            } else {
                failed("the web view's browser process exited again within " +
                       duration_text(bounds.browser_exit_window) + " of the web view being made anew");
            }
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            if (failures_.page_may_reload()) {
                view_->Reload();
            } else {
                failed("the web view's page process exited " + std::to_string(bounds.page_exits) + " times within " +
                       duration_text(bounds.page_exit_window));
            }
            break;
        default:
            break;
    }
    return S_OK;
}

// The runtime reports a page that does not respond every few seconds until
// it responds again. A page that is only busy for a while keeps its state:
// the first report of an episode is waited out; the second loads the page
// again, or, when its load did not help, makes the web view anew, or, when
// that did not help either, is reported.
void webview_host::page_unresponsive() {
    switch (failures_.page_unresponsive()) {
        case recovery_record::unresponsive_step::wait:
            say("the web view's page does not respond; waiting for it");
            break;
        case recovery_record::unresponsive_step::reload:
            say("the web view's page still does not respond; loading it again");
            view_->Reload();
            break;
        case recovery_record::unresponsive_step::remake:
            say("the web view's page still does not respond after loading it again; making the web view anew");
            make_web_view_anew_later();
            break;
        case recovery_record::unresponsive_step::give_up:
            failed("the web view's page does not respond, even in a web view made anew");
            break;
    }
}

HRESULT webview_host::on_navigation_completed(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
    failures_.episode_over();
    return S_OK;
}

void webview_host::making_failed(HRESULT result, making_step step) {
    std::string text = environment_failure_text(result);
    if (step == making_step::controller) text = "cannot make the web view: " + text;
    if (!tried_again(result, text, step)) failed(std::move(text));
}

// The runtime's advice: a controller that fails may do so because a runtime
// update removed the version its environment used, so it is asked for once
// more from a new environment. An instance that closes is waited out.
bool webview_host::tried_again(HRESULT result, const std::string& text, making_step step) {
    const recovery_record::retry retry =
        failures_.making_failed(previous_instance_closing(result), step == making_step::controller);
    if (retry == recovery_record::retry::none) return false;
    say(text + "; trying again from a new environment");
    if (retry == recovery_record::retry::after_wait) {
        remake_web_view_after_wait();
    } else {
        remake_web_view_later();
    }
    return true;
}

// Not from inside the failed web view's own call: its handlers go with it.
// Its completions still to come (the runtime may fail them once its browser
// process is gone) are ignored from now on.
void webview_host::make_web_view_anew_later() {
    abandon_web_view();
    failures_.making_begun();
    remake_web_view_later();
}

void webview_host::remake_web_view_later() {
    mailbox_->post([alive = std::weak_ptr(self_)] {
        if (const lifeline host = alive.lock()) (*host)->remake_web_view();
    });
}

void webview_host::remake_web_view_after_wait() {
    mailbox_->post_after(settings_.recovery.busy_wait, [alive = std::weak_ptr(self_)] {
        if (const lifeline host = alive.lock()) (*host)->remake_web_view();
    });
}

// A new environment comes from the runtime as it is found now: an update
// may have put a new version in place and removed the one loaded before,
// which is what a failed web view often means (WebView2Loader.dll searches
// anew by itself). Found nothing now, the runtime loaded before is asked
// and its failure reported; every module loaded stays, as its objects may.
void webview_host::remake_web_view() {
    drop_web_view();
    auto found = runtime_loader::load(settings_.loader_folder);
    if (auto* loader = std::get_if<runtime_loader>(&found)) loader_.emplace(std::move(*loader));
    const HRESULT result = create_environment();
    if (FAILED(result)) making_failed(result, making_step::environment);
}

void webview_host::post_json(const std::string& json_text) {
    if (view_) view_->PostWebMessageAsJson(sys::to_wide(json_text).c_str());
}

void webview_host::post_json_later(const std::weak_ptr<ui_mailbox>& mailbox, const std::weak_ptr<webview_host*>& alive,
                                   std::string json_text) {
    const auto box = mailbox.lock();
    if (!box) return;
    box->post([alive, json_text = std::move(json_text)] {
        if (const lifeline host = alive.lock()) (*host)->post_json(json_text);
    });
}

void webview_host::post_event(std::string_view document, std::uint64_t handler, std::string_view event,
                              std::string_view payload_json) {
    post_json_later(mailbox_, self_, event_message(document, handler, event, payload_json));
}

void webview_host::follow_client_area() {
    if (!controller_) return;
    RECT area{};
    if (GetClientRect(parent_, &area)) controller_->put_Bounds(area);
}

void webview_host::parent_moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
}

// A web view that is not visible stops drawing: the runtime asks hosts to
// hide it while its window is minimised, since it gets no word of that itself.
void webview_host::follow_visibility(bool window_shown) {
    if (controller_) controller_->put_IsVisible(window_shown && !IsIconic(parent_) ? TRUE : FALSE);
}

void webview_host::focus() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

bool webview_host::execute_script(std::string_view script) {
    if (!view_) return false;
    const auto ignore_result = [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; };
    return SUCCEEDED(view_->ExecuteScript(
        sys::to_wide(script).c_str(), make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(ignore_result).Get()));
}

void webview_host::close_for_exit() {
    if (GetCurrentThreadId() == thread_) drop_web_view();
}

void webview_host::abandon_web_view() { ++web_view_serial_; }

void webview_host::drop_web_view() {
    abandon_web_view();
    if (view_) {
        for (const auto& [token, remove] : registrations_) (view_.Get()->*remove)(token);
    }
    registrations_.clear();
    failures_.episode_over();
    view_.Reset();
    // Let go of first: closing takes the web view's window away, the focus
    // goes to ours, and its handler must find no controller to hand it to.
    if (const ComPtr<ICoreWebView2Controller> closing = std::exchange(controller_, nullptr)) closing->Close();
    environment_.Reset();
}

// Reported once the runtime's call that met the failure has returned: the
// report may open a modal message box, and the runtime does not take a
// message loop run from inside one of its handlers. The web view goes
// first: nothing of it acts from now on, nor while the report is shown.
void webview_host::failed(std::string text) {
    abandon_web_view();
    mailbox_->post([alive = std::weak_ptr(self_), text = std::move(text)] {
        const lifeline host = alive.lock();
        if (!host) return;
        (*host)->drop_web_view();
        if ((*host)->settings_.fail) (*host)->settings_.fail(text);
    });
}

}  // namespace qmvacc::webview2
