// What the page tests of the media server share: running inside a private network
// namespace, plain HTTP requests to the server, and ContentDirectory Browse.
'use strict';
const { spawnSync } = require('child_process');
const http = require('http');
const path = require('path');

// Discovery must stay inside a namespace of our own: the script runs again inside one, and
// this process ends with its exit code. Returns only inside the namespace.
function inPrivateLan(address, script) {
  if (process.env.ORVANE_IN_PRIVATE_LAN === '1') return;
  const r = spawnSync('bash', [path.join(process.env.ORVANE_SOURCE_DIR, 'tests/support/in_private_lan.sh'), address,
                               process.execPath, script], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

// The answer's status, its body as text and as bytes.
function request(port, method, urlPath, body, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers: headers || {} }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, body: bytes.toString('utf8'), bytes });
      });
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

const unescapeXml = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The children of one object: containers with their ids and titles, items with their tags.
async function browse(port, objectId) {
  const cds = 'urn:schemas-upnp-org:service:ContentDirectory:1';
  const env = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' +
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="' + cds + '">' +
    '<ObjectID>' + objectId + '</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>' +
    '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>' +
    '</u:Browse></s:Body></s:Envelope>';
  const r = await request(port, 'POST', '/ctl/ContentDirectory', env,
    { 'Content-Type': 'text/xml; charset="utf-8"', SOAPACTION: '"' + cds + '#Browse"' });
  const didl = unescapeXml((r.body.match(/<Result>([\s\S]*?)<\/Result>/) || [])[1] || '');
  const field = (x, name) => {
    const m = x.match(new RegExp('<' + name + '[^>]*>([^<]*)</' + name + '>'));
    return m ? unescapeXml(m[1]) : '';
  };
  const containers = Array.from(didl.matchAll(/<container id="([^"]*)"[\s\S]*?<\/container>/g))
    .map((m) => ({ id: unescapeXml(m[1]), title: field(m[0], 'dc:title'), art: field(m[0], 'upnp:albumArtURI') }));
  const items = Array.from(didl.matchAll(/<item [\s\S]*?<\/item>/g))
    .map((m) => ({ title: field(m[0], 'dc:title'), album: field(m[0], 'upnp:album'),
                   artist: field(m[0], 'upnp:artist'), art: field(m[0], 'upnp:albumArtURI') }));
  const titles = [...containers, ...items].map((o) => o.title);
  return { containers, items, titles };
}

module.exports = { inPrivateLan, request, browse };
