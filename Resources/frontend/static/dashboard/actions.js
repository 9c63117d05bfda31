// An action sent to one device or to several at once, followed to its outcome: the gateway
// answers an action at once and the outcome shows later in the device's status. One notice says,
// in words, what happened and to which device, and for several devices it sums them up ("Started
// 4 of 5 phones; 1 failed: <serial> (<reason>)") instead of one notice per device.

import { notify } from './notices.js';

// How long an action is followed; what has not ended by then is reported as still under way.
const FOLLOW_MS = 10 * 60 * 1000;
// How many failed devices a summary names.
const NAMED_FAILURES = 3;
const RUNNING = new Set(['starting', 'stopping', 'resetting']);

// For each action: the words of its notices, and when its outcome is known from the status
// (`ended(status, item)` answers 'ok', 'failed' or null while it goes on; `item.from` is the status
// when the action was sent, `item.sawRunning` whether a sequence was seen running since). Actions without
// `ended` are over once the gateway has answered.
export const ACTIONS = {
  start: {
    doing: (name) => `Starting automation on ${name}…`,
    done: (name) => `Automation started on ${name}`,
    failed: (name) => `Automation failed to start on ${name}`,
    many: ['Starting', 'Started'],
    ended: (status, { sawRunning }) =>
      status === 'on' ? 'ok' : status === 'error' || (status === 'off' && sawRunning) ? 'failed' : null,
  },
  stop: {
    doing: (name) => `Stopping automation on ${name}…`,
    done: (name) => `Automation stopped on ${name}`,
    failed: (name) => `Automation did not stop cleanly on ${name}`,
    many: ['Stopping', 'Stopped'],
    ended: (status, { from, sawRunning }) =>
      status === 'off' ? 'ok' : status === 'error' && (sawRunning || from !== 'error') ? 'failed' : null,
  },
  reset: {
    doing: (name) => `Resetting ${name}…`,
    done: (name) => `${name} was reset; automation is off`,
    failed: (name) => `The reset of ${name} failed`,
    many: ['Resetting', 'Reset'],
    ended: (status, { from, sawRunning }) =>
      status === 'off' && (sawRunning || from !== 'off')
        ? 'ok'
        : status === 'error' && (sawRunning || from !== 'error')
          ? 'failed'
          : null,
  },
  reboot: {
    doing: (name) => `Asking ${name} to reboot…`,
    done: (name) => `${name} is rebooting`,
    failed: (name) => `${name} could not be rebooted`,
    // The gateway asks the phone; that it reboots is all that is known.
    many: ['Rebooting', 'Rebooting'],
  },
  shutdown: {
    doing: (name) => `Asking ${name} to shut down…`,
    done: (name) => `${name} is shutting down`,
    failed: (name) => `${name} could not be shut down`,
    many: ['Shutting down', 'Shutting down'],
  },
  remove: {
    doing: (name) => `Removing ${name}…`,
    done: (name) => `${name} was removed from the gateway`,
    failed: (name) => `${name} could not be removed`,
    many: ['Removing', 'Removed'],
  },
  clear: {
    doing: (name) => `Clearing the log of ${name}…`,
    done: (name) => `The log of ${name} was cleared`,
    failed: (name) => `The log of ${name} could not be cleared`,
    many: ['Clearing the logs of', 'Cleared the logs of'],
  },
};

// The gateway's answer texts that say the action was not taken.
const REFUSED = /^(Failed|Action )/;

const plural = (count) => `${count} ${count === 1 ? 'phone' : 'phones'}`;

export class ActionRun {
  // `targets`: [{ serial, name, from }] (`from`: the status when sent); `skipped`: [{ serial, why }]
  // left out before sending.
  constructor(word, targets, { skipped = [] } = {}) {
    this.word = word;
    this.words = ACTIONS[word];
    this.items = new Map(
      targets.map(({ serial, name, from }) => [serial, { serial, name, from, state: 'sending', reason: '', sawRunning: false }]),
    );
    this.skipped = skipped;
    this.single = targets.length === 1 && skipped.length === 0;
    this.finished = false;
    this.notice = notify(this.text(), 'info', { sticky: true });
    this.timer = setTimeout(() => this.finish(), FOLLOW_MS);
  }

  // The gateway's answer to one device's request: its text, or the error of a failed request.
  answered(serial, { text, error }) {
    const item = this.items.get(serial);
    if (!item || item.state !== 'sending') return;
    if (error || REFUSED.test(String(text ?? ''))) {
      item.state = 'failed';
      item.reason = error ? error.message : String(text);
    } else {
      item.state = this.words.ended ? 'waiting' : 'ok';
    }
  }

  // Looks at each waiting device's status. `deviceOf(serial)`: its visible map, undefined once it
  // is gone; `reasonOf(serial)`: why a device in error failed. Answers true once the run is over.
  check(deviceOf, reasonOf) {
    if (this.finished) return true;
    for (const item of this.items.values()) {
      if (item.state !== 'waiting' && item.state !== 'sending') continue;
      const device = deviceOf(item.serial);
      if (!device) {
        if (item.state === 'waiting') {
          item.state = 'failed';
          item.reason = 'it left the gateway';
        }
        continue;
      }
      const status = device.automation_status;
      if (RUNNING.has(status)) item.sawRunning = true;
      if (item.state !== 'waiting') continue;
      const ended = this.words.ended(status, item);
      if (ended) {
        item.state = ended;
        if (ended === 'failed') item.reason = reasonOf(item.serial) || `automation is ${status}`;
      }
    }
    const open = [...this.items.values()].some((item) => item.state === 'sending' || item.state === 'waiting');
    if (!open) this.finish();
    else this.notice.update(this.text(), 'info', { sticky: true });
    return this.finished;
  }

  finish() {
    if (this.finished) return;
    this.finished = true;
    clearTimeout(this.timer);
    const items = [...this.items.values()];
    const failed = items.filter((item) => item.state === 'failed').length;
    const kind = failed === 0 ? 'info' : failed === items.length ? 'error' : 'warning';
    this.notice.update(this.text(), kind);
  }

  text() {
    const items = [...this.items.values()];
    const count = (state) => items.filter((item) => item.state === state).length;
    const open = count('sending') + count('waiting');
    if (this.single) {
      const [item] = items;
      if (item.state === 'ok') return this.words.done(item.name);
      if (item.state === 'failed') return `${this.words.failed(item.name)}: ${item.reason}`;
      return this.finished ? `${this.words.doing(item.name).replace(/…$/, '')}: still under way` : this.words.doing(item.name);
    }
    const [doing, done] = this.words.many;
    const failures = items.filter((item) => item.state === 'failed');
    const parts = [];
    if (!this.finished && open > 0) {
      parts.push(`${doing} ${plural(items.length)}…`);
      if (count('ok') > 0) parts.push(`${count('ok')} done`);
    } else {
      parts.push(`${done} ${count('ok') === items.length ? plural(items.length) : `${count('ok')} of ${plural(items.length)}`}`);
      if (open > 0) parts.push(`${open} still under way`);
    }
    if (failures.length > 0) {
      const named = failures.slice(0, NAMED_FAILURES).map((item) => `${item.serial} (${item.reason})`);
      if (failures.length > NAMED_FAILURES) named.push(`and ${failures.length - NAMED_FAILURES} more`);
      parts.push(`${failures.length} failed: ${named.join(', ')}`);
    }
    if (this.skipped.length > 0) {
      parts.push(`${plural(this.skipped.length)} skipped (${this.skipped.map((item) => `${item.serial}: ${item.why}`).slice(0, NAMED_FAILURES).join(', ')}${this.skipped.length > NAMED_FAILURES ? ', …' : ''})`);
    }
    return parts.join('; ');
  }
}
