// The gateway's REST API as the dashboard uses it. Every call is bounded in time and fails with a
// GatewayError whose message a person can read; nothing is fetched from anywhere but the gateway
// that served the page.

const TIMEOUT_MS = 8000;

export class GatewayError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'GatewayError';
    this.status = status;
  }
}

async function request(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  let text;
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      signal: controller.signal,
    });
    text = await response.text();
  } catch {
    throw new GatewayError(
      controller.signal.aborted
        ? `The gateway did not answer ${method} ${path} within ${TIMEOUT_MS / 1000} s.`
        : `The gateway cannot be reached (${method} ${path}). Is it running?`,
    );
  } finally {
    clearTimeout(timer);
  }
  let data;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text.trim();
  }
  if (!response.ok) {
    const detail = typeof data === 'string' ? data : '';
    throw new GatewayError(
      `${method} ${path} failed with status ${response.status}${detail ? `: ${detail}` : '.'}`,
      response.status,
    );
  }
  return data;
}

const devicePath = (serial) => `/devices/${encodeURIComponent(serial)}`;

export const gateway = {
  devices: () => request('GET', '/devices/'),
  editable: (serial) => request('GET', `${devicePath(serial)}/editable`),
  log: (serial) => request('GET', `${devicePath(serial)}/log`),
  // The phone's health, read afresh (the gateway also sends each change as device_health).
  deviceHealth: (serial) => request('GET', `${devicePath(serial)}/health`),
  // The action words are add, remove, reboot, shutdown, start, stop, reset and clear. The gateway
  // reads a JSON body on every device POST, so an empty object goes with each action.
  action: (serial, word) => request('POST', `${devicePath(serial)}/${word}`, {}),
  // Only the settings in `changes` are sent; the answer maps each to its result text.
  updateSettings: (serial, changes) => request('POST', devicePath(serial), changes),
  health: () => request('GET', '/checkhealth'),
  version: () => request('GET', '/version'),
  hostIp: () => request('GET', '/hostip'),
  logPath: () => request('GET', '/logpath'),
  upgrade: () => request('GET', '/check-for-upgrade'),
  // The gateway's own checks of its set-up; a gateway without them answers 404.
  diagnostics: () => request('GET', '/diagnostics'),
};
