// WebView2: calls and replies are web messages of their own, and the native
// side posts each reply to whatever document the web view shows when the
// answer comes, which may be a later one than the caller. So each call
// carries a number that no other call of its document has, beside the
// document's tag. A reply repeats both, and settles a call only under this
// document's own tag. Events come as messages too, addressed to a listener
// by its number and the tag of the document that registered it.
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
    if (data.tag !== tag) return;
    const settle = waiting.get(data.id);
    if (settle === undefined) return;
    waiting.delete(data.id);
    settle(data);
  } else if (typeof data.event === "string") {
    ipc.deliver(data.tag, data.handler, data.event, data.payload);
  }
});
