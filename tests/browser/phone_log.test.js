// The phone's own log in Debian's Chromium: an EventSource with a filter gets the simulated
// phone's lines parsed, and the drawer's log pane shows what its filters take, in the level's
// colour and as text only, pauses, resumes, clears and offers the download.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { inOwnContext, launchBrowser } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab, eventually } from './support/lab.js';

const TIMEOUT = { timeout: 180000 };

describe('phone log', { concurrency: 1 }, () => {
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
  const write = (serial, level, tag, message) =>
    lab.simulator('POST', `/devices/${serial}/logcat`, { level, tag, message, pid: 4242 });

  browserTest('an EventSource with a tag and a level gets only those lines, parsed', async (context) => {
    const serial = await lab.plug();
    const page = await context.newPage();
    await page.goto(`${lab.url}/docs/`);
    await page.evaluate((target) => {
      window.lines = [];
      const source = new EventSource(target);
      source.addEventListener('line', (event) => window.lines.push(JSON.parse(event.data)));
      return new Promise((resolve) => source.addEventListener('open', resolve));
    }, `/devices/${encodeURIComponent(serial)}/logcat?tag=Probe&level=W`);
    await eventually(async () => (await lab.simulator('GET', `/devices/${serial}`)).logcat.readers === 1, {
      what: 'the phone log stream to be open',
    });
    await write(serial, 'I', 'Probe', 'too low');
    await write(serial, 'W', 'Other', 'other tag');
    await write(serial, 'E', 'Probe', 'wanted');
    let lines = [];
    await eventually(
      async () => {
        lines = await page.evaluate(() => window.lines);
        return lines.length > 0;
      },
      { what: 'a line' },
    );
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.deepEqual(
      { pid: lines[0].pid, tid: lines[0].tid, level: lines[0].level, tag: lines[0].tag, message: lines[0].message },
      { pid: 4242, tid: 4242, level: 'E', tag: 'Probe', message: 'wanted' },
    );
    assert.match(lines[0].time, /^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
  });

  browserTest('the drawer pane filters, colours, keeps markup as text, pauses, clears and downloads', async (context) => {
    const serial = await lab.plug();
    const dashboard = await DashboardPage.open(context, lab, serial);
    const { page } = dashboard;
    await page.locator('#phone-log > summary').click();
    await page.locator('#phone-log-level').selectOption('W');
    await eventually(async () => (await lab.simulator('GET', `/devices/${serial}`)).logcat.readers === 1, {
      what: 'the phone log stream to be open',
    });
    await eventually(async () => (await page.locator('#phone-log-state').innerText()) === 'live', { what: 'live' });
    await write(serial, 'I', 'Pane', 'hidden by the level');
    await write(serial, 'E', 'Pane', '<img src=x onerror="window.pwned=1">');
    await write(serial, 'W', 'Pane', 'a warning');
    const lines = page.locator('#phone-log-lines li');
    await eventually(async () => (await lines.count()) >= 2, { what: 'two lines in the pane' });
    const texts = await lines.allInnerTexts();
    assert.ok(!texts.some((t) => t.includes('hidden by the level')), texts.join('\n'));
    const error = lines.filter({ hasText: 'onerror' });
    assert.equal(await error.getAttribute('class'), 'level-E');
    assert.equal(await page.locator('#phone-log-lines img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    const colours = await page.evaluate(() =>
      [...document.querySelectorAll('#phone-log-lines li')].map((li) => getComputedStyle(li).color),
    );
    assert.notEqual(colours[0], colours[1], 'E and W lines differ in colour');

    // Paused: a line waits; resumed: it comes.
    await page.locator('#phone-log-pause').click();
    assert.equal(await page.locator('#phone-log-pause').innerText(), 'Resume');
    await write(serial, 'E', 'Pane', 'while paused');
    await write(serial, 'E', 'Pane', 'fence');
    await eventually(async () => (await page.locator('#phone-log-state').innerText()) === 'paused · 2 held', {
      what: 'two lines held',
    });
    assert.equal(await lines.filter({ hasText: 'while paused' }).count(), 0);
    await page.locator('#phone-log-pause').click();
    await eventually(async () => (await lines.filter({ hasText: 'fence' }).count()) === 1, { what: 'the held lines' });
    assert.equal(await lines.filter({ hasText: 'while paused' }).count(), 1);

    await page.locator('#phone-log-clear').click();
    assert.equal(await lines.count(), 0);
    assert.equal(
      await page.locator('#phone-log-download').getAttribute('href'),
      `/devices/${encodeURIComponent(serial)}/logcat.txt`,
    );
    const download = await page.request.get(`${lab.url}/devices/${encodeURIComponent(serial)}/logcat.txt`);
    assert.equal(download.status(), 200);
    assert.match(await download.text(), /E Pane\s*: while paused/);

    // Closing the section ends the page's stream.
    await page.locator('#phone-log > summary').click();
    await eventually(async () => (await page.locator('#phone-log-state').innerText()) === '', { what: 'no state' });
  });
});
