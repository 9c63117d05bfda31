// The phone's own log, live, in the drawer: the gateway's stream of it (/devices/<serial>/logcat)
// read while the section is open, through the level, tag and text filters; pause holds the lines
// that come meanwhile (at most as many as the pane shows) and shows them on resume. What the phone
// writes is shown as text only.

import { element, setHidden, setText } from './dom.js';

// The pane keeps at most this many lines (the newest).
export const PHONE_LOG_LIMIT = 1000;
// Lines from before that a new stream starts with.
export const PHONE_LOG_BACKLOG = 200;
const LEVELS = ['V', 'D', 'I', 'W', 'E', 'F'];

const byId = (id) => document.getElementById(id);

// The stream's address for a serial and the filters; the gateway refuses a longer tag or text.
export function phoneLogUrl(serial, { level = 'V', tag = '', grep = '' } = {}, backlog = PHONE_LOG_BACKLOG) {
  const query = new URLSearchParams();
  if (level && level !== 'V') query.set('level', level);
  if (tag) query.set('tag', tag.slice(0, 128));
  if (grep) query.set('grep', grep.slice(0, 256));
  if (backlog > 0) query.set('backlog', String(backlog));
  return `/devices/${encodeURIComponent(serial)}/logcat?${query}`;
}

export class PhoneLogView {
  constructor() {
    this.root = byId('phone-log');
    this.list = byId('phone-log-lines');
    this.state = byId('phone-log-state');
    this.level = byId('phone-log-level');
    this.tag = byId('phone-log-tag');
    this.grep = byId('phone-log-grep');
    this.pauseButton = byId('phone-log-pause');
    this.download = byId('phone-log-download');
    this.serial = null;
    this.source = null;
    this.paused = false;
    this.held = [];
    this.following = true;
    this.list.addEventListener(
      'scroll',
      () => {
        this.following = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 8;
      },
      { passive: true },
    );
    this.root.addEventListener('toggle', () => this.restart());
    let typing;
    const later = () => {
      clearTimeout(typing);
      typing = setTimeout(() => this.restart(), 300);
    };
    this.level.addEventListener('change', () => this.restart());
    this.tag.addEventListener('input', later);
    this.grep.addEventListener('input', later);
    this.pauseButton.addEventListener('click', () => this.setPaused(!this.paused));
    byId('phone-log-clear').addEventListener('click', () => {
      this.held = [];
      this.list.replaceChildren();
    });
  }

  // The drawer shows this phone now (null: it closed).
  setSerial(serial) {
    if (serial === this.serial) return;
    this.serial = serial;
    this.list.replaceChildren();
    this.held = [];
    this.setPaused(false);
    if (serial) this.download.href = `/devices/${encodeURIComponent(serial)}/logcat.txt`;
    this.restart();
  }

  filters() {
    return { level: this.level.value, tag: this.tag.value.trim(), grep: this.grep.value };
  }

  restart() {
    this.source?.close();
    this.source = null;
    if (!this.serial || !this.root.open) {
      setText(this.state, '');
      return;
    }
    this.list.replaceChildren();
    this.held = [];
    const source = new EventSource(phoneLogUrl(this.serial, this.filters()));
    this.source = source;
    setText(this.state, 'connecting…');
    source.addEventListener('open', () => setText(this.state, 'live'));
    source.addEventListener('line', (event) => this.add(JSON.parse(event.data)));
    source.addEventListener('missed', (event) => {
      const { count } = JSON.parse(event.data);
      this.add({ level: null, message: `… ${count} lines missed (the page did not keep up)`, missed: true });
    });
    source.addEventListener('error', () => {
      if (this.source !== source) return;
      setText(this.state, source.readyState === EventSource.CLOSED ? 'ended' : 'reconnecting…');
    });
  }

  setPaused(paused) {
    this.paused = paused;
    setText(this.pauseButton, paused ? 'Resume' : 'Pause');
    this.pauseButton.setAttribute('aria-pressed', String(paused));
    if (this.source) setText(this.state, paused ? 'paused' : 'live');
    if (!paused && this.held.length > 0) {
      const held = this.held;
      this.held = [];
      for (const line of held) this.add(line);
    }
  }

  add(line) {
    if (this.paused) {
      this.held.push(line);
      if (this.held.length > PHONE_LOG_LIMIT) this.held.shift();
      setText(this.state, `paused · ${this.held.length} held`);
      return;
    }
    const level = LEVELS.includes(line.level) ? line.level : '';
    const item = element('li', { className: `level-${level || 'none'}${line.missed ? ' missed' : ''}` });
    if (level) {
      item.append(
        element('span', { className: 'time', textContent: `${line.time} ` }),
        element('span', { className: 'level', textContent: `${level} ` }),
        element('span', { className: 'tag', textContent: `${line.tag}: ` }),
      );
    }
    item.append(element('span', { className: 'message', textContent: String(line.message ?? '') }));
    this.list.append(item);
    for (let drop = this.list.childElementCount - PHONE_LOG_LIMIT; drop > 0; drop -= 1) this.list.firstElementChild.remove();
    setHidden(this.list, false);
    if (this.following) this.list.scrollTop = this.list.scrollHeight;
  }
}
