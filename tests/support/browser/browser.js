// Starts the system's chromium for page tests: never a downloaded browser.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

// chromium from PATH, or CHROMIUM_PATH where a developer keeps it elsewhere.
function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (_) { /* next */ }
    }
  }
  return null;
}

// A missing browser skips the test on a developer's machine and fails it in CI
// (exit 77 is ctest's SKIP_RETURN_CODE for these tests).
function requireChromium() {
  const exe = findChromium();
  if (exe) return exe;
  if (process.env.CI === 'true') {
    console.error('chromium is not installed');
    process.exit(1);
  }
  console.error('skipped: chromium is not installed');
  process.exit(77);
}

async function launch() {
  return chromium.launch({
    executablePath: requireChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// Waits until check() returns a truthy value, or fails with what it waited for.
async function waitFor(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

module.exports = { launch, waitFor, findChromium };
