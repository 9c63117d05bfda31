// The dashboard: every two seconds it reads the device list and the health of the gateway, and the
// settings and log of the selected device, and updates the page in place. Actions and settings
// changes are sent at once and followed by an immediate refresh.

import { gateway } from './api.js';
import { DevicePanel } from './device_panel.js';
import { DeviceTable } from './device_table.js';
import { setData, setHidden, setText } from './dom.js';
import { confirmAction, toast } from './notices.js';

const REFRESH_MS = 2000;
const byId = (id) => document.getElementById(id);

const CONFIRM = {
  reboot: {
    title: 'Reboot this device?',
    text: (name) => `${name} restarts; automation on it stops.`,
    confirmLabel: 'Reboot',
  },
  shutdown: {
    title: 'Shut down this device?',
    text: (name) => `${name} powers off and leaves the gateway until it is switched on again.`,
    confirmLabel: 'Shut down',
  },
  remove: {
    title: 'Remove this device from the gateway?',
    text: (name) => `Automation on ${name} stops, and the gateway forgets it until it is plugged in again.`,
    confirmLabel: 'Remove',
  },
};

const state = {
  devices: [],
  hostIp: '',
  selected: null,
  reachable: null,
  factsLoaded: false,
  autoSelected: false,
  // Latest consumer-log line of each device in error, shown in its row.
  lastLines: new Map(),
  // Raised by every change the user sends; answers read before it are dropped, so a refresh that
  // was under way never puts an older value back on screen.
  epoch: 0,
};

const table = new DeviceTable(byId('device-rows'), { onSelect: select, onAction: runAction });
const panel = new DevicePanel(byId('device-panel'), {
  onAction: runAction,
  onClose: () => select(null),
  onSave: saveSettings,
});

function deviceOf(serial) {
  return state.devices.find((device) => device.serial === serial);
}

function nameOf(serial) {
  return deviceOf(serial)?.device_nickname || serial;
}

function select(serial) {
  state.selected = serial;
  const url = serial ? `#device=${encodeURIComponent(serial)}` : `${location.pathname}${location.search}`;
  history.replaceState(null, '', url);
  if (serial) {
    panel.show(serial, deviceOf(serial) ?? null, { hostIp: state.hostIp });
    byId('device-panel').scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  } else {
    panel.hide();
  }
  render();
  refreshSoon();
}

async function runAction(serial, word) {
  if (!serial) return;
  const confirm = CONFIRM[word];
  if (
    confirm &&
    !(await confirmAction({ title: confirm.title, text: confirm.text(nameOf(serial)), confirmLabel: confirm.confirmLabel }))
  ) {
    return;
  }
  const own = serial === panel.serial;
  if (own) panel.setPending(word, true);
  state.epoch += 1;
  try {
    const answer = String(await gateway.action(serial, word));
    toast(answer, /^(Failed|Action )/.test(answer) ? 'warning' : 'info');
  } catch (error) {
    toast(error.message, 'error');
  } finally {
    state.epoch += 1;
    if (own) panel.setPending(word, false);
    refreshSoon();
  }
}

async function saveSettings(serial, changes) {
  panel.form.setBusy(true);
  panel.form.startSave();
  state.epoch += 1;
  try {
    const results = await gateway.updateSettings(serial, changes);
    panel.form.applyResults(results);
    const texts = Object.values(results ?? {});
    const refused = texts.filter((text) => !String(text).startsWith('Successfully set ')).length;
    if (refused > 0) toast(`${refused} of ${texts.length} settings were not taken; the form says why.`, 'warning');
    else toast(texts.length === 1 ? 'Setting saved.' : `${texts.length} settings saved.`);
  } catch (error) {
    toast(error.message, 'error');
  } finally {
    state.epoch += 1;
    panel.form.setBusy(false);
    refreshSoon();
  }
}

async function loadFacts() {
  const [version, host, logs, upgrade] = await Promise.allSettled([
    gateway.version(),
    gateway.hostIp(),
    gateway.logPath(),
    gateway.upgrade(),
  ]);
  if (version.status === 'fulfilled') {
    setText(byId('fact-version'), version.value.version);
    setText(byId('upgrade-current'), version.value.version);
  }
  if (host.status === 'fulfilled') {
    state.hostIp = host.value.hostip;
    setText(byId('fact-host'), state.hostIp);
  }
  if (logs.status === 'fulfilled') setText(byId('fact-logs'), logs.value.path);
  if (upgrade.status === 'fulfilled') setHidden(byId('upgrade-notice'), upgrade.value.newVersion !== true);
  state.factsLoaded = [version, host, logs, upgrade].every((answer) => answer.status === 'fulfilled');
}

function showReachable(reachable, reason) {
  const health = byId('fact-health');
  setData(health, 'state', reachable ? 'ok' : 'down');
  setText(health, reachable ? 'Healthy' : 'Not answering');
  const banner = byId('connection-error');
  setText(
    banner,
    reachable ? '' : `${reason} The page shows the last known state and tries again every ${REFRESH_MS / 1000} s.`,
  );
  setHidden(banner, reachable);
  document.body.classList.toggle('stale', !reachable);
  if (reachable && state.reachable === false) state.factsLoaded = false;  // it may have restarted
  state.reachable = reachable;
}

// One round of reading the gateway. Details are read only for the selected device and for
// devices in error (their last log line says why).
async function refreshOnce() {
  const epoch = state.epoch;
  const [devices, health] = await Promise.allSettled([gateway.devices(), gateway.health()]);
  const reachable = health.status === 'fulfilled' && health.value?.success === true;
  showReachable(reachable, health.reason?.message ?? 'The gateway reports that it is not healthy.');
  if (reachable && !state.factsLoaded) await loadFacts();
  if (epoch !== state.epoch) return false;
  if (devices.status === 'fulfilled' && Array.isArray(devices.value)) state.devices = devices.value;
  if (!state.autoSelected && state.devices.length > 0) {
    // The first time devices show up, the first one is opened, unless the address named one.
    state.autoSelected = true;
    if (!state.selected) {
      state.selected = state.devices[0].serial;
      history.replaceState(null, '', `#device=${encodeURIComponent(state.selected)}`);
    }
  }

  const selected = state.selected;
  let editable;
  let log;
  if (selected && deviceOf(selected)) {
    const [editableAnswer, logAnswer] = await Promise.allSettled([gateway.editable(selected), gateway.log(selected)]);
    if (editableAnswer.status === 'fulfilled' && isMap(editableAnswer.value)) editable = editableAnswer.value;
    if (logAnswer.status === 'fulfilled' && Array.isArray(logAnswer.value)) log = logAnswer.value;
  }
  const failed = state.devices.filter((device) => device.automation_status === 'error').map((device) => device.serial);
  const lines = await Promise.allSettled(failed.map((serial) => (serial === selected && log ? log : gateway.log(serial))));
  state.lastLines = new Map();
  failed.forEach((serial, i) => {
    const answer = lines[i];
    if (answer.status === 'fulfilled' && Array.isArray(answer.value) && answer.value.length > 0)
      state.lastLines.set(serial, answer.value.at(-1));
  });
  if (epoch !== state.epoch) return false;
  render({ editable, log });
  setText(byId('last-refresh'), `Updated ${new Date().toLocaleTimeString()}`);
  return true;
}

function isMap(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function render(details = {}) {
  table.render(state.devices, { hostIp: state.hostIp, selected: state.selected, lastLines: state.lastLines });
  setText(byId('device-count'), String(state.devices.length));
  setHidden(byId('no-devices'), state.devices.length > 0);
  setHidden(byId('device-table'), state.devices.length === 0);
  if (state.selected) {
    panel.show(state.selected, deviceOf(state.selected) ?? null, { ...details, hostIp: state.hostIp });
  }
}

// The refresh loop: one round at a time; a round asked for while one runs follows right after it.
let timer = null;
let running = false;
let again = false;

function refreshSoon() {
  if (running) {
    again = true;
    return;
  }
  clearTimeout(timer);
  refresh();
}

async function refresh() {
  running = true;
  try {
    const complete = await refreshOnce();
    if (!complete) again = true;
  } catch (error) {
    console.error(error);
  }
  running = false;
  if (again) {
    again = false;
    refresh();
    return;
  }
  timer = setTimeout(refresh, REFRESH_MS);
}

function start() {
  const match = location.hash.match(/^#device=(.+)$/);
  state.selected = match ? decodeURIComponent(match[1]) : null;
  window.addEventListener('hashchange', () => {
    const next = location.hash.match(/^#device=(.+)$/);
    select(next ? decodeURIComponent(next[1]) : null);
  });
  refresh();
}

start();
