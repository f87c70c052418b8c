// The page's way to the native side, the same over every web view: the
// transport before this part defines `send(call)`, which hands {cmd, args}
// to the native side and answers a promise of its reply {ok, value}.
// Frozen and not writable, so that the page's scripts cannot swap it.
const listeners = new Map();
let nextListener = 1;
const ipc = Object.freeze({
  async invoke(cmd, args = {}) {
    const reply = await send({ cmd, args });
    if (reply.ok) return reply.value;
    throw reply.value;
  },
  // A function to name as the handler of event.listen.
  listener(callback) {
    const id = nextListener++;
    listeners.set(id, callback);
    return id;
  },
  deliver(handler, event, payload) {
    const callback = listeners.get(handler);
    if (callback) callback({ event, payload });
  },
});
Object.defineProperty(globalThis, "__PELORIN_IPC__", { value: ipc });
