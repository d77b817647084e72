// Deep links: the address that started the application, and addresses of later launches.
(() => {
  const fw = window.__FW__;
  if (!fw || fw.plugins.deepLink) return;
  fw.plugins.deepLink = Object.freeze({
    getCurrent: () => fw.invoke('plugin:deep-link|get_current'),
    onOpenUrl: (handler) => fw.event.listen('deep-link://new-url', (event) => handler(event.payload)),
  });
})();
