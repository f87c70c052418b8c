// WebView2: calls and replies are web messages of their own. Each call
// carries a number that its reply repeats; numbers are never given twice in
// a document, and the native side answers only the document that called, so
// each document counts anew. Events come as messages too.
const webview = window.chrome.webview;
const waiting = new Map();
let nextCall = 1;
const send = (call) =>
  new Promise((settle) => {
    const id = nextCall++;
    waiting.set(id, settle);
    webview.postMessage({ id, ...call });
  });
webview.addEventListener("message", ({ data }) => {
  if (data === null || typeof data !== "object") return;
  if (typeof data.id === "number") {
    const settle = waiting.get(data.id);
    if (settle === undefined) return;
    waiting.delete(data.id);
    settle(data);
  } else if (typeof data.event === "string") {
    ipc.deliver(data.handler, data.event, data.payload);
  }
});
