// Sign-in from the UI against the fake OpenID provider and the fake cloud:
// the account appears on the open page without a reload, and sign-out takes
// it away again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { eventually, launchBrowser, pageErrors, Program, SCREENSHOTS } from './program.mjs';

const STEP = 60_000;

// Starts the peers and reads the cloud base they print first.
async function startPeers() {
  const bin = process.env.TV4_FAKE_LOGIN_PEERS;
  if (!bin) throw new Error('TV4_FAKE_LOGIN_PEERS must be set (ctest sets it)');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake login peers ended with ${code}`)));
  });
  return { child, cloud: JSON.parse(first).cloud };
}

let browser;
let peers;
let program;
before(async () => {
  peers = await startPeers();
  program = await Program.create({ env: { TV4_CLOUD_API_BASE: peers.cloud, TV4_VAULT_FILE_ONLY: '1' } });
  await program.start();
  // The first-run chooser would cover the header.
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await program?.dispose();
  if (peers) {
    peers.child.stdin.end();
    await new Promise((resolve) => (peers.child.exitCode !== null ? resolve() : peers.child.once('exit', resolve)));
  }
});

describe('sign-in', () => {
  test('the result page of a refused sign-in shows with its own style', async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    const errors = pageErrors(page);
    await page.goto(program.base + '/auth/callback?error=access_denied');
    const look = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        badge: style('.badge').backgroundColor,
        card: style('.card').borderRadius,
        hint: style('#close-hint').display,
        body: style('body').backgroundColor,
      };
    });
    assert.deepEqual(look, { badge: 'rgb(185, 28, 28)', card: '18px', hint: 'none', body: 'rgb(250, 249, 246)' });
    assert.match(await page.locator('p').first().innerText(), /access_denied/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('signs in through the browser and shows the account without reloading', async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 }, locale: 'en-US' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(program.base + '/?lang=en');
    const signIn = page.locator('.account-sign-in');
    await signIn.waitFor({ timeout: STEP });
    // Marks this page: a reload would lose it.
    await page.evaluate(() => (window.__beforeLogin = true));
    // The event stream must be up, or the page could miss the result.
    await page.locator('.status-online').waitFor({ timeout: STEP });
    await signIn.click();

    const link = page.locator('a.account-open-page');
    await link.waitFor({ timeout: STEP });
    const href = await link.getAttribute('href');
    assert.match(href, /\/authorize\?client_id=tv4-browser-client&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fauth%2Fcallback&/);
    assert.match(href, /&ui_locales=en$/);

    // The provider answers at once and sends the browser to the callback.
    // The result page's own policy lets its style and its closing script run:
    // no refusal reaches the console, and the page closes itself.
    let popupErrors = null;
    context.on('page', (p) => (popupErrors = pageErrors(p)));
    const [popup] = await Promise.all([page.waitForEvent('popup', { timeout: STEP }), link.click()]);
    await popup.waitForLoadState('domcontentloaded', { timeout: STEP }).catch(() => {});
    if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: STEP });
    assert.deepEqual(popupErrors, []);

    const email = page.locator('.account-email', { hasText: 'grace@example.com' });
    await email.waitFor({ timeout: STEP });
    assert.equal(await page.evaluate(() => window.__beforeLogin), true, 'the page was reloaded');

    const state = await eventually(
      async () => {
        const s = (await program.api('/api/state')).json;
        return s?.account_email === 'grace@example.com' ? s : null;
      },
      { timeout: STEP, what: 'the saved account' },
    );
    assert.equal(state.account_name, 'Grace H.');

    // The account panel holds the live figures from the cloud.
    await email.click();
    const panel = page.locator('.account-panel');
    await panel.waitFor({ timeout: STEP });
    await panel.getByText('Grace H.').waitFor({ timeout: STEP });
    await panel.getByText('3,456').waitFor({ timeout: STEP });
    mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOTS, 'account-panel-en.png') });

    await panel.locator('.account-sign-out').click();
    await signIn.waitFor({ timeout: STEP });
    assert.equal((await program.api('/api/state')).json.account_email, null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the Ask card's Sign-in shows that it waits, and the header stops waiting once signed in", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, locale: 'en-US' });
    const page = await context.newPage();
    await page.goto(program.base + '/?lang=en');
    await page.locator('.status-online').waitFor({ timeout: STEP });
    await page.getByLabel('Ask Tiko, e.g. why does Codex say 401?').fill('why does Codex say 401');
    await page.getByRole('button', { name: 'Send' }).click();
    const card = page.locator('.ask-login');
    await card.waitFor({ timeout: STEP });

    await card.getByRole('button', { name: 'Sign in' }).click();
    // Both the card and the header say a sign-in is under way.
    const waiting = card.getByRole('status');
    await waiting.getByText('Finish signing in in your browser.').waitFor({ timeout: STEP });
    await page.locator('header .account-waiting').waitFor({ timeout: STEP });
    const link = waiting.getByRole('link', { name: 'Open the sign-in page' });
    const [popup] = await Promise.all([page.waitForEvent('popup', { timeout: STEP }), link.click()]);
    await popup.waitForLoadState('domcontentloaded', { timeout: STEP }).catch(() => {});

    await page.locator('.account-email', { hasText: 'grace@example.com' }).waitFor({ timeout: STEP });
    await page.locator('header .account-waiting').waitFor({ state: 'detached', timeout: STEP });
    await waiting.waitFor({ state: 'detached', timeout: STEP });
    assert.equal((await program.api('/api/auth/logout', { method: 'POST', body: {} })).status, 200);
    await context.close();
  });
});
