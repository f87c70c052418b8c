// Calls into the native side. The window layer installs the transport on
// the global object before the page's scripts run; every call answers a
// promise that settles with the command's result or rejects with its error.
export function invoke(command, args = {}) {
  const transport = globalThis.__PELORIN_IPC__;
  if (!transport || typeof transport.invoke !== "function") {
    return Promise.reject(new Error("no native bridge"));
  }
  return transport.invoke(command, args);
}
