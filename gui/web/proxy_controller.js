// Switching the system proxy off and stopping the helpers the page started.
import { invoke } from "./bridge.js";

const redirectionToolImage = "vq_bridge_cli.exe";

// The system's own taskkill, never one found in the working folder.
async function systemTaskkill() {
  const root = await invoke("get_system_root");
  return `${root}\\System32\\taskkill.exe`;
}

export function createProxyController(settings) {
  // Clears the Windows system proxy with the side program beside the
  // executable. Only a failure to find the executable's path is passed on.
  async function disableProxy() {
    await invoke("get_exe_path");
    try {
      await invoke("shell.execute", { program: "sysproxy", args: ["set", "1", "", ""], sidecar: true });
    } catch (error) {
      console.error("sysproxy failed:", error);
    }
  }

  // Ends the redirection tool (it runs elevated, so the kill must be too;
  // without force, so that its console handler stops the diversion in
  // order), clears the proxy again unless the user keeps the global proxy
  // off, and ends velbo. Each failure is logged and the next step still runs.
  async function stopVqlocal() {
    try {
      const program = await systemTaskkill();
      await invoke("run_admin_command", { program, args: ["/im", redirectionToolImage], cwd: null });
    } catch (error) {
      console.error("stopping the redirection tool failed:", error);
    }
    try {
      if ((await settings.get("globalProxyEnabled")) !== false) await disableProxy();
    } catch (error) {
      console.error("clearing the system proxy failed:", error);
    }
    try {
      await invoke("shell.execute", { program: "kill-velbo", args: [], sidecar: false });
    } catch (error) {
      console.error("stopping velbo failed:", error);
    }
  }

  return { disableProxy, stopVqlocal };
}
