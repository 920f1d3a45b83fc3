// The doctor rows, the own-relay form and the legacy import on the Relay check screen.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, freePort, launchBrowser, Program } from './program.mjs';

let browser;
let program;
// A tool setting that still uses Magpie's port, where nothing listens.
const settings = () => join(program.dir, 'home/.claude/settings.json');
const STALE = '{"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:3425/api"}}';

before(async () => {
  browser = await launchBrowser();
  program = await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } });
  mkdirSync(join(program.dir, 'home/.claude'), { recursive: true });
  writeFileSync(settings(), STALE);
  await program.start();
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
});
after(async () => {
  await browser?.close();
  await program?.dispose();
});

async function openDoctor() {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 }, locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${program.base}/?tab=doctor&lang=en`);
  await page.locator('.status-online').first().waitFor({ timeout: 60_000 });
  return { context, page, errors };
}

describe('relay check screen', () => {
  test('the doctor rows scan and fix', async () => {
    const { context, page, errors } = await openDoctor();
    const rows = page.locator('.doctor-rows li');
    await eventually(async () => (await rows.count()) === 5, { what: 'the five doctor rows', timeout: 60_000 });
    const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.row));
    assert.deepEqual(ids, ['dead-proxy', 'local-gateway', 'sandbox-env', 'utf8-config', 'gateway-health']);

    await page.getByRole('button', { name: 'Scan', exact: true }).click();
    const dead = page.locator('[data-row="dead-proxy"]');
    await eventually(async () => (await dead.innerText()).includes('point at a local proxy that is not running'), {
      what: 'the dead-proxy warning',
      timeout: 60_000,
    });
    assert.match(await dead.innerText(), /Magpie :3425/);
    await page.getByRole('button', { name: 'Fix', exact: true }).click();
    await eventually(async () => (await dead.innerText()).includes('were left as they are'), {
      what: 'the fix outcome',
      timeout: 60_000,
    });
    // The rows the page knows are in its own words, in every language.
    await page.locator('.lang-switch select').selectOption('zh');
    await eventually(async () => (await page.locator('[data-row="utf8-config"]').innerText()).includes('不会丢失注释和格式'), {
      what: 'the Chinese row',
    });
    await page.locator('.lang-switch select').selectOption('en');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the own-relay form warns about plain http, saves, reports its test and is removed', async () => {
    const { context, page, errors } = await openDoctor();
    const address = page.getByLabel('Relay address');
    const warning = page.locator('[data-warning="plain-http"]');
    await address.fill('http://relay.example/v1');
    await warning.waitFor();
    await address.fill('https://relay.example/v1');
    await warning.waitFor({ state: 'detached' });
    const dead = `http://127.0.0.1:${await freePort()}/v1`;
    await address.fill(dead);
    assert.equal(await warning.count(), 0, 'no warning for this machine');

    await page.getByRole('button', { name: 'Save and test' }).click();
    await page.getByText('Enter the API key.').waitFor();

    await page.getByLabel('API key').fill('sk-test-0123456789');
    await page.getByRole('button', { name: 'Save and test' }).click();
    const report = page.locator('.byok-report');
    await report.waitFor({ timeout: 60_000 });
    assert.equal(await report.locator('[data-side]').count(), 2);
    await page.getByText(`Saved relay: ${dead}`).waitFor();
    const saved = readFileSync(join(program.dir, 'data/config/desktop_state.json'), 'utf8');
    assert.ok(!saved.includes('sk-test-0123456789'), 'the key stays out of the state file');

    await page.getByRole('button', { name: 'Remove' }).click();
    await page.getByText(`Saved relay: ${dead}`).waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the legacy import repoints the stale setting and says a restore point was saved', async () => {
    const { context, page, errors } = await openDoctor();
    await page.getByRole('button', { name: 'Scan and repair' }).click();
    const result = page.locator('.legacy-result');
    await result.waitFor({ timeout: 60_000 });
    assert.match(await result.innerText(), /Saved a restore point, then pointed 1 tool config\(s\)/);
    assert.match(await result.innerText(), /Restore points tab/);
    assert.equal(readFileSync(settings(), 'utf8'), STALE.replace('127.0.0.1:3425', `127.0.0.1:${program.gatewayPort}`));
    await page.getByRole('tab', { name: 'Restore points' }).click();
    await page.getByText('CC Switch / Magpie import').first().waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
