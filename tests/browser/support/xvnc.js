// TigerVNC's Xvnc (Debian's tigervnc-standalone-server) on a virtual display of its own, its RFB
// port on the loopback only and without authentication; X programs (xsetroot, xdotool) are run
// against its display. `stop` ends it by its pid.

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { eventually } from './lab.js';
import { devicePort } from './screen_page.js';

export const XVNC = process.env.XVNC ?? '/usr/bin/Xvnc';
const run = promisify(execFile);

export class Xvnc {
  static async start({ width = 480, height = 360, log }) {
    for (const program of [XVNC, '/usr/bin/xsetroot', '/usr/bin/xdotool']) {
      if (!fs.existsSync(program)) throw new Error(`${program} is missing (scripts/install-deps.sh --test installs it)`);
    }
    const xvnc = new Xvnc();
    xvnc.port = await devicePort();
    const out = fs.openSync(log, 'w');
    // -displayfd: the server picks a free display and writes its number once it takes clients.
    xvnc.process = spawn(
      XVNC,
      ['-displayfd', '1', '-rfbport', String(xvnc.port), '-interface', '127.0.0.1', '-localhost',
        '-SecurityTypes', 'None', '-AlwaysShared', '-nolisten', 'tcp', '-geometry', `${width}x${height}`, '-depth', '24'],
      { stdio: ['ignore', 'pipe', out] },
    );
    fs.closeSync(out);
    xvnc.exited = new Promise((resolve) => xvnc.process.once('exit', resolve));
    let printed = '';
    xvnc.process.stdout.on('data', (chunk) => {
      printed += chunk;
    });
    try {
      const display = await eventually(() => (/^\d+\n/.test(printed) ? printed.trim() : null), {
        what: () => `Xvnc to take clients; its log:\n${fs.readFileSync(log, 'utf8')}`,
      });
      xvnc.display = `:${display}`;
    } catch (error) {
      await xvnc.stop();
      throw error;
    }
    return xvnc;
  }

  // Runs an X program against the display; its standard output.
  async x(program, args) {
    const { stdout } = await run(program, args, { env: { PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: this.display }, timeout: 30000 });
    return stdout;
  }

  async pointer() {
    const text = await this.x('/usr/bin/xdotool', ['getmouselocation']);
    const match = /x:(\d+) y:(\d+)/.exec(text);
    if (!match) throw new Error(`xdotool getmouselocation: ${text}`);
    return { x: Number(match[1]), y: Number(match[2]) };
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGTERM');
    const timer = new Promise((resolve) => setTimeout(resolve, 15000, 'timeout'));
    if ((await Promise.race([this.exited, timer])) === 'timeout') {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }
}
