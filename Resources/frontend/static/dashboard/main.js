// The dashboard: it reads the device list, the health of the gateway, and the settings and log of
// the selected device once, then applies the gateway's events (live.js) as they come. While the
// event stream is down it shows so and reads everything every two seconds instead, until the
// stream is back. Actions and settings changes are sent at once and followed by an immediate
// refresh. `?poll=off` in the address turns the fallback off (the tests of the stream use it).

import { gateway } from './api.js';
import { DevicePanel } from './device_panel.js';
import { DeviceTable } from './device_table.js';
import { LiveUpdates } from './live.js';
import { setData, setHidden, setText } from './dom.js';
import { confirmAction, toast } from './notices.js';

const REFRESH_MS = 2000;
const POLLING = new URLSearchParams(location.search).get('poll') !== 'off';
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
  // Raised by every change the user sends; answers read before it are dropped (and read again), so
  // a refresh that was under way never puts an older value back on screen. Events that come while a
  // refresh reads are kept in `replay` and applied again over its answer, for the same reason.
  epoch: 0,
  // The event stream is open: no polling, events keep the page current.
  live: false,
  replay: null,
  // The selected device's editable map and consumer log as last read, kept current by events.
  details: { serial: null, editable: undefined, log: undefined },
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
  // `path` is the default storage folder; `logDirectory` is where this gateway writes its logs.
  if (logs.status === 'fulfilled') setText(byId('fact-logs'), logs.value.logDirectory ?? logs.value.path);
  if (upgrade.status === 'fulfilled') {
    // A check that got no answer says nothing about newer builds.
    const answered = upgrade.value.checkAnswered !== false;
    setHidden(byId('upgrade-notice'), !(answered && upgrade.value.newVersion === true));
    setHidden(byId('upgrade-unknown'), answered);
  }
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
  // Events that come while this round reads are applied again over what it read.
  state.replay = [];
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
  if (selected !== state.details.serial) state.details = { serial: selected, editable: undefined, log: undefined };
  if (editable) state.details.editable = editable;
  if (log) state.details.log = log;
  for (const [name, data] of state.replay ?? []) applyToState(name, data, true);
  state.replay = null;
  render({ editable: state.details.editable, log: state.details.log });
  setText(byId('last-refresh'), `Updated ${new Date().toLocaleTimeString()}`);
  return true;
}

// One event of the gateway, applied to the state; the page is drawn once per frame.
function applyEvent(name, data) {
  applyToState(name, data);
}

function applyToState(name, data, replaying = false) {
  const serial = data?.serial;
  const device = serial ? deviceOf(serial) : undefined;
  const details = state.details.serial === serial && serial ? state.details : null;
  switch (name) {
    case 'device_added':
      if (!device) state.devices.push({ ...data.settings, serial });
      break;
    case 'device_removed':
      state.devices = state.devices.filter((each) => each.serial !== serial);
      state.lastLines.delete(serial);
      break;
    case 'automation_status':
      if (device) device.automation_status = data.status;
      if (data.status === 'error' && data.message) state.lastLines.set(serial, data.message);
      if (data.status !== 'error') state.lastLines.delete(serial);
      break;
    case 'settings_changed':
      if (device) Object.assign(device, data.settings);
      if (details?.editable) {
        const editable = { ...details.editable };
        for (const key of Object.keys(editable)) if (key in data.settings) editable[key] = data.settings[key];
        details.editable = editable;
      }
      break;
    case 'consumer_log':
      if (details?.log && !(replaying && details.log.at(-1) === data.line)) details.log = [...details.log, data.line];
      if (device?.automation_status === 'error') state.lastLines.set(serial, data.line);
      break;
    case 'consumer_log_cleared':
      if (details) details.log = [];
      break;
    case 'gateway_stopping':
      // The stream ends next; the fallback's reads then report the gateway as down.
      return;
    case 'reset':
      // The gateway no longer holds what this page missed: read everything again.
      if (!replaying) refreshSoon();
      return;
    default:
      return;
  }
  if (replaying) return;
  // A refresh under way may have read the gateway before this event: it is applied again over
  // that refresh's answer.
  if (state.replay) state.replay.push([name, data]);
  drawSoon();
}

let drawing = false;
function drawSoon() {
  if (drawing) return;
  drawing = true;
  requestAnimationFrame(() => {
    drawing = false;
    const details = state.details.serial === state.selected ? state.details : {};
    render({ editable: details.editable, log: details.log });
    setText(byId('last-refresh'), `Updated ${new Date().toLocaleTimeString()}`);
  });
}

function showLive(live) {
  state.live = live;
  const updates = byId('fact-updates');
  setData(updates, 'state', live ? 'ok' : 'down');
  setText(updates, live ? 'Live' : POLLING ? `Polling every ${REFRESH_MS / 1000} s` : 'Reconnecting…');
  updates.title = live ? 'Changes arrive as they happen.' : 'The live event stream is down; the page tries to get it back.';
}

const live = new LiveUpdates({
  onOpen: () => {
    showLive(true);
    // Whatever happened while the stream was down: read the state once, then events go on.
    refreshSoon();
  },
  onEvent: applyEvent,
  onDrop: () => {
    showLive(false);
    // The polling takes over (or, with it off, the last state stays until the stream is back).
    refreshSoon();
  },
});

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
  state.replay = null;
  running = false;
  if (again) {
    again = false;
    refresh();
    return;
  }
  // While the event stream is open, events keep the page current: no polling.
  if (!state.live && POLLING) timer = setTimeout(refresh, REFRESH_MS);
}

function start() {
  const match = location.hash.match(/^#device=(.+)$/);
  state.selected = match ? decodeURIComponent(match[1]) : null;
  window.addEventListener('hashchange', () => {
    const next = location.hash.match(/^#device=(.+)$/);
    select(next ? decodeURIComponent(next[1]) : null);
  });
  // The stream's first report reads the state: once it is open (events then follow), or at once
  // when it cannot be opened (polling then follows).
  live.start();
}

start();
