// The consumer log of the selected device: the messages the gateway keeps for the person using
// it, oldest first. New lines are appended to the list shown; the view follows the end of the log
// unless the user has scrolled up to read.

import { element, setHidden, setText } from './dom.js';

const BAD = /(^Failed|failed|timed out|[Ee]rror|not found|[Uu]nable)/;

// The failure messages among the last few lines of a log (the cause comes before the line that
// says the sequence failed); the last lines when none reads as a failure.
export function failureLines(entries, window = 6) {
  const recent = entries.slice(-window);
  const failures = recent.filter((line) => BAD.test(line));
  return (failures.length > 0 ? failures : recent).slice(-3);
}

export class ConsumerLogView {
  constructor(list, empty, count) {
    this.list = list;
    this.empty = empty;
    this.count = count;
    this.entries = [];
  }

  render(entries) {
    const list = this.list;
    const following = list.scrollTop + list.clientHeight >= list.scrollHeight - 8;
    const appended = entries.length >= this.entries.length && this.entries.every((line, i) => entries[i] === line);
    if (!appended) list.replaceChildren();
    for (const line of entries.slice(appended ? this.entries.length : 0)) {
      list.append(element('li', { className: BAD.test(line) ? 'bad' : '', textContent: line }));
    }
    this.entries = entries.slice();
    if (following) list.scrollTop = list.scrollHeight;
    setHidden(this.empty, entries.length > 0);
    setHidden(list, entries.length === 0);
    setText(this.count, String(entries.length));
  }

  reset() {
    this.entries = [];
    this.list.replaceChildren();
  }
}
