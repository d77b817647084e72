// Finishes of the orb's surface, and the ready message once every script of the page has run.
const finishes = new Map([
  ["", ""],
  ["center", "center"],
  ["focused", "center"],
  ["left", "left"],
  ["waiting", "left"],
]);

window.orbFinish = (finish) => finishes.get(String(finish ?? "")) ?? "";

if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.computerOrbReady) {
  window.webkit.messageHandlers.computerOrbReady.postMessage("ready");
}
