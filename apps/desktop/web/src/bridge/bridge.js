// Runs in the window before the page (a user script, so the page's CSP does not apply).
// One JSON string each way: the request {cmd, args}, the reply {ok} or {error}.
// Progress channels are numbers; the native side pushes their messages with deliver().
(() => {
  "use strict";
  if (window.__MINDLOFT__) return;
  const handler = window.webkit.messageHandlers.invoke;
  const channels = new Map();
  const closeListeners = new Set();
  let nextChannel = 1;

  const invoke = async (cmd, args) => {
    const text = await handler.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
    const reply = JSON.parse(text);
    if (reply !== null && typeof reply === "object" && "error" in reply) throw reply.error;
    return reply.ok;
  };

  const bridge = Object.freeze({
    invoke,
    openChannel(callback) {
      const id = nextChannel++;
      channels.set(id, callback);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    deliver(id, message) {
      const callback = channels.get(id);
      if (callback) callback(message);
    },
    onCloseRequested(listener) {
      closeListeners.add(listener);
      return () => closeListeners.delete(listener);
    },
    // The window's close button and "quit-app" come here; with nobody listening the window closes.
    closeRequested() {
      if (closeListeners.size === 0) {
        invoke("shell_close_window").catch(() => {});
        return;
      }
      for (const listener of [...closeListeners]) listener();
    },
  });
  Object.defineProperty(window, "__MINDLOFT__", { value: bridge, writable: false, configurable: false });

  window.alert = (message) => {
    invoke("shell_message", { message: String(message) }).catch(() => {});
  };
  window.confirm = (message) => invoke("shell_confirm", { message: String(message) }).then((yes) => yes === true);
})();
