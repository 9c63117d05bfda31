// Notices (what an action did, to which phone; a request that failed) in an area of their own at
// the foot of the page, which takes its place in the layout instead of floating over the rows, and
// the confirmation dialog of the actions that take a phone away.

import { element, setText } from './dom.js';

// At most this many notices are shown; the oldest goes first. A notice is at most this long.
const MAX_NOTICES = 4;
const MAX_LENGTH = 600;
const LIFETIME_MS = { info: 8000, warning: 15000, error: 20000 };

const area = () => document.getElementById('notices');

const clip = (message) => {
  const text = String(message ?? '');
  return text.length > MAX_LENGTH ? `${text.slice(0, MAX_LENGTH - 1)}…` : text;
};

// A notice, shown at once. `update(message, kind)` changes it in place (and starts its lifetime
// again); `sticky` keeps it until dismissed or updated to a notice that is not sticky.
export function notify(message, kind = 'info', { sticky = false } = {}) {
  const text = element('span', { className: 'notice-text' });
  const close = element('button', { type: 'button', className: 'icon-button', ariaLabel: 'Dismiss notice', textContent: '×' });
  const note = element('div', { className: 'notice' }, [text, close]);
  let timer = null;
  const remove = () => {
    clearTimeout(timer);
    note.remove();
  };
  const handle = {
    update(next, nextKind = kind, { sticky: keep = false } = {}) {
      note.className = `notice notice-${nextKind}`;
      note.setAttribute('role', nextKind === 'error' ? 'alert' : 'status');
      setText(text, clip(next));
      clearTimeout(timer);
      if (!keep) timer = setTimeout(remove, LIFETIME_MS[nextKind] ?? LIFETIME_MS.info);
      return handle;
    },
    remove,
    get shown() {
      return note.isConnected;
    },
  };
  close.addEventListener('click', remove);
  handle.update(message, kind, { sticky });
  area().append(note);
  while (area().children.length > MAX_NOTICES) area().firstElementChild.remove();
  return handle;
}

// Resolves true when the user confirms.
export function confirmAction({ title, text, confirmLabel }) {
  const dialog = document.getElementById('confirm-dialog');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-button').textContent = confirmLabel;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.showModal();
  });
}
