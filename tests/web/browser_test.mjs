// The web UI in headless Chromium against the real server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { eventually, launchBrowser, Program, sleep } from './program.mjs';

const MAIN = { width: 1180, height: 760 };
const TRAY = { width: 356, height: 510 };
const LANGS = ['zh', 'zh-TW', 'ja', 'ko', 'ru', 'en'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page that records what it logs, what it requests and each document load.
async function openPage(program, path, { viewport = MAIN, colorScheme = 'light', setup } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
  if (setup) await setup(context);
  const page = await context.newPage();
  const log = { errors: [], requests: [], documents: 0 };
  page.on('console', (m) => {
    if (m.type() === 'error') log.errors.push(m.text());
  });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('request', (r) => {
    log.requests.push({ url: r.url(), headers: r.headers(), type: r.resourceType() });
    if (r.resourceType() === 'document' && r.frame() === page.mainFrame()) log.documents += 1;
  });
  await page.goto(program.base + path);
  return { context, page, log };
}

const online = (page) => page.locator('.status-online').first().waitFor({ timeout: 20_000 });

// Every text a user sees or hears (text nodes, alt texts, labels), except
// names that stay the same in every language.
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = new Set();
    // Catalogue texts come from the catalogue, not the UI's texts; they are checked apart.
    const keep = (el) =>
      el.checkVisibility() && !el.closest('[data-i18n-neutral], [data-catalogue]') && !el.closest('option');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const text = node.textContent.trim();
      if (text && keep(node.parentElement)) out.add(text);
    }
    for (const el of document.querySelectorAll('[alt], [aria-label]')) {
      for (const attr of ['alt', 'aria-label']) {
        const v = el.getAttribute(attr)?.trim();
        if (v && keep(el)) out.add(v);
      }
    }
    return [...out];
  });
}

// The visible texts once the screen has stopped changing: a tab that loads
// its data after it is shown (the usage report) is read when it has it.
async function settledTexts(page) {
  let last = await visibleTexts(page);
  for (let i = 0; i < 60; i++) {
    await sleep(150);
    const now = await visibleTexts(page);
    if (now.length === last.length && now.every((t, k) => t === last[k])) return now;
    last = now;
  }
  return last;
}

describe('web UI', () => {
  let program;
  before(async () => {
    program = await (await Program.create()).start();
    // The first-run chooser has tests of its own below.
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  });
  after(async () => {
    await program?.dispose();
  });

  test('loads with no console error, and every API call carries the token', async () => {
    const token = await program.token();
    const { context, page, log } = await openPage(program, '/?tab=apps');
    await online(page);
    await eventually(() => log.requests.some((r) => r.url.endsWith('/healthz')), { what: 'the version check' });
    // The event stream stays open, so the network never goes idle: wait for the images.
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await sleep(300);

    assert.deepEqual(log.errors, []);
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), 'Apps');
    // Images are our own and all decode.
    const broken = await page.evaluate(() =>
      [...document.images].filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src),
    );
    assert.deepEqual(broken, []);

    for (const r of log.requests) {
      assert.ok(r.url.startsWith(program.base + '/'), `request outside the server: ${r.url}`);
      const path = new URL(r.url).pathname;
      if (path.startsWith('/api/events')) {
        const q = new URL(r.url).searchParams;
        assert.equal(q.get('token'), token);
        assert.equal(q.get('shell'), 'browser');
      } else if (path.startsWith('/api/') || path === '/healthz') {
        assert.equal(r.headers['x-tolvane-token'], token, r.url);
        assert.equal(r.headers['content-type'], 'application/json', r.url);
      }
    }
    await context.close();
  });

  test('the tools view shows one card per audited tool, in the chosen language', async () => {
    const { context, page } = await openPage(program, '/?tab=tools&lang=en');
    const cards = page.locator('.tool-card');
    await cards.nth(5).waitFor({ timeout: 30_000 });
    assert.equal(await cards.count(), 6);
    const claude = page.locator('.tool-card[data-tool="claude-code"]');
    assert.match(await claude.innerText(), /npm install -g @anthropic-ai\/claude-code@latest/);
    assert.match(await page.locator('.tool-card[data-tool="aider"]').innerText(), /uv tool upgrade aider-chat/);
    await page.getByLabel('Language').selectOption('ko');
    await page.getByRole('button', { name: '업데이트 확인' }).waitFor();
    await eventually(async () => /설치된 버전/.test(await claude.innerText()), { what: 'the Korean card' });
    await context.close();
  });

  test('a page without a token makes no API call', async () => {
    const { context, page, log } = await openPage(program, '/index.html');
    await page.locator('.status-offline').waitFor();
    await sleep(1000);
    const calls = log.requests.filter((r) => /^\/(api\/|healthz)/.test(new URL(r.url).pathname));
    assert.deepEqual(calls, []);
    await context.close();
  });

  test('the application window is remembered for the tab', async () => {
    const { context, page, log } = await openPage(program, '/?tab=ask&shell=app');
    await online(page);
    await page.goto(program.base + '/?tab=report');
    await online(page);
    const shells = log.requests
      .filter((r) => new URL(r.url).pathname === '/api/events')
      .map((r) => new URL(r.url).searchParams.get('shell'));
    assert.deepEqual(shells, ['app', 'app']);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv4_shell')), 'app');
    await context.close();
  });

  test('tabs work with the keyboard alone', async () => {
    const { context, page } = await openPage(program, '/');
    const selected = () => page.locator('[role="tab"][aria-selected="true"]').innerText();
    assert.equal(await selected(), 'Ask Tiko');
    // Skip link first, then sign-in, the language switch, and the one tab stop of the tab list.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'account-sign-in');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab');
    const steps = [
      ['ArrowRight', 'Guides', 'guides'],
      ['ArrowRight', 'Apps', 'apps'],
      ['ArrowRight', 'Presets', 'presets'],
      ['ArrowRight', 'Restore points', 'restore'],
      ['ArrowRight', 'Usage report', 'report'],
      ['ArrowRight', 'Relay check', 'doctor'],
      ['ArrowRight', 'Tools', 'tools'],
      ['ArrowRight', 'Operations', 'ops'],
      ['ArrowRight', 'Settings', 'settings'],
      ['ArrowRight', 'Ask Tiko', 'ask'],
      ['End', 'Settings', 'settings'],
      ['Home', 'Ask Tiko', 'ask'],
      ['ArrowLeft', 'Settings', 'settings'],
      ['ArrowLeft', 'Operations', 'ops'],
      ['ArrowLeft', 'Tools', 'tools'],
      ['ArrowLeft', 'Relay check', 'doctor'],
      ['ArrowLeft', 'Usage report', 'report'],
    ];
    for (const [key, label, id] of steps) {
      await page.keyboard.press(key);
      assert.equal(await selected(), label, key);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), label);
      assert.equal(await page.locator('[role="tabpanel"]').getAttribute('aria-labelledby'), `tab-${id}`);
      assert.equal(new URL(page.url()).searchParams.get('tab'), id);
    }
    // The report panel holds the report, with its window choice.
    await page.getByRole('radiogroup', { name: 'Period' }).waitFor();
    await context.close();
  });

  test('the language switch changes every visible text', async () => {
    const { context, page } = await openPage(program, '/');
    await online(page);
    for (const tab of ['Ask Tiko', 'Apps', 'Presets', 'Restore points', 'Usage report', 'Relay check', 'Operations']) {
      await page.getByRole('tab', { name: tab }).click();
      const english = await settledTexts(page);
      for (const lang of LANGS.filter((l) => l !== 'en')) {
        await page.getByLabel('Language').selectOption(lang);
        const texts = await visibleTexts(page);
        const left = english.filter((t) => texts.includes(t));
        assert.deepEqual(left, [], `${lang} on ${tab}`);
        assert.equal(texts.length, english.length, `${lang} on ${tab}`);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang === 'zh' ? 'zh-CN' : lang);
        await page.locator('.lang-switch select').selectOption('en');
        assert.deepEqual((await visibleTexts(page)).sort(), [...english].sort());
      }
    }
    // The choice is kept for the next visit.
    await page.locator('.lang-switch select').selectOption('ko');
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    await context.close();
  });

  test('the relay check runs and shows its findings by severity', async () => {
    const { context, page, log } = await openPage(program, '/?tab=doctor');
    await online(page);
    const run = page.getByRole('button', { name: 'Run the check' });
    await eventually(async () => !(await run.isDisabled()), { what: 'the preset list' });
    await page.getByLabel('Test the endpoints over the network').uncheck();
    await run.click();
    const report = page.locator('.doctor-report');
    await report.waitFor({ timeout: 20_000 });
    assert.match(await report.innerText(), /Errors \d+ · Warnings \d+ · Notes \d+ · OK \d+/);
    const scan = log.requests.find((r) => r.url.endsWith('/api/doctor/relay/scan'));
    assert.ok(scan, 'the scan was requested');
    assert.deepEqual(log.errors, []);
    await context.close();
  });

  test('?lang= chooses the language as the server does', async () => {
    const context = await browser.newContext({ viewport: MAIN, locale: 'en-US' });
    const page = await context.newPage();
    const cases = [
      ['', 'zh-CN'],
      ['ZH_hant_TW', 'zh-TW'],
      ['zh-Hans', 'zh-CN'],
      ['zh-hk', 'zh-TW'],
      ['zh-hk-x', 'zh-CN'],
      ['%20ja%20', 'ja'],
      ['ko-KR', 'ko'],
      ['uk', 'ru'],
      ['kk', 'ru'],
      ['ka', 'en'],
      ['pt-BR', 'en'],
    ];
    for (const [lang, html] of cases) {
      await page.goto(`${program.base}/?lang=${lang}`);
      await page.locator('[role="tablist"]').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), html, `lang=${lang}`);
    }
    await context.close();
  });

  test('laid out for the main and the tray window, light and dark', async () => {
    const overflow = (page) =>
      page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    for (const lang of LANGS) {
      const { context, page } = await openPage(program, `/?tab=apps&lang=${lang}`);
      await page.locator('[role="tablist"]').waitFor();
      assert.equal(await overflow(page), false, `main window in ${lang}`);
      await context.close();

      const tray = await openPage(program, `/?tab=tray&lang=${lang}`, { viewport: TRAY });
      await tray.page.locator('main.tray').waitFor();
      assert.equal(await tray.page.locator('[role="tablist"]').count(), 0);
      assert.equal(await overflow(tray.page), false, `tray in ${lang}`);
      await tray.context.close();
    }
    // A window of the tray's size shows the tray view whatever its tab.
    const small = await openPage(program, '/?tab=report', { viewport: TRAY });
    await small.page.locator('main.tray').waitFor();
    await online(small.page);
    // One link for each tab of the main window.
    const main = await openPage(program, '/');
    const tabCount = await main.page.locator('[role="tab"]').count();
    await main.context.close();
    assert.equal(await small.page.locator('.tray-link').count(), tabCount);
    await small.context.close();

    for (const [scheme, background] of [
      ['light', 'rgb(245, 245, 247)'],
      ['dark', 'rgb(28, 28, 30)'],
    ]) {
      const { context, page } = await openPage(program, '/', { colorScheme: scheme });
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
      await context.close();
    }
  });

  test('a server of another version makes the page reload once', async () => {
    const { context, page, log } = await openPage(program, '/', {
      setup: (ctx) =>
        ctx.route('**/healthz', async (route) => {
          const res = await route.fetch();
          const body = await res.json();
          await route.fulfill({ response: res, json: { ...body, version: '0.15.0' } });
        }),
    });
    await eventually(() => log.documents === 2, { what: 'one reload' });
    await online(page);
    await eventually(() => log.requests.filter((r) => r.url.endsWith('/healthz')).length >= 2, {
      what: 'the check after the reload',
    });
    await sleep(1500);
    assert.equal(log.documents, 2);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv4_reloaded_for_version')), '0.15.0');
    await context.close();
  });
});

test('a restarted server makes the page reload once, and not again within a minute', async () => {
  const program = await (await Program.create()).start();
  try {
    const { context, page, log } = await openPage(program, '/?tab=apps');
    await online(page);
    const pageToken = () => page.evaluate(() => document.querySelector('meta[name="tolvane-token"]').content);
    const first = await pageToken();

    await program.stop();
    await program.start();
    const second = await program.token();
    assert.notEqual(second, first);
    await eventually(() => log.documents === 2, { timeout: 30_000, what: 'the reload for the new token' });
    await online(page);
    assert.equal(await pageToken(), second);
    assert.equal(new URL(page.url()).searchParams.get('tab'), 'apps');

    // A second restart within the minute: the page asks instead of reloading.
    await program.stop();
    await program.start();
    await page.locator('.status-restarted').waitFor({ timeout: 30_000 });
    assert.equal(log.documents, 2);
    assert.equal(await pageToken(), second);
    assert.equal(await page.getByRole('button', { name: 'Reload' }).count(), 1);
    await context.close();
  } finally {
    await program.dispose();
  }
});
