// The screen view (noVNC in Debian's Chromium) through the gateway's WebSocket bridge: against the
// simulated phones' VNC app, whose drawn pattern and received input the simulator shows, and
// against TigerVNC's Xvnc standing in for the phone's VNC server, whose root window and X pointer
// the X tools show. Real gateway, real adb, one lab for the file.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inOwnContext, launchBrowser } from './support/browser.js';
import { DashboardPage } from './support/dashboard_page.js';
import { Lab, eventually } from './support/lab.js';
import { ScreenPage, startPhone } from './support/screen_page.js';
import { Xvnc } from './support/xvnc.js';

const TIMEOUT = { timeout: 180000 };

// Known pixels of the simulator's drawn screen (360 × 640): the four corner squares, the
// background, a grid line and the black counter panel.
const PATTERN = [
  [16, 16, [255, 0, 0]],
  [344, 16, [0, 255, 0]],
  [16, 624, [0, 0, 255]],
  [344, 624, [255, 255, 0]],
  [60, 620, [24, 40, 64]],
  [80, 600, [48, 72, 104]],
  [300, 300, [0, 0, 0]],
];

describe('screen view', { concurrency: 2 }, () => {
  let lab;
  let browser;
  let xvnc;

  before(async () => {
    lab = await Lab.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
    await xvnc?.stop();
  });

  // A test with a browser context of its own; afterwards no page may have fetched anything from
  // outside the gateway or had a script error.
  const screenTest = (name, body) => test(name, TIMEOUT, () => inOwnContext(() => ({ browser, lab }), body));

  const vncEvents = async (serial) => (await lab.simulator('GET', `/devices/${serial}/vnc-events`)).events;
  const near = (a, b) => Math.abs(a - b) <= 1;

  screenTest("the dashboard's Screen button opens the phone's screen, scaled to fit, and it carries clicks and keys", async (context) => {
    const serial = await lab.plug();
    const dashboard = await DashboardPage.open(context, lab, serial);
    const rowButton = dashboard.row(serial).locator('[data-role=screen]');
    await dashboard.row(serial).waitFor();
    assert.ok(await rowButton.isHidden(), 'no Screen button while automation is off');
    await startPhone(lab, serial);
    await rowButton.waitFor({ state: 'visible', timeout: 30000 });

    const [popup] = await Promise.all([context.waitForEvent('page'), rowButton.click()]);
    const screen = new ScreenPage(popup);
    await screen.waitForState('connected');
    await screen.waitForPixels(PATTERN);

    // Scaled to fit: the whole screen is inside the window, as large as the window lets it be.
    const { width, height, box } = await screen.geometry();
    assert.deepEqual([width, height], [360, 640]);
    const viewport = popup.viewportSize();
    assert.ok(box.y + box.height <= viewport.height + 1 && box.x + box.width <= viewport.width + 1, JSON.stringify(box));
    assert.ok(box.height > viewport.height * 0.8, `the screen fills the window's height: ${JSON.stringify(box)}`);

    // A click lands on the phone where it was aimed on the scaled screen.
    await lab.simulator('DELETE', `/devices/${serial}/vnc-events`);
    await screen.clickAt(123, 456);
    const pressed = await eventually(
      async () => (await vncEvents(serial)).find((event) => event.type === 'pointer' && event.buttons === 1),
      { what: 'a pointer press on the phone' },
    );
    assert.ok(near(pressed.x, 123) && near(pressed.y, 456), `pressed at ${pressed.x},${pressed.y}, aimed at 123,456`);
    await eventually(async () => (await vncEvents(serial)).some((event) => event.type === 'pointer' && event.buttons === 0 && event.seq > pressed.seq), {
      what: 'the release',
    });
    // The tap marker the phone draws where it was pressed shows on the canvas.
    await screen.waitForPixels([[pressed.x, pressed.y, [255, 0, 255]]]);

    // A key typed while the screen has the focus reaches the phone as its keysym, down then up.
    await popup.keyboard.press('a');
    await eventually(
      async () => {
        const keys = (await vncEvents(serial)).filter((event) => event.type === 'key' && event.keysym === 0x61);
        return keys.length === 2 && keys[0].down === true && keys[1].down === false;
      },
      { what: async () => `the key a down and up: ${JSON.stringify(await vncEvents(serial))}` },
    );

    // View only: nothing goes to the phone. The click after it (view only off again) arrives on
    // the same connection after any the first could have sent.
    await screen.viewOnly.check();
    await lab.simulator('DELETE', `/devices/${serial}/vnc-events`);
    await screen.clickAt(40, 200);
    await popup.keyboard.press('b');
    await screen.viewOnly.uncheck();
    await screen.clickAt(200, 400);
    await eventually(async () => (await vncEvents(serial)).some((event) => event.type === 'pointer' && near(event.x, 200) && near(event.y, 400)), {
      what: 'the click after view only',
    });
    const events = await vncEvents(serial);
    assert.ok(!events.some((event) => event.type === 'pointer' && near(event.x, 40) && near(event.y, 200)), JSON.stringify(events));
    assert.ok(!events.some((event) => event.type === 'key'), JSON.stringify(events));
  });

  screenTest('a phone with a VNC password: the view asks for it, refuses a wrong one and connects with the right one', async (context) => {
    const serial = await lab.plug();
    const set = await lab.gateway('POST', `/devices/${serial}`, { vnc_password: 's3cret' });
    assert.equal(set.status, 200);
    await startPhone(lab, serial);
    assert.notEqual((await lab.device(serial)).vnc_password, 's3cret', 'the gateway does not show the password');

    const screen = await ScreenPage.open(context, lab, serial);
    await screen.waitForState('password', /asks for a password/);
    assert.ok(await screen.passwordForm.isVisible());

    await screen.passwordInput.fill('wrong');
    await screen.passwordInput.press('Enter');
    await screen.waitForState('refused', /password was refused/);
    assert.ok(await screen.passwordForm.isVisible(), 'the password is asked for again');
    assert.equal(await screen.canvas.count(), 0, 'no screen is shown');

    await screen.passwordInput.fill('s3cret');
    await screen.passwordInput.press('Enter');
    await screen.waitForState('connected');
    assert.ok(await screen.passwordForm.isHidden());
    await screen.waitForPixels(PATTERN);
  });

  screenTest('a fifth view of a phone is turned away with a reason; stopping automation ends every view, and they say so', async (context) => {
    const serial = await lab.plug();
    await startPhone(lab, serial);
    const views = [];
    for (let i = 0; i < 4; ++i) {
      views.push(await ScreenPage.open(context, lab, serial));
      await views.at(-1).waitForState('connected');
    }
    await views[0].waitForPixels(PATTERN.slice(0, 1));
    const fifth = await ScreenPage.open(context, lab, serial);
    await fifth.waitForState('ended', /as many viewers as it may have \(4\)/);

    const stopped = await lab.gateway('POST', `/devices/${serial}/stop`, {});
    assert.equal(stopped.status, 200);
    for (const view of views) await view.waitForState('ended', /^The connection ended/);
    await eventually(async () => (await lab.device(serial))?.automation_status === 'off', { what: 'automation off' });
    // Connecting again explains why there is nothing to show.
    await views[0].page.locator('#screen-reconnect').click();
    await views[0].waitForState('ended', /Automation of this device is off/);
  });

  screenTest("a VNC server not written here (TigerVNC's Xvnc) behind the phone's port: its root window shows and a click moves its pointer", async (context) => {
    xvnc = await Xvnc.start({ width: 480, height: 360, log: path.join(lab.root, 'xvnc.txt') });
    await xvnc.x('/usr/bin/xsetroot', ['-solid', '#3366cc']);
    // The phone's VNC app relays its clients to Xvnc: the bridge reaches Xvnc through the phone's
    // forwarded port, as it would the app's own server.
    const serial = await lab.plug({ knobs: { vnc_upstream_port: xvnc.port } });
    await startPhone(lab, serial);

    const screen = await ScreenPage.open(context, lab, serial);
    await screen.waitForState('connected');
    const { width, height } = await screen.geometry();
    assert.deepEqual([width, height], [480, 360]);
    await screen.waitForPixels([[20, 20, [0x33, 0x66, 0xcc]], [400, 300, [0x33, 0x66, 0xcc]]]);

    await screen.clickAt(321, 123);
    let pointer;
    await eventually(
      async () => {
        pointer = await xvnc.pointer();
        return near(pointer.x, 321) && near(pointer.y, 123);
      },
      { what: () => `the X pointer at 321,123 (last seen ${JSON.stringify(pointer)})` },
    );
  });
});
