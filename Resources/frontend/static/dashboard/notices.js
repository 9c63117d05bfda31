// Short messages in the corner (the answers of actions, failed requests) and the confirmation
// dialog of the actions that take a phone away.

import { element } from './dom.js';

const toasts = () => document.getElementById('toasts');

export function toast(message, kind = 'info') {
  const close = element('button', { type: 'button', className: 'icon-button', ariaLabel: 'Dismiss', textContent: '×' });
  const note = element('div', { className: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, [
    element('span', { textContent: message }),
    close,
  ]);
  const remove = () => note.remove();
  close.addEventListener('click', remove);
  toasts().append(note);
  setTimeout(remove, kind === 'error' ? 15000 : 6000);
  while (toasts().children.length > 5) toasts().firstElementChild.remove();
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
