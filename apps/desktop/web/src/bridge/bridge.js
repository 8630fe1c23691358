// Runs in the window before the page (a user script, so the page's CSP does not apply).
// One JSON string each way: the request {cmd, args}, the reply {ok} or {error}; a draft's record
// and long answers carry a little more (below).
// Progress channels are numbers; the native side pushes their messages with deliver().
(() => {
  "use strict";
  if (window.__MINDLOFT__) return;
  const handler = window.webkit.messageHandlers.invoke;
  const channels = new Map();
  const closeListeners = new Set();
  let nextChannel = 1;

  // A draft record carries its note twice, as the base it was opened from and as the text now;
  // both are long for a long note, and while typing they differ in a few characters. So:
  // - The program holds the long texts of its answers for a while and names them in "held":
  //   [[number, path]]. A record whose base text is such a text sends the number instead
  //   ("held" beside "args", the text left empty); a number the program no longer holds is
  //   answered {"forgotten": true}, and the call goes again whole.
  // - The text now travels as its difference from the base: "edit" holds how many UTF-16 units
  //   of the base's start and end it keeps and the text between.
  // The program puts both back before the command sees the record.
  const heldTexts = new Map(); // text → number, the most recently used last
  const heldLimit = { texts: 16, units: 16 * 1024 * 1024 };
  let heldUnits = 0;
  const forget = (text) => {
    if (heldTexts.delete(text)) heldUnits -= text.length;
  };
  const remember = (reply) => {
    if (!Array.isArray(reply.held)) return;
    for (const [number, path] of reply.held) {
      let value = reply.ok;
      for (const step of path) value = value !== null && typeof value === "object" ? value[step] : undefined;
      if (typeof value !== "string") continue;
      forget(value);
      heldTexts.set(value, number);
      heldUnits += value.length;
      while (heldTexts.size > heldLimit.texts || heldUnits > heldLimit.units) forget(heldTexts.keys().next().value);
    }
  };

  const chunk = 8192;
  const highSurrogate = (c) => (c & 0xfc00) === 0xd800;
  const lowSurrogate = (c) => (c & 0xfc00) === 0xdc00;
  const keptHead = (a, b) => {
    const n = Math.min(a.length, b.length);
    let i = 0;
    while (i + chunk <= n && a.slice(i, i + chunk) === b.slice(i, i + chunk)) i += chunk;
    while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    return i > 0 && highSurrogate(a.charCodeAt(i - 1)) ? i - 1 : i;
  };
  const keptTail = (a, b, limit) => {
    let j = 0;
    while (j + chunk <= limit && a.slice(a.length - j - chunk, a.length - j) === b.slice(b.length - j - chunk, b.length - j)) j += chunk;
    while (j < limit && a.charCodeAt(a.length - j - 1) === b.charCodeAt(b.length - j - 1)) j++;
    return j > 0 && lowSurrogate(a.charCodeAt(a.length - j)) ? j - 1 : j;
  };
  const worthAnEdit = 4096;

  const request = (cmd, args, whole) => {
    const record = cmd === "checkpoint_draft" && args ? args.record : undefined;
    const base = record && typeof record === "object" && record.base && typeof record.base === "object" ? record.base.content : undefined;
    const text = record ? record.content : undefined;
    if (typeof base !== "string" || typeof text !== "string") return JSON.stringify({ cmd, args: args ?? {} });
    const number = whole ? undefined : heldTexts.get(base);
    let edit;
    if (Math.min(base.length, text.length) >= worthAnEdit) {
      const head = keptHead(base, text);
      const tail = keptTail(base, text, Math.min(base.length, text.length) - head);
      if (head + tail >= worthAnEdit) edit = [head, tail, text.slice(head, text.length - tail)];
    }
    if (number === undefined && edit === undefined) return JSON.stringify({ cmd, args: args ?? {} });
    const sent = { ...record };
    if (number !== undefined) sent.base = { ...record.base, content: "" };
    if (edit !== undefined) sent.content = "";
    return (
      '{"cmd":"checkpoint_draft"' +
      (number !== undefined ? `,"held":[[${number},["record","base","content"]]]` : "") +
      (edit !== undefined ? `,"edit":${JSON.stringify(edit)}` : "") +
      `,"args":${JSON.stringify({ ...args, record: sent })}}`
    );
  };

  const invoke = async (cmd, args) => {
    let reply = JSON.parse(await handler.postMessage(request(cmd, args, false)));
    if (reply !== null && typeof reply === "object" && reply.forgotten === true) {
      forget(args.record.base.content);
      reply = JSON.parse(await handler.postMessage(request(cmd, args, true)));
    }
    if (reply !== null && typeof reply === "object" && "error" in reply) throw reply.error;
    if (reply !== null && typeof reply === "object") remember(reply);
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
