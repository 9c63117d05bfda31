// The consumer log of the selected device: the messages the gateway keeps for the person using
// it, oldest first. New lines are appended to the list shown; the view follows the end of the log
// unless the user has scrolled up to read.

import { element, setHidden, setText } from './dom.js';

const BAD = /(^Failed|failed|timed out|[Ee]rror|not found|[Uu]nable)/;
// The line the gateway writes after a failure with what the phone or adb said.
export const CAUSE_PREFIX = 'Cause: ';
// Lines that end a sequence well: a cause before one of them belongs to an older failure.
const GOOD_END = /^(Vnc server started for device|Device daemon shut down for device|Successfully reset device)/;
// The page keeps at most this many lines of the selected device's log (the newest).
export const LOG_LIMIT = 2000;

// The cause of the latest failure in a log: the text of its last `Cause: ` line, unless a
// sequence ended well after it; null when there is none.
export function causeFromLog(entries) {
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const line = String(entries[i]);
    if (line.startsWith(CAUSE_PREFIX)) return line.slice(CAUSE_PREFIX.length) || null;
    if (GOOD_END.test(line)) return null;
  }
  return null;
}

// A failure line without its advice to read the logs, for where the cause is shown beside it.
export function withoutLogAdvice(line) {
  return String(line).replace(/\s*(Check logs for more details|See logs for more information)\.?\s*$/, '');
}

// The failure messages among the last few lines of a log (the cause comes before the line that
// says the sequence failed); the last lines when none reads as a failure.
export function failureLines(entries, window = 6) {
  const recent = entries.slice(-window).filter((line) => !String(line).startsWith(CAUSE_PREFIX));
  const failures = recent.filter((line) => BAD.test(line));
  return (failures.length > 0 ? failures : recent).slice(-3);
}

// The lines of a log to keep: at most LOG_LIMIT of the newest. `base` counts the lines before
// the first kept one, so that lines stay numbered as the oldest are dropped.
export function keepNewest(entries, base = 0) {
  const dropped = Math.max(0, entries.length - LOG_LIMIT);
  return { lines: dropped > 0 ? entries.slice(dropped) : entries, base: base + dropped };
}

// The first failure message among the last few lines of a log (the most particular one: the
// line that says the sequence failed comes after it); undefined when none reads as a failure.
export function firstFailure(entries, window = 6) {
  return entries
    .slice(-window)
    .find((line) => BAD.test(line) && !String(line).startsWith(CAUSE_PREFIX));
}

export class ConsumerLogView {
  constructor(list, empty, count) {
    this.list = list;
    this.empty = empty;
    this.count = count;
    this.entries = [];
    this.base = 0;
    // What the list shows: how many lines, and the last one.
    this.shown = 0;
    this.last = undefined;
    // Whether the view is at the end of the log (and follows it), kept as the user scrolls, so
    // that drawing new lines does not have to measure the page first.
    this.following = true;
    list.addEventListener(
      'scroll',
      () => {
        this.following = list.scrollTop + list.clientHeight >= list.scrollHeight - 8;
      },
      { passive: true },
    );
  }

  // `entries`: the newest lines of the log, `base`: how many older lines came before them. Lines
  // already shown stay; only new ones are added and dropped ones taken away.
  render(entries, base = 0) {
    const list = this.list;
    const shownEnd = this.base + this.shown;
    const appended =
      base >= this.base &&
      base <= shownEnd &&
      base + entries.length >= shownEnd &&
      (this.shown === 0 || shownEnd === base || entries[shownEnd - base - 1] === this.last);
    if (!appended) list.replaceChildren();
    const fresh = entries.slice(appended ? shownEnd - base : 0);
    list.append(...fresh.map((line) => element('li', { className: BAD.test(line) || String(line).startsWith(CAUSE_PREFIX) ? 'bad' : '', textContent: line })));
    for (let drop = list.childElementCount - entries.length; drop > 0; drop -= 1) list.firstElementChild.remove();
    this.entries = entries;
    this.base = base;
    this.shown = entries.length;
    this.last = entries.at(-1);
    const changed = fresh.length > 0 || !appended;
    if (changed && this.following) list.scrollTop = list.scrollHeight;
    setHidden(this.empty, entries.length > 0);
    setHidden(list, entries.length === 0);
    setText(this.count, String(base + entries.length));
  }

  reset() {
    this.following = true;
    this.entries = [];
    this.base = 0;
    this.shown = 0;
    this.last = undefined;
    this.list.replaceChildren();
  }
}
