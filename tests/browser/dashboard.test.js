// The dashboard in Debian's Chromium against the real gateway, the real adb and simulated phones:
// devices appear and leave, every action and every setting is driven from the page, and the page
// fetches nothing from anywhere but the gateway. The tests share one gateway; each plugs in
// phones of its own. Every test runs twice: with the event stream alone keeping the page current
// (polling turned off), and with the stream cut, so that the page's polling does.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { inOwnContext, launchBrowser } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { LAB_BUILD, LAB_VERSION, Lab, eventually } from './support/lab.js';

// Generous: a loaded CI machine runs these beside the rest of the suite.
const TIMEOUT = { timeout: 180000 };
const CONFIG_FILE = '/data/local/tmp/telvane_config.properties';

const MODES = [
  { name: 'events only', query: '?poll=off', cutEvents: false },
  { name: 'event stream cut, polling', query: '', cutEvents: true },
];

for (const mode of MODES) describe(`dashboard, ${mode.name}`, { concurrency: 2 }, () => {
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

  // A test with a browser context of its own; `open` opens the dashboard in it (on a device's
  // details when given a serial). Afterwards no page may have fetched anything from outside the
  // gateway or had a script error.
  const dashboardTest = (name, body) =>
    test(name, TIMEOUT, () =>
      inOwnContext(() => ({ browser, lab }), (context) => body((serial) => DashboardPage.open(context, lab, serial, mode))));

  const gatewayJson = async (route) => (await lab.gateway('GET', route)).json();

  dashboardTest('shows the gateway facts, and a phone plugged in appears with its details', async (open) => {
    const dashboard = await open();
    const { page } = dashboard;
    await dashboard.waitForText(page.locator('#fact-health'), 'Healthy');
    await dashboard.waitForText(page.locator('#fact-version'), `${LAB_VERSION} (Build: ${LAB_BUILD})`);
    assert.equal(await dashboard.textOf(page.locator('#fact-host')), (await gatewayJson('/hostip')).hostip);
    // The lab names its own --logdirectory, so the header shows that folder, not the default one.
    assert.deepEqual(await gatewayJson('/logpath'), { path: `${lab.env.HOME}/.Telvane/Logs`, logDirectory: lab.logs });
    assert.equal(await dashboard.textOf(page.locator('#fact-logs')), lab.logs);
    // The lab's upgrade check cannot reach a download server: newVersion stays true for existing
    // callers, but the page claims no newer build; it says the check got no answer.
    assert.deepEqual(await gatewayJson('/check-for-upgrade'), { newVersion: true, checkAnswered: false, checkRan: true });
    await page.locator('#upgrade-unknown').waitFor();
    assert.ok(!(await page.locator('#upgrade-notice').isVisible()));
    // A check turned off (--upgrade_check false) did not run: neither notice.
    await page.route('**/check-for-upgrade', (route) =>
      route.fulfill({ json: { newVersion: false, checkAnswered: false, checkRan: false } }));
    await page.reload();
    await dashboard.waitForText(page.locator('#fact-health'), 'Healthy');
    await dashboard.waitForText(page.locator('#fact-version'), `${LAB_VERSION} (Build: ${LAB_BUILD})`);
    assert.ok(!(await page.locator('#upgrade-unknown').isVisible()));
    assert.ok(!(await page.locator('#upgrade-notice').isVisible()));
    await page.unroute('**/check-for-upgrade');

    const serial = await lab.plug();
    const row = dashboard.row(serial);
    await row.waitFor();
    const expected = ['SimVendor-SimPhone', serial, 'SimPhone', 'Android 10', 'SDK 29', '7000', '35000'];
    let text;
    await eventually(
      async () => {
        text = await row.innerText();
        return expected.every((part) => text.includes(part));
      },
      { what: () => `the row to show ${expected.join(', ')}: ${text}` },
    );
    assert.equal(await dashboard.badge(serial).getAttribute('data-status'), 'off');
    assert.equal(await dashboard.textOf(dashboard.badge(serial)), 'off');
  });

  dashboardTest("the row shows the phone's battery and the details its whole health, and a change arrives", async (open) => {
    const serial = await lab.plug();
    await lab.simulator('POST', `/devices/${serial}/battery`, { level: 71, usb: true, temperature: -52 });
    const dashboard = await open(serial);
    const { page } = dashboard;
    const battery = dashboard.row(serial).locator('.battery');
    await dashboard.waitForText(battery, '71 % ⚡');
    await dashboard.waitForPanel(serial);
    const health = page.locator('#panel-health-list');
    let text;
    await eventually(
      async () => {
        text = await health.innerText();
        return ['71 % ⚡', '-5.2 °C', 'Wi-Fi', 'Free storage', 'Screen'].every((part) => text.includes(part));
      },
      { what: () => `the details to show the health: ${text}` },
    );
    // Unplugged from the charger and drained: the gateway's next reading (within 30 s) changes the row.
    await lab.simulator('POST', `/devices/${serial}/battery`, { level: 12, usb: false });
    await dashboard.waitForText(battery, '12 %', 90000);
  });

  dashboardTest('start shows progress and brings the badge to on with the VNC link; stop brings it back to off', async (open) => {
    // A phone that answers like one on USB, so the start lasts long enough to be watched.
    const serial = await lab.plug({ knobs: { command_delay: 0.05 } });
    const dashboard = await open(serial);
    const { page } = dashboard;

    await dashboard.act('start');
    await page.locator('#panel-progress:not([hidden])').waitFor({ timeout: 20000 });
    await dashboard.waitForText(page.locator('#panel-progress-title'), 'Starting automation…');
    await dashboard.waitForStatus(serial, 'on');

    const device = await lab.device(serial);
    const { hostip } = await gatewayJson('/hostip');
    const link = dashboard.row(serial).locator('.cell-vnc a');
    await link.waitFor();
    assert.equal(await link.getAttribute('href'), `vnc://${hostip}:${device.vnc_port}`);
    await dashboard.waitForText(dashboard.row(serial).locator('.cell-remote'), `${hostip}:${device.remote_adb_port}`);
    assert.equal(await page.locator('#panel-links a').getAttribute('href'), `vnc://${hostip}:${device.vnc_port}`);
    assert.ok(await dashboard.action('start').isDisabled(), 'start is offered only while automation is off');

    await dashboard.act('stop');
    await dashboard.waitForStatus(serial, 'off');
    assert.ok(await link.isHidden());
    assert.ok(await page.locator('#panel-progress').isHidden());
  });

  dashboardTest('a settings change sends only the changed fields, shows its result texts and survives a reload', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    const { page } = dashboard;
    const posted = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === `/devices/${encodeURIComponent(serial)}`) {
        posted.push(request.postDataJSON());
      }
    });

    await dashboard.input('device_nickname').fill('Bench phone 7');
    await dashboard.input('vnc_port').fill('7100');
    await page.locator('#settings-save').click();
    await dashboard.waitForText(dashboard.result('device_nickname'), 'Successfully set device_nickname to value Bench phone 7');
    await dashboard.waitForText(dashboard.result('vnc_port'), 'Successfully set vnc_port to value 7100');
    // A nickname of the user's own turns "nickname from maker and model" off, so it is sent too.
    assert.deepEqual(posted, [{ device_nickname: 'Bench phone 7', nickname_default: false, vnc_port: 7100 }]);
    assert.ok(await page.locator('#settings-save').isDisabled(), 'nothing is left to save');

    await page.reload();
    await dashboard.waitForPanel(serial);
    await eventually(async () => (await dashboard.input('device_nickname').inputValue()) === 'Bench phone 7', { what: 'the nickname after the reload' });
    assert.equal(await dashboard.input('vnc_port').inputValue(), '7100');
    await dashboard.waitForText(dashboard.row(serial).locator('.nickname'), 'Bench phone 7');
    const editable = await gatewayJson(`/devices/${serial}/editable`);
    assert.equal(editable.device_nickname, 'Bench phone 7');
    assert.equal(editable.vnc_port, 7100);
  });

  dashboardTest('every setting is changed through the input of its type and reaches the phone', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    const { page } = dashboard;
    const cases = [
      ['device_nickname', 'text', 'Rack 2 slot 4'],
      ['nickname_default', 'checkbox', false],
      ['vnc_port', 'number', 7200],
      ['auto_assign_vnc_port', 'checkbox', false],
      ['vnc_password', 'password', 's3cret'],
      ['sharing', 'select', 'never_share'],
      ['keep_connected', 'checkbox', true],
      ['auto_start', 'checkbox', true],
      ['shell_timeout', 'number', 45],
      ['remote_adb_port', 'number', 36000],
      ['webdriver_port', 'number', 8100],
      ['auto_assign_webdriver_port', 'checkbox', false],
      ['enable_reverse_connection', 'checkbox', true],
      ['reverse_connection_ip_address', 'text', '127.0.0.2'],
      ['reverse_connection_port', 'number', 5901],
    ];
    assert.deepEqual(
      cases.map(([key]) => key).sort(),
      Object.keys(await gatewayJson(`/devices/${serial}/editable`)).sort(),
      'the cases cover every editable setting',
    );

    for (const [key, kind, value] of cases) {
      const input = dashboard.input(key);
      const tag = await input.evaluate((node) => node.tagName.toLowerCase());
      const type = await input.getAttribute('type');
      assert.equal(kind === 'select' ? tag : type, kind, `the input of ${key}`);
      if (kind === 'checkbox') await input.setChecked(value, { force: true });
      else if (kind === 'select') await input.selectOption(value);
      else await input.fill(String(value));
    }
    await page.locator('#settings-save').click();
    for (const [key, , value] of cases) {
      const shown = key === 'vnc_password' ? '********' : typeof value === 'boolean' ? (value ? 'True' : 'False') : String(value);
      await dashboard.waitForText(dashboard.result(key), `Successfully set ${key} to value ${shown}`);
    }
    // The gateway's maps show a password that is set as eight asterisks; the phone gets it.
    const editable = await gatewayJson(`/devices/${serial}/editable`);
    for (const [key, , value] of cases) assert.equal(editable[key], key === 'vnc_password' ? '********' : value, key);
    await eventually(
      async () => {
        const file = await lab.simulator('GET', `/devices/${serial}/file?path=${CONFIG_FILE}`);
        return file.exists && ['vnc_port = 7200', 'Rack 2 slot 4', 'vnc_password = s3cret'].every((text) => file.content.includes(text));
      },
      { what: 'the settings file on the phone to hold the new values' },
    );
  });

  dashboardTest('an invalid value shows its failure text and keeps the old value until discarded', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    const { page } = dashboard;

    await dashboard.input('vnc_port').fill('70000');
    await page.locator('#settings-save').click();
    await dashboard.waitForText(dashboard.result('vnc_port'), 'Failed to set vnc_port to value 70000');
    assert.match(await dashboard.result('vnc_port').getAttribute('class'), /\bfail\b/);
    assert.equal((await lab.device(serial)).vnc_port, 7000, 'the gateway kept the old port');
    // What the user typed stays, marked as changed, until it is corrected or discarded.
    await page.waitForTimeout(2500);
    assert.equal(await dashboard.input('vnc_port').inputValue(), '70000');
    assert.match(await dashboard.field('vnc_port').getAttribute('class'), /\bchanged\b/);
    await page.locator('#settings-discard').click();
    assert.equal(await dashboard.input('vnc_port').inputValue(), '7000');
    assert.ok(await page.locator('#settings-save').isDisabled());
  });

  dashboardTest('a refresh keeps what the user is typing and updates the rows in place', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    const { page } = dashboard;
    await dashboard.row(serial).evaluate((row) => {
      row.dataset.probe = 'kept';
    });

    await dashboard.input('device_nickname').fill('Half typed');
    // Another client changes a setting meanwhile.
    const answer = await lab.gateway('POST', `/devices/${serial}`, { vnc_port: 7300 });
    assert.equal(answer.status, 200);
    await eventually(async () => (await dashboard.input('vnc_port').inputValue()) === '7300', { what: 'the refreshed port' });
    await dashboard.waitForText(dashboard.row(serial).locator('.cell-vnc'), '7300');
    assert.equal(await dashboard.input('device_nickname').inputValue(), 'Half typed');
    assert.ok(await dashboard.input('device_nickname').evaluate((node) => node === document.activeElement), 'the focus stayed');
    assert.equal(await dashboard.row(serial).getAttribute('data-probe'), 'kept', 'the row is the same element');
    // The nickname typed and the "nickname from maker and model" switch it turned off.
    await dashboard.waitForText(page.locator('#settings-save'), 'Save 2 changes');
    assert.ok(await page.locator('#settings-save').isEnabled());
  });

  dashboardTest('clear log empties the device log', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    const { page } = dashboard;
    await page.locator('#consumer-log li').first().waitFor();

    await dashboard.act('clear');
    await eventually(async () => (await page.locator('#consumer-log li').count()) === 0, { what: 'an empty log' });
    assert.ok(await page.locator('#consumer-log-empty').isVisible());
    assert.deepEqual(await gatewayJson(`/devices/${serial}/log`), []);
  });

  dashboardTest('a failed start shows its reason in the panel and in the row', async (open) => {
    const serial = await lab.plug({ props: { 'ro.build.version.sdk': '23' } });
    const dashboard = await open(serial);
    const { page } = dashboard;

    await dashboard.act('start');
    await dashboard.waitForStatus(serial, 'error');
    await page.locator('#panel-error:not([hidden])').waitFor();
    await dashboard.waitForText(page.locator('#panel-error-lines'), /Failed to meet minimum api version 24 for device/);
    await dashboard.waitForText(dashboard.row(serial).locator('.error-line'), /Failed/);
    assert.equal(await dashboard.row(serial).locator('button[data-action]').textContent(), 'Reset');
  });

  dashboardTest('reset runs the reset sequence back to off', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open(serial);
    await dashboard.act('reset');
    await dashboard.waitForText(dashboard.page.locator('#consumer-log'), new RegExp(`Successfully reset device ${serial.replaceAll('.', '\\.')}`));
    await dashboard.waitForStatus(serial, 'off');
  });

  // The actions that take a phone away ask first: cancelled they send nothing, confirmed they reach
  // the phone (reboot, shut down) or the gateway (remove), and the phones that leave leave the table.
  const leaving = [
    {
      word: 'reboot',
      done: async (serial) =>
        (await lab.simulator('GET', `/devices/${serial}/commands`)).commands.some((c) => /reboot$/.test(c.command ?? c.service)),
    },
    { word: 'shutdown', done: async (serial) => (await lab.simulator('GET', `/devices/${serial}`)).state === 'off' },
    { word: 'remove', done: async (serial) => (await lab.gateway('GET', `/devices/${serial}`)).status === 404 },
  ];
  for (const { word, done } of leaving) {
    dashboardTest(`${word} asks first, then reaches the phone and the gateway`, async (open) => {
      const serial = await lab.plug();
      const dashboard = await open(serial);
      await dashboard.act(word, { confirm: false });
      await dashboard.page.waitForTimeout(500);
      assert.equal((await lab.device(serial))?.serial, serial, `${word} cancelled leaves the device`);

      await dashboard.act(word);
      await eventually(() => done(serial), { what: `${word} to take effect` });
      if (word !== 'reboot') {
        await dashboard.row(serial).waitFor({ state: 'detached', timeout: 30000 });
        await dashboard.page.locator('#panel-gone:not([hidden])').waitFor();
      }
    });
  }

  dashboardTest('a phone unplugged leaves the table', async (open) => {
    const serial = await lab.plug();
    const dashboard = await open();
    await dashboard.row(serial).waitFor();

    await lab.simulator('POST', `/devices/${serial}/unplug`);
    await dashboard.row(serial).waitFor({ state: 'detached', timeout: 30000 });
    assert.equal((await lab.gateway('GET', `/devices/${serial}`)).status, 404);
  });
});
