// The page's way to the native side, the same over every web view: the
// transport before this part defines `send(call)`, which hands the call
// {tag, cmd, args} to the native side and answers a promise of its reply
// {ok, value}. `tag` names this document: random, drawn once as the document
// is created (when this script runs), so that what the native side sends
// back for one document (an answer, an event for one of its listeners) is
// told apart from what it sends for an earlier document of the same web
// view, which numbered its calls and listeners from 1 as well.
// Frozen and not writable, so that the page's scripts cannot swap it.
const tag = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, "0")).join("");
const listeners = new Map();
let nextListener = 1;
const ipc = Object.freeze({
  async invoke(cmd, args = {}) {
    const reply = await send({ tag, cmd, args });
    if (reply.ok) return reply.value;
    throw reply.value;
  },
  // A function to name as the handler of event.listen; the listener is this
  // document's.
  listener(callback) {
    const id = nextListener++;
    listeners.set(id, callback);
    return id;
  },
  // An event for the listener `handler` that the document tagged `document`
  // registered: none of this document's unless that is its own tag.
  deliver(document, handler, event, payload) {
    if (document !== tag) return;
    const callback = listeners.get(handler);
    if (callback) callback({ event, payload });
  },
});
Object.defineProperty(globalThis, "__PELORIN_IPC__", { value: ipc });
