// WebKitGTK: each call is a script message whose reply is that call's own.
const handler = window.webkit.messageHandlers.pelorin;
const send = (call) => handler.postMessage(JSON.stringify(call));
