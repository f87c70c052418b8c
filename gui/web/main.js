import { startPage } from "./startup.js";

startPage(globalThis, document.getElementById("app")).catch((error) => {
  console.error("start-up failed:", error);
});
