// The page's start-up and exit routine, against a recording native bridge.
import { test } from "node:test";
import assert from "node:assert/strict";

import { startPage } from "../web/startup.js";

// Answers each command from `answers` (a value, or an Error to reject with)
// and records the calls and the page's console lines in one list.
function fakeNative(answers = {}) {
  const calls = [];
  const pending = new Map();
  globalThis.__PELORIN_IPC__ = {
    invoke(command, args) {
      calls.push(command === "shell.execute" ? `${command} ${args.program} ${JSON.stringify(args.args)}` : command);
      if (command === "run_admin_command") {
        calls.push(`  ${JSON.stringify(args.program)} ${JSON.stringify(args.args)} cwd=${JSON.stringify(args.cwd)}`);
      }
      if (command === "store.get") calls.push(`  ${args.key}`);
      if (pending.has(command)) return pending.get(command).promise;
      const answer = command in answers ? answers[command] : defaultAnswer(command, args);
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
  };
  console.log = (line) => calls.push(`log ${line}`);
  console.error = (line) => calls.push(`error ${line}`);
  return {
    calls,
    hold(command) {
      let resolve;
      const promise = new Promise((r) => (resolve = r));
      pending.set(command, { promise });
      return () => {
        pending.delete(command);
        resolve(defaultAnswer(command, {}));
      };
    },
  };
}

function defaultAnswer(command) {
  return {
    "store.load": 1,
    "store.get": [null, false],
    get_sign_salt: "salt",
    get_exe_path: "C:\\P\\qmvacc.exe",
    get_system_root: "D:\\Win",
  }[command] ?? null;
}

const sysproxy = 'shell.execute sysproxy ["set","1","",""]';
const exitCalls = [
  "get_exe_path", sysproxy,
  // The system's taskkill by its full path, asked to end the tool by image
  // name without force, with no working folder.
  "get_system_root",
  "run_admin_command", '  "D:\\\\Win\\\\System32\\\\taskkill.exe" ["/im","vq_bridge_cli.exe"] cwd=null',
  "store.get", "  globalProxyEnabled", "get_exe_path", sysproxy,
  "shell.execute kill-velbo []",
  "log after disableProxy",
  "safe_quit",
];

async function startedPage(answers) {
  const native = fakeNative(answers);
  const page = {};
  await startPage(page, null);
  native.calls.length = 0;
  return { native, page };
}

test("onExit appears only after the settings store and the salt are in", async () => {
  const native = fakeNative();
  const releaseSalt = native.hold("get_sign_salt");
  const page = {};
  const started = startPage(page, null);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(page.onExit, undefined);
  releaseSalt();
  await started;
  assert.equal(typeof page.onExit, "function");
  assert.deepEqual(native.calls, ["store.load", "get_sign_salt"]);
});

test("a failed start-up step leaves onExit undefined", async () => {
  for (const failing of ["store.load", "get_sign_salt"]) {
    fakeNative({ [failing]: new Error("refused") });
    const page = {};
    await assert.rejects(startPage(page, null));
    assert.equal(page.onExit, undefined, failing);
  }
});

test("onExit runs its steps in order and ends with safe_quit", async () => {
  const { native, page } = await startedPage();
  await page.onExit();
  assert.deepEqual(native.calls, exitCalls);
});

test("with the global proxy kept off the proxy is cleared once", async () => {
  const { native, page } = await startedPage({ "store.get": [false, true] });
  await page.onExit();
  assert.deepEqual(native.calls, exitCalls.filter((_, i) => i !== 7 && i !== 8));
});

test("failures of sysproxy, the kill and velbo's stop are logged and the exit goes on", async () => {
  const failed = new Error("failed");
  const { native, page } = await startedPage({ "shell.execute": failed, run_admin_command: failed });
  await page.onExit();
  assert.equal(native.calls.at(-1), "safe_quit");
  assert.equal(native.calls.filter((c) => c.startsWith("error ")).length, 4);
});

test("without the executable's path the exit stops before anything else", async () => {
  const { native, page } = await startedPage({ get_exe_path: new Error("no path") });
  await assert.rejects(page.onExit());
  assert.deepEqual(native.calls, ["get_exe_path"]);
});
