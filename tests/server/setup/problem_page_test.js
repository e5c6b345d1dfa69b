// The media server's setup page when something is wrong, at both widths: the tagged count
// beside tracks whose tags came only from their names, an update service that cannot be
// reached, the server going away and coming back, and every control named and every
// status text readable. Screenshots go to $ORVANE_TEST_OUTPUT.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, check, checkNoPageErrors, waitFor, checkAtBothWidths } = require('../../support/browser/browser.js');
const { inPrivateLan, request: serverRequest } = require('../../support/browser/media_server.js');

const BIN = process.env.ORVANE_BIN_DIR;
const PORT = 19660;
const TEXTS = ['#stateLine', '.counts span', '.note', '.error', '.msg', '#updateMsg', '#lastUpdate', '.tagline',
  'ul.problems', 'footer'];

inPrivateLan('10.83.0.1', __filename);
const request = (...args) => serverRequest(PORT, ...args);

// Two tracks tagged in their files, one whose tags can only come from its names.
function makeMusic(root) {
  const tone = path.join(root, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', tone, 'synth', '0.05', 'sine', '440']);
  const flac = (file, tags) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('flac', ['-s', '-f', ...tags.flatMap((t) => ['-T', t]), '-o', file, tone]);
  };
  flac(path.join(root, 'Music/Tagged/01 One.flac'), ['ALBUM=Tagged', 'ARTIST=Page Test', 'TITLE=One']);
  flac(path.join(root, 'Music/Tagged/02 Two.flac'), ['ALBUM=Tagged', 'ARTIST=Page Test', 'TITLE=Two']);
  flac(path.join(root, 'Music/Someone - Named Only (2001)/01 - Song.flac'), []);
}

(async () => {
  const out = process.env.ORVANE_TEST_OUTPUT || fs.mkdtempSync('/tmp/problem-page-');
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync('/tmp/orvane-test-');
  let server = null;
  let browser = null;
  const env = { ...process.env, ORVANE_UPDATE_TEST_ORIGIN: 'https://updates.invalid', ORVANE_UPDATE_TEST_KEY: '0'.repeat(128) };
  const start = () => spawn(path.join(work, 'vestamar'), [], { cwd: work, stdio: 'ignore', env });
  const stop = async () => {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGINT');
    await gone;
    server = null;
  };
  try {
    makeMusic(work);
    fs.copyFileSync(path.join(BIN, 'vestamar'), path.join(work, 'vestamar'));
    fs.chmodSync(path.join(work, 'vestamar'), 0o755);
    fs.writeFileSync(path.join(work, 'Vestamar.ini'),
      `[UPnP]\nfriendlyName=Problem Test\nhttpPort=${PORT}\neventPort=${PORT + 1}\nfolder=${work}/Music\n` +
      `tagsFromNames=1\nlogFile=${work}/Vestamar.log\nlogLevel=1\n`);
    server = start();
    await waitFor('the server to answer', async () => (await request('GET', '/api/status')).status === 200, 20000);

    browser = await launch();
    const { page, errors } = await openPage(browser, { width: 1000, height: 900 });
    const text = (sel) => page.textContent(sel);
    const shots = async (name) => {
      await page.$eval('#logPart', (d) => { d.open = true; });
      await checkAtBothWidths(page, out, name, TEXTS);
    };
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`http://localhost:${PORT}/setup`);
    await waitFor('the scanned library', async () => (await text('#stateLine')) === 'Ready' && (await text('#cTracks')) === '3', 30000);
    // The named-only track has a title and an album now, but none of its own.
    check('tracks with tags: ' + (await text('#cTagged')), (await text('#cTagged')) === '2');

    // The update service cannot be reached: the page says what failed, in words.
    await page.click('#checkUpdates');
    const wanted = 'check failed: could not connect to the update service (name not resolved)';
    await waitFor('the failed check in words', async () => (await text('#updateMsg')) === wanted, 40000);
    await shots('ready');

    // The server goes away: the page stops saying "Ready", and an action says it failed.
    await stop();
    await waitFor('the page to notice', async () => (await text('#stateLine')) === 'Could not reach the server', 30000);
    check('the dot is no longer green', (await page.$eval('#dot', (d) => d.className)) === 'dot gone');
    await page.click('#checkUpdates');
    await waitFor('the failed action', async () => (await text('#updateMsg')) === 'Could not reach the server');
    await page.$eval('#logPart', (d) => { d.open = true; });
    await page.click('#showLog');
    await waitFor('the failed log read', async () => (await text('#msg')) === 'Could not reach the server');
    await shots('server-gone');

    // Back again: the page is "Ready" and says no more that it cannot reach the server.
    server = start();
    await waitFor('the page to see the server again', async () => (await text('#stateLine')) === 'Ready', 30000);
    await waitFor('the stale messages to clear', async () =>
      (await text('#msg')) === '' && (await text('#updateMsg')) !== 'Could not reach the server');
    check('the dot is green again', (await page.$eval('#dot', (d) => d.className)) === 'dot');
    await shots('server-back');
    checkNoPageErrors(errors);
    console.log('problem page test passed; screenshots in', out);
  } finally {
    if (browser) await browser.close();
    if (server) server.kill('SIGINT');
    if (work.startsWith('/tmp/orvane-test-')) fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
