// The table of the devices shown, one row per serial. Rows are kept and updated in place between
// refreshes, and only the rows whose device changed are written, so nothing flickers, a click
// lands where it was aimed and a burst of events costs a few rows' work per frame.

import { openScreen } from '../screen/link.js';
import { element, setAttribute, setData, setHidden, setText } from './dom.js';
import { actionAllowed, quickAction, updateBadge } from './status.js';

export class DeviceTable {
  // `onSelect(serial)` opens a device's details, `onAction(serial, word)` runs its quick action,
  // `onPick(serial, picked)` adds it to (or takes it from) the selection for actions on several.
  constructor(tbody, { onSelect, onAction, onPick }) {
    this.tbody = tbody;
    this.rows = new Map();
    tbody.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-serial]');
      if (!row) return;
      const button = event.target.closest('button[data-action]');
      if (button) {
        onAction(row.dataset.serial, button.dataset.action);
      } else if (event.target.closest('button[data-role=details]')) {
        onSelect(row.dataset.serial);
      } else if (!event.target.closest('a, button, input, label')) {
        onSelect(row.dataset.serial);
      }
    });
    tbody.addEventListener('change', (event) => {
      const row = event.target.closest('tr[data-serial]');
      if (row && event.target.matches('input[data-role=pick]')) onPick(row.dataset.serial, event.target.checked);
    });
  }

  row(serial) {
    return this.rows.get(serial);
  }

  // Shows `devices` in their order. `dirty`: the serials whose values changed since the last
  // call (only their rows are written), or null to write every row. `view.hostIp`: the host
  // address for the links; `view.selected`: the serial whose details are open; `view.picked`: the
  // serials selected for actions on several; `view.reasons`: why each device in error failed.
  render(devices, view, dirty = null) {
    const shown = new Set();
    let previous = null;
    for (const device of devices) {
      shown.add(device.serial);
      let row = this.rows.get(device.serial);
      let fresh = false;
      if (!row) {
        row = createRow(device.serial);
        this.rows.set(device.serial, row);
        fresh = true;
      }
      const wanted = previous ? previous.nextElementSibling : this.tbody.firstElementChild;
      if (row !== wanted) this.tbody.insertBefore(row, wanted);
      if (fresh || dirty === null || dirty.has(device.serial)) updateRow(row, device, view);
      previous = row;
    }
    // Rows no longer shown (the device left, or the search or the filter hides it) go; a row shown
    // again is built anew.
    for (const [serial, row] of this.rows) {
      if (!shown.has(serial)) {
        row.remove();
        this.rows.delete(serial);
      }
    }
  }
}

// The name a person knows a device by, with the serial, which tells apart phones that share
// a nickname (a dozen of one model all read "maker-model" until renamed).
export function deviceName(device, serial = device?.serial) {
  const nickname = device?.device_nickname;
  return nickname && nickname !== serial ? `${nickname} (${serial})` : serial;
}

// "87 % ⚡" for a phone's battery level and whether it charges; empty when the phone gave no level.
export function batteryText(health) {
  const level = health?.battery?.level;
  if (typeof level !== 'number') return '';
  return `${Math.round(level)} %${health.battery.charging === true ? ' ⚡' : ''}`;
}

function createRow(serial) {
  const parts = {
    pick: element('input', { type: 'checkbox' }),
    nickname: element('div', { className: 'nickname' }),
    serial: element('div', { className: 'mono small serial', textContent: serial }),
    model: element('div'),
    manufacturer: element('div', { className: 'small muted' }),
    android: element('div'),
    sdk: element('div', { className: 'small muted' }),
    badge: element('span', { className: 'badge' }),
    battery: element('div', { className: 'small muted battery', hidden: true }),
    errorLine: element('div', { className: 'small error-line', hidden: true }),
    vncLink: element('a', { className: 'mono', hidden: true }),
    vncPort: element('span', { className: 'mono muted' }),
    screen: element('button', { type: 'button', className: 'button small', textContent: 'Screen', hidden: true }),
    remoteAddress: element('span', { className: 'mono', hidden: true }),
    remotePort: element('span', { className: 'mono muted' }),
    quick: element('button', { type: 'button', className: 'button small' }),
    details: element('button', { type: 'button', className: 'button small ghost', textContent: 'Details' }),
  };
  parts.pick.dataset.role = 'pick';
  parts.badge.dataset.role = 'status';
  parts.details.dataset.role = 'details';
  parts.vncLink.title = 'Open in a VNC viewer';
  parts.screen.dataset.role = 'screen';
  parts.screen.title = "See and control the phone's screen in the browser";
  parts.screen.addEventListener('click', () => openScreen(serial));
  const cell = (label, children) => element('td', { className: `cell-${label}` }, children);
  const row = element('tr', { className: 'device-row' }, [
    cell('pick', [parts.pick]),
    cell('device', [parts.nickname, parts.serial]),
    cell('model', [parts.model, parts.manufacturer]),
    cell('android', [parts.android, parts.sdk]),
    cell('status', [parts.badge, parts.battery, parts.errorLine]),
    cell('vnc', [parts.vncLink, parts.vncPort]),
    cell('remote', [parts.remoteAddress, parts.remotePort]),
    cell('actions', [parts.quick, parts.details, parts.screen]),
  ]);
  row.dataset.serial = serial;
  row.parts = parts;
  return row;
}

function updateRow(row, device, view) {
  const parts = row.parts;
  const status = device.automation_status;
  row.classList.toggle('selected', view.selected === device.serial);
  setData(row, 'status', status);
  const name = deviceName(device);
  setText(parts.nickname, device.device_nickname || device.serial);
  setHidden(parts.serial, !device.device_nickname || device.device_nickname === device.serial);
  const picked = view.picked.has(device.serial);
  if (parts.pick.checked !== picked) parts.pick.checked = picked;
  setAttribute(parts.pick, 'aria-label', `Select ${name}`);
  setAttribute(parts.details, 'aria-label', `Details of ${name}`);
  setText(parts.model, device.model || '–');
  setText(parts.manufacturer, device.manufacturer);
  setText(parts.android, device.android_version ? `Android ${device.android_version}` : '–');
  setText(parts.sdk, device.sdk ? `SDK ${device.sdk}` : '');
  updateBadge(parts.badge, status);
  const battery = batteryText(view.health?.(device.serial));
  setText(parts.battery, battery);
  setHidden(parts.battery, !battery);
  setAttribute(parts.battery, 'title', battery ? `Battery ${battery}` : '');

  const errorLine = status === 'error' ? view.reasons(device.serial) : undefined;
  setText(parts.errorLine, errorLine);
  setHidden(parts.errorLine, !errorLine);

  const on = status === 'on' && Boolean(view.hostIp);
  const vnc = `vnc://${view.hostIp}:${device.vnc_port}`;
  if (on && parts.vncLink.getAttribute('href') !== vnc) parts.vncLink.href = vnc;
  setText(parts.vncLink, vnc);
  setHidden(parts.vncLink, !on);
  setText(parts.vncPort, String(device.vnc_port ?? '–'));
  setHidden(parts.vncPort, on);
  setHidden(parts.screen, status !== 'on');
  setText(parts.remoteAddress, `${view.hostIp}:${device.remote_adb_port}`);
  setHidden(parts.remoteAddress, !on);
  setText(parts.remotePort, String(device.remote_adb_port ?? '–'));
  setHidden(parts.remotePort, on);

  const quick = quickAction(status);
  setData(parts.quick, 'action', quick.word);
  setText(parts.quick, quick.label);
  parts.quick.disabled = !actionAllowed(quick.word, status);
  setAttribute(parts.quick, 'aria-label', `${quick.label} ${name}`);
}
