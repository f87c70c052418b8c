// ICoreWebView2Controller: a real child window of the host's, of the class
// FakeWebView2Child, stands where the page would be drawn, so tests can see
// its place and visibility through Win32. It starts visible and empty
// (0, 0, 0, 0) until the host sets its bounds; it is made as the controller
// is asked for (pending_controller.h).
#pragma once

#include "testing/fake_webview2/call_rules.h"
#include "testing/fake_webview2/event_registry.h"
#include "testing/fake_webview2/webview.h"

namespace qmvacc::webview2::fake {

inline constexpr wchar_t child_window_class[] = L"FakeWebView2Child";

class controller final : public runtime_object<ICoreWebView2Controller> {
public:
    // Over the child window the runtime added to the host's
    // (pending_controller.h), with a web view whose page does `fault`.
    controller(HWND child, page_fault fault) : child_(child), view_(make_object<webview>(fault)) {}
    ~controller() override;

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override;
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override;
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override;
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override;
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                    EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override;
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler* handler,
                                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                        EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override;
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override;
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override;

private:
    bool is_closed() const override { return closed_; }
    // What Close does, and the last Release without it.
    void close();

    HWND child_;
    ComPtr<webview> view_;
    event_registry events_;
    bool closed_ = false;
};

}  // namespace qmvacc::webview2::fake
