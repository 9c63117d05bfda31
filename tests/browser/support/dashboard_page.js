// The dashboard as a test sees it: locators by serial and setting key, and waits that fail with a
// message saying what they waited for.

import { eventually } from './lab.js';

export class DashboardPage {
  constructor(page, lab) {
    this.page = page;
    this.lab = lab;
  }

  // `mode.query` is added to the address (`?poll=off`: events alone keep the page current);
  // `mode.cutEvents` makes every connection to the event stream fail, so the page polls.
  static async open(context, lab, serial, mode = {}) {
    const page = await context.newPage();
    const dashboard = new DashboardPage(page, lab);
    if (mode.cutEvents) await page.route('**/events', (route) => route.abort('connectionreset'));
    await page.goto(
      `${lab.url}/dashboard${mode.query ?? ''}${serial ? `#device=${encodeURIComponent(serial)}` : ''}`,
    );
    if (serial) await dashboard.waitForPanel(serial);
    return dashboard;
  }

  row(serial) {
    return this.page.locator(`tr.device-row[data-serial="${serial}"]`);
  }

  badge(serial) {
    return this.row(serial).locator('[data-role=status]');
  }

  field(key) {
    return this.page.locator(`#settings-fields .field[data-key="${key}"]`);
  }

  input(key) {
    return this.page.locator(`#settings-fields [name="${key}"]`);
  }

  result(key) {
    return this.field(key).locator('.result');
  }

  action(word) {
    return this.page.locator(`#device-panel .actions button[data-action="${word}"]`);
  }

  async waitForPanel(serial) {
    await this.page.locator(`#device-panel[data-serial="${serial}"]`).waitFor();
    await this.input('vnc_port').waitFor();
  }

  // The text as shown (hidden parts left out).
  async textOf(locator) {
    return (await locator.innerText()).trim();
  }

  // Waits until the locator's text is `text` (or matches it, for a RegExp).
  async waitForText(locator, text, timeout = 30000) {
    let last;
    await eventually(
      async () => {
        last = await this.textOf(locator);
        return text instanceof RegExp ? text.test(last ?? '') : last === text;
      },
      { timeout, what: () => `text ${text} (last seen: ${JSON.stringify(last)})` },
    );
  }

  async waitForStatus(serial, status, timeout = 90000) {
    let last;
    await eventually(
      async () => {
        last = await this.badge(serial).getAttribute('data-status');
        if (last === 'error' && status !== 'error') {
          throw new Error(`the device ended in error: ${JSON.stringify(await this.lab.gateway('GET', `/devices/${serial}/log`).then((a) => a.json()))}`);
        }
        return last === status;
      },
      { timeout, what: () => `status ${status} of ${serial} (last seen: ${last}); the gateway log:\n${this.lab.gatewayLogAbout(serial)}` },
    );
  }

  // Clicks an action of the panel and confirms it when the dashboard asks.
  async act(word, { confirm = true } = {}) {
    await this.action(word).click();
    const dialog = this.page.locator('#confirm-dialog[open]');
    if (['reboot', 'shutdown', 'remove'].includes(word)) {
      await dialog.waitFor();
      await dialog.locator(`button[value="${confirm ? 'confirm' : 'cancel'}"]`).click();
    }
  }
}
