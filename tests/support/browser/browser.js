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

// Throws with what was checked when it does not hold.
function check(what, ok) {
  if (!ok) throw new Error('check failed: ' + what);
}

// A new page whose script errors are gathered in `errors`; with refuseDialogs, a dialog the
// page opens is dismissed and counted as one of them.
async function openPage(browser, viewport, { refuseDialogs = false } = {}) {
  const page = await browser.newPage(viewport ? { viewport } : {});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (refuseDialogs) page.on('dialog', (d) => { errors.push('a browser dialog opened: ' + d.message()); d.dismiss(); });
  return { page, errors };
}

// Fails with the page's script errors, if it had any.
function checkNoPageErrors(errors) {
  check('no script errors: ' + errors.join('; '), errors.length === 0);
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

// What a user of a screen reader or with weak eyes would trip over on the page as it is
// now: a form control without a name (a label, aria-label or aria-labelledby), and a shown
// text of the given selectors under 4.5:1 against the background it is drawn on.
async function pageProblems(page, textSelectors) {
  return page.evaluate((selectors) => {
    const problems = [];
    const describe = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '');
    for (const e of document.querySelectorAll('select, textarea, input:not([type=hidden])')) {
      const named = (e.labels && e.labels.length > 0 && Array.from(e.labels).some((l) => l.textContent.trim())) ||
        (e.getAttribute('aria-label') || '').trim() || e.getAttribute('aria-labelledby');
      if (!named) problems.push('no label: ' + describe(e));
    }
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat([1]);
    const background = (e) => {
      const layers = [];
      for (let n = e; n; n = n.parentElement) {
        const c = rgba(getComputedStyle(n).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      let colour = [255, 255, 255, 1];
      for (const c of layers.reverse()) colour = over(c, colour);
      return colour;
    };
    const luminance = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    for (const e of document.querySelectorAll(selectors.join(','))) {
      if (!e.textContent.trim() || !e.getClientRects().length || e.closest('[hidden]')) continue;
      const style = getComputedStyle(e);
      if (style.visibility === 'hidden') continue;
      const bg = background(e);
      let fg = rgba(style.color);
      let opacity = 1;
      for (let n = e; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      fg = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) problems.push('contrast ' + ratio.toFixed(2) + ':1: ' + describe(e) + ' "' + e.textContent.trim().slice(0, 40) + '"');
    }
    return problems;
  }, textSelectors);
}

// The page in both colour schemes has none of pageProblems' faults, and fits a 390 px phone;
// screenshots <name>-wide.png and <name>-phone.png (light) go to the folder `out`.
async function checkAtBothWidths(page, out, name, textSelectors) {
  const wide = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const problems = await pageProblems(page, textSelectors);
    if (problems.length) throw new Error(name + ' (' + scheme + '): ' + problems.join('; '));
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.screenshot({ path: path.join(out, name + '-wide.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(out, name + '-phone.png'), fullPage: true });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  await page.setViewportSize(wide);
  if (width > 390) throw new Error(name + ': the page is ' + width + ' px wide on a 390 px phone');
}

module.exports = { launch, openPage, check, checkNoPageErrors, waitFor, findChromium, pageProblems, checkAtBothWidths };
