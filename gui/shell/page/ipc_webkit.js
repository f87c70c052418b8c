// WebKitGTK: each call is a script message whose reply is that call's own.
// Events come as scripts that the native side runs in whatever document the
// web view shows by then, naming their listener's document.
const handler = window.webkit.messageHandlers.pelorin;
const send = (call) => handler.postMessage(JSON.stringify(call));
