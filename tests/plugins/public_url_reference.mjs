// The public-HTTPS-URL rule over Node's WHATWG URL parser: reads a JSON
// array of texts from the file named by its argument and prints, for each, the URL's href when
// the rule accepts it and null otherwise.
import { readFileSync } from 'node:fs';

function v4Blocked(value) {
  const inBlock = (block, prefix) => ((value >>> (32 - prefix)) << (32 - prefix)) >>> 0 === block >>> 0;
  return inBlock(0x00000000, 8) || inBlock(0x0a000000, 8) || inBlock(0x7f000000, 8) ||
    inBlock(0xa9fe0000, 16) || inBlock(0xac100000, 12) || inBlock(0xc0a80000, 16);
}

function v6Pieces(text) {
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const left = head ? head.split(':') : [];
  const right = tail === null ? [] : (tail ? tail.split(':') : []);
  const zeros = tail === null ? [] : new Array(8 - left.length - right.length).fill('0');
  return [...left, ...zeros, ...right].map((piece) => parseInt(piece, 16));
}

function v6Blocked(pieces) {
  if (pieces.slice(0, 5).every((p) => p === 0) && pieces[5] === 0xffff)
    return v4Blocked(((pieces[6] << 16) >>> 0) + pieces[7]);
  if (pieces.slice(0, 7).every((p) => p === 0) && (pieces[7] === 0 || pieces[7] === 1)) return true;
  if ((pieces[0] & 0xffc0) === 0xfe80) return true;
  if ((pieces[0] & 0xfe00) === 0xfc00) return true;
  return false;
}

function publicHttps(text) {
  let url;
  try { url = new URL(text); } catch { return null; }
  if (url.protocol !== 'https:' || url.username || url.password || !url.hostname) return null;
  const host = url.hostname;
  if (host.startsWith('[')) {
    if (v6Blocked(v6Pieces(host.slice(1, -1)))) return null;
  } else if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) {
    const [a, b, c, d] = host.split('.').map(Number);
    if (v4Blocked(((a << 24) >>> 0) + (b << 16) + (c << 8) + d)) return null;
  } else {
    const name = host.endsWith('.') ? host.slice(0, -1) : host;
    if (name === 'localhost' || name.endsWith('.localhost')) return null;
  }
  return url.href;
}

const texts = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(texts.map(publicHttps)));
