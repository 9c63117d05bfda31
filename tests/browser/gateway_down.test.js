// When the gateway stops answering, the dashboard says so in words, keeps showing the last state it
// knew, and keeps trying.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchBrowser, openContext } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab } from './support/lab.js';

test('a gateway that stops answering is reported, and the last known devices stay', { timeout: 90000 }, async () => {
  const lab = await Lab.start();
  let browser;
  try {
    browser = await launchBrowser();
    const serial = await lab.plug();
    const { context, errors } = await openContext(browser, lab.url);
    const dashboard = await DashboardPage.open(context, lab, serial);
    const { page } = dashboard;
    await dashboard.waitForText(page.locator('#fact-health'), 'Healthy');

    await lab.gatewayProcess.end();
    await page.locator('#connection-error:not([hidden])').waitFor({ timeout: 30000 });
    assert.match(await dashboard.textOf(page.locator('#connection-error')), /cannot be reached|did not answer/);
    await dashboard.waitForText(page.locator('#fact-health'), 'Not answering');
    assert.equal(await dashboard.row(serial).count(), 1, 'the last known device is still shown');
    assert.deepEqual(errors, []);
  } finally {
    await browser?.close();
    await lab.stop();
  }
});
