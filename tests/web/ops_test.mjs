// The Operations screen in headless Chromium against the real server: the
// ten operations with their risk, a run with its live steps, and outcomes.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser, Program, SCREENSHOTS } from './program.mjs';

const source = join(dirname(fileURLToPath(import.meta.url)), '../../apps/desktop');
const en = JSON.parse(readFileSync(join(source, 'web/src/i18n/locales/en.json'), 'utf8'));
const ru = JSON.parse(readFileSync(join(source, 'web/src/i18n/locales/ru.json'), 'utf8'));
const catalogue = JSON.parse(readFileSync(join(source, 'catalogue/catalogue.json'), 'utf8'));
const appTitle = (id) => catalogue.apps.find((a) => a.id === id).title.en;
const IDS = [
  'inspect_pc_health',
  'clean_pc_cache',
  'scan_ai_usage_report',
  'heal_network_proxy',
  'install_ai_app',
  'configure_ai_app',
  'switch_provider_profile',
  'manage_mcp_servers',
  'upgrade_optimize_tool',
];
const LIMIT = 60_000;

let browser;
let program;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SCREENSHOTS, { recursive: true });
  program = await (await Program.create()).start();
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
});
after(async () => {
  await browser?.close();
  await program?.dispose();
});

async function openOps(lang, { viewport = { width: 1180, height: 760 }, query = '' } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${program.base}/?tab=ops&lang=${lang}${query}`);
  await page.locator('.card[data-op]').first().waitFor({ timeout: LIMIT });
  return { context, page, errors };
}

describe('the Operations screen', () => {
  // connect_claude_desktop serves Claude Desktop, which has no Linux build.
  test('lists the nine operations Linux has, with their risk', async () => {
    const { context, page, errors } = await openOps('en');
    await page.waitForFunction(() => !document.querySelector('.card[data-op="connect_claude_desktop"]'));
    const cards = await page.locator('.card[data-op]').evaluateAll((els) =>
      els.map((e) => [e.getAttribute('data-op'), e.getAttribute('data-risk'), e.querySelector('h3').innerText]),
    );
    assert.deepEqual(
      cards.map((c) => c[0]),
      IDS,
    );
    for (const [id, risk, name] of cards) {
      // The install names the app it is set to install.
      const want = id === 'install_ai_app' ? en.opsPick.name.replace('{{app}}', appTitle('claude-code')) : en.ops.names[id];
      assert.equal(name, want);
      assert.ok(['safe', 'config'].includes(risk), id);
      const badge = page.locator(`.card[data-op="${id}"] .badge`);
      assert.equal(await badge.innerText(), en.ops.risk[risk]);
    }
    assert.equal(await page.locator('.card[data-op="upgrade_optimize_tool"]').getAttribute('data-risk'), 'config');
    assert.equal(await page.locator('.card[data-op="inspect_pc_health"]').getAttribute('data-risk'), 'safe');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the install can pick another app, and runs with it', async () => {
    const { context, page, errors } = await openOps('en');
    const card = page.locator('.card[data-op="install_ai_app"]');
    const sent = [];
    await page.route('**/api/ops/stream', async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 503, body: '' });
    });
    await card.getByLabel(en.opsPick.app).selectOption('zed');
    assert.equal(await card.locator('h3').innerText(), en.opsPick.name.replace('{{app}}', appTitle('zed')));
    await card.getByRole('button', { name: en.ops.runNamed.replace('{{name}}', en.opsPick.name.replace('{{app}}', appTitle('zed'))) }).click();
    await card.locator('.failure').waitFor({ timeout: LIMIT });
    assert.deepEqual(sent.map((b) => [b.op_id, b.params]), [['install_ai_app', { app_id: 'zed' }]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a run shows its announced steps, then its outcome with the details', async () => {
    const { context, page, errors } = await openOps('en');
    const card = page.locator('.card[data-op="scan_ai_usage_report"]');
    await card.getByRole('button', { name: `Run ${en.ops.names.scan_ai_usage_report}` }).click();
    await card.locator('.progress-done').waitFor({ timeout: LIMIT });
    const steps = await card.locator('.step').evaluateAll((els) =>
      els.map((e) => [e.getAttribute('data-step'), e.getAttribute('data-status'), e.querySelector('.step-label').innerText]),
    );
    // The page's own words for the steps and the outcome it knows.
    const own = en.serverText.opSteps.scan_ai_usage_report;
    assert.deepEqual(steps, [
      ['discover', 'done', own.discover],
      ['seal', 'done', own.seal],
    ]);
    assert.equal(
      await card.locator('.outcome-title').innerText(),
      en.serverText.opDone.scan_ai_usage_report.replace('{{days}}', '30'),
    );
    const details = await card.locator('.outcome-details li').allInnerTexts();
    assert.equal(details.length, 3);
    assert.match(details[0], /^Window: \d{4}-\d{2}-\d{2} ~ \d{4}-\d{2}-\d{2} \(30 days\)$/);
    assert.equal(await card.getByRole('button', { name: `Run ${en.ops.names.scan_ai_usage_report}` }).isEnabled(), true);
    await page.screenshot({ path: join(SCREENSHOTS, 'ops-usage-done-en.png'), fullPage: true });
    // A new layout of the window (here the full-page shot) keeps the run.
    assert.equal(await card.locator('.progress-done').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the health check shows its findings and its metrics', async () => {
    const { context, page, errors } = await openOps('en');
    const card = page.locator('.card[data-op="inspect_pc_health"]');
    await card.getByRole('button', { name: `Run ${en.ops.names.inspect_pc_health}` }).click();
    await card.locator('.progress-done').waitFor({ timeout: LIMIT });
    assert.equal(await card.locator('.outcome-title').innerText(), en.serverText.opDone.inspect_pc_health);
    assert.equal(await card.locator('.run-metrics [data-metric="runtimes"] dt').innerText(), 'Runtimes');
    assert.match(await card.locator('.run-metrics [data-metric="tools"] dd').innerText(), /^\d+ · MCP \d+$/);
    const details = await card.locator('.outcome-details li').allInnerTexts();
    assert.match(details[0], /^OS: linux \(/);
    assert.match(details.at(-1), /^Local ports: Tolvane Gateway :\d+=(online|idle) · /);
    await page.screenshot({ path: join(SCREENSHOTS, 'ops-health-done-en.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an operation for an app this system lacks is refused with the reason', async () => {
    const res = await program.api('/api/ops/stream', {
      method: 'POST',
      body: { op_id: 'connect_claude_desktop', lang: 'ru' },
    });
    assert.equal(res.status, 400);
    assert.equal(
      res.text,
      'connect_claude_desktop is not offered on Linux: Claude Desktop (3P Gateway Mode) is not available on Linux: ' +
        'it is made for Windows and macOS only',
    );
  });

  test('a small main window holds a finished run without scrolling sideways', async () => {
    const { context, page, errors } = await openOps('ru', { viewport: { width: 356, height: 510 }, query: '&mode=main' });
    const card = page.locator('.card[data-op="scan_ai_usage_report"]');
    await card.getByRole('button', { name: `Запустить: ${ru.ops.names.scan_ai_usage_report}` }).click();
    await card.locator('.progress-done').waitFor({ timeout: LIMIT });
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    assert.equal(sideways, false);
    await page.screenshot({ path: join(SCREENSHOTS, 'ops-usage-done-small-ru.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
