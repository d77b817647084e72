// The updater's page functions. Its commands are not granted to pages: the program's own commands do that work.
(() => {
  const fw = window.__FW__;
  if (!fw || fw.plugins.updater) return;
  fw.plugins.updater = Object.freeze({
    check: (options) => fw.invoke('plugin:updater|check', options || {}),
  });
})();
