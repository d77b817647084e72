// The interface's door to the desktop program.
const fw = () => {
  if (!window.__FW__) throw new Error('The desktop bridge is not available.');
  return window.__FW__;
};

export function invoke(command, args, options) {
  return fw().invoke(command, args, options);
}

export async function appInfo() {
  const [name, version] = await Promise.all([invoke('plugin:app|name'), invoke('plugin:app|version')]);
  return { name, version };
}

export function listen(event, handler) {
  return fw().event.listen(event, handler);
}
