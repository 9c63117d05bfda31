// The dashboard under a burst: a hundred phones, and a thousand events within one second, in
// Debian's Chromium. A stand-in for the gateway on loopback serves the real dashboard files, a
// device list of a hundred phones and an event stream that sends the burst when told; the page's
// long tasks (the Performance API's `longtask` entries) are counted from the burst's start, and
// the time until every row shows its last status and nickname is taken.
//
//   node bench/dashboard_bench.mjs [--devices 100] [--events 1000] [--seconds 1] [--throttle 1]
//                                  [--sort status|device|none] [--details open|closed] [--frontend DIR]
//                                  [--trace FILE]   (a Chromium trace of the burst, for DevTools)
//
// --throttle N slows Chromium's CPU N times (DevTools' CPU throttling), for a slower machine.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { launchBrowser, openContext } from '../tests/browser/support/browser.js';

const { values: options } = parseArgs({
  options: {
    devices: { type: 'string', default: '100' },
    events: { type: 'string', default: '1000' },
    seconds: { type: 'string', default: '1' },
    throttle: { type: 'string', default: '1' },
    sort: { type: 'string', default: 'status' },
    details: { type: 'string', default: 'open' },
    trace: { type: 'string' },
    frontend: { type: 'string', default: path.resolve(import.meta.dirname, '../Resources/frontend') },
  },
});
const DEVICES = Number(options.devices);
const EVENTS = Number(options.events);
const SECONDS = Number(options.seconds);
const FRONTEND = options.frontend;
const STATUSES = ['starting', 'on', 'stopping', 'off', 'error'];
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.html': 'text/html' };

const serialOf = (i) => `127.0.0.1:${40000 + i}`;
const devices = Array.from({ length: DEVICES }, (_, i) => ({
  device_nickname: 'SimVendor-SimPhone',
  nickname_default: true,
  serial: serialOf(i),
  vnc_port: 7000 + i,
  remote_adb_port: 35000 + i,
  automation_status: 'off',
  android_version: '10',
  sdk: 29,
  manufacturer: 'SimVendor',
  model: 'SimPhone',
}));
const editable = {
  device_nickname: 'SimVendor-SimPhone', nickname_default: true, vnc_port: 7000, vnc_password: '', auto_start: false,
  shell_timeout: 30, webdriver_port: 8100, auto_assign_vnc_port: true, auto_assign_webdriver_port: true,
  sharing: 'always_share', keep_connected: false, enable_reverse_connection: false,
  reverse_connection_ip_address: '', reverse_connection_port: 5901, remote_adb_port: 35000,
};

// The burst: status changes, nickname changes and log lines, spread over the devices; the last
// status and nickname of each device is what its row must show at the end.
function burst() {
  const events = [];
  const final = new Map(devices.map((device) => [device.serial, { status: 'off', nickname: device.device_nickname }]));
  for (let i = 0; i < EVENTS; i += 1) {
    const serial = serialOf((i * 7) % DEVICES);
    const time = Date.now() / 1000;
    const state = final.get(serial);
    if (i % 3 === 0) {
      state.status = STATUSES[(i / 3) % STATUSES.length];
      const data = { serial, status: state.status, time };
      if (state.status === 'error') Object.assign(data, { message: `Failed to start automation on device ${serial}`, step: 'install', cause: 'device offline' });
      events.push(['automation_status', data]);
    } else if (i % 3 === 1) {
      state.nickname = `Rack ${i % 13} phone ${i}`;
      events.push(['settings_changed', { serial, time, settings: { ...devices[(i * 7) % DEVICES], device_nickname: state.nickname, nickname_default: false, automation_status: undefined } }]);
    } else {
      events.push(['consumer_log', { serial: i % 2 ? serialOf(0) : serial, time, line: `Step ${i} on device ${serial}` }]);
    }
  }
  return { events, final };
}

let streams = [];
function serve() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const json = (body, status = 200) => {
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end(`${JSON.stringify(body)}\n`);
    };
    const route = url.pathname;
    // Like the gateway, it answers only pages of its own loopback address (no other Host, no
    // request from another origin).
    const own = `127.0.0.1:${server.address().port}`;
    const origin = request.headers.origin;
    if (request.headers.host !== own || (origin && origin !== `http://${own}`)) return json(null, 403);
    if (route === '/dashboard') {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(fs.readFileSync(path.join(FRONTEND, 'templates/index.html')));
    } else if (route.startsWith('/static/')) {
      const file = path.join(FRONTEND, 'static', path.normalize(route.slice('/static/'.length)));
      if (!file.startsWith(path.join(FRONTEND, 'static')) || !fs.existsSync(file)) return json(null, 404);
      response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      response.end(fs.readFileSync(file));
    } else if (route === '/events') {
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      response.write(': open\n\n');
      streams.push(response);
      request.on('close', () => {
        streams = streams.filter((each) => each !== response);
      });
    } else if (route === '/devices/') json(devices);
    else if (route.endsWith('/editable')) json(editable);
    else if (route.endsWith('/log')) json(Array.from({ length: 40 }, (_, i) => `Line ${i}`));
    else if (route === '/checkhealth') json({ success: true });
    else if (route === '/version') json({ version: 'bench (Build: bench)' });
    else if (route === '/hostip') json({ hostip: '192.0.2.1' });
    else if (route === '/logpath') json({ path: '/tmp' });
    else if (route === '/check-for-upgrade') json({ newVersion: false, checkAnswered: true });
    else json(null, 404);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Sends the events in twenty equal slices over the given seconds.
async function send(events) {
  const slices = 20;
  const per = Math.ceil(events.length / slices);
  let id = 0;
  for (let slice = 0; slice < slices; slice += 1) {
    const text = events
      .slice(slice * per, (slice + 1) * per)
      .map(([name, data]) => `id: bench-${(id += 1)}\nevent: ${name}\ndata: ${JSON.stringify(data)}\n\n`)
      .join('');
    for (const stream of streams) stream.write(text);
    await new Promise((resolve) => setTimeout(resolve, (SECONDS * 1000) / slices));
  }
}

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await launchBrowser();
try {
  const { context } = await openContext(browser, origin);
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  const throttle = Number(options.throttle);
  if (throttle > 1) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  }
  await page.goto(`${origin}/dashboard?poll=off#device=${encodeURIComponent(serialOf(0))}`);
  if (options.details === 'closed') await page.locator('#panel-close').click();
  await page.locator('#fact-updates[data-state=ok]').waitFor();
  await page.waitForFunction((count) => document.querySelectorAll('#device-rows tr').length === count, DEVICES);
  if (options.details !== 'closed') await page.locator('#consumer-log li').first().waitFor();
  if (options.sort !== 'none') await page.locator(`#device-table th[data-sort="${options.sort}"] button`).click();
  const loadTasks = await page.evaluate(() => window.longTasks.map((task) => task.duration));

  const { events, final } = burst();
  const expected = Object.fromEntries([...final].map(([serial, state]) => [serial, state]));
  if (options.trace) await browser.startTracing(page, { path: options.trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const start = await page.evaluate(() => performance.now());
  const sending = send(events);
  await page.waitForFunction(
    (wanted) =>
      Object.entries(wanted).every(([serial, { status, nickname }]) => {
        const row = document.querySelector(`tr.device-row[data-serial="${serial}"]`);
        return row?.dataset.status === status && row.querySelector('.nickname').textContent === nickname;
      }),
    expected,
    // Looked at every 50 ms rather than at every frame, to add little to the page's own work.
    { timeout: 60000, polling: 50 },
  );
  const settled = await page.evaluate(() => performance.now());
  await sending;
  if (options.trace) await browser.stopTracing();
  // One more second, for a long task that ends after the rows are right.
  await page.waitForTimeout(1000);
  const tasks = await page.evaluate((from) => window.longTasks.filter((task) => task.start >= from), start);
  const rows = await page.$$eval('#device-rows tr', (nodes) => nodes.length);
  const order = await page.$$eval('#device-rows tr', (nodes) => nodes.map((node) => node.dataset.status));
  const sortedRight = options.sort !== 'status' || order.every((status, i) => i === 0 || rank(order[i - 1]) <= rank(status));
  function rank(status) {
    return { error: 0, starting: 1, stopping: 2, resetting: 3, on: 4, off: 5 }[status];
  }
  const longest = tasks.reduce((max, task) => Math.max(max, task.duration), 0);
  const blocking = tasks.reduce((sum, task) => sum + Math.max(0, task.duration - 50), 0);
  console.log(
    JSON.stringify({
      devices: DEVICES,
      events: EVENTS,
      seconds: SECONDS,
      throttle,
      sort: options.sort,
      details: options.details,
      load_long_tasks_ms: loadTasks.map(Math.round),
      burst_long_tasks: tasks.length,
      burst_longest_task_ms: Math.round(longest),
      burst_blocking_ms: Math.round(blocking),
      rows_right_after_ms: Math.round(settled - start),
      rows,
      sorted_right: sortedRight,
    }),
  );
  // The goal (no long task) is for the machine's own speed; slowed runs show the headroom.
  if ((throttle <= 1 && tasks.some((task) => task.duration > 50)) || rows !== DEVICES || !sortedRight) process.exitCode = 1;
} finally {
  await browser.close();
  server.close();
  for (const stream of streams) stream.destroy();
}
