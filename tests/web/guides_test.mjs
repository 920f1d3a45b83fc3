// The Guides tab and the signed-out Ask in headless Chromium against the real
// server: the built-in guides answer without an account, in the page's
// language.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { eventually, launchBrowser, Program, SCREENSHOTS } from './program.mjs';

const source = join(dirname(fileURLToPath(import.meta.url)), '../../apps/desktop');
const corpus = JSON.parse(readFileSync(join(source, 'data/kb/corpus.json'), 'utf8'));
const locale = (lang) => JSON.parse(readFileSync(join(source, `web/src/i18n/locales/${lang}.json`), 'utf8'));
const guide = (id) => corpus.find((g) => g.doc_id === id);
// The guides are written in three languages; the others read one of them.
const guideLang = (lang) => (lang === 'zh' || lang === 'zh-TW' ? 'zh' : lang === 'ru' ? 'ru' : 'en');

let browser;
let program;
before(async () => {
  browser = await launchBrowser();
  program = await (await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } })).start();
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
});
after(async () => {
  await browser?.close();
  await program?.dispose();
});

async function openPage(path, { viewport = { width: 1180, height: 760 }, setup } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  if (setup) await setup(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(program.base + path);
  await page.locator('.status-online').first().waitFor({ timeout: 30_000 });
  return { context, page, errors };
}

const search = async (q, lang, extra = '') =>
  (await program.api(`/api/kb/search?q=${encodeURIComponent(q)}&lang=${lang}&limit=100${extra}`)).json;
const shownGuides = (page, root = '.guide-list') =>
  page.evaluate((r) => [...document.querySelectorAll(`${r} [data-guide]`)].map((e) => e.dataset.guide), root);

describe('the Guides tab', () => {
  // [language, what the user types, the guide to open]
  const cases = [
    ['en', 'zed', 'kb-ide-zed'],
    ['zh', 'cherry', 'kb-ide-cherry-studio'],
    ['ru', 'cline', 'kb-ide-cline'],
  ];
  for (const [lang, query, docId] of cases) {
    test(`search, open and follow a guide in ${lang}`, async () => {
      const texts = locale(lang);
      const { context, page, errors } = await openPage(`/?tab=guides&lang=${lang}`);
      await page.getByRole('tab', { name: texts.tabs.guides }).waitFor();
      // Browsing first: the route's order, every guide.
      await eventually(async () => (await shownGuides(page)).length === 96, { what: 'all guides' });
      assert.deepEqual(await shownGuides(page), (await search('', lang)).hits.map((h) => h.doc_id));

      // A category narrows the list to its own guides.
      await page.getByRole('radio', { name: new RegExp(`^${texts.guides.categories.troubleshooting}`) }).click();
      await eventually(async () => (await shownGuides(page)).length === 4, { what: 'the category' });
      assert.deepEqual(
        [...new Set(await page.locator('.guide-list [data-category]').evaluateAll((els) => els.map((e) => e.dataset.category)))],
        ['troubleshooting'],
      );
      await page.getByRole('radio', { name: new RegExp(`^${texts.guides.categories.all}`) }).click();

      // Typed key by key, no Enter: the list follows the text.
      await page.getByLabel(texts.guides.search).pressSequentially(query, { delay: 40 });
      const expected = (await search(query, lang)).hits.map((h) => h.doc_id);
      await eventually(async () => JSON.stringify(await shownGuides(page)) === JSON.stringify(expected), {
        what: `the hits for ${query}`,
      });
      assert.equal(expected[0], docId);

      // The guide page: its title, quick answer, settings rows and steps.
      const want = guide(docId).locales[guideLang(lang)];
      await page.locator(`.guide-list [data-guide="${docId}"] button`).click();
      const heading = page.locator('#guide-title');
      await eventually(async () => (await heading.innerText()) === want.title, { what: 'the guide title' });
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'guide-title');
      assert.equal(new URL(page.url()).searchParams.get('guide'), docId);
      const quick = await page.locator('.guide-quick').innerText();
      assert.ok(quick.startsWith(texts.guides.quickAnswer), quick);
      assert.equal(await page.locator('.guide-rows dt').count(), want.config_rows.length);
      assert.deepEqual(await page.locator('.guide-rows dd').allInnerTexts(), want.config_rows.map((r) => r[1]));
      const steps = page.locator('.guide-steps .markdown');
      assert.ok((await steps.locator('ol > li').count()) >= 2, 'numbered steps');
      assert.equal(await steps.locator('script, iframe, img').count(), 0);
      await page.screenshot({ path: join(SCREENSHOTS, `guide-${docId}-${lang}.png`), fullPage: true });

      // Following it: to a related guide, back to the list, and to the app it sets up.
      const related = page.locator('.guide-related [data-guide]').first();
      const next = await related.getAttribute('data-guide');
      await related.getByRole('button').click();
      await eventually(async () => (await heading.innerText()) === guide(next).locales[guideLang(lang)].title, {
        what: 'the related guide',
      });
      await page.getByRole('button', { name: texts.guides.back }).click();
      // Focus goes back to the guide that was open, or the one opened from the list.
      const back = expected.includes(next) ? next : docId;
      await eventually(async () => (await page.evaluate(() => document.activeElement?.closest('[data-guide]')?.dataset.guide)) === back, {
        what: 'focus back on the guide that was open',
      });
      const app = guide(docId).blueprint_id;
      await page.locator(`.guide-list [data-guide="${docId}"] button`).click();
      await page.locator('.guide-app .primary').click();
      await page.locator(`.card[data-app="${app}"]`).waitFor();
      assert.equal(await page.locator('[role="tab"][aria-selected="true"]').getAttribute('id'), 'tab-apps');
      assert.equal(await page.evaluate(() => document.activeElement?.closest('.card')?.dataset.app), app);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a guide in a language it is not written in says so and is marked', async () => {
    for (const [lang, mark] of [
      ['ja', 'en'],
      ['ko', 'en'],
      ['zh-TW', 'zh-CN'],
    ]) {
      const { context, page } = await openPage(`/?tab=guides&lang=${lang}&guide=kb-ide-zed`);
      await page.locator('#guide-title').waitFor();
      assert.equal(await page.locator('#guide-title').getAttribute('lang'), mark, lang);
      assert.equal(await page.locator('.guide-fallback').innerText(), locale(lang).guides.fallbackNote);
      await context.close();
    }
  });

  test('a link in a guide is opened by the server, and a refused one says so', async () => {
    const opened = [];
    const { context, page } = await openPage('/?tab=guides&lang=en&guide=kb-ide-zed', {
      setup: async (ctx) => {
        await ctx.route('**/api/kb/doc/**', async (route) => {
          const res = await route.fetch();
          const body = await res.json();
          body.steps = '1. Read [the docs](https://docs.example.com/setup) first.\n2. Then [the vendor page](https://tolvane.example/) <b>here</b>.';
          await route.fulfill({ response: res, json: body });
        });
        await ctx.route('**/api/system/open-url', async (route) => {
          const { url } = route.request().postDataJSON();
          opened.push(url);
          if (url.startsWith('https://docs.example.com/')) await route.fulfill({ status: 400, body: 'external URL is outside official Tolvane allowlist' });
          else await route.fulfill({ status: 204 });
        });
      },
    });
    const steps = page.locator('.guide-steps');
    await steps.getByRole('link', { name: 'the vendor page' }).click();
    await steps.getByRole('link', { name: 'the docs' }).click();
    await steps.locator('.link-note').waitFor();
    assert.deepEqual(opened, ['https://tolvane.example/', 'https://docs.example.com/setup']);
    assert.equal((await steps.locator('.link-note').innerText()).trim(), locale('en').links.refused);
    // The page itself stayed where it was, and the markup is text.
    assert.equal(context.pages().length, 1);
    assert.match(await steps.innerText(), /<b>here<\/b>/);
    await context.close();
  });
});

describe('Ask without an account', () => {
  // The page's own words for the refusal, and the guides that answer the question.
  for (const [lang, mustNot] of [
    ['ja', /¥/],
    ['ko', /¥/],
    ['zh-TW', /¥|请/],
    ['en', /¥/],
  ]) {
    test(`a signed-out ask in ${lang} shows the sign-in and the matching guides`, async () => {
      const texts = locale(lang);
      const { context, page } = await openPage(`/?tab=ask&lang=${lang}`);
      const question = 'zed editor openai';
      await page.getByLabel(texts.ask.placeholder).fill(question);
      await page.getByLabel(texts.ask.placeholder).press('Enter');
      const prompt = page.locator('.ask-login');
      await prompt.waitFor({ timeout: 60_000 });
      assert.equal(await prompt.locator('p').first().innerText(), texts.serverText.LOGIN_REQUIRED);
      assert.doesNotMatch(await prompt.innerText(), mustNot);
      await prompt.getByRole('button', { name: texts.ask.signIn }).waitFor();

      const list = page.locator('.ask-login-guides');
      await list.waitFor();
      assert.equal(await list.locator('h4').innerText(), texts.askLogin.guides);
      const expected = (await search(question, lang, '')).hits.slice(0, 5).map((h) => h.doc_id);
      assert.equal(expected[0], 'kb-ide-zed');
      assert.deepEqual(await shownGuides(page, '.ask-login-guides'), expected);
      await list.locator('[data-guide="kb-ide-zed"] button').click();
      const dialog = page.getByRole('dialog');
      await eventually(async () => (await dialog.locator('h3').first().innerText()) === guide('kb-ide-zed').locales[guideLang(lang)].title, {
        what: 'the guide in its dialog',
      });
      await page.screenshot({ path: join(SCREENSHOTS, `ask-signed-out-${lang}.png`), fullPage: true });
      await context.close();
    });
  }
});
