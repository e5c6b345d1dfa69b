// The page tests' browser starts, renders, runs script and takes a screenshot.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch, waitFor } = require('./browser.js');

(async () => {
  const out = process.env.ORVANE_TEST_OUTPUT || fs.mkdtempSync('/tmp/browser-smoke-');
  fs.mkdirSync(out, { recursive: true });
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.setContent('<p id="p">before</p><script>setTimeout(() => { p.textContent = "after"; }, 50)</script>');
    await waitFor('the script to run', async () => (await page.textContent('#p')) === 'after');
    const shot = path.join(out, 'smoke.png');
    await page.screenshot({ path: shot });
    if (fs.statSync(shot).size < 100) throw new Error('empty screenshot');
    console.log('browser smoke test passed');
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
