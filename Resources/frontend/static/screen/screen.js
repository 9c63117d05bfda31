// The screen view of one device (screen.html?serial=<serial>): noVNC, from the gateway's own
// static files, connected through the gateway's WebSocket bridge (/screen/<serial>) to the phone's
// VNC server. The screen is scaled to fit the window; the mouse and keyboard go to the phone
// unless "View only" is ticked. When the phone's VNC server asks for its password, the page asks
// the user (the gateway never hands the password out); a refused one is asked for again.

import RFB from '/static/novnc/core/rfb.js';
import { KEYS, MAX_TEXT, pressKey, rotate, saveScreenshot, typeText } from '/static/screen/phone_tools.js';

const byId = (id) => document.getElementById(id);
const serial = new URLSearchParams(location.search).get('serial') ?? '';

const statusLine = byId('screen-status');
const viewOnly = byId('screen-view-only');
const reconnect = byId('screen-reconnect');
const passwordForm = byId('screen-password');
const passwordInput = byId('screen-password-input');
const screen = byId('screen');

let rfb = null;
// Why the last connection failed its security step (a refused password), until the next one.
let refusal = null;
let connected = false;
let starting = false;

function setStatus(state, text) {
  statusLine.dataset.state = state;
  statusLine.textContent = text;
}

function askPassword(show) {
  passwordForm.hidden = !show;
  if (show) {
    passwordInput.value = '';
    passwordInput.focus();
  }
}

// The device's automation status, null for a serial the gateway does not list, undefined when the
// gateway does not answer.
async function automationStatus() {
  try {
    const answer = await fetch(`/devices/${encodeURIComponent(serial)}`, { cache: 'no-store' });
    if (answer.status === 404) return null;
    if (!answer.ok) return undefined;
    return (await answer.json()).automation_status;
  } catch {
    return undefined;
  }
}

function notOnText(status) {
  if (status === null) return 'No device with this serial is attached to the gateway.';
  if (status === undefined) return 'The gateway does not answer.';
  return `Automation of this device is ${status}: start it in the dashboard to see its screen.`;
}

async function connect(password) {
  if (rfb || starting) return;
  starting = true;
  try {
    await open(password);
  } finally {
    starting = false;
  }
}

async function open(password) {
  refusal = null;
  connected = false;
  reconnect.hidden = true;
  askPassword(false);
  setStatus('connecting', 'Connecting…');
  const status = await automationStatus();
  if (status !== 'on') {
    setStatus('ended', notOnText(status));
    reconnect.hidden = false;
    return;
  }
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  rfb = new RFB(screen, `${scheme}://${location.host}/screen/${encodeURIComponent(serial)}`, {
    shared: true,
    wsProtocols: ['binary'],
    credentials: password === undefined ? undefined : { password },
  });
  rfb.scaleViewport = true;
  rfb.resizeSession = false;
  rfb.viewOnly = viewOnly.checked;
  rfb.background = 'transparent';
  rfb.addEventListener('connect', () => {
    connected = true;
    askPassword(false);
    setStatus('connected', `Connected to ${serial}.`);
    if (!viewOnly.checked) rfb?.focus();
  });
  rfb.addEventListener('credentialsrequired', () => {
    setStatus('password', "The phone's VNC server asks for a password.");
    askPassword(true);
  });
  rfb.addEventListener('securityfailure', (event) => {
    refusal = event.detail.reason || 'the VNC server refused the connection';
  });
  rfb.addEventListener('disconnect', (event) => ended(event.detail.clean));
}

async function ended(clean) {
  rfb = null;
  if (refusal !== null) {
    setStatus('refused', `The password was refused (${refusal}). Enter it again.`);
    askPassword(true);
    return;
  }
  askPassword(false);
  reconnect.hidden = false;
  const status = await automationStatus();
  if (status !== 'on') setStatus('ended', `The connection ended. ${notOnText(status)}`);
  else if (connected) setStatus('ended', `The connection ended${clean ? '' : ' unexpectedly'}.`);
  else {
    setStatus(
      'ended',
      'The connection ended before the screen was shown: the phone may have as many viewers as it may have (4), or its VNC server does not answer.',
    );
  }
}

passwordForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const password = passwordInput.value;
  passwordInput.value = '';
  askPassword(false);
  setStatus('connecting', 'Connecting…');
  // A password asked for by the running connection is sent on it; after a refusal, the server
  // has closed that one, and a new connection starts with the password.
  if (rfb) rfb.sendCredentials({ password });
  else connect(password);
});

viewOnly.addEventListener('change', () => {
  if (rfb) rfb.viewOnly = viewOnly.checked;
});

reconnect.addEventListener('click', () => connect());

// The phone's keys and tools: they go to the gateway, not through the VNC connection, so they work
// with automation off too. What the gateway answers is shown as text.
const toolsStatus = byId('phone-tools-status');
function toolsSaid(result, done) {
  toolsStatus.dataset.state = result.ok ? 'ok' : 'refused';
  toolsStatus.textContent = result.ok ? result.text ?? done : result.text;
}
for (const [key, label] of KEYS) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'button';
  button.dataset.key = key;
  button.textContent = label;
  button.addEventListener('click', async () => toolsSaid(await pressKey(serial, key), `${label} pressed.`));
  byId('phone-keys').append(button);
}
const textInput = byId('phone-text-input');
textInput.maxLength = MAX_TEXT;
byId('phone-text').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!textInput.value) return;
  const result = await typeText(serial, textInput.value);
  if (result.ok) textInput.value = '';
  toolsSaid(result, 'Text typed.');
});
byId('phone-rotate').addEventListener('click', async () => {
  const degrees = Number(byId('phone-rotation').value);
  toolsSaid(await rotate(serial, degrees), `Rotation set to ${degrees}°.`);
});
byId('phone-screenshot').addEventListener('click', async () => toolsSaid(await saveScreenshot(serial)));
byId('phone-tools').hidden = !serial;

document.title = `${serial} · Screen · Telvane`;
byId('screen-title').textContent = serial || 'Screen';
if (serial) connect();
else setStatus('ended', 'No device named: open the screen from the dashboard.');
