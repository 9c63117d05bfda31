// The automation status words of the gateway and how the dashboard shows them.

import { setData, setText } from './dom.js';

// The statuses during which a sequence runs, with the words shown beside the progress bar.
export const RUNNING = {
  starting: 'Starting automation…',
  stopping: 'Stopping automation…',
  resetting: 'Resetting the device…',
};

export function updateBadge(badge, status) {
  const word = status || 'unknown';
  setData(badge, 'status', word);
  setText(badge, word);
  badge.title = RUNNING[word] ?? `Automation ${word}`;
}

// The one action a row offers for a status: start when off, reset after an error, stop otherwise.
export function quickAction(status) {
  if (status === 'off') return { word: 'start', label: 'Start' };
  if (status === 'error') return { word: 'reset', label: 'Reset' };
  return { word: 'stop', label: 'Stop' };
}

// Whether an action makes sense in a status. The gateway refuses a start unless automation is off
// and a stop while it is off (the device then ends in error), so those buttons are disabled.
export function actionAllowed(word, status) {
  if (word === 'start') return status === 'off';
  if (word === 'stop') return status !== 'off' && status !== 'stopping' && status !== 'resetting';
  if (word === 'reset') return status !== 'resetting' && status !== 'stopping';
  return true;
}
