// The start page: the product's name and version come from the application itself.
import { appInfo } from './desktop.js';
import { showPanel } from './panels.js';

async function showIdentity() {
  const status = document.getElementById('status');
  try {
    const { name, version } = await appInfo();
    document.getElementById('product-name').textContent = name;
    document.getElementById('product-version').textContent = version;
    document.title = name;
    document.body.dataset.ready = 'true';
  } catch (error) {
    status.textContent = `The application did not answer: ${error}`;
    document.body.dataset.ready = 'error';
  }
}

const params = new URLSearchParams(window.location.search);
if (params.get('panel')) showPanel(params.get('panel'), { preview: params.get('preview') === '1' });
showIdentity();
