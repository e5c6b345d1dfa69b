// The media server's setup page in a real browser: a music folder added through the
// folder picker, saved, the rescan followed on the status card, and the new albums seen
// through ContentDirectory Browse; screenshots in light and dark.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, checkNoPageErrors, waitFor } = require('../../support/browser/browser.js');
const { inPrivateLan, request: serverRequest, browse: serverBrowse } = require('../../support/browser/media_server.js');

const BIN = process.env.ORVANE_BIN_DIR;
const PORT = 19620;

inPrivateLan('10.80.0.1', __filename);
const request = (...args) => serverRequest(PORT, ...args);
const browse = async (id) => (await serverBrowse(PORT, id)).titles;

// Albums of tiny tagged FLAC files; every track of an album is a link to one file.
function makeAlbums(root, albums, tracks) {
  const tone = path.join(root, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', tone, 'synth', '0.05', 'sine', '440']);
  for (const album of albums) {
    const dir = path.join(root, 'Picked', album);
    fs.mkdirSync(dir, { recursive: true });
    const first = path.join(dir, '01 Track.flac');
    execFileSync('flac', ['-s', '-f', '-T', 'ALBUM=' + album, '-T', 'ARTIST=Page Test', '-T', 'TITLE=Track', '-o', first, tone]);
    for (let t = 2; t <= tracks; t++) fs.linkSync(first, path.join(dir, String(t).padStart(3, '0') + ' Track.flac'));
  }
  // A folder whose name is markup: the page must show it as text.
  fs.mkdirSync(path.join(root, 'Picked', '<img src=x onerror="window.__xss=1">'));
}

(async () => {
  const out = process.env.ORVANE_TEST_OUTPUT || fs.mkdtempSync('/tmp/setup-page-');
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync('/tmp/orvane-test-');
  let server = null;
  let browser = null;
  let newServer = 0;  // the run a restart started: not our child
  try {
    const albums = ['Alpha Sessions', 'Beta Live', 'Gamma Works'];
    makeAlbums(work, albums, 400);
    fs.copyFileSync(path.join(BIN, 'vestamar'), path.join(work, 'vestamar'));
    fs.chmodSync(path.join(work, 'vestamar'), 0o755);
    fs.writeFileSync(path.join(work, 'Vestamar.ini'),
      `[UPnP]\nfriendlyName=Page Test\nhttpPort=${PORT}\neventPort=${PORT + 1}\nlogFile=${work}/Vestamar.log\nlogLevel=1\n`);
    // Its data stays in the ini's folder; the maker's folder (updates) goes to a ProgramData of our own.
    fs.mkdirSync(path.join(work, 'data'));
    server = spawn(path.join(work, 'vestamar'), [], {
      cwd: work, stdio: 'ignore', env: { ...process.env, ProgramData: path.join(work, 'data') } });
    await waitFor('the server to answer', async () => (await request('GET', '/api/status')).status === 200, 20000);

    browser = await launch();
    const { page, errors } = await openPage(browser, { width: 1000, height: 900 }, { refuseDialogs: true });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`http://localhost:${PORT}/setup`);
    await waitFor('the settings to load', async () => (await page.textContent('#footLine')).includes('Vestamar.ini'));
    if (!(await page.textContent('#noFolders')).includes('No music folders yet')) throw new Error('empty folder list not shown');
    if (!(await page.isDisabled('#save'))) throw new Error('Save is enabled before any change');

    // The picker: from the drive list down to the folder, one level at a time.
    await page.click('#addFolder');
    await waitFor('the drive list', async () => (await page.textContent('#pickTitle')) === 'Choose a drive');
    const pick = async (name) => {
      const row = page.locator('#pickList button', { hasText: name }).first();
      await row.waitFor();
      await row.click();
    };
    await pick('Local disk');
    const parts = path.join(work, 'Picked').split('/').filter(Boolean);
    for (const part of parts) {
      await waitFor('the folder ' + part, async () => (await page.locator('#pickList button', { hasText: part }).count()) > 0);
      if (part === 'Picked') {
        await pick(part);
      } else {
        await page.locator('#pickList button').filter({ has: page.locator('span', { hasText: new RegExp('^' + part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') }) }).first().click();
      }
    }
    await waitFor('the picked folder', async () => (await page.textContent('#pickWhere')) === path.join(work, 'Picked'));
    await waitFor('its albums listed', async () => (await page.locator('#pickList button', { hasText: 'Beta Live' }).count()) === 1);
    const markup = await page.locator('#pickList button', { hasText: 'onerror' }).count();
    if (markup !== 1) throw new Error('a folder named with markup is not shown as text');
    if (await page.evaluate(() => window.__xss)) throw new Error('a folder name ran as markup');
    await page.screenshot({ path: path.join(out, 'folder-picker-light.png') });
    await page.click('#pickUse');
    await waitFor('the folder in the list', async () => (await page.textContent('#folderList')).includes(path.join(work, 'Picked')));
    if (await page.isDisabled('#save')) throw new Error('Save stays disabled after a change');
    if ((await page.textContent('#msg')) !== 'Unsaved changes') throw new Error('no "Unsaved changes"');

    // Save, then follow the rescan on the status card.
    const states = new Set();
    await page.click('#save');
    await waitFor('the save', async () => (await page.textContent('#msg')) === 'Saved - rescanning the library');
    await waitFor('the rescan to end', async () => {
      const state = await page.textContent('#stateLine');
      states.add(state.startsWith('Scanning') ? 'scanning' : state);
      return state === 'Ready' && (await page.textContent('#cTracks')) === (1200).toLocaleString('en-US') &&
        (await page.textContent('#lastScan')).startsWith('Rescan finished');
    }, 60000);
    if ((await page.textContent('#cAlbums')) !== '3') throw new Error('album count is not 3');
    console.log('status card states seen:', Array.from(states).join(', '));
    const ini = fs.readFileSync(path.join(work, 'Vestamar.ini'), 'utf8');
    if (!ini.includes('\nfolder=' + path.join(work, 'Picked') + '\n')) throw new Error('the folder is not in the ini file');

    // A control point now sees the new folder's albums.
    const titles = await browse('A');
    for (const a of albums) if (!titles.includes(a)) throw new Error('Browse of Albums lacks ' + a + ': ' + titles.join(', '));

    await page.screenshot({ path: path.join(out, 'setup-light.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    if (bg === 'rgb(243, 241, 236)') throw new Error('the dark scheme did not apply');
    await page.screenshot({ path: path.join(out, 'setup-dark.png'), fullPage: true });
    // On a phone the page fits the width.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(out, 'setup-phone-dark.png') });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) throw new Error('the page is ' + wide + ' px wide on a 390 px phone');
    await page.setViewportSize({ width: 1000, height: 900 });

    // Ticking and unticking a tag is no change; a refused port is shown under its field.
    await page.emulateMedia({ colorScheme: 'light' });
    const tag = page.locator('.optTag[value="conductor"]');
    await tag.check();
    if (await page.isDisabled('#save')) throw new Error('ticking a tag does not enable Save');
    await tag.uncheck();
    if (!(await page.isDisabled('#save'))) throw new Error('unticking the tag does not give the clean state back');
    await page.fill('#httpPort', '80');
    await page.click('#save');
    await waitFor('the port message', async () => (await page.textContent('#err-httpPort')) === 'use a port from 1024 to 65535');
    if ((await page.inputValue('#httpPort')) !== '80') throw new Error('the form lost the edited port');

    // A new HTTP port: the page waits for the new run on localhost and loads its page there.
    const before = JSON.parse((await request('GET', '/api/status')).body).instance;
    await page.fill('#httpPort', String(PORT + 5));
    await page.click('#save');
    await waitFor('the restart overlay', async () => page.isVisible('#restarting'));
    await page.waitForURL(`http://localhost:${PORT + 5}/setup`, { timeout: 60000 });
    await waitFor('the new page', async () => (await page.inputValue('#httpPort')) === String(PORT + 5), 20000);
    const after = await page.evaluate(async () => (await (await fetch('/api/status')).json()).instance);
    if (after === before) throw new Error('the same run answers after the restart');
    newServer = Number(after.split('-')[0]);
    checkNoPageErrors(errors);
    console.log('setup page test passed; screenshots in', out);
  } finally {
    if (browser) await browser.close();
    if (server) server.kill('SIGINT');
    if (newServer) try { process.kill(newServer, 'SIGINT'); } catch (e) { /* already gone */ }
    if (work.startsWith('/tmp/orvane-test-')) fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
