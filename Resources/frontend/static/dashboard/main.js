// The dashboard: it reads the device list, the health of the gateway, and the settings and log of
// the selected device once, then applies the gateway's events (live.js) as they come. While the
// event stream is down it shows so and reads everything every two seconds instead, until the
// stream is back. Actions and settings changes are sent at once and followed by an immediate
// refresh. `?poll=off` in the address turns the fallback off (the tests of the stream use it).
// Events are applied to the state at once and drawn once per frame, each frame writing only the
// rows of the devices that changed, so a lab of a hundred phones stays quick under a burst.

import { ActionRun } from './actions.js';
import { gateway } from './api.js';
import { CAUSE_PREFIX, LOG_LIMIT, causeFromLog, firstFailure, keepNewest } from './consumer_log.js';
import { DeviceList } from './device_list.js';
import { DevicePanel } from './device_panel.js';
import { DeviceTable, deviceName } from './device_table.js';
import { LiveUpdates } from './live.js';
import { element, setAttribute, setData, setHidden, setText } from './dom.js';
import { confirmAction, notify } from './notices.js';
import { RUNNING, actionAllowed } from './status.js';

const REFRESH_MS = 2000;
const POLLING = new URLSearchParams(location.search).get('poll') !== 'off';
const byId = (id) => document.getElementById(id);

// The actions offered for several devices at once; reboot asks first, once for all.
const BULK = ['start', 'stop', 'reset', 'reboot'];
// At most this many checks of the gateway's diagnostics are shown, each text at most this long.
const MAX_DIAGNOSTICS = 20;
const MAX_DIAGNOSTIC_TEXT = 500;
// How many of each device's latest log lines are kept to tell why its start failed, and how
// long a cause or a failure line shown in a row may be.
const RECENT_LINES = 6;
const MAX_REASON = 1000;
const clipReason = (text) => (text.length > MAX_REASON ? `${text.slice(0, MAX_REASON - 1)}…` : text);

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
  // The same devices by serial.
  bySerial: new Map(),
  hostIp: '',
  selected: null,
  reachable: null,
  factsLoaded: false,
  autoSelected: false,
  // The failure line of each device in error, shown in its row when no cause is known.
  lastLines: new Map(),
  // The last few consumer-log lines of each device, which tell why a start failed.
  recent: new Map(),
  // What the phone or adb said when a device's automation last failed, by serial.
  causes: new Map(),
  // The serials selected for actions on several devices.
  picked: new Set(),
  // Each phone's last health reading (device_health events, and one read when it first shows).
  health: new Map(),
  // When this page last asked for each phone's health (ms).
  healthAsked: new Map(),
  // Actions sent and followed until their outcome is known.
  runs: new Set(),
  // The diagnostics the user dismissed (check name and summary).
  dismissed: new Set(),
  // Raised by every change the user sends; answers read before it are dropped (and read again), so
  // a refresh that was under way never puts an older value back on screen. Events that come while a
  // refresh reads are kept in `replay` and applied again over its answer, for the same reason.
  epoch: 0,
  // The event stream is open: no polling, events keep the page current.
  live: false,
  replay: null,
  // The selected device's editable map and consumer log (its newest lines, and how many older
  // ones came before them) as last read, kept current by events.
  details: { serial: null, editable: undefined, log: undefined, logBase: 0 },
};

const list = new DeviceList();
const table = new DeviceTable(byId('device-rows'), { onSelect: (serial) => select(serial, { focus: true }), onAction: runAction, onPick: pick });
const panel = new DevicePanel(byId('device-panel'), {
  onAction: runAction,
  onClose: () => closeDetails(),
  onSave: saveSettings,
});

function deviceOf(serial) {
  return state.bySerial.get(serial);
}

function nameOf(serial) {
  return deviceName(deviceOf(serial), serial);
}

// Why a device in error failed: the cause when the gateway told it, else its last log line.
function causeOf(serial) {
  const cause = state.causes.get(serial);
  return cause === undefined ? undefined : clipReason(String(cause));
}

function reasonOf(serial) {
  const reason = state.causes.get(serial) ?? state.lastLines.get(serial);
  return reason === undefined ? undefined : clipReason(String(reason));
}

function setDevices(devices) {
  state.devices = devices;
  state.bySerial = new Map(devices.map((device) => [device.serial, device]));
  for (const serial of state.picked) if (!state.bySerial.has(serial)) state.picked.delete(serial);
  list.invalidate();
}

// `focus`: the details were opened by the user, whose focus moves into them.
function select(serial, { focus = false } = {}) {
  state.selected = serial;
  const url = serial ? `#device=${encodeURIComponent(serial)}` : `${location.pathname}${location.search}`;
  history.replaceState(null, '', url);
  if (serial) {
    panel.show(serial, deviceOf(serial) ?? null, { hostIp: state.hostIp, cause: causeOf(serial) });
    if (focus) byId('panel-close').focus({ preventScroll: true });
  } else {
    panel.hide();
  }
  render();
  // The list stays where it was; only a row that the narrower list pushed out of sight is
  // brought back into it.
  if (serial && focus) table.row(serial)?.scrollIntoView({ block: 'nearest' });
  refreshSoon();
}

// Closes the details; the focus goes back to the row they were opened from, which stays in
// sight as the list gets wider.
function closeDetails() {
  const serial = state.selected;
  select(null);
  const row = table.row(serial);
  row?.parts.details.focus({ preventScroll: true });
  row?.scrollIntoView({ block: 'nearest' });
}

// One device's action from its row or its details.
async function runAction(serial, word) {
  if (!serial) return;
  const confirm = CONFIRM[word];
  if (
    confirm &&
    !(await confirmAction({ title: confirm.title, text: confirm.text(nameOf(serial)), confirmLabel: confirm.confirmLabel }))
  ) {
    return;
  }
  await send(word, [serial]);
}

// The selected devices' action: sent to those for which it makes sense now, the others skipped.
async function runBulk(word) {
  const serials = [...state.picked].filter((serial) => deviceOf(serial));
  if (serials.length === 0) return;
  if (
    word === 'reboot' &&
    !(await confirmAction({
      title: `Reboot ${serials.length === 1 ? 'this device' : `${serials.length} devices`}?`,
      text: `${serials.length === 1 ? nameOf(serials[0]) : `${serials.length} phones`} restart; automation on them stops.`,
      confirmLabel: 'Reboot',
    }))
  ) {
    return;
  }
  const skipped = [];
  const targets = serials.filter((serial) => {
    const status = deviceOf(serial)?.automation_status;
    if (actionAllowed(word, status)) return true;
    skipped.push({ serial, why: `automation is ${status}` });
    return false;
  });
  await send(word, targets, skipped);
}

async function send(word, serials, skipped = []) {
  if (serials.length === 0) {
    const listed = skipped.slice(0, 3).map((item) => `${item.serial}: ${item.why}`).join(', ');
    notify(`Nothing to ${word}: none of the selected phones can take it now (${listed}${skipped.length > 3 ? ', …' : ''})`, 'warning');
    return;
  }
  const run = new ActionRun(
    word,
    serials.map((serial) => ({ serial, name: nameOf(serial), from: deviceOf(serial)?.automation_status })),
    { skipped },
  );
  state.runs.add(run);
  const own = serials.includes(panel.serial);
  if (own) panel.setPending(word, true);
  state.epoch += 1;
  try {
    await Promise.all(
      serials.map(async (serial) => {
        try {
          run.answered(serial, { text: await gateway.action(serial, word) });
        } catch (error) {
          run.answered(serial, { error });
        }
      }),
    );
  } finally {
    state.epoch += 1;
    if (own) panel.setPending(word, false);
    checkRuns();
    refreshSoon();
  }
}

function checkRuns() {
  for (const run of state.runs) if (run.check(deviceOf, reasonOf)) state.runs.delete(run);
}

function pick(serial, picked) {
  if (picked) state.picked.add(serial);
  else state.picked.delete(serial);
  render(new Set([serial]));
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
    const name = nameOf(serial);
    if (refused > 0) notify(`${refused} of ${texts.length} settings of ${name} were not taken; the form says why.`, 'warning');
    else notify(texts.length === 1 ? `Setting saved on ${name}.` : `${texts.length} settings saved on ${name}.`);
  } catch (error) {
    notify(`The settings of ${nameOf(serial)} were not saved: ${error.message}`, 'error');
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
    // A check that got no answer says nothing about newer builds; one turned off
    // (`--upgrade_check false`) did not run, which is not worth a notice.
    const ran = upgrade.value.checkRan !== false;
    const answered = upgrade.value.checkAnswered !== false;
    setHidden(byId('upgrade-notice'), !(ran && answered && upgrade.value.newVersion === true));
    setHidden(byId('upgrade-unknown'), !ran || answered);
  }
  state.factsLoaded = [version, host, logs, upgrade].every((answer) => answer.status === 'fulfilled');
  await loadDiagnostics();
}

// One banner per failing check of the gateway's set-up, with what to do; a gateway that has no
// diagnostics (404) or a read that fails shows none.
async function loadDiagnostics() {
  let checks = [];
  try {
    const answer = await gateway.diagnostics();
    if (Array.isArray(answer?.checks)) checks = answer.checks;
  } catch {
    checks = [];
  }
  const clip = (value) => {
    const text = typeof value === 'string' ? value : '';
    return text.length > MAX_DIAGNOSTIC_TEXT ? `${text.slice(0, MAX_DIAGNOSTIC_TEXT - 1)}…` : text;
  };
  const failing = checks
    .filter((check) => check && check.ok === false)
    .slice(0, MAX_DIAGNOSTICS)
    .map((check) => ({ name: clip(check.name), summary: clip(check.summary), fix: clip(check.fix) }))
    .filter((check) => !state.dismissed.has(`${check.name}\n${check.summary}`));
  byId('diagnostics').dataset.read = 'true';
  byId('diagnostics').replaceChildren(
    ...failing.map((check) => {
      const key = `${check.name}\n${check.summary}`;
      const close = element('button', { type: 'button', className: 'icon-button', ariaLabel: `Dismiss: ${check.summary || check.name}`, textContent: '×' });
      const banner = element('div', { className: 'banner banner-warning diagnostic', role: 'status' }, [
        element('div', { className: 'diagnostic-text' }, [
          element('strong', { textContent: check.summary || `The check ${check.name} failed.` }),
          ...(check.fix ? [element('p', { className: 'fix', textContent: check.fix })] : []),
        ]),
        close,
      ]);
      banner.dataset.check = check.name;
      close.addEventListener('click', () => {
        state.dismissed.add(key);
        banner.remove();
      });
      return banner;
    }),
  );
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
  if (devices.status === 'fulfilled' && Array.isArray(devices.value)) setDevices(devices.value);
  askHealth();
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
  const causes = new Map();
  failed.forEach((serial, i) => {
    const answer = lines[i];
    if (answer.status !== 'fulfilled' || !Array.isArray(answer.value) || answer.value.length === 0) return;
    const first = firstFailure(answer.value) ?? answer.value.at(-1);
    if (first !== undefined) state.lastLines.set(serial, first);
    const cause = causeFromLog(answer.value) ?? state.causes.get(serial);
    if (cause) causes.set(serial, cause);
  });
  state.causes = causes;
  if (epoch !== state.epoch) return false;
  if (selected !== state.details.serial) state.details = { serial: selected, editable: undefined, log: undefined, logBase: 0 };
  if (editable) state.details.editable = editable;
  if (log) {
    const kept = keepNewest(log);
    state.details.log = kept.lines === log ? log.slice() : kept.lines;
    state.details.logBase = kept.base;
  }
  for (const [name, data] of state.replay ?? []) applyToState(name, data, true);
  state.replay = null;
  render();
  setText(byId('last-refresh'), `Updated ${new Date().toLocaleTimeString()}`);
  return true;
}

// The health of each phone the page has not asked for yet, read once; the device_health events
// keep it current from then on, and while the stream is down it is read again every 30 s, as the
// gateway reads it.
const HEALTH_REFRESH_MS = 30000;

function askHealth() {
  const now = Date.now();
  for (const device of state.devices) {
    const serial = device.serial;
    const asked = state.healthAsked.get(serial);
    if (asked !== undefined && (state.live || now - asked < HEALTH_REFRESH_MS)) continue;
    state.healthAsked.set(serial, now);
    gateway
      .deviceHealth(serial)
      .then((reading) => {
        if (!isMap(reading) || !deviceOf(serial)) return;
        // A device_health event that came meanwhile is as new or newer.
        if ((state.health.get(serial)?.read_at ?? 0) > (reading.read_at ?? 0)) return;
        state.health.set(serial, reading);
        drawSoon([serial]);
      })
      .catch(() => state.healthAsked.delete(serial));
  }
}

// One event of the gateway, applied to the state; the page is drawn once per frame.
function applyEvent(name, data) {
  applyToState(name, data);
}

function applyToState(name, data, replaying = false) {
  const serial = data?.serial;
  const device = serial ? deviceOf(serial) : undefined;
  const details = state.details.serial === serial && serial ? state.details : null;
  let structural = false;
  switch (name) {
    case 'device_added':
      if (!device) {
        const added = { ...data.settings, serial };
        state.devices.push(added);
        state.bySerial.set(serial, added);
        list.invalidate();
        structural = true;
      }
      break;
    case 'device_removed':
      if (device) {
        state.devices = state.devices.filter((each) => each.serial !== serial);
        state.bySerial.delete(serial);
        state.picked.delete(serial);
        list.invalidate();
        structural = true;
      }
      state.lastLines.delete(serial);
      state.causes.delete(serial);
      state.recent.delete(serial);
      state.health.delete(serial);
      state.healthAsked.delete(serial);
      break;
    case 'device_health':
      if (device) {
        const { serial: _serial, time: _time, ...reading } = data;
        state.health.set(serial, reading);
      }
      break;
    case 'automation_status':
      if (device) device.automation_status = data.status;
      if (data.status === 'error') {
        const reason = firstFailure(state.recent.get(serial) ?? []) ?? data.message;
        if (reason) state.lastLines.set(serial, reason);
        // A gateway that knows the cause sends it, null when this failure has none (a cause read
        // earlier belongs to an older failure); one that does not leaves the key out, and the
        // cause read from the log stays.
        if (typeof data.cause === 'string' && data.cause) state.causes.set(serial, data.cause);
        else if ('cause' in data) state.causes.delete(serial);
      } else {
        state.lastLines.delete(serial);
        state.causes.delete(serial);
      }
      break;
    case 'settings_changed':
      if (device) Object.assign(device, data.settings);
      if (details?.editable) {
        const editable = { ...details.editable };
        for (const key of Object.keys(editable)) if (key in data.settings) editable[key] = data.settings[key];
        details.editable = editable;
      }
      break;
    case 'consumer_log': {
      const line = String(data.line ?? '');
      if (details?.log && !(replaying && details.log.at(-1) === line)) {
        details.log.push(line);
        if (details.log.length > LOG_LIMIT) {
          details.log.shift();
          details.logBase += 1;
        }
      }
      // The cause comes in the log right after the failure's own text, while or after the status
      // turns to error.
      if (line.startsWith(CAUSE_PREFIX)) {
        if (device && !RUNNING[device.automation_status] && device.automation_status !== 'error') break;
        state.causes.set(serial, line.slice(CAUSE_PREFIX.length));
        break;
      }
      if (device) {
        const recent = state.recent.get(serial) ?? [];
        recent.push(line);
        if (recent.length > RECENT_LINES) recent.shift();
        state.recent.set(serial, recent);
        if (device.automation_status === 'error') state.lastLines.set(serial, firstFailure(recent) ?? state.lastLines.get(serial) ?? line);
      }
      break;
    }
    case 'consumer_log_cleared':
      if (details) {
        details.log = [];
        details.logBase = 0;
      }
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
  drawSoon(structural ? null : [serial]);
}

// What changed since the last frame: the serials whose rows need writing, or everything.
let dirty = new Set();
let everything = false;
let drawing = false;

// Draws at the next frame. `serials`: the devices that changed; null (the default) for a change
// of the whole view.
function drawSoon(serials = null) {
  if (serials === null) everything = true;
  else for (const serial of serials) dirty.add(serial);
  if (drawing) return;
  drawing = true;
  requestAnimationFrame(() => {
    drawing = false;
    const changed = everything ? null : dirty;
    dirty = new Set();
    everything = false;
    render(changed);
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

// Draws the page. `changed`: the serials whose devices changed (only their rows are written), or
// null to write everything.
function render(changed = null) {
  if (changed) list.touched(deviceOf, changed);
  const shown = list.visible(state.devices);
  const view = {
    hostIp: state.hostIp,
    selected: state.selected,
    picked: state.picked,
    reasons: reasonOf,
    health: (serial) => state.health.get(serial),
  };
  table.render(shown, view, changed);
  setText(byId('device-count'), String(state.devices.length));
  setText(byId('shown-count'), shown.length === state.devices.length ? '' : `${shown.length} shown`);
  setHidden(byId('no-devices'), state.devices.length > 0);
  setHidden(byId('no-matches'), state.devices.length === 0 || shown.length > 0);
  setHidden(byId('device-table'), state.devices.length === 0);
  renderSelection(shown);
  if (state.selected && (!changed || changed.has(state.selected))) {
    const details = state.details.serial === state.selected ? state.details : {};
    panel.show(state.selected, deviceOf(state.selected) ?? null, {
      editable: details.editable,
      log: details.log,
      logBase: details.logBase,
      hostIp: state.hostIp,
      cause: causeOf(state.selected),
      health: state.health.get(state.selected),
    });
  }
  if (state.runs.size > 0) checkRuns();
}

// The selection's count, the bulk buttons and the "select all shown" box.
function renderSelection(shown) {
  const count = state.picked.size;
  setText(byId('bulk-count'), count === 0 ? 'None selected' : `${count} selected`);
  for (const button of document.querySelectorAll('#bulk-bar button')) button.disabled = count === 0;
  const all = byId('select-visible');
  const pickedShown = shown.reduce((sum, device) => sum + (state.picked.has(device.serial) ? 1 : 0), 0);
  all.checked = shown.length > 0 && pickedShown === shown.length;
  all.indeterminate = pickedShown > 0 && pickedShown < shown.length;
  all.disabled = shown.length === 0;
}

function showSort() {
  for (const header of document.querySelectorAll('#device-table th[data-sort]')) {
    const sorted = list.sort.column === header.dataset.sort;
    setAttribute(header, 'aria-sort', sorted ? list.sort.direction : 'none');
  }
}

function wireList() {
  // What the user changes in the view is drawn at once.
  byId('device-search').addEventListener('input', (event) => {
    list.setQuery(event.target.value);
    render();
  });
  byId('status-filter').addEventListener('change', (event) => {
    list.setFilter(event.target.value);
    render();
  });
  for (const header of document.querySelectorAll('#device-table th[data-sort]')) {
    header.querySelector('button').addEventListener('click', () => {
      list.toggleSort(header.dataset.sort);
      showSort();
      render();
    });
  }
  byId('select-visible').addEventListener('change', (event) => {
    for (const device of list.visible(state.devices)) {
      if (event.target.checked) state.picked.add(device.serial);
      else state.picked.delete(device.serial);
    }
    render();
  });
  for (const word of BULK) {
    document.querySelector(`#bulk-bar button[data-bulk="${word}"]`).addEventListener('click', () => runBulk(word));
  }
  byId('bulk-clear').addEventListener('click', () => {
    state.picked.clear();
    render();
  });
  // Escape closes the details (not while a dialog is open, which Escape closes itself).
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !state.selected || event.defaultPrevented) return;
    if (document.querySelector('dialog[open]')) return;
    if (event.target instanceof HTMLInputElement && event.target.type === 'search' && event.target.value) return;
    // Escape in a settings field with changes not yet saved keeps them (closing would drop them).
    if (event.target.closest?.('#settings-form') && Object.keys(panel.form.changes()).length > 0) return;
    closeDetails();
  });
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
  wireList();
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
