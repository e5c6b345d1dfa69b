// The untagged-albums page in a real browser, end to end: an untagged album of a FLAC and a
// WAV file in a running vestamar whose MusicBrainz address is a stand-in served here, found
// on the page, looked up by its track layout, a release chosen, the tags written into the
// files and a cover saved. metaflac, flac, ffprobe and ffmpeg then check the files, and
// ContentDirectory Browse shows the new tags and the cover. Screenshots in light and dark.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, openPage, checkNoPageErrors, waitFor, pageProblems } = require('../../../support/browser/browser.js');
const { inPrivateLan, request: serverRequest, browse: serverBrowse } = require('../../../support/browser/media_server.js');

const BIN = process.env.ORVANE_BIN_DIR;
const PORT = 19640;
const MB_PORT = 19650;

inPrivateLan('10.82.0.1', __filename);
const request = (...args) => serverRequest(PORT, ...args);
const browse = (id) => serverBrowse(PORT, id);

// A release in the service's XML form, with the given tracks of [title, ms].
function releaseXml(id, title, date, country, tracks) {
  let x = `<release id="${id}"><title>${title}</title><status>Official</status><date>${date}</date>` +
    `<country>${country}</country><barcode>5012345678900</barcode>` +
    '<artist-credit><name-credit><artist id="a1"><name>Stand-In Ensemble</name></artist></name-credit></artist-credit>' +
    '<release-group><first-release-date>' + date + '</first-release-date></release-group>' +
    '<label-info-list><label-info><label><name>Test Label</name></label></label-info></label-info-list>' +
    `<medium-list count="1"><medium><position>1</position><track-list count="${tracks.length}">`;
  tracks.forEach(([t, ms], i) => {
    x += `<track><position>${i + 1}</position><length>${ms}</length><recording><title>${t}</title>` +
      '<artist-credit><name-credit><artist id="a1"><name>Stand-In Ensemble</name></artist></name-credit></artist-credit>' +
      '<relation-list target-type="work"><relation><work><relation-list target-type="artist">' +
      '<relation type="composer"><artist><name>Ada Composer</name></artist></relation>' +
      '</relation-list></work></relation></relation-list></recording></track>';
  });
  return x + '</track-list></medium></medium-list></release>';
}
const metadata = (inner) => '<?xml version="1.0" encoding="UTF-8"?><metadata xmlns="http://musicbrainz.org/ns/mmd-2.0#">' + inner + '</metadata>';

// The stand-in of the MusicBrainz service: a disc-id answer with two releases, and each
// release's details.
function musicBrainzStandIn(seen) {
  const tracks = [['First Light', 3000], ['Second Wind', 4000]];
  const releases = {
    'rel-a': releaseXml('rel-a', 'Quiet Songs', '1999-05-01', 'GB', tracks),
    // Markup in a release title must reach the page as text.
    'rel-b': releaseXml('rel-b', 'Quiet Songs &lt;img src=x onerror="window.__xss=1"&gt;', '2005', 'US', tracks),
  };
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, accept: req.headers.accept, agent: req.headers['user-agent'] });
    const url = new URL(req.url, 'http://stand-in');
    let body = null;
    if (url.pathname === '/ws/2/discid/-' && url.searchParams.get('toc')) {
      body = metadata('<disc id="-"><release-list count="2">' + releases['rel-a'] + releases['rel-b'] + '</release-list></disc>');
    } else {
      const m = url.pathname.match(/^\/ws\/2\/release\/([a-z-]+)$/);
      if (m && releases[m[1]]) body = metadata(releases[m[1]]);
    }
    if (body === null) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'application/xml; charset=utf-8' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(MB_PORT, '127.0.0.1', () => resolve(server)));
}

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });
const audioMd5 = (file) => run('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a', '-f', 'md5', '-']).trim();

(async () => {
  const out = process.env.ORVANE_TEST_OUTPUT || fs.mkdtempSync('/tmp/untagged-page-');
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync('/tmp/orvane-test-');
  let server = null, browser = null, standIn = null;
  try {
    // An album whose files have no tags: a FLAC and a WAV, 16-bit 44.1 kHz.
    const album = path.join(work, 'Music', 'Quiet Songs');
    fs.mkdirSync(album, { recursive: true });
    const flacFile = path.join(album, '01 First.flac'), wavFile = path.join(album, '02 Second.wav');
    run('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', path.join(work, 'one.wav'), 'synth', '3', 'sine', '440', 'gain', '-6']);
    run('flac', ['-s', '-f', '-o', flacFile, path.join(work, 'one.wav')]);
    run('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', wavFile, 'synth', '4', 'sine', '660', 'gain', '-6']);
    const flacMd5 = run('metaflac', ['--show-md5sum', flacFile]).trim();
    const flacAudio = audioMd5(flacFile), wavAudio = audioMd5(wavFile);
    // Two tagged copies of another album: one with a cover and a genre, one with neither.
    const copyWith = path.join(work, 'Music', 'Someone - Offer Test'), copyWithout = path.join(work, 'Music', 'Offer Test (24-96)');
    for (const [dir, genre] of [[copyWith, 'Jazz'], [copyWithout, '']]) {
      fs.mkdirSync(dir);
      const tags = ['-T', 'ALBUM=Offer Test', '-T', 'ARTIST=Someone', '-T', 'TITLE=Only Song', '-T', 'TRACKNUMBER=1'];
      if (genre) tags.push('-T', 'GENRE=' + genre);
      run('flac', ['-s', '-f', ...tags, '-o', path.join(dir, '01 Only Song.flac'), path.join(work, 'one.wav')]);
    }
    run('convert', ['-size', '300x300', 'xc:teal', path.join(copyWith, 'folder.jpg')]);
    // Local pictures are taken from inside the music folders only.
    fs.mkdirSync(path.join(work, 'Music', 'Scans'));
    const coverSource = path.join(work, 'Music', 'Scans', 'scan of the sleeve.png');
    run('convert', ['-size', '1200x900', 'gradient:navy-gold', coverSource]);

    const seen = [];
    standIn = await musicBrainzStandIn(seen);
    fs.copyFileSync(path.join(BIN, 'vestamar'), path.join(work, 'vestamar'));
    fs.chmodSync(path.join(work, 'vestamar'), 0o755);
    fs.writeFileSync(path.join(work, 'Vestamar.ini'),
      `[UPnP]\nfriendlyName=Untagged Test\nhttpPort=${PORT}\neventPort=${PORT + 1}\nfolder=${path.join(work, 'Music')}\n` +
      `musicBrainzUrl=http://127.0.0.1:${MB_PORT}/ws/2/\nlogFile=${work}/Vestamar.log\nlogLevel=1\n`);
    // Its data stays in the ini's folder; the maker's folder (updates) goes to a ProgramData of our own.
    fs.mkdirSync(path.join(work, 'data'));
    server = spawn(path.join(work, 'vestamar'), [], {
      cwd: work, stdio: 'ignore', env: { ...process.env, ProgramData: path.join(work, 'data') } });
    const listed = async () => {
      const r = await request('GET', '/api/untagged');
      return r.status === 200 ? JSON.parse(r.body) : null;
    };
    await waitFor('the untagged album and the offers in the list', async () => {
      const d = await listed();
      return d && d.albums.length === 1 && d.albums[0].tracks === 2 && d.local.length === 2 ? d : null;
    }, 30000);

    browser = await launch();
    const { page, errors } = await openPage(browser, { width: 1100, height: 900 }, { refuseDialogs: true });
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ url: r.url(), headers: r.headers(), body: r.postData() });
    });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`http://localhost:${PORT}/untagged`);
    const block = page.locator('.album').first();
    await waitFor('the album on the page', async () => (await block.locator('h3').textContent()) === 'Quiet Songs – ');
    if (!(await block.textContent()).includes('2 track(s), ')) throw new Error('no track count on the album');
    if ((await block.locator('.status').textContent()) !== 'not looked up') throw new Error('the status is not "not looked up"');
    await page.screenshot({ path: path.join(out, 'untagged-light.png'), fullPage: true });

    // The other copy's cover and genre, offered to the copy without them.
    const headings = await page.locator('#localList h4').allTextContents();
    if (headings.join('|') !== 'Albums without a genre (1)|Albums without a cover (1)') throw new Error('offer groups: ' + headings);
    const offers = await page.textContent('#localList');
    for (const t of ['Offer Test - Someone', copyWithout, 'Now: cover none · genre none in the files',
                     '→ genre "Jazz" (kept in the server; the files are not changed)', 'from: ' + copyWith,
                     '→ new file: ' + path.join(copyWithout, 'cover.jpg'), 'from: ' + path.join(copyWith, 'folder.jpg')])
      if (!offers.includes(t)) throw new Error('the offers lack ' + t + ': ' + offers);
    await page.click('#copyTicked');
    if ((await page.textContent('#msg')) !== 'Tick at least one') throw new Error('nothing ticked, yet no "Tick at least one"');
    for (const box of await page.locator('#localList input[type=checkbox]').all()) await box.check();
    await page.click('#copyTicked');
    const question = await page.textContent('#copyQuestion');
    if (question !== 'Copy 1 cover(s) into the album folders shown, and keep 1 genre(s) in the server?') throw new Error('copy question: ' + question);
    await page.screenshot({ path: path.join(out, 'untagged-offers-light.png'), fullPage: true });
    await page.click('#copyYes');
    await waitFor('the offers applied', async () => (await page.textContent('#msg')) === '1 cover(s) copied, 1 genre(s) filled');
    if (!fs.readFileSync(path.join(copyWithout, 'cover.jpg')).equals(fs.readFileSync(path.join(copyWith, 'folder.jpg'))))
      throw new Error('the cover was not copied');
    await waitFor('nothing left to offer after the rescan', async () => {
      await page.reload();
      await page.locator('#localList p').first().waitFor({ timeout: 5000 }).catch(() => {});
      return (await page.textContent('#localList')).startsWith('Nothing to offer');
    }, 30000);

    // Look up: the stand-in answers the disc id with two releases to choose from.
    await block.locator('button', { hasText: /^Look up$/ }).click();
    await waitFor('the releases to choose from', async () => (await block.locator('select option').count()) === 2, 30000);
    const status = await block.locator('.status').textContent();
    if (!status.startsWith('choose a release')) throw new Error('status after the lookup: ' + status);
    const options = await block.locator('select option').allTextContents();
    if (options[0] !== 'MusicBrainz — Stand-In Ensemble – Quiet Songs (1999-05-01, GB, Test Label) - 5012345678900')
      throw new Error('first release shown as ' + options[0]);
    if (!options[1].includes('<img src=x onerror="window.__xss=1">')) throw new Error('markup in a title not shown as text: ' + options[1]);
    if (!(await block.locator('button', { hasText: 'Look up again' }).count())) throw new Error('no "Look up again"');
    if (!seen.some((s) => s.url.startsWith('/ws/2/discid/-?toc=1+2+'))) throw new Error('no disc-id query: ' + JSON.stringify(seen));
    if (seen[0].accept !== 'application/xml') throw new Error('Accept sent: ' + seen[0].accept);
    await page.screenshot({ path: path.join(out, 'untagged-choose-light.png'), fullPage: true });
    // The release list is named for a screen reader, and the status texts are readable.
    const readable = async (what, texts) => {
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        const problems = await pageProblems(page, texts);
        if (problems.length) throw new Error(what + ' (' + scheme + '): ' + problems.join('; '));
      }
      await page.emulateMedia({ colorScheme: 'light' });
    };
    await readable('the release list', ['.status', '.small', '.note', '.msg', '.grey', '.amber', '.red', '.green']);

    // Choose the first release and check the changes.
    await block.locator('select').selectOption('rel-a');
    await block.locator('button', { hasText: 'Show the changes' }).click();
    await waitFor('the preview table', async () => (await block.locator('table tr').count()) > 1, 30000);
    if (!seen.some((s) => s.url.startsWith('/ws/2/release/rel-a?inc='))) throw new Error('the release was not fetched');
    const table = await block.locator('table').textContent();
    for (const t of ['First Light', 'Second Wind', 'Quiet Songs', 'Stand-In Ensemble', '1999', 'Ada Composer', '01 First.flac', '02 Second.wav'])
      if (!table.includes(t)) throw new Error('the preview lacks ' + t);
    await readable('the preview', ['th', 'td']);
    const writeButton = block.locator('button', { hasText: 'Write into files (2)…' });
    if (await writeButton.isDisabled()) throw new Error('Write into files is disabled: ' + table);
    await page.screenshot({ path: path.join(out, 'untagged-preview-light.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    if (bg === 'rgb(243, 241, 236)') throw new Error('the dark scheme did not apply');
    await page.screenshot({ path: path.join(out, 'untagged-preview-dark.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(out, 'untagged-phone-dark.png') });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) throw new Error('the page is ' + wide + ' px wide on a 390 px phone');
    await page.setViewportSize({ width: 1100, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });

    // A cover from a local picture: shown, then saved as Cover.jpg, while the album is listed.
    await block.locator('button', { hasText: 'Cover from the internet…' }).click();
    await block.locator('input[aria-label="Image address"]').fill(coverSource);
    await block.locator('button', { hasText: /^Show$/ }).click();
    await waitFor('the picture shown', async () => (await block.locator('.cover .small').textContent()) === '1000 × 750 px');
    await block.locator('button', { hasText: 'Save as Cover.jpg…' }).click();
    const saveText = await block.locator('.cover .confirm').textContent();
    if (!saveText.startsWith('Save this image as ' + album + '/Cover.jpg?')) throw new Error('save confirmation: ' + saveText);
    await page.screenshot({ path: path.join(out, 'untagged-cover-light.png'), fullPage: true });
    await block.locator('button', { hasText: 'Confirm save' }).click();
    await waitFor('the cover saved', async () => (await page.textContent('#msg')) === 'saved ' + album + '/Cover.jpg (1000 x 750 px)');

    // Write, confirmed on the page.
    await writeButton.click();
    const confirmText = await block.locator('.confirm', { hasText: 'Write the new tags' }).textContent();
    if (!confirmText.includes('2 file(s) marked yes in ' + album)) throw new Error('write confirmation: ' + confirmText);
    await block.locator('button', { hasText: 'Confirm write' }).click();
    // The status says "written" at once, and its note counts the files once the writing
    // has ended; the rescan asked for then takes the now tagged album off the list, which
    // may come before the page loads the list again.
    await waitFor('the write shown', async () => {
      const list = await page.textContent('#albumList');
      return list.includes('written into files') || list.includes('No album without tags.');
    }, 30000);
    await waitFor('the writing ended', async () => {
      const d = await listed();
      return d && (d.albums.length === 0 || (d.albums[0].note || '').startsWith('tags written into 2 of 2 file(s)'));
    }, 30000);

    for (const p of posts) {
      if (p.headers['x-setup'] !== '1' || !p.headers['content-type'].startsWith('application/x-www-form-urlencoded'))
        throw new Error('a POST without the setup header or form type: ' + p.url);
    }
    if (await page.evaluate(() => window.__xss)) throw new Error('text from the network ran as markup');
    checkNoPageErrors(errors);

    // The files: new tags, the same audio, a whole FLAC stream.
    const tags = run('metaflac', ['--export-tags-to=-', flacFile]);
    for (const t of ['TITLE=First Light', 'ALBUM=Quiet Songs', 'ARTIST=Stand-In Ensemble', 'TRACKNUMBER=1', 'DATE=1999', 'COMPOSER=Ada Composer'])
      if (!tags.split('\n').includes(t)) throw new Error('the FLAC lacks ' + t + ':\n' + tags);
    if (run('metaflac', ['--show-md5sum', flacFile]).trim() !== flacMd5) throw new Error('the FLAC audio MD5 changed');
    run('flac', ['-t', '-s', flacFile]);
    const wavTags = JSON.parse(run('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', wavFile])).format.tags || {};
    const lower = Object.fromEntries(Object.entries(wavTags).map(([k, v]) => [k.toLowerCase(), v]));
    if (lower.title !== 'Second Wind' || lower.album !== 'Quiet Songs' || lower.artist !== 'Stand-In Ensemble')
      throw new Error('the WAV tags: ' + JSON.stringify(wavTags));
    if (audioMd5(flacFile) !== flacAudio || audioMd5(wavFile) !== wavAudio) throw new Error('the audio changed');
    const coverFile = path.join(album, 'Cover.jpg');
    const probe = JSON.parse(run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of', 'json', coverFile])).streams[0];
    if (probe.codec_name !== 'mjpeg' || probe.width !== 1000 || probe.height !== 750) throw new Error('Cover.jpg: ' + JSON.stringify(probe));
    if (fs.existsSync(coverFile + '.orvanetmp')) throw new Error('the temporary cover file was left behind');

    // A control point browsing the albums sees the new tags and the cover.
    const found = await waitFor('the album with its new tags in Browse', async () => {
      const albums = await browse('A');
      const a = albums.containers.find((c) => c.title === 'Quiet Songs');
      if (!a || !a.art) return null;
      const tracks = await browse(a.id);
      const titles = tracks.items.map((i) => i.title).join('|');
      return titles === 'First Light|Second Wind' && tracks.items.every((i) => i.artist === 'Stand-In Ensemble' && i.art) ? { a, tracks } : null;
    }, 30000);
    const art = await request('GET', new URL(found.a.art).pathname);
    if (art.status !== 200 || !art.bytes.equals(fs.readFileSync(coverFile))) throw new Error('the album art is not the saved Cover.jpg');
    await page.reload();
    await waitFor('the page without the album', async () => (await page.textContent('#albumList')).includes('No album without tags.'));
    await page.screenshot({ path: path.join(out, 'untagged-done-light.png'), fullPage: true });
    console.log('untagged page test passed; screenshots in', out);
  } finally {
    if (browser) await browser.close();
    if (server) server.kill('SIGINT');
    if (standIn) standIn.close();
    if (work.startsWith('/tmp/orvane-test-')) fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
