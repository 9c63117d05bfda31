// A tester's tools on a phone, through the gateway: its keys, text typed into it, its rotation and
// a screenshot saved as a file. They work whether automation runs or not. Each answers a text to
// show the user (always as text), and whether the phone took it.

const post = async (serial, action, body) => {
  try {
    const answer = await fetch(`/devices/${encodeURIComponent(serial)}/${action}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const said = await answer.json().catch(() => null);
    if (answer.ok) return { ok: true };
    return { ok: false, text: typeof said === 'string' ? said : `The gateway answered ${answer.status}.` };
  } catch {
    return { ok: false, text: 'The gateway does not answer.' };
  }
};

export const KEYS = [
  ['back', 'Back'],
  ['home', 'Home'],
  ['recents', 'Recents'],
  ['power', 'Power'],
  ['volume_down', 'Volume down'],
  ['volume_up', 'Volume up'],
  ['enter', 'Enter'],
  ['delete', 'Delete'],
];
export const MAX_TEXT = 1000;

export const pressKey = (serial, key) => post(serial, 'keys', { key });
export const typeText = (serial, text) => post(serial, 'text', { text });
export const rotate = (serial, rotation) => post(serial, 'rotation', { rotation });

// The file name of a screenshot: the serial (a colon, which some systems refuse in a name, as
// "_") and the local date and time, e.g. "127.0.0.1_5555-2024-05-01-14-03-07.png".
export function screenshotName(serial, when = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  const stamp = `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}-${two(when.getHours())}-${two(when.getMinutes())}-${two(when.getSeconds())}`;
  return `${serial.replace(/[^A-Za-z0-9._-]/g, '_')}-${stamp}.png`;
}

// Fetches the phone's screenshot and saves it as a download.
export async function saveScreenshot(serial) {
  let answer;
  try {
    answer = await fetch(`/devices/${encodeURIComponent(serial)}/screenshot`, { cache: 'no-store' });
  } catch {
    return { ok: false, text: 'The gateway does not answer.' };
  }
  if (!answer.ok) {
    const said = await answer.json().catch(() => null);
    return { ok: false, text: typeof said === 'string' ? said : `The gateway answered ${answer.status}.` };
  }
  const url = URL.createObjectURL(await answer.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = screenshotName(serial);
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return { ok: true, text: `Saved ${link.download}.` };
}
