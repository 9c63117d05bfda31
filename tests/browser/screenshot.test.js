// The dashboard of a lab with three phones (one under automation, one idle, one whose start
// failed), saved as pictures for a person to look at: a laptop screen and a tablet. The pictures
// go to the build's test-artifacts folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchBrowser, openContext } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { ARTIFACTS, Lab, eventually } from './support/lab.js';

test('a dashboard with three devices, as a laptop and a tablet show it', { timeout: 240000 }, async () => {
  const lab = await Lab.start();
  const browser = await launchBrowser().catch(async (error) => {
    await lab.stop();
    throw error;
  });
  try {
    const running = await lab.plug();
    const idle = await lab.plug();
    const failing = await lab.plug({ props: { 'ro.build.version.sdk': '23' } });
    const names = [[running, 'Bench phone 1'], [idle, 'Bench phone 2'], [failing, 'Old tablet']];
    for (const [serial, name] of names) {
      assert.equal((await lab.gateway('POST', `/devices/${serial}`, { device_nickname: name })).status, 200);
    }
    await lab.gateway('POST', `/devices/${running}/start`, {});
    await lab.gateway('POST', `/devices/${failing}/start`, {});
    await eventually(async () => (await lab.device(running)).automation_status === 'on', { timeout: 90000, what: 'automation on' });
    await eventually(async () => (await lab.device(failing)).automation_status === 'error', { what: 'the failed start' });

    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const shots = [
      ['dashboard.png', { width: 1440, height: 900 }],
      ['dashboard-tablet.png', { width: 820, height: 1180 }],
    ];
    for (const [file, viewport] of shots) {
      const { context, outside, errors } = await openContext(browser, lab.url, { viewport });
      const dashboard = await DashboardPage.open(context, lab, running);
      await dashboard.page.locator(`tr.device-row[data-serial="${running}"] .cell-vnc a`).waitFor();
      await dashboard.page.locator('#fact-version:not(:empty)').waitFor();
      await dashboard.waitForText(dashboard.row(failing).locator('.error-line'), /Failed/);
      assert.equal(await dashboard.page.locator('tr.device-row').count(), 3);
      await dashboard.page.screenshot({ path: path.join(ARTIFACTS, file) });
      await context.close();
      assert.deepEqual(outside, []);
      assert.deepEqual(errors, []);
    }
  } finally {
    await browser.close();
    await lab.stop();
  }
});
