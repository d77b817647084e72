// Opens links meant for a new window with the system's default application.
(() => {
  const fw = window.__FW__;
  if (!fw || fw.plugins.opener) return;
  fw.plugins.opener = Object.freeze({
    openUrl: (url, openWith) => fw.invoke('plugin:opener|open_url', { url, with: openWith }),
    revealItemInDir: (path) => fw.invoke('plugin:opener|reveal_item_in_dir', { path }),
  });

  // Only the embedded interface may ask the opener; a remote page would be refused and its link would go dead.
  if (window.location.protocol !== __ASSET_PROTOCOL__ || window.location.hostname !== 'localhost') return;

  const OPENED_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !link.href) return;
    const newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (error) {
      return;
    }
    if (!OPENED_SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    fw.plugins.opener.openUrl(url.href).catch(() => {});
  });
})();
