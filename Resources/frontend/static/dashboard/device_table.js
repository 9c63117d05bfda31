// The table of every device, one row per serial. Rows are kept and updated in place between
// refreshes, in the gateway's order, so nothing flickers and a click lands where it was aimed.

import { openScreen } from '../screen/link.js';
import { element, setData, setHidden, setText } from './dom.js';
import { actionAllowed, quickAction, updateBadge } from './status.js';

export class DeviceTable {
  constructor(tbody, { onSelect, onAction }) {
    this.tbody = tbody;
    this.rows = new Map();
    tbody.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-serial]');
      if (!row) return;
      const button = event.target.closest('button[data-action]');
      if (button) {
        onAction(row.dataset.serial, button.dataset.action);
      } else if (!event.target.closest('a')) {
        onSelect(row.dataset.serial);
      }
    });
  }

  // `view.hostIp`: the host address for the links; `view.selected`: the selected serial;
  // `view.lastLines`: the latest log line of each device in error, by serial.
  render(devices, view) {
    const seen = new Set();
    let previous = null;
    for (const device of devices) {
      seen.add(device.serial);
      let row = this.rows.get(device.serial);
      if (!row) {
        row = createRow(device.serial);
        this.rows.set(device.serial, row);
      }
      const wanted = previous ? previous.nextElementSibling : this.tbody.firstElementChild;
      if (row !== wanted) this.tbody.insertBefore(row, wanted);
      updateRow(row, device, view);
      previous = row;
    }
    for (const [serial, row] of this.rows) {
      if (!seen.has(serial)) {
        row.remove();
        this.rows.delete(serial);
      }
    }
  }
}

function createRow(serial) {
  const parts = {
    nickname: element('div', { className: 'nickname' }),
    serial: element('div', { className: 'mono small muted', textContent: serial }),
    model: element('div'),
    manufacturer: element('div', { className: 'small muted' }),
    android: element('div'),
    sdk: element('div', { className: 'small muted' }),
    badge: element('span', { className: 'badge' }),
    errorLine: element('div', { className: 'small error-line', hidden: true }),
    vncLink: element('a', { className: 'mono', hidden: true }),
    vncPort: element('span', { className: 'mono muted' }),
    screen: element('button', { type: 'button', className: 'button small', textContent: 'Screen', hidden: true }),
    remoteAddress: element('span', { className: 'mono', hidden: true }),
    remotePort: element('span', { className: 'mono muted' }),
    quick: element('button', { type: 'button', className: 'button small' }),
    details: element('button', { type: 'button', className: 'button small ghost', textContent: 'Details' }),
  };
  parts.badge.dataset.role = 'status';
  parts.vncLink.title = 'Open in a VNC viewer';
  parts.screen.dataset.role = 'screen';
  parts.screen.title = "See and control the phone's screen in the browser";
  parts.screen.addEventListener('click', () => openScreen(serial));
  const cell = (label, children) => element('td', { className: `cell-${label}` }, children);
  const row = element('tr', { className: 'device-row' }, [
    cell('device', [parts.nickname, parts.serial]),
    cell('model', [parts.model, parts.manufacturer]),
    cell('android', [parts.android, parts.sdk]),
    cell('status', [parts.badge, parts.errorLine]),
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
  setText(parts.nickname, device.device_nickname || device.serial);
  setText(parts.model, device.model || '–');
  setText(parts.manufacturer, device.manufacturer);
  setText(parts.android, device.android_version ? `Android ${device.android_version}` : '–');
  setText(parts.sdk, device.sdk ? `SDK ${device.sdk}` : '');
  updateBadge(parts.badge, status);

  const errorLine = status === 'error' ? view.lastLines.get(device.serial) : undefined;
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
  parts.quick.setAttribute('aria-label', `${quick.label} ${device.device_nickname || device.serial}`);
}
