// Panels that a page address can open directly.
const PANELS = {
  'tandrel-os': {
    title: 'Tandrel OS',
    text: 'Browse the web beside your team. Sign in from the regular window to keep your work.',
  },
};

export function showPanel(name, { preview = false } = {}) {
  const panel = PANELS[name];
  if (!panel) return false;
  const element = document.getElementById('panel');
  document.getElementById('panel-title').textContent = panel.title;
  document.getElementById('panel-text').textContent = preview ? `${panel.text} (Preview)` : panel.text;
  element.hidden = false;
  element.dataset.panel = name;
  return true;
}
