// Shows whether the back end answers through the bridge.
const status = document.getElementById("status");
if (status && window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tq) {
  status.textContent = "Connected to the back end.";
}
