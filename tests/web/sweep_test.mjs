// Every screen in every language at the main window's size and at the tray's
// size: nothing scrolls sideways, no text is cut off or outside the window,
// and a non-English page shows no English words beyond names and codes.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser, Program, SCREENSHOTS, sleep } from './program.mjs';

const SIZES = [
  ['main', { width: 1180, height: 760 }],
  ['small', { width: 356, height: 510 }],
];
const LANGS = ['zh', 'zh-TW', 'ja', 'ko', 'ru', 'en'];
const source = join(dirname(fileURLToPath(import.meta.url)), '../../apps/desktop');
const catalogue = JSON.parse(readFileSync(join(source, 'catalogue/catalogue.json'), 'utf8'));

// Latin words a page in any language may show: product and tool names,
// file formats, protocols and units.
const ALLOWED = new Set(
  [
    'Tolvane', 'Tiko', 'Claude', 'Code', 'Codex', 'Desktop', 'CLI', 'Gemini', 'OpenClaw', 'OpenAI', 'Anthropic',
    'Cursor', 'Cline', 'Roo', 'Zed', 'TRAE', 'Aider', 'Antigravity', 'Grok', 'WorkBuddy', 'Cherry', 'Studio', 'MCP',
    'Magpie', 'Switch', 'GitHub', 'Google', 'Telegram', 'Slack', 'Discord', 'LINE', 'Node', 'npm', 'pip', 'Git',
    'Python', 'PNG', 'PDF', 'API', 'URL', 'JSON', 'JSONC', 'TOML', 'YAML', 'SHA', 'UTF', 'BOM', 'HTTP', 'HTTPS',
    'SSRF', 'OKF', 'BYOK', 'CST', 'SQLite', 'Ed25519', 'USD', 'AI', 'ID', 'IDE', 'PC', 'OS', 'CPU', 'LLM', 'SDK',
    'macOS', 'Linux', 'Windows', 'Ubuntu', 'WSL', 'medium', 'high', 'xhigh', 'env', 'Enter', 'Shift', 'Esc',
    'Tab', 'localhost', 'Chromium', 'Markdown', 'Token', 'Tokens', 'Agent', 'Base', 'Web', 'workspace',
  ].map((w) => w.toLowerCase()),
);
// The catalogue's titles in the page's language add the product names they
// keep; the rest of an English title is no longer one of them.
const TITLE_WORDS = Object.fromEntries(
  LANGS.map((lang) => {
    const words = new Set();
    for (const entry of [...catalogue.apps, ...catalogue.presets])
      for (const w of (entry.title[lang] ?? '').split(/[^A-Za-z0-9]+/)) if (w) words.add(w.toLowerCase());
    return [lang, words];
  }),
);

let browser;
let program;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SCREENSHOTS, { recursive: true });
  program = await (await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } })).start();
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
});
after(async () => {
  await browser?.close();
  await program?.dispose();
});

// What is wrong with the page as it is drawn now.
function faults(page, lang) {
  return page.evaluate((pageLang) => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) out.push(`page scrolls sideways: ${doc.scrollWidth}px`);
    // A box that scrolls on its own (a wide table) may hold what it hides.
    const inScrollBox = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const o = getComputedStyle(p).overflowX;
        if (o === 'auto' || o === 'scroll') return true;
      }
      return false;
    };
    const textual = [...document.querySelectorAll('body *')].filter(
      (el) =>
        el.checkVisibility() &&
        !el.closest('select, textarea, input, pre') &&
        [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()),
    );
    const name = (el) => `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 50)}"`;
    for (const el of textual) {
      if (inScrollBox(el)) continue;
      const style = getComputedStyle(el);
      // An SVG label has no box of its own to be cut off by.
      const boxed = style.display !== 'inline' && !(el instanceof SVGElement);
      if (boxed && el.scrollWidth > el.clientWidth + 1) out.push(`cut off: ${name(el)}`);
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > doc.clientWidth + 1) out.push(`outside the window: ${name(el)}`);
    }
    if (pageLang !== 'en') {
      const own = pageLang === 'zh' ? 'zh-CN' : pageLang;
      // Names and codes are marked neutral; guides and catalogue texts are
      // content, in the page's language where they have it, else marked with
      // the language they are in.
      const skip = (el) =>
        el.closest('[data-i18n-neutral], [data-catalogue], code, pre, kbd, option, .log') ||
        (el.closest('[lang]') && el.closest('[lang]').getAttribute('lang') !== own);
      // Words of three letters or more, leaving out addresses, paths and file
      // names; "API-ключ" gives "API".
      const latinWords = (text) =>
        text
          .replace(/(https?:\/\/|~\/|\/)[^\s)）]*|\b[\w-]+(\.[\w-]+)+\b/g, ' ')
          .split(/[^A-Za-z'-]+|-/)
          .filter((w) => /^[A-Za-z][A-Za-z']{2,}$/.test(w));
      const words = new Set();
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const node = walker.currentNode;
        const el = node.parentElement;
        if (!el || !el.checkVisibility() || skip(el)) continue;
        for (const w of latinWords(node.textContent)) words.add(w);
      }
      for (const el of document.querySelectorAll('[aria-label], [placeholder], [title]'))
        if (el.checkVisibility() && !skip(el))
          for (const a of ['aria-label', 'placeholder', 'title']) for (const w of latinWords(el.getAttribute(a) ?? '')) words.add(w);
      out.push(...[...words].map((w) => `english: ${w}`));
    }
    return out;
  }, lang);
}

const allowed = (f, lang) => {
  if (!f.startsWith('english: ')) return false;
  const w = f.slice(9).toLowerCase();
  return ALLOWED.has(w) || TITLE_WORDS[lang].has(w);
};

test('every screen in every language fits both windows and speaks its language', async () => {
  const context = await browser.newContext({ viewport: SIZES[0][1], locale: 'en-US' });
  const page = await context.newPage();
  await page.goto(`${program.base}/?lang=en`);
  const tabs = await page.locator('[role="tab"]').evaluateAll((els) => els.map((e) => e.id.replace(/^tab-/, '')));
  await context.close();
  assert.ok(tabs.includes('guides') && tabs.length >= 9, String(tabs));

  const found = [];
  for (const [size, viewport] of SIZES) {
    for (const lang of LANGS) {
      const ctx = await browser.newContext({ viewport, locale: 'en-US' });
      const p = await ctx.newPage();
      const views = [...tabs.map((tab) => [tab, `/?tab=${tab}&lang=${lang}&mode=main`])];
      if (size === 'small') views.push(['tray', `/?tab=tray&lang=${lang}`]);
      for (const [view, path] of views) {
        await p.goto(program.base + path);
        await p.locator('.status-online').first().waitFor({ timeout: 30_000 });
        // Screens that load after they are shown (the report, the tools) settle first.
        await p.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 30_000 });
        await sleep(view === 'tools' || view === 'report' || view === 'guides' ? 1500 : 400);
        await p.screenshot({ path: join(SCREENSHOTS, `sweep-${view}-${size}-${lang}.png`) });
        if (size === 'small' && view !== 'tray') {
          // The screen's own content starts above the fold.
          const top = await p.evaluate(() => document.querySelector('.panel h2')?.getBoundingClientRect().top ?? 0);
          if (top > viewport.height / 2) found.push(`${view} ${size} ${lang}: the screen starts at ${Math.round(top)}px`);
        }
        for (const f of (await faults(p, lang)).filter((x) => !allowed(x, lang))) found.push(`${view} ${size} ${lang}: ${f}`);
      }
      await ctx.close();
    }
  }
  assert.deepEqual(found, []);
});

test('at the tray size the Tab key follows the order on screen', async () => {
  const context = await browser.newContext({ viewport: SIZES[1][1], locale: 'en-US' });
  const page = await context.newPage();
  for (const tab of ['apps', 'guides', 'report', 'tools']) {
    await page.goto(`${program.base}/?tab=${tab}&lang=ru&mode=main`);
    await page.locator('.status-online').first().waitFor({ timeout: 30_000 });
    await sleep(800);
    await page.locator('[role="tabpanel"]').focus();
    const stops = [];
    // The screen's own stops, up to where Tab leaves the screen.
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el?.closest('[role="tabpanel"]')) return null;
        const r = el.getBoundingClientRect();
        return { top: Math.round(r.top + window.scrollY), left: Math.round(r.left), what: `${el.tagName} ${el.textContent.trim().slice(0, 30)}` };
      });
      if (!stop) break;
      stops.push(stop);
    }
    assert.ok(stops.length >= 2, `${tab}: ${JSON.stringify(stops)}`);
    // Each stop is further down, or on the same line further right.
    const backwards = stops.filter((s, i) => i > 0 && (s.top < stops[i - 1].top - 4 || (Math.abs(s.top - stops[i - 1].top) <= 4 && s.left < stops[i - 1].left)));
    assert.deepEqual(backwards, [], `${tab}: ${JSON.stringify(stops)}`);
  }
  await context.close();
});
