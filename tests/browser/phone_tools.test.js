// The phone's keys, text, rotation and screenshot in the screen view and the device's details,
// with automation off: each button reaches the simulated phone through the real gateway and adb,
// the screenshot is saved as a PNG named after the serial and the time, and what the gateway says
// is shown as text.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { inOwnContext, launchBrowser } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab, eventually } from './support/lab.js';
import { ScreenPage } from './support/screen_page.js';

const TIMEOUT = { timeout: 180000 };
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

describe("the phone's tools", { concurrency: 1 }, () => {
  let lab;
  let browser;

  before(async () => {
    lab = await Lab.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
  });

  const toolsTest = (name, body) => test(name, TIMEOUT, () => inOwnContext(() => ({ browser, lab }), body));
  const phoneState = (serial) => lab.simulator('GET', `/devices/${serial}`);
  const inputs = async (serial) => (await phoneState(serial)).input;

  // The download a click starts: its suggested name and its bytes.
  async function download(page, button) {
    const [saved] = await Promise.all([page.waitForEvent('download'), button.click()]);
    const file = await saved.path();
    return { name: saved.suggestedFilename(), bytes: fs.readFileSync(file) };
  }

  toolsTest('the buttons under the screen press keys, type text, rotate and save a screenshot', async (context) => {
    const serial = await lab.plug();
    const before = (await inputs(serial)).length;
    const screen = await ScreenPage.open(context, lab, serial);
    const page = screen.page;
    const status = page.locator('#phone-tools-status');

    const keys = [['back', 4], ['home', 3], ['recents', 187], ['volume_down', 25], ['volume_up', 24], ['enter', 66], ['delete', 67], ['power', 26]];
    for (const [key] of keys) {
      await page.locator(`#phone-keys button[data-key="${key}"]`).click();
      await eventually(async () => (await status.textContent()).endsWith('pressed.'), { what: `the answer to ${key}` });
      await page.evaluate(() => { document.getElementById('phone-tools-status').textContent = ''; });
    }
    await eventually(async () => (await inputs(serial)).length === before + keys.length, { what: 'every key on the phone' });
    assert.deepEqual((await inputs(serial)).slice(before), keys.map(([, code]) => ({ keyevent: code })));

    // Pasted text arrives as it was, markup and shell words included.
    const text = `it's "pasted"; $(reboot) <b>not bold</b> ✓`;
    await page.locator('#phone-text-input').fill(text);
    await page.locator('#phone-text button[type=submit]').click();
    await eventually(async () => (await inputs(serial)).at(-1)?.text === text, { what: 'the text on the phone' });
    await eventually(async () => (await page.locator('#phone-text-input').inputValue()) === '', { what: 'the box emptied once typed' });

    await page.locator('#phone-rotation').selectOption('270');
    await page.locator('#phone-rotate').click();
    await eventually(async () => (await phoneState(serial)).settings.system.user_rotation === '3', { what: 'the rotation' });
    assert.equal((await phoneState(serial)).settings.system.accelerometer_rotation, '0');

    const shot = await download(page, page.locator('#phone-screenshot'));
    const name = serial.replace(/[^A-Za-z0-9._-]/g, '_');
    assert.match(shot.name, new RegExp(`^${name.replace(/\./g, '\\.')}-\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}\\.png$`));
    assert.deepEqual(shot.bytes.subarray(0, 8), PNG_SIGNATURE);
    assert.equal(shot.bytes.readUInt32BE(16), 360);
    assert.equal(shot.bytes.readUInt32BE(20), 640);
  });

  toolsTest("what the gateway says is shown as text, never as markup", async (context) => {
    const serial = '<img src=x onerror=alert(1)>';
    const screen = await ScreenPage.open(context, lab, serial);
    const page = screen.page;
    await page.locator('#phone-keys button[data-key="home"]').click();
    const status = page.locator('#phone-tools-status');
    await eventually(async () => (await status.textContent()).includes('not found'), { what: 'the refusal' });
    assert.equal(await status.textContent(), `Device ${serial} not found.`);
    assert.equal(await page.locator('#phone-tools-status img').count(), 0);
  });

  toolsTest("the device's details save a screenshot with automation off", async (context) => {
    const serial = await lab.plug();
    const dashboard = await DashboardPage.open(context, lab, serial);
    const button = dashboard.page.locator('#panel-screenshot');
    await button.waitFor();
    const shot = await download(dashboard.page, button);
    assert.ok(shot.name.endsWith('.png') && shot.name.startsWith(serial.replace(/[^A-Za-z0-9._-]/g, '_')), shot.name);
    assert.deepEqual(shot.bytes.subarray(0, 8), PNG_SIGNATURE);
    await dashboard.waitForText(dashboard.page.locator('#panel-screenshot-status'), `Saved ${shot.name}.`);
  });
});
