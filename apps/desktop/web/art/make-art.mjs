// Draws the UI's images (favicon, app icons, the Tiko mascot) and writes them
// into public/. Run once after changing a drawing, and commit the output:
//   npm ci && node art/make-art.mjs   (in apps/desktop/web, with /usr/bin/chromium)
// Raster images are rendered by headless Chromium from the SVG drawings below;
// GIF frames are encoded here, with a fixed palette.
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, '..', 'public');

// ---- the app icons: a tile in the app's colour with a glyph of its own ----
const APPS = {
  'cc-switch': ['#6d4aff', 'M7 9h8l-3-3 M17 15H9l3 3'],
  'cherry-studio': ['#d81b60', 'M9 16a3 3 0 1 0 .01 0 M16 15a3 3 0 1 0 .01 0 M9 13c1-4 3-6 6-8 M15 12c0-3 0-5 0-7'],
  'claude-code': ['#c2410c', 'M8 8l-4 4 4 4 M16 8l4 4-4 4 M13 6l-2 12'],
  'claude-desktop': ['#b45309', 'M4 6h16v10H4z M9 20h6 M12 16v4'],
  cline: ['#0f766e', 'M5 17l6-6-6-6 M12 18h7'],
  codewhale: ['#1d4ed8', 'M4 13c3 5 13 5 16-2-3 0-4 1-5 2 M15 8l2-3 M8 12h.01'],
  'codex-cli': ['#111827', 'M5 7l5 5-5 5 M12 17h7'],
  'codex-desktop': ['#374151', 'M4 5h16v11H4z M8 9l3 2-3 2 M13 13h3'],
  'hermes-agent': ['#7c3aed', 'M6 18L18 6 M10 6h8v8 M6 12l-2 2 M12 18l-2 2'],
  'kilo-code': ['#ea580c', 'M7 5v14 M17 5l-8 7 8 7'],
  magpie: ['#0369a1', 'M5 14c4-1 7-4 9-9 2 3 2 7 0 10-3 3-7 3-9-1z M14 5l4-1'],
  openclaw: ['#b91c1c', 'M7 18c-2-4-1-9 3-12 M12 18c0-5 1-9 4-12 M17 18c1-3 1-6 0-9'],
  opencode: ['#15803d', 'M9 7L4 12l5 5 M15 7l5 5-5 5'],
  orca: ['#0e7490', 'M4 14c2-6 10-9 16-5-3 1-4 3-4 5-4 2-9 2-12 0z M9 12h.01'],
  paseo: ['#a16207', 'M5 19c3-7 8-11 14-14 M8 13l3 3 M12 9l3 3'],
  sillytavern: ['#9333ea', 'M6 9h12v4a6 6 0 0 1-12 0z M18 10h2v3h-2 M9 5v2 M12 4v3 M15 5v2'],
  stranslate: ['#2563eb', 'M4 6h9 M8 4v2 M6 6c1 4 3 6 6 7 M11 6c-1 4-3 6-6 7 M13 20l4-9 4 9 M14.5 17h5'],
  't3-code': ['#4338ca', 'M5 6h8 M9 6v12 M15 9h4l-2 3c2 0 3 1 3 3s-2 3-4 2'],
  trae: ['#dc2626', 'M4 7h16 M12 7v12 M7 12h10'],
  'vscode-claude': ['#0078d4', 'M17 4l3 2v12l-3 2-10-8 10-8z M7 12l-3-2v4z'],
  workbuddy: [
    '#059669',
    'M8 11a3 3 0 1 0 .01 0 M16 11a3 3 0 1 0 .01 0 M4 20c1-3 3-4 4-4s3 1 4 4 M12 20c1-3 3-4 4-4s3 1 4 4',
  ],
  zed: ['#0f172a', 'M6 6h12L6 18h12'],
};

function appIcon(color, d) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="48" height="48">
  <rect x="0.5" y="0.5" width="23" height="23" rx="5.5" fill="${color}"/>
  <path d="${d}" fill="none" stroke="#ffffff" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
`;
}

// ---- Tiko: a round panda with a blue scarf ----
const INK = '#2b2b33';
function head(x = 0, y = 0, blink = false) {
  const eye = blink
    ? `<path d="M66 100h16 M118 100h16" stroke="#fff" stroke-width="4" stroke-linecap="round"/>`
    : `<circle cx="75" cy="98" r="6" fill="#fff"/><circle cx="125" cy="98" r="6" fill="#fff"/>`;
  return `<g transform="translate(${x} ${y})">
  <circle cx="58" cy="52" r="22" fill="${INK}"/><circle cx="142" cy="52" r="22" fill="${INK}"/>
  <ellipse cx="100" cy="105" rx="72" ry="64" fill="#fbfbfd" stroke="${INK}" stroke-width="4"/>
  <ellipse cx="72" cy="100" rx="16" ry="20" fill="${INK}" transform="rotate(-20 72 100)"/>
  <ellipse cx="128" cy="100" rx="16" ry="20" fill="${INK}" transform="rotate(20 128 100)"/>
  ${eye}
  <ellipse cx="100" cy="124" rx="9" ry="6" fill="${INK}"/>
  <path d="M89 135q11 9 22 0" stroke="${INK}" stroke-width="4" fill="none" stroke-linecap="round"/>
  <circle cx="58" cy="130" r="9" fill="#ffb3c1"/><circle cx="142" cy="130" r="9" fill="#ffb3c1"/>
</g>`;
}
const scarf = (y) => `<path d="M44 ${y}q56 26 112 0v14q-56 26-112 0z" fill="#0b63ce"/>`;
function body({ arms = 'down', extra = '' } = {}) {
  const armPaths = {
    down: `<ellipse cx="48" cy="210" rx="16" ry="30" fill="${INK}" transform="rotate(20 48 210)"/>
      <ellipse cx="152" cy="210" rx="16" ry="30" fill="${INK}" transform="rotate(-20 152 210)"/>`,
    up: `<ellipse cx="40" cy="160" rx="15" ry="30" fill="${INK}" transform="rotate(-35 40 160)"/>
      <ellipse cx="160" cy="160" rx="15" ry="30" fill="${INK}" transform="rotate(35 160 160)"/>`,
    fan: `<ellipse cx="48" cy="210" rx="16" ry="30" fill="${INK}" transform="rotate(20 48 210)"/>
      <ellipse cx="156" cy="190" rx="15" ry="28" fill="${INK}" transform="rotate(-50 156 190)"/>`,
  }[arms];
  return `${armPaths}
  <ellipse cx="100" cy="220" rx="62" ry="58" fill="#fbfbfd" stroke="${INK}" stroke-width="4"/>
  <ellipse cx="70" cy="272" rx="22" ry="14" fill="${INK}"/><ellipse cx="130" cy="272" rx="22" ry="14" fill="${INK}"/>
  ${extra}`;
}
function fan(angle) {
  return `<g transform="rotate(${angle} 168 170)">
    <path d="M168 170l-30-58a66 66 0 0 1 60 0z" fill="#5fb35a" stroke="#2f6b2c" stroke-width="3"/>
    <path d="M168 170l-18-56 M168 170l0-60 M168 170l18-56" stroke="#2f6b2c" stroke-width="2"/>
    <rect x="164" y="168" width="8" height="26" rx="3" fill="#8a5a2b"/></g>`;
}
const svg = (w, h, inner, bg = '') =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}">${bg}${inner}</svg>`;

const standing = (blink = false, armUp = false) =>
  svg(200, 290, `${body({ arms: armUp ? 'up' : 'down' })}${head(0, 0, blink)}${scarf(158)}`);
const cheer = (up) =>
  svg(200, 290, `${body({ arms: up ? 'up' : 'down' })}${head(0, up ? -6 : 0)}${scarf(up ? 152 : 158)}`);
const bambooFan = (angle) => svg(220, 290, `${body({ arms: 'fan' })}${head(0, 0)}${scarf(158)}${fan(angle)}`);
const headOnly = (bg) => svg(200, 200, `${head(0, 12)}`, bg);
const tile = `<rect width="200" height="200" rx="44" fill="#0b63ce"/>`;
const logoTile = svg(200, 200, `<g transform="translate(20 22) scale(0.8)">${head(0, 0)}</g>`, tile);
const hero = svg(
  320,
  320,
  `<circle cx="160" cy="170" r="140" fill="#e3eefc"/>
   <path d="M262 60l6 16 16 6-16 6-6 16-6-16-16-6 16-6z M60 70l4 10 10 4-10 4-4 10-4-10-10-4 10-4z" fill="#ffc53d"/>
   <g transform="translate(60 20)">${body({ arms: 'up' })}${head(0, -6)}${scarf(152)}</g>`,
);

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  // Renders an SVG at a size; returns PNG or WebP bytes, or RGBA pixels.
  const render = async (text, w, h, kind) => {
    const out = await page.evaluate(
      async ({ text, w, h, kind }) => {
        const img = new Image();
        img.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(text)));
        await img.decode();
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, w, h);
        if (kind === 'rgba') return Array.from(g.getImageData(0, 0, w, h).data);
        return c.toDataURL(kind === 'webp' ? 'image/webp' : 'image/png', 0.92).split(',')[1];
      },
      { text, w, h, kind },
    );
    return kind === 'rgba' ? Uint8Array.from(out) : Buffer.from(out, 'base64');
  };
  const write = (rel, bytes) => {
    const path = join(pub, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
  };

  for (const [id, [color, d]] of Object.entries(APPS)) write(`icons/apps/${id}.svg`, appIcon(color, d));

  write('mascot/tiko-hero.webp', await render(hero, 320, 320, 'webp'));
  write('mascot/tiko-logo.webp', await render(logoTile, 128, 128, 'webp'));
  write('mascot/tiko-navbar.webp', await render(headOnly(''), 72, 72, 'webp'));
  write('mascot/tiko-original.webp', await render(standing(), 400, 580, 'webp'));
  write('mascot/apple-touch-icon.png', await render(logoTile, 180, 180, 'png'));

  const gif = async (name, frames, w, h, delay) => {
    const pixels = [];
    for (const f of frames) pixels.push(await render(f, w, h, 'rgba'));
    write(`mascot/${name}`, encodeGif(pixels, w, h, delay));
  };
  await gif('tolvane-tiko-logo.gif', [logoTile], 96, 96, 0);
  await gif('tolvane-tiko-standing.gif', [standing(), standing(true)], 120, 174, [220, 18]);
  await gif('tiko-cheer.gif', [cheer(false), cheer(true)], 160, 232, [50, 50]);
  await gif('tiko-bamboo-fan.gif', [bambooFan(-12), bambooFan(12)], 176, 232, [40, 40]);

  // A sheet of the drawings side by side, for reviewing them at a glance.
  const sheet = svg(
    860,
    300,
    `<rect width="860" height="300" fill="#f5f5f7"/>
     <g transform="translate(10 5)">${standing().replace(/<\/?svg[^>]*>/g, '')}</g>
     <g transform="translate(220 5)">${cheer(true).replace(/<\/?svg[^>]*>/g, '')}</g>
     <g transform="translate(430 5)">${bambooFan(0).replace(/<\/?svg[^>]*>/g, '')}</g>
     <g transform="translate(660 50)">${logoTile.replace(/<\/?svg[^>]*>/g, '')}</g>`,
  );
  write('mascot/tiko_gif_preview_sheet.png', await render(sheet, 860, 300, 'png'));

  // favicon.ico: PNG images of 16, 32 and 48 pixels in one icon file.
  const sizes = [16, 32, 48];
  const pngs = [];
  for (const s of sizes) pngs.push(await render(logoTile, s, s, 'png'));
  write('favicon.ico', icoOf(sizes, pngs));
  await browser.close();
}

function icoOf(sizes, pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach((png, i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(sizes[i] % 256, at);
    head.writeUInt8(sizes[i] % 256, at + 1);
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(png.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([head, ...pngs]);
}

// ---- GIF89a with a global 64-colour palette (4 levels per channel) ----
function encodeGif(frames, w, h, delays) {
  const levels = [0, 85, 170, 255];
  const palette = [];
  for (const r of levels) for (const g of levels) for (const b of levels) palette.push([r, g, b]);
  const transparent = 0; // black is never drawn pure; index 0 marks see-through pixels
  const level = (v) => Math.min(3, Math.round(v / 85));
  const bytes = [];
  const u16 = (v) => bytes.push(v & 255, (v >> 8) & 255);
  bytes.push(...Buffer.from('GIF89a'));
  u16(w);
  u16(h);
  bytes.push(0xf5, 0, 0); // global table of 64 entries
  for (const [r, g, b] of palette) bytes.push(r, g, b);
  if (frames.length > 1) bytes.push(0x21, 0xff, 11, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0);
  frames.forEach((rgba, n) => {
    const delay = Array.isArray(delays) ? delays[n] : delays;
    bytes.push(0x21, 0xf9, 4, 0x09, delay & 255, (delay >> 8) & 255, transparent, 0);
    bytes.push(0x2c);
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    bytes.push(0);
    const idx = new Uint8Array(w * h);
    for (let i = 0; i < w * h; i++) {
      const a = rgba[4 * i + 3];
      if (a < 128) {
        idx[i] = transparent;
        continue;
      }
      let k = level(rgba[4 * i]) * 16 + level(rgba[4 * i + 1]) * 4 + level(rgba[4 * i + 2]);
      if (k === transparent) k = 21; // near-black ink: the next dark grey
      idx[i] = k;
    }
    bytes.push(6); // minimum code size for 64 colours
    const data = lzw(idx, 6);
    for (let i = 0; i < data.length; i += 255) {
      const block = data.slice(i, i + 255);
      bytes.push(block.length, ...block);
    }
    bytes.push(0);
  });
  bytes.push(0x3b);
  return Buffer.from(bytes);
}

function lzw(indices, minSize) {
  const clear = 1 << minSize;
  const end = clear + 1;
  const out = [];
  let cur = 0;
  let bits = 0;
  let size = minSize + 1;
  const emit = (code) => {
    cur |= code << bits;
    bits += size;
    while (bits >= 8) {
      out.push(cur & 255);
      cur >>= 8;
      bits -= 8;
    }
  };
  let dict = new Map();
  let next = end + 1;
  emit(clear);
  let prefix = indices[0];
  for (let i = 1; i < indices.length; i++) {
    const k = indices[i];
    const key = prefix * 4096 + k;
    const hit = dict.get(key);
    if (hit !== undefined) {
      prefix = hit;
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      dict.set(key, next++);
      if (next > 1 << size && size < 12) size++;
    } else {
      emit(clear);
      dict = new Map();
      next = end + 1;
      size = minSize + 1;
    }
    prefix = k;
  }
  emit(prefix);
  emit(end);
  if (bits > 0) out.push(cur & 255);
  return out;
}

await main();
