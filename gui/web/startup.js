// The page's start-up: the settings and the signing salt come first; only
// then is the page mounted and the exit routine offered to the tray's quit.
import { invoke } from "./bridge.js";
import { loadSettings } from "./settings.js";
import { createProxyController } from "./proxy_controller.js";

function mount(root, salt) {
  if (!root) return;
  root.textContent = "Pelorin";
  root.dataset.ready = salt ? "yes" : "no";
}

export async function startPage(global, root) {
  const settings = await loadSettings();
  const salt = await invoke("get_sign_salt");
  mount(root, salt);
  const proxy = createProxyController(settings);
  // A failed step leaves the program running: the user can try again.
  global.onExit = async () => {
    await proxy.disableProxy();
    await proxy.stopVqlocal();
    console.log("after disableProxy");
    await invoke("safe_quit");
  };
}
