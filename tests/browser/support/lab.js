// A device lab for the browser tests: the real gateway program run from a folder of its own (a
// link to the real adb, the frontend files of the build, a stand-in for the VNC server
// app's APK, a home and a log folder), an adb server of its own on a free port, and the device
// simulator, which registers its phones with that server again whenever the gateway's restart
// of the server has made it forget them. `stop` ends everything by pid, the adb server last.

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

export const SOURCE_DIR = process.env.TELVANE_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../../..');
export const BINARY = process.env.TELVANE_BINARY ?? path.join(SOURCE_DIR, 'build/telvane');
export const ADB = process.env.ADB ?? '/usr/lib/android-sdk/platform-tools/adb';
export const PYTHON = process.env.PYTHON ?? '/usr/bin/python3';
export const ARTIFACTS = process.env.TELVANE_ARTIFACTS ?? path.join(SOURCE_DIR, 'build/test-artifacts');
const SIMULATOR = path.join(SOURCE_DIR, 'tools/device-sim/device_sim.py');
// The frontend as the build lays it out beside the gateway (with noVNC copied in for the screen
// view); this source tree's where there is none.
const BUILT_FRONTEND = path.join(path.dirname(BINARY), 'Resources/frontend');
export const FRONTEND = fs.existsSync(BUILT_FRONTEND) ? BUILT_FRONTEND : path.join(SOURCE_DIR, 'Resources/frontend');
const APK_DIR = 'Resources/ZentrieVncServer/app/build/outputs/apk/debug';

// The version and build the lab's gateway reports (its build version file).
export const LAB_VERSION = '2.4.0';
export const LAB_BUILD = '7781';

const run = promisify(execFile);

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once `condition` answers something truthy (which it returns); fails after `timeout`,
// saying `what` (a text, or a function giving one at that moment) it waited for.
export async function eventually(condition, { timeout = 30000, interval = 200, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      const described = typeof what === 'function' ? what() : what;
      throw new Error(`timed out waiting for ${described}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

async function http(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    redirect: 'manual',
    signal: AbortSignal.timeout(30000),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, text, json: () => JSON.parse(text) };
}

// A child program with its output in a file; ended by its pid.
class Child {
  constructor(args, env, output) {
    this.output = output;
    const out = fs.openSync(output, 'w');
    this.process = spawn(args[0], args.slice(1), { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
  }

  async end(grace = 15000) {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGTERM');
    const timer = new Promise((resolve) => setTimeout(resolve, grace, 'timeout'));
    if ((await Promise.race([this.exited, timer])) === 'timeout') {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }
}

export class Lab {
  static async start() {
    const lab = new Lab();
    try {
      await lab.#start();
    } catch (error) {
      await lab.stop();
      throw error;
    }
    return lab;
  }

  async #start() {
    for (const [file, what] of [[BINARY, 'the gateway (build it first)'], [ADB, 'adb'], [PYTHON, 'python3']]) {
      if (!fs.existsSync(file)) throw new Error(`${what} is missing: ${file}`);
    }
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'telvane-browser-'));
    const at = (...parts) => path.join(this.root, ...parts);
    try {
      fs.linkSync(BINARY, at('telvane'));
    } catch {
      fs.copyFileSync(BINARY, at('telvane'));
      fs.chmodSync(at('telvane'), 0o755);
    }
    fs.mkdirSync(at('Resources/adb/Linux/1.0.41'), { recursive: true });
    fs.symlinkSync(ADB, at('Resources/adb/Linux/1.0.41/adb'));
    fs.symlinkSync(FRONTEND, at('Resources/frontend'));
    fs.writeFileSync(at('Resources/build_version.txt'), `${LAB_VERSION} ${LAB_BUILD}\n`);
    fs.mkdirSync(at(APK_DIR), { recursive: true });
    fs.writeFileSync(at(APK_DIR, 'app-debug.apk'), 'stand-in for the VNC server app');
    fs.mkdirSync(at('home'));
    this.logs = at('logs');
    fs.mkdirSync(this.logs);

    this.port = await freePort();
    this.adbPort = String(await freePort());
    const closed = `http://127.0.0.1:${await freePort()}`;
    this.env = {
      HOME: at('home'),
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      ANDROID_ADB_SERVER_PORT: this.adbPort,
      TELVANE_USAGE_URL: `${closed}/usage`,
      TELVANE_VERSION_URL: `${closed}/downloads/Lumvik/Telvane.txt`,
      TELVANE_CA_BUNDLE: at('no-bundle.pem'),
      // Away from the host's system bus, so that no phone is announced on the host's network.
      DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/telvane-test-bus',
    };
    await run(ADB, ['-P', this.adbPort, 'start-server'], { env: this.env });
    this.gatewayProcess = new Child(
      [at('telvane'), '--port', String(this.port), '--logdirectory', this.logs],
      this.env,
      at('gateway-console.txt'),
    );
    await eventually(async () => (await this.gateway('GET', '/checkhealth')).status === 200, {
      timeout: 30000,
      what: 'the gateway to answer',
    });

    const ready = at('simulator.json');
    this.simulatorProcess = new Child(
      [PYTHON, SIMULATOR, '--devices', '0', '--connect', '--adb-server-port', this.adbPort,
        '--reconnect', '0.3', '--ready-file', ready],
      this.env,
      at('simulator-console.txt'),
    );
    const text = await eventually(
      () => (fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').endsWith('\n') ? fs.readFileSync(ready, 'utf8') : null),
      { what: 'the device simulator' },
    );
    this.controlPort = JSON.parse(text).control_port;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  gateway(method, route, body) {
    return http(method, `${this.url}${route}`, body);
  }

  async simulator(method, route, body) {
    const answer = await http(method, `http://127.0.0.1:${this.controlPort}${route}`, body);
    if (answer.status !== 200) throw new Error(`simulator ${method} ${route}: ${answer.status} ${answer.text}`);
    return answer.json();
  }

  // Plugs in a new phone and waits until the gateway has taken it in (its initialisation has
  // ended); its serial.
  async plug({ props = {}, knobs = {} } = {}) {
    const answer = await this.simulator('POST', '/devices', { count: 1, plug: true, props, knobs });
    const serial = answer.devices[0].serial;
    const last = `Log directory for device ${serial} is stored at`;
    await eventually(
      async () => {
        const log = await this.gateway('GET', `/devices/${serial}/log`);
        return log.status === 200 && log.json().some((line) => line.startsWith(last));
      },
      { timeout: 60000, what: () => `the gateway to take in ${serial}; its log:\n${this.gatewayLogAbout(serial)}` },
    );
    return serial;
  }

  async device(serial) {
    const answer = await this.gateway('GET', `/devices/${serial}`);
    return answer.status === 200 ? answer.json() : null;
  }

  gatewayLog() {
    const file = path.join(this.logs, 'Telvane.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  // The last lines of the gateway log that name a device, for the message of a failed wait (the
  // lines of the dashboard's reads left out).
  gatewayLogAbout(serial, count = 25) {
    const lines = this.gatewayLog()
      .split('\n')
      .filter((line) => line.includes(serial) && !line.includes('Attempting to get'));
    return lines.slice(-count).join('\n');
  }

  async stop() {
    await this.gatewayProcess?.end();
    await this.simulatorProcess?.end();
    if (this.adbPort) await run(ADB, ['-P', this.adbPort, 'kill-server'], { env: this.env }).catch(() => {});
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }
}
