// The setup page of a running renderer in a real browser: the live track from the event
// stream, the device list, a refused field, and a save that brings the renderer back with
// its new name. Arguments: <page URL> <device name> <new name>. Screenshots (light and
// dark) go to $ORVANE_TEST_OUTPUT.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch, openPage, check, checkNoPageErrors, waitFor } = require(path.join(process.env.ORVANE_SOURCE_DIR, 'tests/support/browser/browser.js'));

const [url, deviceName, newName] = process.argv.slice(2);
const out = process.env.ORVANE_TEST_OUTPUT || '.';

(async () => {
  fs.mkdirSync(out, { recursive: true });
  const browser = await launch();
  const { page, errors } = await openPage(browser, { width: 820, height: 1400 });
  const statusPolls = [];
  page.on('request', (r) => { if (r.url().includes('/renderer/api/status')) statusPolls.push(r.url()); });
  try {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(url);
    const text = (sel) => page.$eval(sel, (e) => e.textContent);

    // The live track, pushed by the event stream; its markup-looking title stays text.
    await waitFor('the playing state', async () => (await text('#state-text')) === 'Playing', 30000);
    await waitFor('the track title', async () => (await text('#np-title')) === 'Sine <b>Tone</b>');
    check('title is text, not markup', (await page.$$('#np-title b')).length === 0);
    check('artist', (await text('#np-artist')) === 'Test Artist');
    await waitFor('the format line', async () => /FLAC · 44\.1 kHz · 16-bit/.test(await text('#np-format')));
    await waitFor('the running clock', async () => (await text('#pos')) !== '0:00');
    check('the document title names the renderer', (await page.title()).endsWith(' - Setup'));

    // The virtual DAC in the device list, chosen, with its formats.
    await waitFor('the device list', async () =>
      (await page.$$eval('#device option', (os) => os.map((o) => o.textContent))).some((t) => t.startsWith(deviceName)));
    await waitFor('the chosen device', async () => (await page.$eval('#device', (s) => s.value)) === deviceName);
    await waitFor('the capabilities', async () => /-bit/.test(await text('#caps')));
    await waitFor('a clean form', async () => (await text('#bar-msg')).startsWith('Changes take effect'));

    await page.screenshot({ path: path.join(out, 'setup-light.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check('dark colours follow the browser (' + bg + ')', bg !== 'rgb(243, 244, 246)');
    await page.screenshot({ path: path.join(out, 'setup-dark.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'light' });

    // A refused field: the Advanced card opens on its message, nothing restarts.
    // (It starts open when the engine reported reduced buffers, as a loaded machine may.)
    await page.$eval('#advanced', (d) => { d.open = true; });
    await page.fill('#httpPort', '80');
    await page.$eval('#advanced', (d) => { d.open = false; });
    await waitFor('a dirty form', async () => (await text('#bar-msg')) === 'Unsaved changes. Saving restarts the renderer.');
    await page.click('#save');
    await waitFor('the save question while playing', async () => page.isVisible('#save-ask'));
    await page.click('#save-yes');
    await waitFor('the port message', async () => (await text('#err-httpPort')) === 'must be between 1024 and 65535');
    check('advanced opened', await page.$eval('#advanced', (d) => d.open));
    check('bar says why', (await text('#bar-msg')) === 'Some settings are not valid.');
    await page.click('#undo');
    await waitFor('undo restores the port', async () => (await page.inputValue('#httpPort')) === '8300');

    // The new name and a live setting, saved: the renderer comes back under the new name.
    await page.fill('#friendlyName', newName);
    await page.fill('#idleTimeoutSec', '30');
    await page.click('#save');
    await waitFor('the save question', async () => page.isVisible('#save-ask'));
    await page.click('#save-yes');
    await waitFor('the restart message', async () => (await text('#overlay-msg')) === 'Saved. Restarting the renderer…');
    await page.waitForEvent('load', { timeout: 60000 });
    await waitFor('the new name in the heading', async () => (await text('#title')) === newName, 30000);
    await waitFor('the saved form', async () => (await page.inputValue('#idleTimeoutSec')) === '30');
    check('the name field', (await page.inputValue('#friendlyName')) === newName);
    await page.screenshot({ path: path.join(out, 'setup-after-restart.png'), fullPage: true });

    // The stream carried the status: the page read it only while it waited for the restart.
    check('no status polling besides the restart wait: ' + statusPolls.join(' '), statusPolls.every((u) => /\?t=\d+$/.test(u)));
    checkNoPageErrors(errors);
    await browser.close();
    console.log('page test passed');
  } catch (e) {
    console.error(e.stack || String(e));
    try { await page.screenshot({ path: path.join(out, 'failure.png'), fullPage: true }); } catch (_) { /* ignore */ }
    await browser.close();
    process.exit(1);
  }
})();
