// Debian's Chromium, headless, driven by playwright-core. Every request a page makes is recorded;
// one that leaves the gateway's origin is refused, so a page that needs the internet fails.

import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import fs from 'node:fs';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is missing: ${CHROMIUM} (make test installs it)`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh browser context (its own profile in memory) whose pages may talk to `origin` only.
// `outside` collects the addresses of refused requests; `errors` the page's script errors.
export async function openContext(browser, origin, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...options });
  const outside = [];
  const errors = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith('data:')) return route.continue();
    outside.push(url);
    return route.abort('blockedbyclient');
  });
  context.on('page', (page) => page.on('pageerror', (error) => errors.push(error.message)));
  return { context, outside, errors };
}

// Runs `body(context)` in a browser context of its own on the lab's gateway; afterwards no page may
// have fetched anything from outside the gateway or had a script error. `state()` answers the
// suite's { browser, lab }, which exist only once its `before` has run.
export async function inOwnContext(state, body) {
  const { browser, lab } = state();
  const session = await openContext(browser, lab.url);
  try {
    await body(session.context);
  } finally {
    await session.context.close();
  }
  assert.deepEqual(session.outside, [], 'the page fetched something from outside the gateway');
  assert.deepEqual(session.errors, [], 'the page had script errors');
}
