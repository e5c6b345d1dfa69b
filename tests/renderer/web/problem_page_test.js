// The renderer's setup page when something is wrong, as a user sees it at both widths: the
// DAC unplugged while playing, an update check whose service cannot be reached, and every
// control named and every status text readable. Arguments: <page URL> <device name>
// <virtual DAC file>. Screenshots go to $ORVANE_TEST_OUTPUT.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch, openPage, check, checkNoPageErrors, waitFor, checkAtBothWidths } = require(path.join(process.env.ORVANE_SOURCE_DIR, 'tests/support/browser/browser.js'));

const [url, deviceName, dacFile] = process.argv.slice(2);
const out = process.env.ORVANE_TEST_OUTPUT || '.';
const TEXTS = ['#state-text', '#volume', '#np-artist', '#np-album', '#np-format', '.times span', '#next-line', '.sub',
  '.help', '.msg', '.err', '#bar-msg', 'footer div'];

(async () => {
  fs.mkdirSync(out, { recursive: true });
  const browser = await launch();
  const { page, errors } = await openPage(browser, { width: 820, height: 1400 });
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const shots = (name) => checkAtBothWidths(page, out, name, TEXTS);
  try {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(url);
    await waitFor('the playing state', async () => (await text('#state-text')) === 'Playing', 30000);
    await waitFor('the device list', async () => (await page.$eval('#device', (s) => s.value)) === deviceName);

    // The update service cannot be reached: the page says what failed, in words.
    await page.click('#upd-check');
    const wanted = 'check failed: could not connect to the update service (name not resolved)';
    await waitFor('the failed check in words', async () => (await text('#upd-msg')) === wanted, 40000);
    await shots('playing');

    // The DAC is unplugged while it plays: the page shows what the renderer knows.
    fs.unlinkSync(dacFile);
    await waitFor('the name without a DAC', async () => (await text('#title')).endsWith(' [No DAC]'), 30000);
    await waitFor('the missing DAC', async () => (await text('#state-text')) === 'Stopped - DAC not connected');
    check('the dot is red', (await page.$eval('#dot', (d) => d.className)) === 'dot red');
    check('the document title', (await page.title()).endsWith(' [No DAC] - Setup'));

    // A reload lists the DAC as not connected, no longer as present.
    await page.reload();
    await waitFor('the missing DAC after the reload', async () => (await text('#state-text')) === 'Stopped - DAC not connected', 30000);
    await waitFor('the device list after the reload', async () => {
      const options = await page.$$eval('#device option', (os) => os.map((o) => o.textContent));
      const ours = options.filter((t) => t.startsWith(deviceName));
      return ours.length === 1 && ours[0] === deviceName + '  (not connected)';
    });
    await waitFor('the device line', async () => (await text('#caps')).startsWith('Not found in the last scan.'));
    await shots('dac-gone');

    checkNoPageErrors(errors);
    await browser.close();
    console.log('problem page test passed; screenshots in', out);
  } catch (e) {
    console.error(e.stack || String(e));
    try { await page.screenshot({ path: path.join(out, 'failure.png'), fullPage: true }); } catch (_) { /* ignore */ }
    await browser.close();
    process.exit(1);
  }
})();
