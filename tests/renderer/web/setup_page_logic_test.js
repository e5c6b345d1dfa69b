// The setup page's own logic against the setup routes with a scripted device listing:
// device and driver choice, bit depths and rates, the RAM advice, the save without a
// question while stopped, the move to a new port and the give-up of the restart wait.
// Argument: <page URL>.
'use strict';
const path = require('path');
const { launch, check, waitFor } = require(path.join(process.env.ORVANE_SOURCE_DIR, 'tests/support/browser/browser.js'));

const [url] = process.argv.slice(2);

(async () => {
  const browser = await launch();
  try {
    let page = await browser.newPage();
    await page.goto(url);
    const text = (sel) => page.$eval(sel, (e) => e.textContent);
    const options = (sel) => page.$$eval(sel + ' option', (os) => os.map((o) => [o.value, o.textContent, o.disabled]));

    // "wdmks:DAC" names the first device whose name begins with it, with WDM-KS.
    await waitFor('the listing', async () => (await text('#listing')).startsWith('Last scanned '));
    check('device chosen by prefix', (await page.$eval('#device', (s) => s.value)) === 'DAC A');
    check('WDM-KS taken', await page.isChecked('#drv-wdmks'));
    const devs = await options('#device');
    check('device options ' + JSON.stringify(devs), JSON.stringify(devs.map((o) => o[1])) ===
      JSON.stringify(['No DAC selected', 'DAC A', 'DAC B  (WDM-KS only)', 'DAC C  (WASAPI only)']));
    check('capabilities ' + await text('#caps'), (await text('#caps')) === '16/24-bit · 44.1 kHz – 192 kHz · waveRT');
    const bits = await options('#maxBitDepth');
    check('32-bit not offered ' + JSON.stringify(bits), bits[3][2] === true && bits[3][1] === '32-bit (not supported by this device)' && bits[2][2] === false);
    const rates = (await options('#maxSampleRate')).map((o) => o[0]);
    check('rates with the saved cap ' + rates, JSON.stringify(rates) === JSON.stringify(['0', '44100', '96000', '192000', '1536000']));
    check('saved cap selected', (await page.$eval('#maxSampleRate', (s) => s.value)) === '1536000');

    // RAM advice from 16384 MB installed and 8000 MB free, nothing held by an engine.
    await page.$eval('#advanced', (d) => { d.open = true; });
    check('advice ' + await text('#ram-advice'), (await text('#ram-advice')) ===
      '16.0 GB installed, 7.8 GB free now.Stream buffer should not exceed 963 MB.Output buffer should not exceed 1927 MB.');
    await page.fill('#streamBufMb', '2048');
    await waitFor('the too-large warning', async () => (await text('#ram-warning')).includes('These sizes are too large for the free RAM'));
    await page.click('#undo');

    // Another device: its saved profile, or the defaults, and only the drivers it has.
    await page.selectOption('#device', 'DAC B');
    check('only WDM-KS', await page.isChecked('#drv-wdmks') && await page.isDisabled('#drv-wasapi'));
    check('defaults for an unsaved DAC', (await page.inputValue('#latencyMs')) === '50');
    await page.selectOption('#device', 'DAC C');
    check('WASAPI for a WASAPI-only device', await page.isChecked('#drv-wasapi') && await page.isDisabled('#drv-wdmks'));
    check('saved profile latency', (await page.inputValue('#latencyMs')) === '120');
    check('formats unknown', (await text('#caps')) === 'Formats unknown (the device may be in use).');
    await page.selectOption('#device', 'default');
    check('no DAC: WASAPI only', await page.isChecked('#drv-wasapi') && await page.isDisabled('#drv-wdmks'));
    check('no DAC text', (await text('#caps')).startsWith('Nothing plays until a DAC is set up'));
    await page.click('#undo');
    check('undo brings the device back', (await page.$eval('#device', (s) => s.value)) === 'DAC A');
    check('undo leaves a clean form', await page.isDisabled('#save'));

    // The log: shown, cleared after its question, shown again empty.
    await page.click('#log-show');
    await waitFor('the log text', async () => (await text('#log-view')) === 'an earlier run\n');
    check('refresh and hide offered', (await text('#log-show')) === 'Refresh log' && await page.isVisible('#log-hide'));
    await page.click('#log-clear');
    check('clear asks first', await page.isVisible('#clear-ask'));
    await page.click('#clear-yes');
    await waitFor('the cleared button', async () => (await text('#log-clear')) === 'Log cleared');
    await waitFor('the emptied view', async () => (await text('#log-view')) === '(empty)');
    await page.click('#log-hide');
    check('hidden again', !(await page.isVisible('#log-view')) && (await text('#log-show')) === 'Show log');

    // Stopped: the save goes at once; an engine-only save reloads when the renderer answers.
    await page.fill('#latencyMs', '75');
    await page.click('#save');
    check('no question while stopped', !(await page.isVisible('#save-ask')));
    // A page that never reloads is the fault; a loaded machine may take a while to restart.
    const reloaded = page.waitForEvent('load', { timeout: 60000 });
    await waitFor('the engine-only message', async () => (await text('#overlay-msg')) === 'Saved. Audio engine restarted…');
    await reloaded;
    check('reloaded in place', page.url() === url);
    await waitFor('the saved latency after the reload', async () => (await page.inputValue('#latencyMs')) === '75');
    await page.close();

    // A new port: the browser goes there at the seventh attempt, without polling.
    page = await browser.newPage();
    await page.clock.install();
    await page.goto(url);
    await waitFor('the listing again', async () => (await text('#listing')).startsWith('Last scanned '));
    await page.route('http://10.1.2.3:8310/**', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<p id="moved">moved</p>' }));
    await page.$eval('#advanced', (d) => { d.open = true; });
    await page.fill('#httpPort', '8310');
    await page.fill('#eventPort', '8311');
    await page.click('#save');
    await waitFor('the restart message', async () => (await text('#overlay-msg')) === 'Saved. Restarting the renderer…');
    const moved = page.waitForURL('http://10.1.2.3:8310/renderer/setup');
    await page.clock.runFor(6000);
    check('not before the seventh attempt', page.url() === url);
    await page.clock.runFor(2000);
    await moved;

    // The same port but no answer: after 41 attempts the page gives up.
    await page.close();
    page = await browser.newPage();
    await page.clock.install();
    await page.goto(url);
    await waitFor('the listing', async () => (await text('#listing')).startsWith('Last scanned '));
    await page.route(/\/renderer\/api\/status\?t=/, (r) => r.abort());
    await page.fill('#friendlyName', 'Study');
    await page.$eval('#advanced', (d) => { d.open = true; });
    await page.fill('#httpPort', new URL(url).port);
    await page.fill('#eventPort', '8301');
    await page.click('#save');
    await waitFor('the restart message', async () => (await text('#overlay-msg')) === 'Saved. Restarting the renderer…');
    for (let i = 0; i < 60 && (await text('#overlay-msg')).startsWith('Saved'); ++i) {
      await page.clock.runFor(1000);
      await new Promise((r) => setTimeout(r, 20));
    }
    check('give-up message', (await text('#overlay-msg')) === 'The renderer has not come back. Check the PC it runs on.');
    await page.close();

    // The updates card, from scripted update states: network text stays text, a notes link
    // only for https, Install only in the service, and a busy state read again.
    page = await browser.newPage();
    await page.clock.install();
    let updates = {
      orvane: { product: 'renderer', version: '0.5.9',
        update: { available: true, version: '0.6.0', date: '2026-12-01', notes: '<img src=x onerror=alert(1)> faster',
          notes_url: 'javascript:alert(1)', changed: [] },
        last_update: { ok: false, rolled_back: true, suite: '0.5.8', message: 'installer failed', when: '2026-11-30 10:00 UTC' } },
      updateMode: 'fixes', busy: false, message: 'checked', autoPending: false, service: false };
    let reads = 0;
    await page.route(/\/renderer\/api\/updates$/, (r) => { reads++; r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(updates) }); });
    await page.goto(url);
    await waitFor('the banner', async () => page.isVisible('#upd-banner'));
    check('banner text ' + await text('#upd-text'), (await text('#upd-text')) ===
      "Version 0.6.0 is available (2026-12-01). What's new: <img src=x onerror=alert(1)> faster (javascript:alert(1))");
    check('no markup from the notes', (await page.$$('#upd-banner img, #upd-banner a')).length === 0);
    check('install only in the service', await page.isDisabled('#upd-install'));
    check('mode', (await page.$eval('#upd-mode', (s) => s.value)) === 'fixes');
    check('last update ' + await text('#upd-last'), (await text('#upd-last')) === 'Last update 2026-11-30 10:00 UTC: rolled back – installer failed');
    check('"checked" shows nothing', (await text('#upd-msg')) === '');

    updates = { ...updates, service: true, busy: true, message: 'checking' };
    updates.orvane = { ...updates.orvane, update: { ...updates.orvane.update, notes: '', notes_url: 'https://example.org/notes' } };
    delete updates.orvane.last_update;
    await page.reload();
    await waitFor('the busy line', async () => (await text('#upd-msg')) === 'checking…');
    check('check disabled while busy', await page.isDisabled('#upd-check'));
    check('install in the service', !(await page.isDisabled('#upd-install')));
    const link = await page.$eval('#upd-text a', (a) => [a.href, a.rel, a.textContent]);
    check('https notes link ' + link, link[0] === 'https://example.org/notes' && link[1] === 'noopener noreferrer');
    check('no last update line', (await text('#upd-last')) === '');
    const before = reads;
    await page.clock.runFor(2100);
    await waitFor('a second read while busy', async () => reads > before);
    await browser.close();
    console.log('page logic test passed');
  } catch (e) {
    console.error(e.stack || String(e));
    await browser.close();
    process.exit(1);
  }
})();
