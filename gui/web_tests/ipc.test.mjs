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

// A document in WebView2, with its chrome.webview: what the page posts is
// recorded, and `reply` hands it a message as the native side would;
// `answer` replies to one of the posted calls under its address. The page's
// random source is the platform's unless the test gives its own.
function webview2Page(random = crypto) {
  const posted = [];
  const listeners = [];
  const window = {
    chrome: {
      webview: {
        postMessage: (message) => posted.push(structuredClone(message)),
        addEventListener: (type, listener) => type === "message" && listeners.push(listener),
      },
    },
    crypto: random,
  };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(webview2Script, context);
  const reply = (data) => listeners.forEach((listener) => listener({ data: structuredClone(data) }));
  return {
    context,
    ipc: context.__PELORIN_IPC__,
    posted,
    reply,
    answer: ({ id, tag }, ok, value) => reply({ id, tag, ok, value }),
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

test("a call is posted with its number and its document's tag and settles with its own answer, in any order", async () => {
  const page = webview2Page();
  const first = recorder(page.ipc.invoke("get_exe_path"));
  const second = recorder(page.ipc.invoke("store.get", { key: "k" }));
  const tag = page.posted[0].tag;
  assert.deepEqual(page.posted, [
    { id: 1, tag, cmd: "get_exe_path", args: {} },
    { id: 2, tag, cmd: "store.get", args: { key: "k" } },
  ]);
  page.answer(page.posted[1], false, "no such key");
  page.answer(page.posted[0], true, "C:\\P\\qmvacc.exe");
  await settle();
  assert.deepEqual(first, { state: "resolved", value: "C:\\P\\qmvacc.exe" });
  assert.deepEqual(second, { state: "rejected", value: "no such key" });
});

test("each document draws its tag once, as it is created, from the page's random source", () => {
  const draws = [];
  const random = (bytes) => ({
    getRandomValues: (array) => {
      draws.push(array.length);
      array.set(bytes.slice(0, array.length));
      return array;
    },
  });
  const bytes = Array.from({ length: 16 }, (_, i) => i * 17);
  const page = webview2Page(random(bytes));
  assert.deepEqual(draws, [16], "drawn as the script runs, before any call");
  page.ipc.invoke("a");
  page.ipc.invoke("b");
  assert.deepEqual(draws, [16]);
  const tag = bytes.map((byte) => byte.toString(16).padStart(2, "0")).join("");
  assert.deepEqual(page.posted.map((call) => call.tag), [tag, tag]);

  // Each document its own, with the platform's source.
  const tags = [webview2Page(), webview2Page()].map((other) => {
    other.ipc.invoke("a");
    return other.posted[0].tag;
  });
  assert.match(tags[0], /^[0-9a-f]{32}$/);
  assert.notEqual(tags[0], tags[1]);
});

// The web view posts an answer to whatever document it shows when the
// answer comes, and each document counts its calls from 1.
test("an answer for an earlier document's call settles nothing in the document shown now, whatever its number", async () => {
  const gone = webview2Page();
  const old = recorder(gone.ipc.invoke("slow"));
  const page = webview2Page();
  const call = recorder(page.ipc.invoke("fast"));
  assert.equal(page.posted[0].id, gone.posted[0].id);
  page.answer(gone.posted[0], true, "for the page that is gone");
  await settle();
  assert.deepEqual(call, { state: "waiting" });
  page.answer(page.posted[0], true, "for this page");
  await settle();
  assert.deepEqual(call, { state: "resolved", value: "for this page" });
  assert.deepEqual(old, { state: "waiting" });
});

test("numbers are never given twice, so a late or repeated answer settles nothing else", async () => {
  const page = webview2Page();
  const first = recorder(page.ipc.invoke("a"));
  page.answer(page.posted[0], true, "a");
  await settle();
  const later = recorder(page.ipc.invoke("b"));
  const tag = page.posted[0].tag;
  assert.equal(page.posted[1].id, 2);
  page.answer({ id: 1, tag }, true, "a again");
  page.answer({ id: 3, tag }, true, "not asked");
  await settle();
  assert.deepEqual(first, { state: "resolved", value: "a" });
  assert.deepEqual(later, { state: "waiting" });
  page.answer(page.posted[1], true, "b");
  await settle();
  assert.deepEqual(later, { state: "resolved", value: "b" });
});

test("messages that are no answer to a call of this document and no event change nothing", async () => {
  const page = webview2Page();
  const call = recorder(page.ipc.invoke("a"));
  const tag = page.posted[0].tag;
  for (const data of [
    null, "text", 1, [1],
    { id: "1", tag, ok: true }, { tag, ok: true, value: 1 }, { event: 5, handler: 1 },
    { id: 1, ok: true, value: "no tag" }, { id: 1, tag: tag.slice(1), ok: true, value: "another tag" },
    { id: 1, tag: [tag], ok: true, value: "not a text" },
  ]) {
    page.reply(data);
  }
  await settle();
  assert.deepEqual(call, { state: "waiting" });
});

// The tag a document's calls carry, which events for its listeners repeat.
function tagOf(page) {
  page.ipc.invoke("event.listen");
  return page.posted.at(-1).tag;
}

test("events reach the listener they name, of this document only", () => {
  const page = webview2Page();
  const tag = tagOf(page);
  const heard = [];
  const handler = page.ipc.listener((event) => heard.push(event));
  page.reply({ event: "single-instance", tag, handler, payload: { args: ["x"], cwd: "C:\\" } });
  page.reply({ event: "single-instance", tag, handler: handler + 1, payload: {} });
  page.reply({ event: 5, tag, handler, payload: {} });
  for (const other of [undefined, null, tag.slice(1), tag.toUpperCase(), [tag]]) {
    page.reply({ event: "single-instance", tag: other, handler, payload: { other } });
  }
  assert.deepEqual(JSON.parse(JSON.stringify(heard)), [{ event: "single-instance", payload: { args: ["x"], cwd: "C:\\" } }]);
});

// F5, Ctrl+R and the host's own reloads make a new document, which numbers
// its listeners from 1 again; the native side may still hold the earlier
// document's listeners, and posts to whatever document the web view shows.
test("after a reload, an event for the earlier document's listener reaches none of the new one's", () => {
  const gone = webview2Page();
  const page = webview2Page();
  const heard = [];
  const goneHandler = gone.ipc.listener(() => heard.push("gone"));
  const handler = page.ipc.listener(({ payload }) => heard.push(payload));
  assert.equal(handler, goneHandler);
  page.reply({ event: "single-instance", tag: tagOf(gone), handler: goneHandler, payload: "for the page that is gone" });
  assert.deepEqual(heard, []);
  page.reply({ event: "single-instance", tag: tagOf(page), handler, payload: "for this page" });
  assert.deepEqual(heard, ["for this page"]);
});

test("the page cannot swap the bridge or its functions", () => {
  const { context } = webview2Page();
  const typeError = (error) => error.name === "TypeError";
  assert.throws(() => vm.runInContext('"use strict"; globalThis.__PELORIN_IPC__ = {};', context), typeError);
  assert.throws(() => vm.runInContext('"use strict"; __PELORIN_IPC__.invoke = () => 1;', context), typeError);
  assert.equal(vm.runInContext("delete globalThis.__PELORIN_IPC__", context), false);
});

// A document in WebKitGTK: each call is posted as a script message (recorded
// with the function that replies to it), and `run` evaluates a script in the
// page as the native side does.
function webkitPage() {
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
    crypto,
  };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(webkitScript, context);
  return { ipc: context.__PELORIN_IPC__, posted, replies, run: (script) => vm.runInContext(script, context) };
}

test("under WebKitGTK each call is one script message, with its document's tag, that its reply settles", async () => {
  const { ipc, posted, replies } = webkitPage();
  const first = recorder(ipc.invoke("a", { n: 1 }));
  const second = recorder(ipc.invoke("b"));
  const tag = JSON.parse(posted[0]).tag;
  assert.match(tag, /^[0-9a-f]{32}$/);
  assert.deepEqual(posted, [`{"tag":"${tag}","cmd":"a","args":{"n":1}}`, `{"tag":"${tag}","cmd":"b","args":{}}`]);
  replies[1]({ ok: false, value: "refused" });
  replies[0]({ ok: true, value: [1] });
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(first)), { state: "resolved", value: [1] });
  assert.deepEqual(second, { state: "rejected", value: "refused" });
});

// The script the native side runs for an event (page_messages.cpp's
// event_script), in whatever document the web view shows by then.
test("under WebKitGTK an event reaches only a listener of the document it names", () => {
  const gone = webkitPage();
  const page = webkitPage();
  const heard = [];
  gone.ipc.listener(() => heard.push("gone"));
  const handler = page.ipc.listener(({ event, payload }) => heard.push([event, payload]));
  gone.ipc.invoke("event.listen");
  page.ipc.invoke("event.listen");
  const tagOf = ({ posted }) => JSON.parse(posted[0]).tag;
  const eventScript = (tag, payload) =>
    `globalThis.__PELORIN_IPC__?.deliver?.(${JSON.stringify(tag)},${handler},"single-instance",${JSON.stringify(payload)})`;
  page.run(eventScript(tagOf(gone), "for the page that is gone"));
  assert.deepEqual(heard, []);
  page.run(eventScript(tagOf(page), { cwd: "C:\\" }));
  assert.deepEqual(JSON.parse(JSON.stringify(heard)), [["single-instance", { cwd: "C:\\" }]]);
});
