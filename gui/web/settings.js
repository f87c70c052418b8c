// The settings kept in the store file ".settings.dat".
import { invoke } from "./bridge.js";

export const settingsFile = ".settings.dat";

export async function loadSettings() {
  const rid = await invoke("store.load", { path: settingsFile });
  return {
    // The stored value, or undefined when the key is not there.
    async get(key) {
      const [value, found] = await invoke("store.get", { rid, key });
      return found ? value : undefined;
    },
  };
}
