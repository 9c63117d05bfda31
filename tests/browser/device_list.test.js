// The dashboard of a lab with many phones, in Debian's Chromium against the real gateway, adb and
// simulated phones: search, the status filter and the sort; a selection started at once with one
// summary notice; the details in a drawer beside the list; notices and banners that never cover a
// control; the keyboard; the nickname switch; and the failure cause and the gateway's diagnostics,
// which a gateway may not offer (their answers are put in the page's way where it does not).
// The tests run in order on one lab of six phones; from the first on, one of them is in error.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openContext } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab, eventually } from './support/lab.js';

const TIMEOUT = { timeout: 240000 };

// The serials of the rows shown, top to bottom.
const shownSerials = (page) => page.$$eval('#device-rows tr.device-row', (rows) => rows.map((row) => row.dataset.serial));

// Every control the user can reach (buttons, inputs, links) that is on screen must be the topmost
// thing at its centre: nothing (a notice, a banner, the drawer) lies over it. Controls scrolled
// out of their list are left out. Answers the ones covered, with what covers them.
function coveredControls(page) {
  return page.evaluate(() => {
    const covered = [];
    const visibleRect = (node) => {
      let rect = node.getBoundingClientRect();
      let box = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      for (let parent = node.parentElement; parent; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        rect = parent.getBoundingClientRect();
        box = {
          left: Math.max(box.left, rect.left),
          top: Math.max(box.top, rect.top),
          right: Math.min(box.right, rect.right),
          bottom: Math.min(box.bottom, rect.bottom),
        };
      }
      box.right = Math.min(box.right, innerWidth);
      box.bottom = Math.min(box.bottom, innerHeight);
      return box;
    };
    for (const control of document.querySelectorAll('button, input, select, a[href]')) {
      if (control.closest('[hidden], dialog') || !control.checkVisibility({ visibilityProperty: true })) continue;
      const box = visibleRect(control);
      if (box.right - box.left < 2 || box.bottom - box.top < 2) continue;
      const x = (box.left + box.right) / 2;
      const y = (box.top + box.bottom) / 2;
      const top = document.elementFromPoint(x, y);
      // A visually hidden input (the settings' switches) is covered by its own label's track.
      const own = top && (control.contains(top) || top.contains(control) || top.closest('label')?.contains(control));
      // A row scrolled under the list's own sticky tools is scrolled out of sight.
      const scrolledAway = top?.closest('.list-tools') && !control.closest('.list-tools') && control.closest('.devices');
      if (!own && !scrolledAway) covered.push(`${control.outerHTML.slice(0, 80)} under ${top?.outerHTML.slice(0, 80)}`);
    }
    return covered;
  });
}

describe('a dashboard for many phones', { concurrency: 1 }, () => {
  let lab;
  let browser;
  // Six phones: five that start, one whose start fails (too old an Android), with nicknames
  // that sort in a known order; three keep the nickname made of maker and model.
  const phones = {};
  let order;

  before(async () => {
    lab = await Lab.start();
    browser = await launchBrowser();
    const nicknames = ['Bench 10', 'Bench 2', null, null, 'Shelf', null];
    const serials = [];
    for (const [i, nickname] of nicknames.entries()) {
      const serial = await lab.plug(i === 5 ? { props: { 'ro.build.version.sdk': '23' } } : {});
      serials.push(serial);
      if (nickname) assert.equal((await lab.gateway('POST', `/devices/${serial}`, { device_nickname: nickname, nickname_default: false })).status, 200);
    }
    [phones.bench10, phones.bench2, phones.plainA, phones.plainB, phones.shelf, phones.old] = serials;
    order = (await (await lab.gateway('GET', '/devices/')).json()).map((device) => device.serial);
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
  });

  // A test with a browser context of its own (of the given window size); afterwards no page may
  // have fetched anything from outside the gateway or had a script error.
  const listTest = (name, body, viewport) =>
    test(name, TIMEOUT, async () => {
      const session = await openContext(browser, lab.url, viewport ? { viewport } : {});
      try {
        await body((serial, mode = { query: '?poll=off' }) => DashboardPage.open(session.context, lab, serial, mode), session.context);
      } finally {
        await session.context.close();
      }
      assert.deepEqual(session.outside, [], 'the page fetched something from outside the gateway');
      assert.deepEqual(session.errors, [], 'the page had script errors');
    });

  const inGatewayOrder = (serials) => order.filter((serial) => serials.includes(serial));
  const waitForRows = async (page, expected, what) => {
    let last;
    await eventually(
      async () => {
        last = await shownSerials(page);
        return JSON.stringify(last) === JSON.stringify(expected);
      },
      { what: () => `${what}: rows ${JSON.stringify(expected)} (shown: ${JSON.stringify(last)})` },
    );
  };

  listTest('the selection starts six phones at once: one request each and one summary notice naming the failure', async (open) => {
    const dashboard = await open();
    const { page } = dashboard;
    const starts = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/start')) starts.push(decodeURIComponent(new URL(request.url()).pathname));
    });
    await waitForRows(page, order, 'every phone');
    for (const serial of order) await dashboard.waitForStatus(serial, 'off');
    await page.locator('#select-visible').check();
    await dashboard.waitForText(page.locator('#bulk-count'), '6 selected');
    await page.locator('#bulk-bar button[data-bulk="start"]').click();

    const notice = page.locator('#notices .notice');
    await notice.first().waitFor();
    for (const serial of order) await dashboard.waitForStatus(serial, serial === phones.old ? 'error' : 'on', 120000);
    const summary = new RegExp(`^Started 5 of 6 phones; 1 failed: ${phones.old.replaceAll('.', '\\.')} \\((.+)\\)$`);
    await dashboard.waitForText(notice.first().locator('.notice-text'), summary, 60000);
    assert.match(await dashboard.textOf(notice.first()), /minimum api version 24/);
    assert.equal(await notice.count(), 1, 'one notice for the six phones');
    assert.deepEqual(starts.sort(), order.map((serial) => `/devices/${serial}/start`).sort());
    assert.deepEqual(await coveredControls(page), [], 'the notice covers no control');

    // Stopping them again. The phone in error stays so (its reset fails on the same check) for
    // the tests that follow.
    await page.locator('#status-filter').selectOption('on');
    await waitForRows(page, order.filter((serial) => serial !== phones.old), 'the phones that are on');
    await page.locator('#bulk-clear').click();
    await page.locator('#select-visible').check();
    await dashboard.waitForText(page.locator('#bulk-count'), '5 selected');
    // The selection outlives the filter that helped make it.
    await page.locator('#status-filter').selectOption('');
    await waitForRows(page, order, 'every phone again');
    await dashboard.waitForText(page.locator('#bulk-count'), '5 selected');
    await page.locator('#bulk-bar button[data-bulk="stop"]').click();
    await dashboard.waitForText(page.locator('#notices .notice').last().locator('.notice-text'), /^Stopp(ing|ed) 5 phones/);
    for (const serial of order) if (serial !== phones.old) await dashboard.waitForStatus(serial, 'off', 120000);
    await dashboard.waitForText(page.locator('#notices .notice').last().locator('.notice-text'), 'Stopped 5 phones');
  });

  // How a run of one action on several phones is summed up, for each mix of outcomes: each case
  // gives the action, the phones with the gateway's answer and the statuses they pass through,
  // the phones skipped, and the notice at the end.
  listTest('the summary of an action on several phones names what happened, the failures first three', async (open) => {
    const { page } = await open();
    const cases = [
      ['start', [['a', 'ok', ['starting', 'on']], ['b', 'ok', ['on']], ['c', 'ok', ['starting', 'on']]], [], 'Started 3 phones'],
      [
        'start',
        [['a', 'ok', ['on']], ['b', 'Failed to take action for device b', []], ['c', 'ok', ['starting', 'error']]],
        [],
        'Started 1 of 3 phones; 2 failed: b (Failed to take action for device b), c (why c failed)',
      ],
      ['start', [['a', 'ok', ['starting', 'off']]], [], 'Automation failed to start on Phone a (a): automation is off'],
      ['start', [['a', 'ok', ['starting', 'on']]], [], 'Automation started on Phone a (a)'],
      ['stop', [['a', 'ok', ['stopping', 'off']], ['b', 'ok', ['off']]], [{ serial: 'c', why: 'automation is off' }], 'Stopped 2 phones; 1 phone skipped (c: automation is off)'],
      [
        'reset',
        [
          ['a', 'ok', ['resetting', 'error']],
          ['b', 'ok', ['resetting', 'error']],
          ['c', 'ok', ['resetting', 'error']],
          ['d', 'ok', ['resetting', 'error']],
          ['e', 'ok', ['resetting', 'off']],
        ],
        [],
        'Reset 1 of 5 phones; 4 failed: a (why a failed), b (why b failed), c (why c failed), and 1 more',
      ],
      ['reboot', [['a', 'ok', []], ['b', 'ok', []]], [], 'Rebooting 2 phones'],
    ];
    const texts = await page.evaluate(async (table) => {
      const { ActionRun } = await import('/static/dashboard/actions.js');
      return table.map(([word, phones, skipped]) => {
        // Each phone starts from what its action needs (off for a start, on for a stop, error for a reset).
        const from = { start: 'off', stop: 'on', reset: 'error', reboot: 'on' }[word];
        const statuses = new Map(phones.map(([serial]) => [serial, from]));
        const run = new ActionRun(word, phones.map(([serial]) => ({ serial, name: `Phone ${serial} (${serial})`, from })), { skipped });
        for (const [serial, answer] of phones) run.answered(serial, answer === 'ok' ? { text: 'Attempted' } : { text: answer });
        const deviceOf = (serial) => ({ serial, automation_status: statuses.get(serial) });
        const reasonOf = (serial) => (statuses.get(serial) === 'error' ? `why ${serial} failed` : undefined);
        run.check(deviceOf, reasonOf);
        for (let step = 0; phones.some(([, , path]) => step < path.length); step += 1) {
          for (const [serial, , path] of phones) if (step < path.length) statuses.set(serial, path[step]);
          run.check(deviceOf, reasonOf);
        }
        run.notice.remove();
        return run.text();
      });
    }, cases);
    assert.deepEqual(texts, cases.map(([, , , text]) => text));
  });

  listTest('search finds phones by nickname, serial and model; the status filter narrows the list', async (open) => {
    const dashboard = await open();
    const { page } = dashboard;
    await waitForRows(page, order, 'every phone at first');
    // A serial that is no part of another's (127.0.0.1:4000 would be part of 127.0.0.1:40001).
    const alone = order.find((serial) => order.every((other) => other === serial || !other.includes(serial)));
    const searches = [
      ['bench', [phones.bench10, phones.bench2]],
      [alone, [alone]],
      ['SIMPHONE', order],
      ['simvendor shelf', [phones.shelf]],
      ['no such phone', []],
    ];
    for (const [query, expected] of searches) {
      await page.locator('#device-search').fill(query);
      await waitForRows(page, inGatewayOrder(expected), `the search "${query}"`);
      assert.equal(await page.locator('#no-matches').isVisible(), expected.length === 0, `"no match" for "${query}"`);
    }
    await page.locator('#device-search').fill('');
    await waitForRows(page, order, 'every phone once the search is empty');

    const filters = [
      ['error', [phones.old]],
      ['off', order.filter((serial) => serial !== phones.old)],
      ['on', []],
      ['', order],
    ];
    for (const [status, expected] of filters) {
      await page.locator('#status-filter').selectOption(status);
      await waitForRows(page, expected, `the status filter "${status}"`);
    }
    // A phone whose status changes leaves the filtered list by itself, and comes back.
    const off = order.filter((serial) => serial !== phones.old);
    await page.locator('#status-filter').selectOption('off');
    await lab.gateway('POST', `/devices/${phones.bench2}/start`, {});
    await waitForRows(page, off.filter((serial) => serial !== phones.bench2), 'the started phone leaving the "off" list');
    await eventually(async () => (await lab.device(phones.bench2)).automation_status === 'on', { timeout: 90000, what: 'the start' });
    await lab.gateway('POST', `/devices/${phones.bench2}/stop`, {});
    await waitForRows(page, off, 'the stopped phone back in the "off" list');
  });

  listTest('every column sorts both ways, with a visible indicator, and ties keep the gateway order', async (open) => {
    const dashboard = await open();
    const { page } = dashboard;
    await waitForRows(page, order, 'every phone');
    const plain = inGatewayOrder([phones.plainA, phones.plainB, phones.old]);
    const others = order.filter((serial) => serial !== phones.old);
    // Column: the order ascending, then descending. Ties (three "SimVendor-SimPhone", five SDK 29)
    // stay in the gateway's order both ways.
    const columns = [
      ['device', [phones.bench2, phones.bench10, phones.shelf, ...plain], [...plain, phones.shelf, phones.bench10, phones.bench2]],
      ['android', [phones.old, ...others], [...others, phones.old]],
      ['status', [phones.old, ...others], [...others, phones.old]],
    ];
    for (const [column, ascending, descending] of columns) {
      const header = page.locator(`#device-table th[data-sort="${column}"]`);
      for (const [direction, expected, arrow] of [['ascending', ascending, '▲'], ['descending', descending, '▼']]) {
        await header.locator('button').click();
        await waitForRows(page, expected, `the sort by ${column}, ${direction}`);
        assert.equal(await header.getAttribute('aria-sort'), direction);
        assert.equal(await header.locator('button').evaluate((button) => getComputedStyle(button, '::after').content), `"${arrow}"`);
        const others = await page.$$eval(`#device-table th[data-sort]:not([data-sort="${column}"])`, (ths) => ths.map((th) => th.getAttribute('aria-sort')));
        assert.ok(others.every((value) => value === 'none'), `only ${column} is marked as sorted`);
      }
    }
    // Sorted by nickname, a renamed phone moves to its new place as the event comes.
    await page.locator('#device-table th[data-sort="device"] button').click();
    await waitForRows(page, columns[0][1], 'the sort by device again');
    await lab.gateway('POST', `/devices/${phones.shelf}`, { device_nickname: 'Aisle', nickname_default: false });
    await waitForRows(page, [phones.shelf, phones.bench2, phones.bench10, ...plain], 'the renamed phone at the top');
    await lab.gateway('POST', `/devices/${phones.shelf}`, { device_nickname: 'Shelf' });
  });

  listTest(
    'details open in a drawer beside the list, which stays where it was; Escape closes it and the focus goes back',
    async (open, context) => {
      // The lab gateway's own failing checks (its beacon and upgrade check point at a closed port)
      // would put banners above the list of this short window; the drawer's place is measured
      // without them.
      await context.route('**/diagnostics', (route) => route.fulfill({ status: 404, body: '' }));
      const dashboard = await open(order[0]);
      const { page } = dashboard;
      await waitForRows(page, order, 'every phone');
      // Scrolled to the last phone of a list longer than the window, with another's details open.
      const list = page.locator('section.devices');
      const last = dashboard.row(order.at(-1));
      const details = last.locator('[data-role=details]');
      await last.scrollIntoViewIfNeeded();
      const scrolled = await list.evaluate((node) => node.scrollTop);
      assert.ok(scrolled > 0, 'the list is longer than the window');
      const before = await last.boundingBox();

      await details.click();
      await dashboard.waitForPanel(order.at(-1));
      assert.equal(await list.evaluate((node) => node.scrollTop), scrolled, 'the list kept its scroll position');
      const after = await last.boundingBox();
      assert.ok(Math.abs(after.y - before.y) < 2, `the row stayed where it was (${before.y} → ${after.y})`);
      const viewport = page.viewportSize();
      const inSight = async () => {
        const listBox = await list.boundingBox();
        const row = await last.boundingBox();
        assert.ok(row.y >= listBox.y && row.y + row.height <= listBox.y + listBox.height + 1, 'the row is in sight in the list');
      };
      const beside = async () => {
        const drawer = await page.locator('#device-panel').boundingBox();
        const listBox = await list.boundingBox();
        assert.ok(drawer.x >= listBox.x + listBox.width - 1, 'the drawer is beside the list');
        assert.ok(drawer.y >= 0 && drawer.y < viewport.height / 2 && drawer.y + drawer.height <= viewport.height + 1, 'the drawer is on screen');
        await inSight();
      };
      await beside();
      assert.ok(await page.locator('#panel-close').evaluate((node) => node === document.activeElement), 'the focus moved into the drawer');
      assert.deepEqual(await coveredControls(page), []);

      await page.keyboard.press('Escape');
      await page.locator('#device-panel').waitFor({ state: 'hidden' });
      assert.ok(await details.evaluate((node) => node === document.activeElement), 'the focus went back to the row');
      // The list is wider again, its rows lower: the row stays in sight.
      await inSight();

      // Opened from a closed drawer the list gets narrower; the row it was opened from stays in sight.
      await page.keyboard.press('Enter');
      await dashboard.waitForPanel(order.at(-1));
      await beside();
    },
    { width: 1440, height: 640 },
  );

  listTest('the keyboard reaches every control of the list in order and works them', async (open) => {
    const dashboard = await open();
    const { page } = dashboard;
    await waitForRows(page, order, 'every phone');
    await page.locator('#panel-close').click();
    const first = order[0];
    await page.locator('#device-search').focus();
    const expected = [
      'device-search',
      'status-filter',
      'select-visible',
      'sort device',
      'sort model',
      'sort android',
      'sort status',
      'sort vnc',
      'sort remote',
      `pick ${first}`,
      `start ${first}`,
      `details ${first}`,
      `pick ${order[1]}`,
    ];
    const reached = [];
    for (let i = 0; i < expected.length; i += 1) {
      reached.push(
        await page.evaluate(() => {
          const node = document.activeElement;
          const row = node.closest('tr[data-serial]')?.dataset.serial;
          if (node.id) return node.id;
          if (node.matches('th[data-sort] button')) return `sort ${node.closest('th').dataset.sort}`;
          if (node.dataset.role === 'pick') return `pick ${row}`;
          if (node.dataset.role === 'details') return `details ${row}`;
          if (node.dataset.action) return `${node.dataset.action} ${row}`;
          return node.outerHTML.slice(0, 60);
        }),
      );
      await page.keyboard.press('Tab');
    }
    assert.deepEqual(reached, expected, 'the tab order');

    // Enter and Space work the sort, the selection, the bulk actions and the details.
    await page.locator('#device-table th[data-sort="device"] button').focus();
    await page.keyboard.press('Enter');
    await eventually(async () => (await page.locator('th[data-sort="device"]').getAttribute('aria-sort')) === 'ascending', { what: 'sorted by Enter' });
    await page.keyboard.press('Space');
    await eventually(async () => (await page.locator('th[data-sort="device"]').getAttribute('aria-sort')) === 'descending', { what: 'flipped by Space' });
    await dashboard.row(first).locator('[data-role=pick]').focus();
    await page.keyboard.press('Space');
    await dashboard.waitForText(page.locator('#bulk-count'), '1 selected');
    assert.ok(await page.locator('#bulk-bar button[data-bulk="start"]').isEnabled());
    await dashboard.row(first).locator('[data-role=details]').focus();
    await page.keyboard.press('Enter');
    await dashboard.waitForPanel(first);
    // Escape in a settings field with changes not saved leaves the drawer (and the changes).
    await dashboard.input('vnc_port').fill('7123');
    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#device-panel').isVisible(), 'the drawer stayed');
    assert.equal(await dashboard.input('vnc_port').inputValue(), '7123');
    await page.locator('#settings-discard').click();
    await dashboard.input('vnc_port').focus();
    await page.keyboard.press('Escape');
    await page.locator('#device-panel').waitFor({ state: 'hidden' });
  });

  listTest('a nickname of the user\'s own turns "nickname from maker and model" off, and that is what is saved', async (open) => {
    const serial = phones.plainA;
    const dashboard = await open(serial);
    const { page } = dashboard;
    const toggle = dashboard.input('nickname_default');
    assert.ok(await toggle.isChecked(), 'the nickname is the derived one at first');

    await dashboard.input('device_nickname').fill('Rack 3 slot 1');
    assert.ok(!(await toggle.isChecked()), 'typing a nickname turns the switch off');
    await dashboard.input('device_nickname').fill('SimVendor-SimPhone');
    assert.ok(await toggle.isChecked(), 'taking the edit back turns it on again');
    await dashboard.input('device_nickname').fill('Rack 3 slot 1');
    await page.locator('#settings-save').click();
    await dashboard.waitForText(dashboard.result('device_nickname'), 'Successfully set device_nickname to value Rack 3 slot 1');
    await dashboard.waitForText(dashboard.result('nickname_default'), 'Successfully set nickname_default to value False');
    assert.ok(!(await toggle.isChecked()), 'the switch shows what was saved');
    const editable = await (await lab.gateway('GET', `/devices/${serial}/editable`)).json();
    assert.equal(editable.nickname_default, false);
    assert.equal(editable.device_nickname, 'Rack 3 slot 1');

    await page.reload();
    await dashboard.waitForPanel(serial);
    await eventually(async () => (await dashboard.input('device_nickname').inputValue()) === 'Rack 3 slot 1', { what: 'the saved nickname' });
    assert.ok(!(await toggle.isChecked()));
    // Set back on by hand, the switch wins: the name is the derived one again.
    await toggle.setChecked(true, { force: true });
    await page.locator('#settings-save').click();
    await eventually(async () => (await dashboard.input('device_nickname').inputValue()) === 'SimVendor-SimPhone', { what: 'the derived nickname' });
    assert.ok(await toggle.isChecked());
  });

  listTest('a failure shows its cause in the row and the details, from the log at load and from the event live', async (open, context) => {
    const serial = await lab.plug({ knobs: { install_failure: 'INSTALL_FAILED_INSUFFICIENT_STORAGE' } });
    await lab.gateway('POST', `/devices/${serial}/start`, {});
    await eventually(async () => (await lab.device(serial)).automation_status === 'error', { timeout: 90000, what: 'the failed start' });
    order = (await (await lab.gateway('GET', '/devices/')).json()).map((device) => device.serial);

    // At load: the cause line the gateway writes after the failure's text, put into the log read.
    const cause = 'INSTALL_FAILED_INSUFFICIENT_STORAGE: <b>no room</b> on the phone';
    const logRoute = (url) => url.pathname === `/devices/${encodeURIComponent(serial)}/log`;
    await context.route(logRoute, async (route) => {
      const response = await route.fetch();
      const lines = await response.json();
      await route.fulfill({ response, json: [...lines, `Cause: ${cause}`] });
    });
    const dashboard = await open(serial);
    const { page } = dashboard;
    const row = dashboard.row(serial);
    await dashboard.waitForText(row.locator('.error-line'), cause);
    await dashboard.waitForText(page.locator('#panel-cause-text'), cause);
    assert.equal(await row.locator('.error-line b').count(), 0, 'the cause is text, never markup');
    assert.doesNotMatch(await dashboard.textOf(page.locator('#panel-error-lines')), /Check logs for more details/);
    assert.match(await dashboard.textOf(page.locator('#panel-error-lines')), /Failed to install/);
    await page.close();

    // Live: the status event carries the cause; with none (null), the failure line is shown in its
    // place, not the cause of the failure before.
    await context.unroute(logRoute);
    const event = (data) => `id: t-${Date.now()}\nevent: automation_status\ndata: ${JSON.stringify({ serial, time: Date.now() / 1000, ...data })}\n\n`;
    // The log read at load agrees with the events that follow: its failure has no cause line of
    // its own (the events may come before or after that read).
    await context.route(logRoute, async (route) => {
      const response = await route.fetch();
      const lines = await response.json();
      await route.fulfill({ response, json: lines.filter((line) => !String(line).startsWith('Cause: ')) });
    });
    let stream = event({ status: 'error', message: `Failed to start automation on device ${serial}`, step: 'install', cause: 'device offline' });
    await context.route('**/events', (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: stream }));
    const live = await open(serial);
    await live.waitForText(live.row(serial).locator('.error-line'), 'device offline');
    await live.waitForText(live.page.locator('#panel-cause-text'), 'device offline');
    stream = event({ status: 'error', message: `Failed to start automation on device ${serial}`, step: 'install', cause: null });
    const plain = await open(serial);
    await plain.waitForText(plain.row(serial).locator('.error-line'), /^Failed to/);
    await plain.page.locator('#panel-error:not([hidden])').waitFor();
    assert.ok(await plain.page.locator('#panel-cause').isHidden(), 'no cause without one');
    assert.doesNotMatch(await plain.textOf(plain.row(serial)), /device offline/);
    await context.unroute('**/events');
    await context.unroute(logRoute);
  });

  listTest('a failing check of the gateway shows as a banner with its fix, dismissible, over no control; none without diagnostics', async (open, context) => {
    // The lab's gateway: one banner for each check its doctor finds failing, in its order.
    const report = await (await lab.gateway('GET', '/diagnostics')).json();
    const failingNames = report.checks.filter((check) => !check.ok).map((check) => check.name);
    const real = await open();
    await real.page.locator('#diagnostics[data-read=true]').waitFor({ state: 'attached' });
    await eventually(
      async () =>
        JSON.stringify(await real.page.locator('#diagnostics .diagnostic').evaluateAll((nodes) => nodes.map((node) => node.dataset.check))) ===
        JSON.stringify(failingNames),
      { what: `banners for ${failingNames.join(', ')}` },
    );
    await real.page.close();

    // A gateway without diagnostics (404): no banner.
    await context.route('**/diagnostics', (route) => route.fulfill({ status: 404, body: '' }));
    const plain = await open();
    await plain.page.locator('#diagnostics[data-read=true]').waitFor({ state: 'attached' });
    assert.equal(await plain.page.locator('#diagnostics .diagnostic').count(), 0);
    await plain.page.close();
    await context.unroute('**/diagnostics');

    const checks = [
      { name: 'adb', ok: true, summary: 'adb 1.0.41, server on 127.0.0.1:5037', fix: null },
      { name: 'vnc_app', ok: false, summary: 'The VNC server app is missing: /x/app-debug.apk', fix: 'Put the <i>APK</i> at /x/app-debug.apk' },
      { name: 'log_folder', ok: false, summary: 'The log folder /y is not writable', fix: 'Make /y writable for the gateway\'s user' },
    ];
    await context.route('**/diagnostics', (route) => route.fulfill({ json: { ok: false, checks } }));
    const dashboard = await open(order[0]);
    const { page } = dashboard;
    const banners = page.locator('#diagnostics .diagnostic');
    await eventually(async () => (await banners.count()) === 2, { what: 'two banners' });
    assert.deepEqual(await banners.evaluateAll((nodes) => nodes.map((node) => node.dataset.check)), ['vnc_app', 'log_folder']);
    assert.match(await banners.first().innerText(), /The VNC server app is missing: \/x\/app-debug\.apk\s+Put the <i>APK<\/i> at \/x\/app-debug\.apk/);
    assert.equal(await banners.first().locator('i').count(), 0, 'texts are never markup');
    assert.deepEqual(await coveredControls(page), [], 'the banners cover no control');
    await banners.first().locator('button').click();
    await eventually(async () => (await banners.count()) === 1, { what: 'the dismissed banner gone' });
    assert.equal(await banners.first().getAttribute('data-check'), 'log_folder');
  });
});
