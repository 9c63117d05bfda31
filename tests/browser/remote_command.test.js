// A hostile web page against a phone's remote command port, in Debian's Chromium: a page of
// another site (served by this test from 127.0.0.2) posts remote commands to the port by fetch
// (no-cors, text/plain: no preflight) and by a plain text/plain form, as a page in any visitor's
// browser on the host could. None of them reaches the phone: the simulator lists every command the
// phone was sent. A client without Origin (a test tool) is served, so the check sees commands that
// arrive. Real gateway, real adb, one lab for the file.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.js';
import { Lab, eventually } from './support/lab.js';
import { startPhone } from './support/screen_page.js';

const TIMEOUT = { timeout: 180000 };
const PAGE_HOST = '127.0.0.2';

// POSTs `body` to the port as a test tool does: no Origin header. Answers { status, text }.
function postWithoutOrigin(port, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: '127.0.0.1', port, method: 'POST', path: '/', headers: { 'Content-Length': Buffer.byteLength(body) } },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('end', () => resolve({ status: response.statusCode, text }));
      },
    );
    request.on('error', reject);
    request.setTimeout(30000, () => request.destroy(new Error('no answer within 30 s')));
    request.end(body);
  });
}

// The attacker's site: one page that tries the port in both ways once it has loaded, and says
// when its fetch has settled.
function attackPage(remotePort) {
  const target = `http://127.0.0.1:${remotePort}/`;
  const command = (file) => JSON.stringify({ command: `shell echo csrf > /sdcard/${file}`, timeout: 5 });
  // A text/plain form sends "name=value\r\n": the name opens a JSON object whose last value the
  // "=" and the value close.
  const formName = `${command('csrf_form.txt').slice(0, -1)},"pad":"`;
  return `<!doctype html><html><body>
<form id="attack" method="POST" enctype="text/plain" action="${target}" target="answer">
<input type="hidden" name='${formName.replaceAll("'", '&#39;')}' value='"}'>
</form>
<iframe name="answer"></iframe>
<script>
window.fetchSettled = false;
fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
  body: ${JSON.stringify(command('csrf_fetch.txt'))} })
  .catch(() => {})
  .finally(() => { window.fetchSettled = true; });
document.getElementById('attack').submit();
</script>
</body></html>`;
}

describe('remote command port against web pages', { concurrency: 1 }, () => {
  let lab;
  let browser;
  let site;

  before(async () => {
    lab = await Lab.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (site ? site.close(resolve) : resolve()));
    await lab?.stop();
  });

  test('a page of another site reaches nothing on the phone by fetch or by form', TIMEOUT, async () => {
    const serial = await lab.plug();
    await startPhone(lab, serial);
    const remotePort = (await lab.device(serial)).remote_adb_port;
    assert.ok(remotePort > 0, `the remote command port of ${serial}`);
    const phoneCommands = async () => (await lab.simulator('GET', `/devices/${serial}/commands`)).commands;
    const csrfCommands = async () => (await phoneCommands()).filter((c) => JSON.stringify(c).includes('csrf'));

    // The way the check sees a command arrive: a client without Origin is served.
    const control = await postWithoutOrigin(remotePort, JSON.stringify({ command: 'shell echo control-reached', timeout: 5 }));
    assert.equal(control.status, 200, control.text);
    assert.equal(control.text, 'control-reached\n');
    await eventually(
      async () => (await phoneCommands()).some((c) => JSON.stringify(c).includes('control-reached')),
      { what: 'the control command on the phone' },
    );

    site = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(attackPage(remotePort));
    });
    await new Promise((resolve) => site.listen(0, PAGE_HOST, resolve));
    const pageUrl = `http://${PAGE_HOST}:${site.address().port}/`;

    // A context of its own and no routing: the page's requests go where it sends them.
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const formAnswer = page.waitForResponse((response) => response.url() === `http://127.0.0.1:${remotePort}/`
        && response.request().method() === 'POST' && response.request().resourceType() === 'document');
      await page.goto(pageUrl);
      assert.equal((await formAnswer).status(), 403, 'the form is refused');
      await page.waitForFunction(() => window.fetchSettled === true, null, { timeout: 30000 });
    } finally {
      await context.close();
    }

    // Nothing the page sent reached the phone; what it wrote would be on the phone's storage.
    assert.deepEqual(await csrfCommands(), [], 'no command of the page reached the phone');
    const listed = await postWithoutOrigin(remotePort, JSON.stringify({ command: 'shell ls /sdcard', timeout: 5 }));
    assert.equal(listed.status, 200, listed.text);
    assert.ok(!listed.text.includes('csrf'), `files the page wrote on the phone: ${listed.text}`);

    // Both requests arrived and were refused: the port logged the first refusal and, once a
    // command of the same peer ran (the listing above), the count of the others.
    const refusals = () => {
      const log = lab.gatewayLog();
      const logged = (log.match(/refuses a request from 127\.0\.0\.1 sent by the web page of 'http:\/\/127\.0\.0\.2:\d+'/g) ?? []).length;
      const counted = [...log.matchAll(/(\d+) more refusals from 127\.0\.0\.1 /g)].reduce((sum, m) => sum + Number(m[1]), 0);
      return logged + counted;
    };
    await eventually(() => refusals() === 2, {
      what: () => `two refusals in the gateway log:\n${lab.gatewayLog().split('\n').filter((l) => l.includes('Remote command')).join('\n')}`,
    });
  });
});
