// The API document (Resources/frontend/static/docs/openapi.json) against a linter, against the
// reference page that shows it, and against the real gateway: every answer it documents is one
// the gateway gives, with the documented content type and body.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchBrowser, openContext } from './support/browser.js';
import { Lab, SOURCE_DIR } from './support/lab.js';
import { resolve, schemaProblems } from './support/schema_check.js';

const DOCUMENT_FILE = path.join(SOURCE_DIR, 'Resources/frontend/static/docs/openapi.json');
const document = JSON.parse(fs.readFileSync(DOCUMENT_FILE, 'utf8'));
const METHODS = ['get', 'put', 'post', 'delete', 'patch', 'options', 'head', 'trace'];

// Every operation as "METHOD /path", with whether it is served by the gateway itself (the remote
// command server names a server of its own).
function operations() {
  const found = [];
  for (const [route, item] of Object.entries(document.paths)) {
    for (const method of METHODS) {
      if (item[method]) found.push({ key: `${method.toUpperCase()} ${route}`, route, method, item, operation: item[method], gateway: !(item.servers ?? item[method].servers) });
    }
  }
  return found;
}

// One request as sent, without the normalisation of URLs that fetch does (so "%2e%2e" arrives).
function send(port, method, target, { body, headers = {} } = {}) {
  return new Promise((resolvePromise, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: target, headers: { ...headers, ...(body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }) } }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolvePromise({ status: response.statusCode, headers: response.headers, text: Buffer.concat(chunks).toString('utf8') }));
    });
    request.setTimeout(10000, () => request.destroy(new Error(`${method} ${target} timed out`)));
    request.on('error', reject);
    request.end(body);
  });
}

test('the API document passes the OpenAPI linter without a warning', { timeout: 120000 }, async () => {
  const cli = path.join(import.meta.dirname, 'node_modules/@redocly/cli/bin/cli.js');
  const run = promisify(execFile);
  const { stdout } = await run(process.execPath, [cli, 'lint', '--config', path.join(import.meta.dirname, 'redocly.yaml'), '--format', 'json', DOCUMENT_FILE], {
    env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true', NO_COLOR: '1' },
    maxBuffer: 16 * 1024 * 1024,
  });
  const report = JSON.parse(stdout.slice(stdout.indexOf('{')));
  assert.deepEqual(report.problems.map((problem) => `${problem.ruleId}: ${problem.message}`), []);
});

describe('against the gateway', () => {
  let lab;
  let serial;

  before(async () => {
    lab = await Lab.start();
    serial = await lab.plug();
  });

  after(async () => {
    await lab?.stop();
  });

  test('the reference page lists every route of the document, fetching nothing from outside', { timeout: 60000 }, async () => {
    const browser = await launchBrowser();
    try {
      const { context, outside, errors } = await openContext(browser, lab.url);
      const page = await context.newPage();
      await page.goto(`${lab.url}/docs/`);
      await page.locator('body[data-rendered=true]').waitFor();
      const shown = await page.$$eval('section.operation', (sections) => sections.map((s) => `${s.dataset.method.toUpperCase()} ${s.dataset.path}`));
      assert.deepEqual(shown.sort(), operations().map(({ key }) => key).sort());
      const inToc = await page.locator('#toc a[href^="#op-"]').count();
      assert.equal(inToc, shown.length, 'the contents link every operation');
      assert.match(await page.locator('#reference').innerText(), /Remote command server/);
      assert.deepEqual(outside, []);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });

  test('every documented answer is one the gateway gives, with its content type and body', { timeout: 60000 }, async () => {
    const unknown = 'NO-SUCH-SERIAL';
    const UPGRADE = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    const encoded = encodeURIComponent(serial);
    // For each documented (operation, status): the request that gets it. Two answers need a broken
    // installation (a missing template, a docs folder without index.html) and are not probed.
    const probes = {
      'GET /devices/ 200': ['GET', '/devices/'],
      'POST /devices/ 404': ['POST', '/devices/', '{}'],
      'POST /devices/ 500': ['POST', '/devices/', ''],
      'GET /devices 308': ['GET', '/devices'],
      'POST /devices 308': ['POST', '/devices', '{}'],
      'GET /devices/{serial} 200': ['GET', `/devices/${encoded}`],
      'GET /devices/{serial} 404': ['GET', `/devices/${unknown}`],
      'POST /devices/{serial} 200': ['POST', `/devices/${encoded}`, '{"shell_timeout": 30, "no_such_setting": 1}'],
      'POST /devices/{serial} 404': ['POST', `/devices/${unknown}`, '{}'],
      'POST /devices/{serial} 500': ['POST', `/devices/${encoded}`, 'not json'],
      // The phone's keys, text, rotation and screenshot; a phone that refuses is probed by
      // tests/workbench_e2e_test.cpp.
      'POST /devices/{serial}/keys 200': ['POST', `/devices/${encoded}/keys`, '{"key":"back"}'],
      'POST /devices/{serial}/keys 400': ['POST', `/devices/${encoded}/keys`, '{"key":"nope"}'],
      'POST /devices/{serial}/keys 403': ['POST', `/devices/${encoded}/keys`, '{"key":"back"}', { Origin: 'http://example.test' }],
      'POST /devices/{serial}/keys 404': ['POST', `/devices/${unknown}/keys`, '{"key":"back"}'],
      'POST /devices/{serial}/keys 502': null,
      'POST /devices/{serial}/text 200': ['POST', `/devices/${encoded}/text`, '{"text":"hi"}'],
      'POST /devices/{serial}/text 400': ['POST', `/devices/${encoded}/text`, '{"text":5}'],
      'POST /devices/{serial}/text 403': ['POST', `/devices/${encoded}/text`, '{"text":"hi"}', { Origin: 'http://example.test' }],
      'POST /devices/{serial}/text 404': ['POST', `/devices/${unknown}/text`, '{"text":"hi"}'],
      'POST /devices/{serial}/text 502': null,
      'POST /devices/{serial}/rotation 200': ['POST', `/devices/${encoded}/rotation`, '{"rotation":0}'],
      'POST /devices/{serial}/rotation 400': ['POST', `/devices/${encoded}/rotation`, '{"rotation":45}'],
      'POST /devices/{serial}/rotation 403': ['POST', `/devices/${encoded}/rotation`, '{"rotation":0}', { Origin: 'http://example.test' }],
      'POST /devices/{serial}/rotation 404': ['POST', `/devices/${unknown}/rotation`, '{"rotation":0}'],
      'POST /devices/{serial}/rotation 502': null,
      'GET /devices/{serial}/screenshot 200': ['GET', `/devices/${encoded}/screenshot`],
      'GET /devices/{serial}/screenshot 404': ['GET', `/devices/${unknown}/screenshot`],
      'GET /devices/{serial}/screenshot 502': null,
      'GET /devices/{serial}/health 200': ['GET', `/devices/${encoded}/health`],
      'GET /devices/{serial}/health 404': ['GET', `/devices/${unknown}/health`],
      // Only while the gateway stops.
      'GET /devices/{serial}/health 503': null,
      'GET /devices/{serial}/{action} 200': ['GET', `/devices/${encoded}/LOG`],
      'GET /devices/{serial}/{action} 400': ['GET', `/devices/${encoded}/logs`],
      'GET /devices/{serial}/{action} 404': ['GET', `/devices/${unknown}/log`],
      'POST /devices/{serial}/{action} 200': ['POST', `/devices/${encoded}/no-such-action`, '{}'],
      'POST /devices/{serial}/{action} 404': ['POST', `/devices/${unknown}/start`, '{}'],
      'POST /devices/{serial}/{action} 500': ['POST', `/devices/${encoded}/clear`, 'not json'],
      // The phone's log: the stream itself, a full phone and a phone whose log cannot be read are
      // probed by tests/logcat_e2e_test.cpp.
      'GET /devices/{serial}/logcat 200': null,
      'GET /devices/{serial}/logcat 400': ['GET', `/devices/${encoded}/logcat?level=X`],
      'GET /devices/{serial}/logcat 403': ['GET', `/devices/${encoded}/logcat`, '', { Origin: 'http://example.test' }],
      'GET /devices/{serial}/logcat 404': ['GET', `/devices/${unknown}/logcat`],
      'GET /devices/{serial}/logcat 503': null,
      'GET /devices/{serial}/logcat.txt 200': ['GET', `/devices/${encoded}/logcat.txt`],
      'GET /devices/{serial}/logcat.txt 400': ['GET', `/devices/${encoded}/logcat.txt?backlog=x`],
      'GET /devices/{serial}/logcat.txt 403': ['GET', `/devices/${encoded}/logcat.txt`, '', { Origin: 'http://example.test' }],
      'GET /devices/{serial}/logcat.txt 404': ['GET', `/devices/${unknown}/logcat.txt`],
      'GET /devices/{serial}/logcat.txt 502': null,
      'GET /dashboard 200': ['GET', '/dashboard'],
      'GET /dashboard 500': null,
      'GET /docs 200': ['GET', '/docs'],
      'GET /docs 404': null,
      'GET /docs/{path} 200': ['GET', '/docs/openapi.json'],
      'GET /docs/{path} 404': ['GET', '/docs/%2e%2e/%2e%2e/templates/index.html'],
      'GET /check-for-upgrade 200': ['GET', '/check-for-upgrade'],
      'GET /logpath 200': ['GET', '/logpath'],
      'GET /hostip 200': ['GET', '/hostip'],
      'GET /version 200': ['GET', '/version'],
      'GET /checkhealth 200': ['GET', '/checkhealth'],
      'GET /diagnostics 200': ['GET', '/diagnostics'],
      'GET /metrics 200': ['GET', '/metrics'],
      // The stream itself and the 65th subscriber are probed by the event tests (events.test.js,
      // tests/events_e2e_test.cpp).
      'GET /events 200': null,
      'GET /events 403': ['GET', '/events', '', { Origin: 'http://example.test' }],
      'GET /events 503': null,
      'POST /shutdown 403': ['POST', '/shutdown', '', { Origin: 'http://example.test' }],
      'POST /devices/ 403': ['POST', '/devices/', '{}', { Origin: 'http://example.test' }],
      'POST /devices 403': ['POST', '/devices', '{}', { Origin: 'http://example.test' }],
      'POST /devices/{serial} 403': ['POST', `/devices/${encoded}`, '{"shell_timeout": 31}', { Origin: 'null' }],
      'POST /devices/{serial}/{action} 403': ['POST', `/devices/${encoded}/clear`, '{}', { Origin: 'http://example.test' }],
      'POST /{path} 403': ['POST', '/no-such-route', '{}', { Origin: 'http://example.test' }],
      // The screen route: the refusals before the upgrade. The upgrade itself, the fifth viewer and
      // a VNC port nobody answers are probed by the WebSocket tests (tests/screen_bridge_e2e_test.cpp).
      'GET /screen/{serial} 101': null,
      'GET /screen/{serial} 400': ['GET', `/screen/${encoded}`],
      'GET /screen/{serial} 403': ['GET', `/screen/${encoded}`, '', { ...UPGRADE, Origin: 'http://example.test' }],
      'GET /screen/{serial} 404': ['GET', `/screen/${unknown}`, '', UPGRADE],
      'GET /screen/{serial} 409': ['GET', `/screen/${encoded}`, '', UPGRADE],
      'GET /screen/{serial} 429': null,
      'GET /screen/{serial} 502': null,
      'GET /static/{path} 200': ['GET', '/static/dashboard/main.js'],
      'GET /static/{path} 404': ['GET', '/static/dashboard/no-such-file.js'],
      'GET /{path} 200': ['GET', '/no-such-route'],
      'POST /{path} 200': ['POST', '/no-such-route', '{}'],
    };
    const documented = operations()
      .filter(({ gateway }) => gateway)
      .flatMap(({ key, operation }) => Object.keys(operation.responses).map((status) => `${key} ${status}`));
    // Every route refuses a Host of another name: its first probe, addressed to one.
    for (const answer of documented.filter((each) => each.endsWith(' 421'))) {
      const route = answer.slice(0, -' 421'.length);
      const [, probe] = Object.entries(probes).find(([other, each]) => each && other.startsWith(`${route} `));
      probes[answer] = [probe[0], probe[1], probe[2], { Host: `rebound.example:${lab.port}` }];
    }
    assert.deepEqual(Object.keys(probes).sort(), documented.sort(), 'one probe for every documented answer');

    for (const { key, operation } of operations().filter(({ gateway }) => gateway)) {
      for (const [status, response] of Object.entries(operation.responses)) {
        const probe = probes[`${key} ${status}`];
        if (!probe) continue;
        const [method, target, body, headers] = probe;
        const answer = await send(lab.port, method, target, { body: body === '' ? undefined : body, headers });
        const what = `${key} ${status} (${method} ${target})`;
        assert.equal(answer.status, Number(status), `${what}: ${answer.text}`);
        for (const [name] of Object.entries(response.headers ?? {})) assert.ok(answer.headers[name.toLowerCase()], `${what}: header ${name}`);
        const media = Object.entries(response.content ?? {});
        if (media.length === 0) continue;
        const [type, { schema }] = media[0];
        if (type !== '*/*') assert.ok(answer.headers['content-type']?.startsWith(type), `${what}: content type ${answer.headers['content-type']}`);
        if (type === 'application/json') {
          const value = JSON.parse(answer.text);
          assert.deepEqual(schemaProblems(schema, value, document), [], `${what}: ${answer.text}`);
        }
      }
    }
  });

  test('the device maps have exactly the documented keys, in order, with their types', { timeout: 60000 }, async () => {
    for (const [action, name] of [['visible', 'VisibleMap'], ['editable', 'EditableMap']]) {
      const map = (await lab.gateway('GET', `/devices/${serial}/${action}`)).json();
      const schema = resolve(`#/components/schemas/${name}`, document);
      assert.deepEqual(Object.keys(map), Object.keys(schema.properties), `${name} keys and order`);
      assert.deepEqual(schemaProblems(schema, map, document), [], name);
    }
    const devices = (await lab.gateway('GET', '/devices/')).json();
    assert.deepEqual(schemaProblems(document.paths['/devices/'].get.responses['200'].content['application/json'].schema, devices, document), []);
  });
});
