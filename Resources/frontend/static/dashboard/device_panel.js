// The details of the selected device: its facts and status, the progress of a running sequence or
// the reason of a failed one, the action buttons, the settings form, the consumer log and the
// phone's own log.

import { openScreen } from '../screen/link.js';
import { saveScreenshot } from '../screen/phone_tools.js';
import { ConsumerLogView, failureLines, withoutLogAdvice } from './consumer_log.js';
import { batteryText } from './device_table.js';
import { element, setHidden, setText } from './dom.js';
import { PhoneLogView } from './phone_log.js';
import { SettingsForm } from './settings_form.js';
import { RUNNING, actionAllowed, updateBadge } from './status.js';

const byId = (id) => document.getElementById(id);

function formatBytes(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

function formatDuration(seconds) {
  const total = Math.floor(Number(seconds));
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return days > 0 ? `${days} d ${hours} h` : hours > 0 ? `${hours} h ${minutes} min` : `${minutes} min`;
}

export class DevicePanel {
  constructor(root, { onAction, onClose, onSave }) {
    this.root = root;
    this.serial = null;
    this.status = null;
    this.runningSince = 0;
    this.pending = new Set();
    this.form = new SettingsForm(byId('settings-form'), { onSave });
    this.log = new ConsumerLogView(byId('consumer-log'), byId('consumer-log-empty'), byId('log-count'));
    this.phoneLog = new PhoneLogView();
    this.buttons = [...root.querySelectorAll('.actions button[data-action]')];
    for (const button of this.buttons) {
      button.addEventListener('click', () => onAction(this.serial, button.dataset.action));
    }
    byId('panel-close').addEventListener('click', onClose);
  }

  // `device` is the device's visible map, or null once the gateway no longer lists it;
  // `editable` and `log` are what the gateway answered for it this round (undefined when the
  // request failed, so that the last answer stays on screen), `logBase` how many older lines the
  // log held before `log`; `cause` what the phone or adb said when its automation last failed.
  show(serial, device, { editable, log, logBase = 0, hostIp, cause, health }) {
    if (serial !== this.serial) {
      this.serial = serial;
      this.status = null;
      this.log.reset();
      this.form.clear();
      this.editable = undefined;
      this.pending.clear();
    }
    // The phone's own log follows the phone while the gateway lists it.
    this.phoneLog.setSerial(device === null ? null : serial);
    this.root.dataset.serial = serial;
    setHidden(this.root, false);
    setHidden(byId('panel-gone'), device !== null);
    this.root.classList.toggle('gone', device === null);
    if (device) this.showDevice(device, hostIp);
    // The form is gone through only for a new editable map (events replace the map when a
    // setting changes), not at every frame that redraws the details.
    if (editable && editable !== this.editable) this.form.show(serial, editable);
    if (editable) this.editable = editable;
    if (log) this.log.render(log, logBase);
    this.showHealth(health);
    this.showProgress(device?.automation_status);
    this.showError(device?.automation_status, cause);
    this.updateButtons(device?.automation_status);
  }

  hide() {
    this.serial = null;
    this.phoneLog.setSerial(null);
    delete this.root.dataset.serial;
    setHidden(this.root, true);
  }

  showDevice(device, hostIp) {
    const status = device.automation_status;
    if (status !== this.status && RUNNING[status]) this.runningSince = Date.now();
    this.status = status;
    setText(byId('panel-title'), device.device_nickname || device.serial);
    const android = device.android_version ? `Android ${device.android_version} (SDK ${device.sdk})` : '';
    const model = [device.manufacturer, device.model].filter(Boolean).join(' ');
    setText(byId('panel-subtitle'), [device.serial, model, android].filter(Boolean).join(' · '));
    updateBadge(byId('panel-status'), status);

    const links = byId('panel-links');
    const key = status === 'on' ? `${device.serial}|${hostIp}|${device.vnc_port}|${device.remote_adb_port}` : device.serial;
    if (links.dataset.key !== key) {
      links.dataset.key = key;
      const vnc = `vnc://${hostIp}:${device.vnc_port}`;
      links.replaceChildren(
        ...(status === 'on' && hostIp
          ? [
              'VNC: ',
              element('a', { href: vnc, className: 'mono', textContent: vnc }),
              ' · Remote commands: ',
              element('span', { className: 'mono', textContent: `http://${hostIp}:${device.remote_adb_port}/` }),
              ' ',
              element('button', { type: 'button', className: 'button small', textContent: 'Screen', onclick: () => openScreen(device.serial) }),
              ' ',
            ]
          : []),
        // A screenshot works with automation off too; what came of it is said as text.
        element('button', {
          type: 'button',
          id: 'panel-screenshot',
          className: 'button small',
          textContent: 'Screenshot',
          onclick: async () => {
            const result = await saveScreenshot(device.serial);
            setText(byId('panel-screenshot-status'), result.ok ? result.text : `Screenshot failed: ${result.text}`);
          },
        }),
        ' ',
        element('span', { id: 'panel-screenshot-status', role: 'status' }),
      );
    }
  }

  // The phone's last health reading, each value as text (null: the phone did not give it).
  showHealth(health) {
    const list = byId('panel-health-list');
    const known = (value, text) => (value === null || value === undefined ? '–' : text(value));
    const rows = health
      ? [
          ['Battery', batteryText(health) || '–'],
          ['Temperature', known(health.battery?.temperature_c, (value) => `${Number(value).toFixed(1)} °C`)],
          ['Wi-Fi', known(health.wifi?.enabled, (value) => (value ? 'on' : 'off'))],
          ['Address', known(health.wifi?.address, String)],
          ['Free storage', known(health.storage?.data_free_bytes, formatBytes)],
          ['Up', known(health.uptime_s, formatDuration)],
          ['Screen', known(health.screen_on, (value) => (value ? 'on' : 'off'))],
        ]
      : [];
    const key = JSON.stringify(rows);
    if (list.dataset.key !== key) {
      list.dataset.key = key;
      list.replaceChildren(
        ...rows.flatMap(([name, text]) => [element('dt', { textContent: name }), element('dd', { textContent: text })]),
      );
    }
    const time = typeof health?.read_at === 'number' ? `read ${new Date(health.read_at * 1000).toLocaleTimeString()}` : 'not read yet';
    setText(byId('panel-health-time'), time);
  }

  showProgress(status) {
    const running = RUNNING[status];
    setHidden(byId('panel-progress'), !running);
    if (!running) return;
    const seconds = Math.max(0, Math.round((Date.now() - this.runningSince) / 1000));
    setText(byId('panel-progress-title'), running);
    const last = this.log.entries.at(-1);
    setText(byId('panel-progress-detail'), `${seconds} s${last ? ` · ${last}` : ''}`);
  }

  // After a failed sequence its cause (what the phone or adb said) and the last failure lines of
  // the consumer log tell why; with the cause shown, the lines lose their advice to read the logs.
  showError(status, cause) {
    const failed = status === 'error';
    setHidden(byId('panel-error'), !failed);
    if (!failed) return;
    setText(byId('panel-cause-text'), cause ?? '');
    setHidden(byId('panel-cause'), !cause);
    const lines = failureLines(this.log.entries).map((line) => (cause ? withoutLogAdvice(line) : line));
    const list = byId('panel-error-lines');
    if (list.dataset.key !== lines.join('\n')) {
      list.dataset.key = lines.join('\n');
      list.replaceChildren(...lines.map((line) => element('li', { textContent: line })));
    }
  }

  updateButtons(status) {
    for (const button of this.buttons) {
      const word = button.dataset.action;
      button.disabled = !status || this.pending.has(word) || !actionAllowed(word, status);
      button.classList.toggle('busy', this.pending.has(word));
    }
  }

  setPending(word, pending) {
    if (pending) this.pending.add(word);
    else this.pending.delete(word);
    this.updateButtons(this.status);
  }
}
