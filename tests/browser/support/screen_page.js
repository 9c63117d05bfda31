// The screen view as a test sees it: its status line, the canvas noVNC draws the phone's screen on,
// and clicks aimed at a point of the phone's screen. Also the phone set-up these tests share.

import fs from 'node:fs';
import net from 'node:net';

import { eventually } from './lab.js';

export class ScreenPage {
  constructor(page) {
    this.page = page;
    this.status = page.locator('#screen-status');
    this.canvas = page.locator('#screen canvas');
    this.passwordForm = page.locator('#screen-password');
    this.passwordInput = page.locator('#screen-password-input');
    this.viewOnly = page.locator('#screen-view-only');
  }

  static async open(context, lab, serial) {
    const page = await context.newPage();
    await page.goto(`${lab.url}/static/screen/screen.html?serial=${encodeURIComponent(serial)}`);
    return new ScreenPage(page);
  }

  async state() {
    return this.status.getAttribute('data-state');
  }

  // Waits for the status line's state (and text matching `text`, when given).
  async waitForState(state, text, timeout = 30000) {
    let last;
    await eventually(
      async () => {
        last = { state: await this.state(), text: await this.status.textContent() };
        return last.state === state && (!text || text.test(last.text));
      },
      { timeout, what: () => `the screen view to be ${state} ${text ?? ''} (last seen: ${JSON.stringify(last)})` },
    );
  }

  // The framebuffer's size as noVNC holds it (the canvas' own pixels) and the canvas' box on the page.
  async geometry() {
    return this.canvas.evaluate((canvas) => {
      const box = canvas.getBoundingClientRect();
      return { width: canvas.width, height: canvas.height, box: { x: box.x, y: box.y, width: box.width, height: box.height } };
    });
  }

  // [red, green, blue] of the framebuffer's pixel at (x, y).
  async pixel(x, y) {
    return this.canvas.evaluate(
      (canvas, [px, py]) => [...canvas.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)],
      [x, y],
    );
  }

  // Waits until every [x, y, [r, g, b]] of `expected` is on the canvas.
  async waitForPixels(expected, timeout = 30000) {
    let seen;
    await eventually(
      async () => {
        seen = [];
        for (const [x, y] of expected) seen.push([x, y, await this.pixel(x, y)]);
        return seen.every(([, , rgb], i) => rgb.join() === expected[i][2].join());
      },
      { timeout, what: () => `the pixels ${JSON.stringify(expected)} (seen: ${JSON.stringify(seen)})` },
    );
  }

  // The page point where the framebuffer's pixel (x, y) is shown, at the pixel's centre.
  async pointOf(x, y) {
    const { width, height, box } = await this.geometry();
    return { x: box.x + ((x + 0.5) * box.width) / width, y: box.y + ((y + 0.5) * box.height) / height };
  }

  async clickAt(x, y) {
    const point = await this.pointOf(x, y);
    await this.page.mouse.click(point.x, point.y);
  }
}

const given = new Set();

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
}

// A free port below the kernel's range for outgoing connections' local ports (from 20000), never
// given twice: a port of that range, free now, may become the local port of any connection of the
// host (the adb clients of the tests beside this one) before the gateway binds it.
export async function devicePort() {
  const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * Math.max(1, (low || 32768) - 20000));
    if (!given.has(port) && (await bindable(port))) {
      given.add(port);
      return port;
    }
  }
  throw new Error('no free port below the ephemeral range');
}

// Gives the phone loopback ports of its own (no two phones of the lab share one), starts its
// automation and waits until it is on.
export async function startPhone(lab, serial) {
  const ports = await lab.gateway('POST', `/devices/${serial}`, { vnc_port: await devicePort(), remote_adb_port: await devicePort() });
  if (ports.status !== 200) throw new Error(`setting the ports of ${serial}: ${ports.status} ${ports.text}`);
  const started = await lab.gateway('POST', `/devices/${serial}/start`, {});
  if (started.status !== 200) throw new Error(`start of ${serial}: ${started.status} ${started.text}`);
  let last;
  await eventually(
    async () => {
      last = (await lab.device(serial))?.automation_status;
      return last === 'on' || last === 'error';
    },
    { timeout: 90000, what: () => `automation of ${serial} to be on (last seen: ${last})\n${lab.gatewayLogAbout(serial)}` },
  );
  if (last === 'error') throw new Error(`automation of ${serial} failed:\n${lab.gatewayLogAbout(serial)}`);
}
