#include "renderer/web/setup_page.h"

#include <httplib.h>

namespace {

// Everything the page shows of the network (titles, names, log lines, update notes) goes
// in through textContent, never as markup.
const char kPage[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Orvane Lumetra Network Renderer - Setup</title>
<style>
:root{--bg:#f3f4f6;--card:#fff;--text:#1a1d23;--muted:#5d6572;--line:#d8dce2;--accent:#2459d6;--accent-text:#fff;--ok:#15803d;--warn:#b45309;--bad:#c81e1e;--grey:#9aa1ac;--input:#fff;--shade:rgba(20,22,28,.55);--banner:#e8effd}
@media (prefers-color-scheme:dark){:root{--bg:#101217;--card:#1a1e26;--text:#e5e7eb;--muted:#9aa3b0;--line:#2e3440;--accent:#6b9bff;--accent-text:#0b1020;--ok:#4ade80;--warn:#fbbf24;--bad:#f87171;--grey:#6b7280;--input:#11141a;--shade:rgba(0,0,0,.65);--banner:#1c2740}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--text);font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;padding-bottom:96px}
.wrap{max-width:760px;margin:0 auto;padding:16px}
header{display:flex;align-items:center;gap:14px;margin:8px 0 16px}
header img{width:56px;height:56px;border-radius:12px;object-fit:cover;flex:none}
h1{font-size:1.45rem;margin:0;line-height:1.2;overflow-wrap:anywhere}
.sub{color:var(--muted);font-size:.92rem}
.card{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:16px;margin:0 0 14px}
.card h2,.card summary{font-size:1.08rem;margin:0 0 12px;font-weight:600}
details.card summary{cursor:pointer;margin:0;list-style-position:inside}
details.card[open] summary{margin-bottom:12px}
.field{margin:0 0 14px}
.field>label,.field>.label{display:block;font-weight:600;margin:0 0 6px}
.check{display:flex;align-items:center;gap:10px;font-weight:600}
.check input{width:22px;height:22px;margin:0;flex:none}
input[type=text],input[type=number],select{width:100%;font:inherit;color:var(--text);background:var(--input);border:1px solid var(--line);border-radius:10px;padding:10px 12px;min-height:44px}
input:focus,select:focus,button:focus-visible{outline:2px solid var(--accent);outline-offset:1px}
.unit{display:flex;align-items:center;gap:10px}
.unit input{max-width:160px}
.unit span{color:var(--muted);font-size:.92rem}
.help{color:var(--muted);font-size:.88rem;margin-top:5px}
.err{color:var(--bad);font-size:.9rem;margin-top:4px;min-height:0}
.err:empty{display:none}
button{font:inherit;border-radius:10px;border:1px solid var(--line);background:var(--card);color:var(--text);padding:9px 16px;min-height:44px;cursor:pointer}
button.primary{background:var(--accent);border-color:var(--accent);color:var(--accent-text);font-weight:600}
button:disabled{opacity:.45;cursor:default}
.row{display:flex;flex-wrap:wrap;gap:10px;align-items:center}
.radio{display:flex;gap:18px;flex-wrap:wrap}
.radio label{display:flex;align-items:center;gap:8px;font-weight:500}
.radio input{width:20px;height:20px;margin:0}
.radio label.off{opacity:.4}
code{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.88rem;overflow-wrap:anywhere}
.ask{border:1px solid var(--line);border-left:4px solid var(--warn);border-radius:10px;padding:12px;margin-top:10px;background:var(--bg)}
.ask p{margin:0 0 10px}
.status-row{display:flex;align-items:center;gap:10px}
.dot{width:12px;height:12px;border-radius:50%;background:var(--grey);flex:none}
.dot.green{background:var(--ok)}.dot.amber{background:var(--warn)}.dot.red{background:var(--bad)}
#state-text{font-weight:600;flex:1}
#volume{color:var(--muted);font-size:.92rem}
.now{display:flex;gap:14px;margin-top:14px;align-items:flex-start}
.cover{width:96px;height:96px;border-radius:10px;background:var(--bg);border:1px solid var(--line);display:flex;align-items:center;justify-content:center;font-size:38px;color:var(--muted);flex:none;overflow:hidden;position:relative}
.cover img{width:100%;height:100%;object-fit:cover;position:absolute;inset:0}
.meta{min-width:0}
.meta div{overflow-wrap:anywhere}
#np-title{font-weight:600;font-size:1.05rem}
#np-format{color:var(--muted);font-size:.88rem;margin-top:4px}
.bar{height:6px;background:var(--line);border-radius:3px;overflow:hidden;margin-top:14px}
#bar-fill{height:100%;width:0;background:var(--accent)}
.times{display:flex;justify-content:space-between;color:var(--muted);font-size:.85rem;margin-top:4px;font-variant-numeric:tabular-nums}
#next-line{color:var(--muted);font-size:.9rem;margin-top:8px;overflow-wrap:anywhere}
#log-view{white-space:pre-wrap;overflow-wrap:anywhere;max-height:360px;overflow:auto;background:var(--bg);border:1px solid var(--line);border-radius:10px;padding:10px;font:12px/1.4 ui-monospace,Menlo,Consolas,monospace;margin-top:10px}
.banner{background:var(--banner);border-radius:10px;padding:12px;margin-bottom:12px}
.banner a{color:var(--accent)}
.msg{min-height:1.2em;font-size:.92rem;color:var(--muted);margin-top:8px}
footer{color:var(--muted);font-size:.85rem;padding:6px 2px 20px}
footer div{margin:3px 0;overflow-wrap:anywhere}
#bar{position:fixed;left:0;right:0;bottom:0;background:var(--card);border-top:1px solid var(--line);z-index:5}
#bar .in{max-width:760px;margin:0 auto;padding:10px 16px;display:flex;gap:10px;align-items:center;flex-wrap:wrap}
#bar-msg{flex:1;min-width:180px;font-size:.9rem;color:var(--muted)}
.warn{color:var(--warn)!important}.fail{color:var(--bad)!important}
#save-ask{flex-basis:100%;margin:0 0 4px}
#overlay{position:fixed;inset:0;background:var(--shade);display:flex;align-items:center;justify-content:center;z-index:10;padding:20px}
#overlay[hidden]{display:none}
#overlay .box{background:var(--card);color:var(--text);border-radius:14px;padding:22px;max-width:420px;text-align:center}
.spin{width:38px;height:38px;border:4px solid var(--line);border-top-color:var(--accent);border-radius:50%;margin:0 auto 14px;animation:s 1s linear infinite}
@keyframes s{to{transform:rotate(360deg)}}
[hidden]{display:none!important}
</style>
</head>
<body>
<div class="wrap">
<header>
  <img id="logo" src="/renderer/images/LogoOrvane.jpg" alt="">
  <div><h1 id="title">Orvane Lumetra Network Renderer</h1><div class="sub" id="subtitle">Renderer setup</div></div>
</header>

<section class="card" id="status-card" aria-live="polite">
  <div class="status-row"><span class="dot" id="dot"></span><span id="state-text">Connecting…</span><span id="volume"></span></div>
  <div id="now" class="now" hidden>
    <div class="cover"><span>♪</span><img id="cover" alt="" hidden></div>
    <div class="meta"><div id="np-title"></div><div id="np-artist"></div><div id="np-album"></div><div id="np-format"></div></div>
  </div>
  <div id="progress" hidden><div class="bar"><div id="bar-fill"></div></div><div class="times"><span id="pos">0:00</span><span id="dur"></span></div></div>
  <div id="next-line" hidden></div>
</section>

<form id="form" novalidate autocomplete="off">
<section class="card">
  <h2>Renderer</h2>
  <div class="field"><label for="friendlyName">Name</label>
    <input type="text" id="friendlyName" maxlength="64">
    <div class="help">The name control points show. Empty uses the name in grey.</div>
    <div class="err" id="err-friendlyName"></div></div>
  <div class="field"><span class="label">Device identity (UDN)</span>
    <div class="row"><code id="udn"></code><button type="button" id="udn-btn">Regenerate UDN</button></div>
    <div class="help">Control points recognise the renderer by it.</div>
    <div class="ask" id="udn-ask" hidden><p id="udn-ask-text"></p><div class="row"><button type="button" class="primary" id="udn-yes">Confirm Regenerate UDN</button><button type="button" id="udn-no">Cancel</button></div></div>
    <div class="err" id="udn-msg"></div></div>
</section>

<section class="card">
  <h2>Output device</h2>
  <div class="field"><label for="device">Device</label>
    <select id="device"></select>
    <div class="help" id="caps"></div>
    <div class="help" id="listing">Listing devices…</div>
    <div class="help">Each DAC's driver, latency, bit depth, rate cap, downsampling and DoP are remembered when you save, shown again when that DAC is chosen, and used automatically when it is plugged in while the selected DAC is not connected.</div>
    <div class="err" id="err-outputDevice"></div></div>
  <div class="field"><span class="label">Driver</span>
    <div class="radio">
      <label id="drv-wdmks-l"><input type="radio" name="driver" id="drv-wdmks" value="wdmks">WDM-KS</label>
      <label id="drv-wasapi-l"><input type="radio" name="driver" id="drv-wasapi" value="wasapi">WASAPI exclusive</label>
    </div>
    <div class="help">Both play bit-perfect and exclusively; WDM-KS talks to the driver most directly.</div></div>
</section>

<section class="card">
  <h2>Playback</h2>
  <div class="field"><label for="maxBitDepth">Max bit depth</label>
    <select id="maxBitDepth"><option value="0">Auto select</option><option value="16">16-bit</option><option value="24">24-bit</option><option value="32">32-bit</option></select>
    <div class="help">The deepest format the DAC is opened with.</div>
    <div class="err" id="err-maxBitDepth"></div></div>
  <div class="field"><label for="nativeBitDepth">Bit depth playback</label>
    <select id="nativeBitDepth"><option value="1">Play at native bit depth</option><option value="0">Always use max bit depth</option></select>
    <div class="help">Native opens the DAC at the track's own depth when it can.</div></div>
  <div class="field"><label for="maxSampleRate">Max sample rate</label>
    <select id="maxSampleRate"><option value="0">No cap</option></select>
    <div class="help">Tracks above the cap are resampled down to it.</div>
    <div class="err" id="err-maxSampleRate"></div></div>
  <div class="field"><label class="check"><input type="checkbox" id="autoDownsample">Automatic downsampling</label>
    <div class="help">Resample a track whose rate the DAC cannot play, instead of refusing it.</div></div>
  <div class="field"><label class="check"><input type="checkbox" id="pinCores">Pin threads to cores (4-core CPUs)</label>
    <div class="help">Only on a PC with exactly four cores, after the renderer restarts: core 0 is left to the system, network and control run on core 1, the audio engine on core 2 and the audio render thread alone on core 3.</div></div>
  <div class="field"><label class="check"><input type="checkbox" id="enableDoP">DSD over PCM (DoP)</label>
    <div class="help">Send DSD to the DAC as DoP; off converts DSD to PCM.</div></div>
  <div class="field"><label for="latencyMs">Target latency</label>
    <div class="unit"><input type="number" id="latencyMs" min="10" max="2000" inputmode="numeric"><span>ms (default 50)</span></div>
    <div class="help">The DAC's buffer; raise it if playback stutters.</div>
    <div class="err" id="err-latencyMs"></div></div>
  <div class="field"><label for="idleTimeoutSec">Release the device when stopped after</label>
    <div class="unit"><input type="number" id="idleTimeoutSec" min="0" max="3600" inputmode="numeric"><span>seconds (0 = never)</span></div>
    <div class="help">Other programs can use the DAC once it is released.</div>
    <div class="err" id="err-idleTimeoutSec"></div></div>
</section>

<section class="card">
  <h2>Logging</h2>
  <div class="field"><label class="check"><input type="checkbox" id="logToFile">Write a log file</label>
    <div class="help" id="log-path"></div></div>
  <div class="field"><label class="check"><input type="checkbox" id="debug">Detailed UPnP logging</label>
    <div class="help">Every request of the control points, for finding a problem.</div></div>
  <div class="field"><label for="engineLogLevel">Audio engine logging</label>
    <select id="engineLogLevel"><option value="0">Warnings only</option><option value="1">Normal</option><option value="2">Debug</option><option value="3">Very detailed</option></select>
    <div class="err" id="err-engineLogLevel"></div></div>
  <div class="row"><button type="button" id="log-show">Show log</button><button type="button" id="log-hide" hidden>Hide log</button><button type="button" id="log-clear">Clear log</button></div>
  <div class="ask" id="clear-ask" hidden><p>Clear the log? Everything in it now is deleted; logging carries on.</p><div class="row"><button type="button" class="primary" id="clear-yes">Confirm Clear</button><button type="button" id="clear-no">Cancel</button></div></div>
  <div id="log-view" hidden></div>
</section>

<details class="card" id="advanced">
  <summary>Advanced</summary>
  <div class="field"><label for="streamBufMb">Stream buffer</label>
    <div class="unit"><input type="number" id="streamBufMb" min="1" max="2048" inputmode="numeric"><span>MB (default 512, up to 2048)</span></div>
    <div class="help">Holds the incoming file, so a slow network does not interrupt playback.</div>
    <div class="err" id="err-streamBufMb"></div></div>
  <div class="field"><label for="outputBufMb">Output buffer</label>
    <div class="unit"><input type="number" id="outputBufMb" min="1" max="4096" inputmode="numeric"><span>MB (default 1024, up to 4096)</span></div>
    <div class="help">Holds decoded audio ready for the DAC.</div>
    <div class="err" id="err-outputBufMb"></div></div>
  <div class="field"><span class="label">RAM</span>
    <div class="help" id="ram-advice"></div>
    <div class="err" id="ram-warning"></div></div>
  <div class="field"><label for="httpPort">HTTP port</label>
    <input type="number" id="httpPort" min="1024" max="65535" inputmode="numeric">
    <div class="help">This page and the control points' requests.</div>
    <div class="err" id="err-httpPort"></div></div>
  <div class="field"><label for="eventPort">Event port</label>
    <input type="number" id="eventPort" min="1024" max="65535" inputmode="numeric">
    <div class="help">Where control points subscribe to events.</div>
    <div class="err" id="err-eventPort"></div></div>
  <div class="field"><label for="bindIp">Network address</label>
    <input type="text" id="bindIp" placeholder="auto-detect" inputmode="decimal">
    <div class="help">The address announced to the network; empty finds it by itself.</div>
    <div class="err" id="err-bindIp"></div></div>
  <div class="field"><label class="check"><input type="checkbox" id="compatibleProtocolInfo">Report only FLAC, WAV and MP3</label>
    <div class="help">For control points that are confused by a long list of formats.</div></div>
  <div class="field"><label class="check"><input type="checkbox" id="tlsVerify">Check HTTPS certificates</label>
    <div class="help">Verify the certificates of streaming services.</div></div>
  <div class="field"><label class="check"><input type="checkbox" id="openHome">OpenHome</label>
    <div class="help">Also offer the OpenHome services; the renderer then keeps the playlist itself.</div></div>
  <div class="row"><button type="button" id="engine-btn">Restart audio engine</button></div>
  <div class="ask" id="engine-ask" hidden><p id="engine-ask-text"></p><div class="row"><button type="button" class="primary" id="engine-yes">Confirm Restart</button><button type="button" id="engine-no">Cancel</button></div></div>
</details>
</form>

<section class="card" id="updates">
  <h2>Updates</h2>
  <div class="banner" id="upd-banner" hidden><div id="upd-text"></div>
    <div class="row" style="margin-top:10px"><button type="button" class="primary" id="upd-install">Install now</button><button type="button" id="upd-later">Later</button></div></div>
  <div class="field"><label for="upd-mode">When an update is available</label>
    <select id="upd-mode"><option value="ask">Ask me</option><option value="fixes">Install fixes automatically, ask for new versions</option><option value="all">Install all automatically</option></select>
    <div class="help">Automatic installs happen only while nothing plays: when the renderer starts, or after 10 minutes stopped. Installing stops the renderer for a moment and starts it again.</div></div>
  <div class="row"><button type="button" id="upd-check">Check for updates</button></div>
  <div class="msg" id="upd-msg"></div>
  <div class="msg" id="upd-last"></div>
</section>

<footer>
  <div>Settings file: <code id="config-path"></code></div>
  <div id="version-line">Orvane Lumetra Network Renderer</div>
  <div>Orvane Audio, Orvane and Lumetra are trademarks of their owner. Other names are trademarks of their respective owners.</div>
</footer>
</div>

<div id="bar"><div class="in">
  <div class="ask" id="save-ask" hidden><p>Saving restarts the audio engine (or, for network settings, the whole renderer), which stops playback.</p><div class="row"><button type="button" class="primary" id="save-yes">Confirm Save</button><button type="button" id="save-no">Cancel</button></div></div>
  <div id="bar-msg">Changes take effect after saving. Saving restarts the renderer.</div>
  <button type="button" id="undo" disabled>Undo</button>
  <button type="button" class="primary" id="save" disabled>Save</button>
</div></div>

<div id="overlay" hidden><div class="box"><div class="spin" id="spinner"></div><div id="overlay-msg"></div></div></div>

<script>
'use strict';
(function () {
const $ = (id) => document.getElementById(id);
const FIELDS = ['friendlyName', 'maxBitDepth', 'nativeBitDepth', 'maxSampleRate', 'autoDownsample', 'pinCores',
  'enableDoP', 'latencyMs', 'idleTimeoutSec', 'logToFile', 'debug', 'engineLogLevel', 'streamBufMb', 'outputBufMb',
  'httpPort', 'eventPort', 'bindIp', 'compatibleProtocolInfo', 'tlsVerify', 'openHome'];
const PROFILE_FIELDS = ['latencyMs', 'maxBitDepth', 'nativeBitDepth', 'maxSampleRate', 'autoDownsample', 'enableDoP'];
const PROFILE_DEFAULTS = { latencyMs: 50, maxBitDepth: 0, nativeBitDepth: true, maxSampleRate: 0, autoDownsample: false, enableDoP: false };
const STD_RATES = [44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000];
const STATE_NAMES = { PLAYING: 'Playing', PAUSED_PLAYBACK: 'Paused', STOPPED: 'Stopped', TRANSITIONING: 'Starting' };
const SERVER_CHECKED = ['friendlyName', 'outputDevice', 'latencyMs', 'maxBitDepth', 'idleTimeoutSec', 'maxSampleRate',
  'streamBufMb', 'outputBufMb', 'httpPort', 'eventPort', 'bindIp', 'engineLogLevel'];
const BIT_NAMES = { 16: '16-bit', 24: '24-bit', 32: '32-bit' };

let settings = null, profiles = {}, devices = [], groups = [], ram = null;
let chosen = { name: 'default', backend: 'wasapi', missing: false };
let chosenByUser = false, clean = null, lastState = '';
let playhead = { pos: 0, at: 0, running: false, dur: 0 };
let coverUrl = '', stream = null, updTimer = null, logShown = false;

const get = (path) => fetch(path, { cache: 'no-store' });
async function post(path, body) {
  const r = await fetch(path, { method: 'POST', cache: 'no-store', body: body || '',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Setup': '1' } });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { json = null; }
  const good = r.status >= 200 && r.status < 300;
  return { status: r.status, good, ok: good && !!json && json.ok === true, json: json || {}, text };
}
const visible = () => document.visibilityState === 'visible';
function show(el, on) { el.hidden = !on; }
function setText(id, text) { $(id).textContent = text; }

// Playing state and clock.
const kHz = (r) => (Math.round(r / 100) / 10) + ' kHz';
function mss(sec) { sec = Math.max(0, Math.floor(sec)); return Math.floor(sec / 60) + ':' + String(sec % 60).padStart(2, '0'); }
function drawClock() {
  let pos = playhead.pos;
  if (playhead.running) pos += Date.now() - playhead.at;
  if (playhead.dur > 0) pos = Math.min(pos, playhead.dur * 1000);
  setText('pos', mss(pos / 1000));
  setText('dur', playhead.dur > 0 ? mss(playhead.dur) : '');
  $('bar-fill').style.width = playhead.dur > 0 ? Math.min(100, pos / (playhead.dur * 10)) + '%' : '0';
}
function formatLine(s) {
  const parts = [];
  if (s.codec) parts.push(s.codec);
  if (s.codec === 'DSD') {
    if (s.sampleRate) parts.push(s.dop ? 'DoP at ' + kHz(s.sampleRate) : 'as PCM ' + kHz(s.sampleRate));
  } else {
    if (s.sampleRate) parts.push(kHz(s.sampleRate));
    if (s.sourceBits) parts.push(s.sourceBits + '-bit');
    if (s.bits && (s.bits !== s.sourceBits || !s.sourceBits)) parts.push('DAC at ' + s.bits + '-bit');
  }
  return parts.join(' · ');
}
function showStatus(s) {
  // The name as control points see it, " [No DAC]" included.
  const name = s.displayName || s.name;
  if (name) { setText('title', name); document.title = name + ' - Setup'; }
  lastState = s.state;
  const dot = $('dot');
  // A DAC that is gone or not set up is why nothing plays: say that rather than the failed track.
  const gone = s.dac === 'DAC not connected';
  dot.className = 'dot ' + (s.error || gone ? 'red' : s.dac ? 'amber' : s.state === 'PLAYING' ? 'green' :
    (s.state === 'PAUSED_PLAYBACK' || s.state === 'TRANSITIONING') ? 'amber' : '');
  setText('state-text', (STATE_NAMES[s.state] || s.state) +
    (s.dac ? ' - ' + s.dac : s.error ? ' - the last track could not be played' : ''));
  setText('volume', 'Volume ' + (s.mute ? 'muted' : s.volume));
  const loaded = s.state !== 'STOPPED' && !!s.uri;
  show($('now'), loaded);
  show($('progress'), loaded);
  if (loaded) {
    setText('np-title', s.title || '');
    setText('np-artist', s.artist || '');
    setText('np-album', s.album || '');
    setText('np-format', formatLine(s));
    if (s.cover !== coverUrl) {
      coverUrl = s.cover;
      const img = $('cover');
      img.hidden = true;
      if (/^https?:\/\//.test(coverUrl)) { img.onload = () => { img.hidden = false; }; img.onerror = () => { img.hidden = true; }; img.src = coverUrl; }
      else img.removeAttribute('src');
    }
    playhead = { pos: s.positionMs || 0, at: Date.now(), running: s.state === 'PLAYING', dur: s.durationSec || 0 };
    drawClock();
    const next = s.nextTitle ? 'Next: ' + s.nextTitle + (s.nextArtist ? ' — ' + s.nextArtist : '') : '';
    setText('next-line', next);
    show($('next-line'), !!next);
  } else {
    playhead.running = false;
    show($('next-line'), false);
  }
}
function unreachable() {
  $('dot').className = 'dot red';
  setText('state-text', 'Renderer not reachable');
  setText('volume', '');
  show($('now'), false);
  show($('progress'), false);
  show($('next-line'), false);
  playhead.running = false;
}
function openStream() {
  if (stream) return;
  if (!window.EventSource) {
    get('/renderer/api/status').then((r) => r.json()).then(showStatus).catch(() => {});
    return;
  }
  stream = new EventSource('/renderer/api/events');
  stream.onmessage = (e) => { try { showStatus(JSON.parse(e.data)); } catch (x) { /* a bad event changes nothing */ } };
  stream.onerror = unreachable;
}
function closeStream() { if (stream) { stream.close(); stream = null; } }
document.addEventListener('visibilitychange', () => {
  if (visible()) { openStream(); if (updTimer === null) readUpdates(); } else closeStream();
});

// The form.
function fieldValue(name) {
  const el = $(name);
  return el.type === 'checkbox' ? (el.checked ? '1' : '0') : String(el.value).trim();
}
function setField(name, v) {
  const el = $(name);
  if (el.type === 'checkbox') el.checked = !!v;
  else if (name === 'nativeBitDepth') el.value = v ? '1' : '0';
  else el.value = v === undefined || v === null ? '' : String(v);
}
function deviceValue() {
  if (chosen.name === 'default') return 'default';
  return (chosen.backend === 'wdmks' ? 'wdmks:' : '') + chosen.name;
}
function snapshot() {
  const s = {};
  for (const f of FIELDS) s[f] = fieldValue(f);
  s.outputDevice = deviceValue();
  return s;
}
function same(a, b) { for (const k in a) if (a[k] !== b[k]) return false; return true; }
function updateDirty() {
  const dirty = clean !== null && !same(snapshot(), clean);
  $('save').disabled = !dirty;
  $('undo').disabled = !dirty;
  const m = $('bar-msg');
  m.className = dirty ? 'warn' : '';
  m.textContent = dirty ? 'Unsaved changes. Saving restarts the renderer.' : 'Changes take effect after saving. Saving restarts the renderer.';
}
function barMessage(text, fail) { const m = $('bar-msg'); m.textContent = text; m.className = fail ? 'fail' : ''; }
function clearErrors() { for (const f of SERVER_CHECKED) setText('err-' + f, ''); }

// Devices.
const groupOf = (name) => groups.find((g) => g.name === name);
function buildGroups() {
  groups = [];
  for (const d of devices) {
    let g = groupOf(d.name);
    if (!g) { g = { name: d.name }; groups.push(g); }
    if (!g[d.backend]) g[d.backend] = d;
  }
}
function chooseFromValue(value) {
  let v = String(value || '').trim();
  if (v === '' || v === 'default') return { name: 'default', backend: 'wasapi', missing: false };
  let backend = 'wasapi';
  if (v.startsWith('wdmks:')) { backend = 'wdmks'; v = v.slice(6).trim(); }
  if (v === '') return { name: 'default', backend: 'wasapi', missing: false };
  if (/^\d{1,2}$/.test(v)) {
    const e = devices.find((d) => d.index === Number(v));
    return e ? { name: e.name, backend: e.backend, missing: false } : { name: v, backend, missing: true };
  }
  const g = groupOf(v) || groups.find((x) => x.name.startsWith(v));
  return g ? { name: g.name, backend, missing: false } : { name: v, backend, missing: true };
}
function driverAllowed(b) {
  if (chosen.name === 'default') return b === 'wasapi';
  if (chosen.missing) return true;
  const g = groupOf(chosen.name);
  return !!(g && g[b]);
}
function entryOf() {
  if (chosen.name === 'default' || chosen.missing) return null;
  const g = groupOf(chosen.name);
  return g ? g[chosen.backend] || null : null;
}
function drawDevice() {
  if (!driverAllowed(chosen.backend)) chosen.backend = driverAllowed('wdmks') ? 'wdmks' : 'wasapi';
  const sel = $('device');
  sel.textContent = '';
  const add = (value, text) => { const o = document.createElement('option'); o.value = value; o.textContent = text; sel.appendChild(o); };
  add('default', 'No DAC selected');
  for (const g of groups) add(g.name, g.name + (g.wdmks && !g.wasapi ? '  (WDM-KS only)' : g.wasapi && !g.wdmks ? '  (WASAPI only)' : ''));
  if (chosen.missing) add(chosen.name, chosen.name + '  (not connected)');
  sel.value = chosen.name;
  for (const b of ['wdmks', 'wasapi']) {
    const ok = driverAllowed(b);
    $('drv-' + b).disabled = !ok;
    $('drv-' + b).checked = chosen.backend === b;
    $('drv-' + b + '-l').className = ok ? '' : 'off';
  }
  const e = entryOf();
  let caps;
  if (chosen.name === 'default') caps = 'Nothing plays until a DAC is set up: select your DAC, set its options and save.';
  else if (chosen.missing || !e) caps = 'Not found in the last scan. It is used again as soon as it is connected.';
  else {
    const parts = [];
    if (e.bits) parts.push(e.bits.split(',').join('/') + '-bit');
    const rates = e.rates ? e.rates.split(',').map(Number).filter((n) => n > 0).sort((a, b) => a - b) : [];
    if (rates.length === 1) parts.push(kHz(rates[0]));
    else if (rates.length > 1) parts.push(kHz(rates[0]) + ' – ' + kHz(rates[rates.length - 1]));
    if (e.mode) parts.push(e.mode);
    caps = parts.length && (e.bits || e.rates) ? parts.join(' · ') : 'Formats unknown (the device may be in use).';
  }
  setText('caps', caps);
  const bits = e && e.bits ? e.bits.split(',') : null;
  for (const o of $('maxBitDepth').options) {
    if (o.value === '0') continue;
    const off = !!bits && !bits.includes(o.value);
    o.disabled = off;
    o.textContent = BIT_NAMES[o.value] + (off ? ' (not supported by this device)' : '');
  }
}
function rebuildRates(keep) {
  const sel = $('maxSampleRate');
  keep = Number(keep) || 0;
  const e = entryOf();
  let rates = e && e.rates ? e.rates.split(',').map(Number).filter((n) => n > 0) : STD_RATES.slice();
  if (keep && !rates.includes(keep)) rates.push(keep);
  rates = Array.from(new Set(rates)).sort((a, b) => a - b);
  sel.textContent = '';
  const none = document.createElement('option');
  none.value = '0'; none.textContent = 'No cap'; sel.appendChild(none);
  for (const r of rates) { const o = document.createElement('option'); o.value = String(r); o.textContent = kHz(r); sel.appendChild(o); }
  sel.value = String(keep);
}
function keptRate() { return Number($('maxSampleRate').value) || (settings ? settings.maxSampleRate : 0); }
function onDeviceChosen() {
  const v = $('device').value;
  chosenByUser = true;
  if (v === 'default') chosen = { name: 'default', backend: 'wasapi', missing: false };
  else {
    const g = groupOf(v);
    chosen = g ? { name: v, backend: g.wdmks ? 'wdmks' : 'wasapi', missing: false } : { name: v, backend: chosen.backend, missing: true };
  }
  const p = profiles[chosen.name] || null;
  const vals = p || PROFILE_DEFAULTS;
  for (const f of PROFILE_FIELDS) setField(f, vals[f]);
  if (p && chosen.name !== 'default') chosen.backend = p.backend === 'wdmks' ? 'wdmks' : 'wasapi';
  drawDevice();
  rebuildRates(vals.maxSampleRate);
  updateDirty();
}

// RAM advice.
const gb = (mb) => (Math.round((mb / 1024) * 10) / 10).toFixed(1) + ' GB';
function sizeOf(id, dflt) { const n = parseInt($(id).value, 10); return n > 0 ? n : dflt; }
function drawRam() {
  if (!ram) return;
  const s = sizeOf('streamBufMb', 512), o = sizeOf('outputBufMb', 1024);
  const need = 2 * s + o, max = ram.buffersMaxMb;
  const lim = (x) => Math.max(0, Math.floor((x * max) / need));
  const advice = $('ram-advice');
  advice.textContent = '';
  for (const line of [gb(ram.totalMb) + ' installed, ' + gb(ram.freeMb) + ' free now.',
    'Stream buffer should not exceed ' + lim(s) + ' MB.', 'Output buffer should not exceed ' + lim(o) + ' MB.']) {
    const d = document.createElement('div'); d.textContent = line; advice.appendChild(d);
  }
  const warn = [];
  if (ram.startError) warn.push(ram.startError);
  if (ram.engineRunning && ram.reduced)
    warn.push('Not enough free RAM when the audio engine started: buffers reduced to stream ' + ram.streamMb + ' MB, output ' + ram.outputMb + ' MB.' +
      (ram.belowMinimum ? ' Even these minimum sizes leave less than a quarter of the RAM free.' : ''));
  if (need > max) warn.push('These sizes are too large for the free RAM: the audio engine will reduce them when it starts.');
  setText('ram-warning', warn.join(' '));
}

// Loading.
function fillForm() {
  for (const f of FIELDS) setField(f, settings[f]);
  chosen = chooseFromValue(settings.outputDevice);
  chosenByUser = false;
  drawDevice();
  rebuildRates(settings.maxSampleRate);
}
async function loadSettings() {
  const r = await get('/renderer/api/settings');
  if (!r.ok) throw new Error('HTTP ' + r.status);
  const j = await r.json();
  settings = j.settings;
  profiles = settings.profiles || {};
  ram = j.ram;
  $('friendlyName').placeholder = j.defaultName || '';
  setText('config-path', j.configPath || '');
  setText('subtitle', 'Renderer setup · v' + j.version + (j.service ? ' · system service' : ''));
  setText('version-line', 'Orvane Lumetra Network Renderer ' + j.version + (j.service ? ' - running as a system service' : ''));
  setText('udn', j.udn || '');
  setText('log-path', 'Log file: ' + (settings.logFile || j.defaultLogPath || 'Quenrick.log'));
  fillForm();
  drawRam();
  if (ram && (ram.startError || ram.reduced)) $('advanced').open = true;
}
async function loadDevices() {
  try {
    const r = await get('/renderer/api/devices');
    const j = await r.json();
    devices = Array.isArray(j.devices) ? j.devices : [];
    buildGroups();
    let line = '';
    if (j.error) line += j.error + '. ';
    if (j.scanTime) line += 'Last scanned ' + new Date(j.scanTime * 1000).toLocaleString() + '.';
    setText('listing', line);
  } catch (e) {
    setText('listing', 'Could not list devices.');
  }
  if (settings && !chosenByUser) chosen = chooseFromValue(settings.outputDevice);
  drawDevice();
  rebuildRates(keptRate());
}
function undo() {
  clearErrors();
  fillForm();
  drawRam();
  rebuildRates(settings.maxSampleRate);
  clean = snapshot();
  updateDirty();
}

// Restarts.
function overlay(text, spinning) { setText('overlay-msg', text); show($('spinner'), spinning !== false); show($('overlay'), true); }
function hideOverlay() { show($('overlay'), false); }
function portOf(url) { try { return new URL(url).port || '80'; } catch (e) { return location.port || '80'; } }
function restartWait(url, message) {
  overlay(message);
  const moved = portOf(url) !== (location.port || '80');
  let attempt = 0;
  const next = () => setTimeout(step, 1000);
  async function step() {
    attempt++;
    if (moved) { if (attempt >= 7) location.href = url; else next(); return; }
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 1500);
    try {
      const r = await fetch('/renderer/api/status?t=' + Date.now(), { cache: 'no-store', signal: ctl.signal });
      clearTimeout(t);
      if (r.ok) { location.reload(); return; }
    } catch (e) { clearTimeout(t); }
    if (attempt >= 41) { overlay('The renderer has not come back. Check the PC it runs on.', false); return; }
    next();
  }
  setTimeout(step, 1500);
}
async function save() {
  show($('save-ask'), false);
  clearErrors();
  $('save').disabled = true;
  barMessage('Saving…');
  overlay('Saving…');
  let r;
  try { r = await post('/renderer/api/settings', new URLSearchParams(snapshot()).toString()); } catch (e) {
    hideOverlay(); barMessage('Could not reach the renderer.', true); $('save').disabled = false; return;
  }
  if (r.ok) {
    const j = r.json;
    let msg = 'Saved. Restarting the renderer…';
    if (j.engineOnly) msg = j.engineOk ? 'Saved. Audio engine restarted…' : 'Saved, but the audio engine could not start. ' + (j.engineError || 'See the log.');
    restartWait(j.restartUrl, msg);
    return;
  }
  hideOverlay();
  let first = null;
  for (const [field, message] of Object.entries(r.json.errors || {})) {
    const line = $('err-' + field);
    if (!line) continue;
    line.textContent = message;
    if (!first) first = line;
  }
  if (first) {
    if ($('advanced').contains(first)) $('advanced').open = true;
    first.scrollIntoView({ block: 'center' });
  }
  barMessage(r.json.message || 'Could not save.', true);
  $('save').disabled = false;
}
function ask(box, on) { show($(box), on); if (on) $(box).scrollIntoView({ block: 'nearest' }); }

// Log.
async function showLog() {
  const view = $('log-view');
  show(view, true);
  logShown = true;
  view.textContent = 'Loading…';
  show($('log-hide'), true);
  setText('log-show', 'Refresh log');
  try {
    const r = await get('/renderer/api/log');
    if (!r.ok) return;
    const text = await r.text();
    view.textContent = text || '(empty)';
    view.scrollTop = view.scrollHeight;
  } catch (e) { /* stays Loading… */ }
}
function hideLog() { show($('log-view'), false); logShown = false; show($('log-hide'), false); setText('log-show', 'Show log'); }
async function clearLog() {
  show($('clear-ask'), false);
  const b = $('log-clear');
  b.textContent = 'Clearing…';
  try {
    const r = await post('/renderer/api/log/clear', '');
    if (r.ok) { b.textContent = 'Log cleared'; if (logShown) showLog(); }
    else b.textContent = r.json.message || 'Not cleared (HTTP ' + r.status + ')';
  } catch (e) { b.textContent = 'Could not reach the renderer'; }
  setTimeout(() => { b.textContent = 'Clear log'; }, 4000);
}

// Updates.
async function readUpdates() {
  let j;
  try { const r = await get('/renderer/api/updates'); if (!r.ok) return; j = await r.json(); } catch (e) { return; }
  $('upd-mode').value = j.updateMode || 'ask';
  const o = j.orvane || {}, u = o.update || {};
  const banner = $('upd-banner'), text = $('upd-text');
  if (u.available) {
    text.textContent = 'Version ' + u.version + ' is available' + (u.date ? ' (' + u.date + ')' : '') + (u.notes ? '. What\'s new: ' + u.notes : '');
    if (u.notes_url) {
      text.appendChild(document.createTextNode(' ('));
      if (/^https:\/\//i.test(u.notes_url)) {
        const a = document.createElement('a');
        a.href = u.notes_url; a.textContent = u.notes_url; a.target = '_blank'; a.rel = 'noopener noreferrer';
        text.appendChild(a);
      } else text.appendChild(document.createTextNode(u.notes_url));
      text.appendChild(document.createTextNode(')'));
    }
    $('upd-install').disabled = !j.service;
    show(banner, true);
  } else show(banner, false);
  const last = o.last_update;
  if (last) setText('upd-last', 'Last update ' + last.when + ': ' + (last.ok ? 'installed ' + last.suite : last.rolled_back ? 'rolled back' : 'failed') + (last.message ? ' – ' + last.message : ''));
  else setText('upd-last', '');
  setText('upd-msg', j.busy ? (j.message || 'Working') + '…' : j.message === 'checked' ? '' : j.message || '');
  $('upd-check').disabled = !!j.busy;
  if (j.busy && visible() && updTimer === null) updTimer = setTimeout(() => { updTimer = null; readUpdates(); }, 2000);
}
async function updateAction(action, body) {
  try {
    const r = await post('/renderer/api/updates/' + action, body || '');
    setText('upd-msg', r.json.message || 'HTTP ' + r.status);
    setTimeout(readUpdates, 300);
  } catch (e) { setText('upd-msg', 'Could not reach the renderer.'); }
}

// Wiring.
$('logo').addEventListener('error', () => { $('logo').hidden = true; });
const form = $('form');
form.addEventListener('input', (e) => { if (e.target.id === 'streamBufMb' || e.target.id === 'outputBufMb') drawRam(); updateDirty(); });
form.addEventListener('change', updateDirty);
form.addEventListener('submit', (e) => { e.preventDefault(); $('save').click(); });
$('device').addEventListener('change', onDeviceChosen);
for (const b of ['wdmks', 'wasapi']) $('drv-' + b).addEventListener('change', () => { chosen.backend = b; drawDevice(); updateDirty(); });
$('save').addEventListener('click', () => { if ($('save').disabled) return; if (lastState === 'PLAYING') ask('save-ask', true); else save(); });
$('save-yes').addEventListener('click', save);
$('save-no').addEventListener('click', () => ask('save-ask', false));
$('undo').addEventListener('click', undo);
$('log-show').addEventListener('click', showLog);
$('log-hide').addEventListener('click', hideLog);
$('log-clear').addEventListener('click', () => ask('clear-ask', true));
$('clear-yes').addEventListener('click', clearLog);
$('clear-no').addEventListener('click', () => ask('clear-ask', false));
$('engine-btn').addEventListener('click', () => {
  setText('engine-ask-text', 'Restart the audio engine now?' + (lastState === 'PLAYING' ? ' Playback will stop.' : ''));
  ask('engine-ask', true);
});
$('engine-no').addEventListener('click', () => ask('engine-ask', false));
$('engine-yes').addEventListener('click', async () => {
  ask('engine-ask', false);
  overlay('Restarting the audio engine…');
  try {
    const r = await post('/renderer/api/restart', '');
    if (!r.ok) { hideOverlay(); return; }
    restartWait(r.json.restartUrl, r.json.engineOk ? 'Audio engine restarted…' : 'The audio engine could not start. ' + (r.json.engineError || 'See the log.'));
  } catch (e) { hideOverlay(); }
});
$('udn-btn').addEventListener('click', () => {
  setText('udn-ask-text', 'Give this renderer a new device identity and restart it?' + (lastState === 'PLAYING' ? ' Playback will stop.' : '') +
    ' Control points will then see a new renderer, which you may have to choose again.');
  ask('udn-ask', true);
});
$('udn-no').addEventListener('click', () => ask('udn-ask', false));
$('udn-yes').addEventListener('click', async () => {
  ask('udn-ask', false);
  setText('udn-msg', '');
  try {
    const r = await post('/renderer/api/regenerate-udn', '');
    if (r.ok) restartWait(r.json.restartUrl, 'New identity ' + r.json.udn + '. Restarting the renderer…');
    else setText('udn-msg', r.json.message || 'Could not regenerate the UDN.');
  } catch (e) { setText('udn-msg', 'Could not reach the renderer.'); }
});
$('upd-check').addEventListener('click', () => updateAction('refresh'));
$('upd-install').addEventListener('click', () => updateAction('install'));
$('upd-later').addEventListener('click', () => updateAction('later'));
$('upd-mode').addEventListener('change', () => updateAction('mode', 'mode=' + encodeURIComponent($('upd-mode').value)));

// Start-up.
readUpdates();
if (visible()) openStream();
setInterval(() => { if (playhead.running && visible()) drawClock(); }, 1000);
loadSettings().then(loadDevices).then(() => {
  rebuildRates(settings.maxSampleRate);
  clean = snapshot();
  updateDirty();
}).catch(() => barMessage('Could not load the settings.', true));
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string_view setup_page_html() { return {kPage, sizeof kPage - 1}; }

void serve_setup_page(httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
}
