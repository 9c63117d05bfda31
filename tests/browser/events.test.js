// The gateway's event stream in Debian's Chromium: an EventSource sees the changes of real
// (simulated) phones in order, the dashboard keeps itself current from events alone, and when
// the stream is cut it says so, polls, and takes the stream up again once it is back.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { inOwnContext, launchBrowser } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab, eventually } from './support/lab.js';

const TIMEOUT = { timeout: 180000 };

describe('events', { concurrency: 1 }, () => {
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

  const browserTest = (name, body) => test(name, TIMEOUT, () => inOwnContext(() => ({ browser, lab }), body));

  browserTest('an EventSource gets plug, start, a failing start, a settings change and unplug in order', async (context) => {
    const page = await context.newPage();
    await page.goto(`${lab.url}/docs/`);
    await page.evaluate(() => {
      window.received = [];
      const source = new EventSource('/events');
      for (const name of ['device_added', 'device_removed', 'automation_status', 'settings_changed', 'consumer_log']) {
        source.addEventListener(name, (event) => window.received.push({ name, id: event.lastEventId, data: JSON.parse(event.data) }));
      }
      return new Promise((resolve) => source.addEventListener('open', resolve));
    });

    const good = await lab.plug();
    const bad = await lab.plug({ knobs: { install_failure: 'INSTALL_FAILED_INSUFFICIENT_STORAGE' } });
    await lab.gateway('POST', `/devices/${good}/start`, {});
    await lab.gateway('POST', `/devices/${bad}/start`, {});
    await eventually(async () => (await lab.device(good))?.automation_status === 'on', { timeout: 90000, what: `${good} to be on` });
    await eventually(async () => (await lab.device(bad))?.automation_status === 'error', { timeout: 90000, what: `${bad} to fail` });
    await lab.gateway('POST', `/devices/${good}`, { vnc_password: 'pw-in-clear', device_nickname: 'shelf-3' });
    await lab.simulator('POST', `/devices/${good}/unplug`);

    let received = [];
    await eventually(
      async () => {
        received = await page.evaluate(() => window.received);
        return received.some((event) => event.name === 'device_removed' && event.data.serial === good);
      },
      { timeout: 60000, what: () => `device_removed of ${good}; got ${received.map((e) => e.name).join(', ')}` },
    );

    // What came after the removal (the removed device's automation winding down) is not compared.
    const removal = received.findIndex((event) => event.name === 'device_removed' && event.data.serial === good);
    const steps = received
      .slice(0, removal + 1)
      .filter((event) => event.data.serial === good && event.name !== 'consumer_log')
      .filter((event) => event.name !== 'settings_changed' || event.data.settings.device_nickname === 'shelf-3')
      .map((event) => (event.name === 'automation_status' ? `status ${event.data.status}` : event.name));
    assert.deepEqual(steps, ['device_added', 'status starting', 'status on', 'settings_changed', 'device_removed']);
    const changed = received.find((event) => event.name === 'settings_changed' && event.data.settings.device_nickname === 'shelf-3');
    assert.equal(changed.data.settings.vnc_password, '********');
    assert.ok(!JSON.stringify(received).includes('pw-in-clear'), 'the password went out in clear');

    const failed = received.filter((event) => event.name === 'automation_status' && event.data.serial === bad);
    assert.deepEqual(failed.map((event) => event.data.status), ['starting', 'error']);
    assert.match(failed[1].data.message, new RegExp(bad));
    // The browser keeps the ids for its reconnection: they rise.
    const numbers = received.map((event) => Number(event.id.split('-').at(-1)));
    assert.deepEqual([...numbers].sort((a, b) => a - b), numbers);
  });

  browserTest('with polling off, the dashboard follows a phone from plug-in to on and away by events alone', async (context) => {
    const page = await context.newPage();
    const reads = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/devices') && request.method() === 'GET') reads.push(url.pathname);
    });
    const dashboard = new DashboardPage(page, lab);
    await page.goto(`${lab.url}/dashboard?poll=off`);
    await dashboard.waitForText(page.locator('#fact-updates'), 'Live');
    await eventually(async () => reads.includes('/devices/'), { what: 'the first read of the devices' });
    const loaded = reads.length;

    const serial = await lab.plug();
    await dashboard.row(serial).waitFor();
    await eventually(async () => (await dashboard.row(serial).innerText()).includes('SimPhone'), {
      what: 'the row to show the model read at initialisation',
    });
    await lab.gateway('POST', `/devices/${serial}/start`, {});
    await eventually(async () => (await dashboard.badge(serial).getAttribute('data-status')) === 'on', {
      timeout: 90000,
      what: 'the badge to turn on',
    });
    await lab.simulator('POST', `/devices/${serial}/unplug`);
    await dashboard.row(serial).waitFor({ state: 'detached', timeout: 60000 });
    // The dashboard may read a device's details when one is selected (it is, the first time one
    // shows up); the list itself is never read again.
    assert.deepEqual(reads.slice(loaded).filter((route) => route === '/devices/'), []);
  });

  browserTest('when the stream is cut the dashboard says so and polls, then goes live again', async (context) => {
    const page = await context.newPage();
    let cut = true;
    await page.route('**/events', (route) => (cut ? route.abort('connectionreset') : route.continue()));
    const dashboard = new DashboardPage(page, lab);
    await page.goto(`${lab.url}/dashboard`);
    await dashboard.waitForText(page.locator('#fact-updates'), 'Polling every 2 s');

    const serial = await lab.plug();
    await dashboard.row(serial).waitFor({ timeout: 30000 });
    await lab.gateway('POST', `/devices/${serial}`, { device_nickname: 'polled-1' });
    await eventually(async () => (await dashboard.row(serial).innerText()).includes('polled-1'), {
      what: 'the polled row to show the new nickname',
    });

    cut = false;
    await dashboard.waitForText(page.locator('#fact-updates'), 'Live', 60000);
    await lab.gateway('POST', `/devices/${serial}`, { device_nickname: 'live-2' });
    await eventually(async () => (await dashboard.row(serial).innerText()).includes('live-2'), {
      what: 'the row to show the nickname from the event',
    });
  });
});
