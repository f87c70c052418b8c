// The script each web view installs before the page's own, exactly as the
// program carries it (taken from the generated source named by
// PELORIN_IPC_SCRIPTS), run against stand-ins of the web views' transports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const generated = readFileSync(process.env.PELORIN_IPC_SCRIPTS, "utf8");
const scripts = [...generated.matchAll(/R"pelorin_js\(([\s\S]*?)\)pelorin_js"/g)].map((m) => m[1]);
const [webkitScript, webview2Script] = scripts;

// A page with WebView2's chrome.webview: what the page posts is recorded,
// and `reply` hands it a message as the native side would.
function webview2Page() {
  const posted = [];
  const listeners = [];
  const window = {
    chrome: {
      webview: {
        postMessage: (message) => posted.push(structuredClone(message)),
        addEventListener: (type, listener) => type === "message" && listeners.push(listener),
      },
    },
  };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(webview2Script, context);
  return {
    context,
    ipc: context.__PELORIN_IPC__,
    posted,
    reply: (data) => listeners.forEach((listener) => listener({ data: structuredClone(data) })),
  };
}

// Lets the promise callbacks run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function recorder(promise) {
  const record = { state: "waiting" };
  promise.then(
    (value) => Object.assign(record, { state: "resolved", value }),
    (value) => Object.assign(record, { state: "rejected", value }),
  );
  return record;
}

test("a call is posted with its number and settles with its own answer, in any order", async () => {
  const page = webview2Page();
  const first = recorder(page.ipc.invoke("get_exe_path"));
  const second = recorder(page.ipc.invoke("store.get", { key: "k" }));
  assert.deepEqual(page.posted, [
    { id: 1, cmd: "get_exe_path", args: {} },
    { id: 2, cmd: "store.get", args: { key: "k" } },
  ]);
  page.reply({ id: 2, ok: false, value: "no such key" });
  page.reply({ id: 1, ok: true, value: "C:\\P\\qmvacc.exe" });
  await settle();
  assert.deepEqual(first, { state: "resolved", value: "C:\\P\\qmvacc.exe" });
  assert.deepEqual(second, { state: "rejected", value: "no such key" });
});

test("numbers are never given twice, so a late or repeated answer settles nothing else", async () => {
  const page = webview2Page();
  const first = recorder(page.ipc.invoke("a"));
  page.reply({ id: 1, ok: true, value: "a" });
  await settle();
  const later = recorder(page.ipc.invoke("b"));
  assert.equal(page.posted[1].id, 2);
  page.reply({ id: 1, ok: true, value: "a again" });
  page.reply({ id: 3, ok: true, value: "not asked" });
  await settle();
  assert.deepEqual(first, { state: "resolved", value: "a" });
  assert.deepEqual(later, { state: "waiting" });
  page.reply({ id: 2, ok: true, value: "b" });
  await settle();
  assert.deepEqual(later, { state: "resolved", value: "b" });
});

test("messages that are no answer and no event change nothing", async () => {
  const page = webview2Page();
  const call = recorder(page.ipc.invoke("a"));
  for (const data of [null, "text", 1, [1], { id: "1", ok: true }, { ok: true, value: 1 }, { event: 5, handler: 1 }]) {
    page.reply(data);
  }
  await settle();
  assert.deepEqual(call, { state: "waiting" });
});

test("events reach the listener they name", () => {
  const page = webview2Page();
  const heard = [];
  const handler = page.ipc.listener((event) => heard.push(event));
  page.reply({ event: "single-instance", handler, payload: { args: ["x"], cwd: "C:\\" } });
  page.reply({ event: "single-instance", handler: handler + 1, payload: {} });
  page.reply({ event: 5, handler, payload: {} });
  assert.deepEqual(JSON.parse(JSON.stringify(heard)), [{ event: "single-instance", payload: { args: ["x"], cwd: "C:\\" } }]);
});

test("the page cannot swap the bridge or its functions", () => {
  const { context } = webview2Page();
  const typeError = (error) => error.name === "TypeError";
  assert.throws(() => vm.runInContext('"use strict"; globalThis.__PELORIN_IPC__ = {};', context), typeError);
  assert.throws(() => vm.runInContext('"use strict"; __PELORIN_IPC__.invoke = () => 1;', context), typeError);
  assert.equal(vm.runInContext("delete globalThis.__PELORIN_IPC__", context), false);
});

test("under WebKitGTK each call is one script message that its reply settles", async () => {
  const posted = [];
  const replies = [];
  const window = {
    webkit: {
      messageHandlers: {
        pelorin: {
          postMessage: (text) => {
            posted.push(text);
            return new Promise((resolve) => replies.push(resolve));
          },
        },
      },
    },
  };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(webkitScript, context);
  const first = recorder(context.__PELORIN_IPC__.invoke("a", { n: 1 }));
  const second = recorder(context.__PELORIN_IPC__.invoke("b"));
  assert.deepEqual(posted, ['{"cmd":"a","args":{"n":1}}', '{"cmd":"b","args":{}}']);
  replies[1]({ ok: false, value: "refused" });
  replies[0]({ ok: true, value: [1] });
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(first)), { state: "resolved", value: [1] });
  assert.deepEqual(second, { state: "rejected", value: "refused" });
});
