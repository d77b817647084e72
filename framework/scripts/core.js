// The framework's global object: command calls, callbacks, channels and events.
(() => {
  if (window.__FW__) return;
  const IPC = 'ipc://localhost/';
  const CHANNEL_PREFIX = '__CHANNEL__:';
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      callback && callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
  }

  // Messages from the program carry an index; they are handed on strictly in that order.
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.nextIndex = 0;
      this.pending = new Map();
      this.id = transformCallback(({ index, message }) => {
        this.pending.set(index, message);
        while (this.pending.has(this.nextIndex)) {
          const next = this.pending.get(this.nextIndex);
          this.pending.delete(this.nextIndex);
          this.nextIndex++;
          this.onmessage(next);
        }
      });
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  async function invoke(command, args = {}, options = {}) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const headers = Object.assign(
      { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
      options.headers || {},
    );
    let response;
    try {
      response = await fetch(IPC + encodeURIComponent(command), {
        method: 'POST',
        body: raw ? args : JSON.stringify(args === undefined ? {} : args),
        headers,
      });
    } catch (error) {
      throw `Command ${command} could not reach the application: ${error}`;
    }
    const text = await response.text();
    let value = null;
    if (text.length) {
      try {
        value = JSON.parse(text);
      } catch (error) {
        value = text;
      }
    }
    if (!response.ok) throw value;
    return value;
  }

  async function listen(event, handler, options = {}) {
    const handlerId = transformCallback(handler);
    const eventId = await invoke('plugin:event|listen', {
      event,
      target: options.target || { kind: 'Any' },
      handler: handlerId,
    });
    return async () => {
      unregisterCallback(handlerId);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  async function once(event, handler, options = {}) {
    const unlisten = await listen(
      event,
      (data) => {
        unlisten();
        handler(data);
      },
      options,
    );
    return unlisten;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload });
  }

  Object.defineProperty(window, '__FW__', {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      runCallback,
      Channel,
      event: Object.freeze({ listen, once, emit, emitTo }),
      plugins: {},
    }),
    writable: false,
    configurable: false,
  });
})();

// Window dragging: a primary press inside an element marked `data-fw-drag-region` moves the window, and a double
// press maximizes or restores it. Controls inside the region keep their presses, and so does any part marked
// `data-fw-drag-region="false"`. Only the embedded interface moves the window: a remote page's presses stay its own.
(() => {
  if (window.location.protocol !== __ASSET_PROTOCOL__ || window.location.hostname !== 'localhost') return;
  const REGION = 'data-fw-drag-region';
  const CONTROLS =
    'button, input, select, textarea, option, summary, label, a[href], [role="button"], [role="link"], ' +
    '[contenteditable]:not([contenteditable="false"])';

  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.defaultPrevented || !(event.target instanceof Element)) return;
    const region = event.target.closest(`[${REGION}]`);
    if (!region || region.getAttribute(REGION) === 'false') return;
    const control = event.target.closest(CONTROLS);
    if (control && region.contains(control)) return;
    event.preventDefault(); // no text selection or focus change from a press that moves the window
    const command = event.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    // A press released before the program saw it moves nothing; that is not the page's error.
    window.__FW__.invoke(`plugin:window|${command}`).catch(() => {});
  });
})();
