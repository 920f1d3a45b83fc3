// First run to a working relay, the Settings screen and the connection state,
// in headless Chromium against the real server.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, launchBrowser, Program, SCREENSHOTS } from './program.mjs';

const MAIN = { width: 1180, height: 760 };
const SMALL = { width: 356, height: 510 };
const LANGS = ['zh', 'zh-TW', 'ja', 'ko', 'ru', 'en'];

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SCREENSHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// A relay on this machine that answers every request with one status and a
// JSON body, and remembers the keys it was sent.
async function fakeRelay(status) {
  const keys = [];
  const server = http.createServer((req, res) => {
    keys.push(req.headers['x-api-key'] ?? req.headers.authorization ?? '');
    req.resume();
    req.on('end', () => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(status === 200 ? '{"data":[{"id":"model-a"}]}' : '{"error":{"message":"bad key"}}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, keys, close: () => server.close() };
}

async function openPage(program, path, viewport = MAIN) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(program.base + path);
  return { context, page, errors };
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName.toLowerCase()}:${el.getAttribute('type') ?? ''}:${(el.labels?.[0] ?? el).textContent.trim()}` : '';
  });

// Sideways scrolling and text cut off inside its box.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`page scrolls sideways: ${doc.scrollWidth}px`);
    for (const el of document.querySelectorAll('body *')) {
      if (!el.checkVisibility() || el.closest('select')) continue;
      if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
      const name = `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 40)}"`;
      if (getComputedStyle(el).display !== 'inline' && el.scrollWidth > el.clientWidth + 1) faults.push(`cut off: ${name}`);
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > doc.clientWidth + 1) faults.push(`outside the window: ${name}`);
    }
    return faults;
  });
}

describe('first run to a working relay', () => {
  test('"Another relay" asks for the address and key, by keyboard alone, and Settings changes them later', async () => {
    const refusing = await fakeRelay(401);
    const working = await fakeRelay(200);
    const program = await (await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } })).start();
    try {
      const { context, page, errors } = await openPage(program, '/?lang=en');
      const dialog = page.getByRole('dialog', { name: 'Welcome to Tolvane' });
      await dialog.waitFor();
      await eventually(async () => (await dialog.locator('.muted').count()) === 0, { what: 'the provider list' });

      // Into the radio group, down to "Another relay", on to Continue.
      for (let i = 0; i < 4 && !(await focused(page)).startsWith('input:radio'); i++) await page.keyboard.press('Tab');
      for (let i = 0; i < 4 && !(await dialog.getByRole('radio', { name: 'Another relay' }).isChecked()); i++)
        await page.keyboard.press('ArrowDown');
      for (let i = 0; i < 6 && !(await focused(page)).endsWith(':Continue'); i++) await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      const form = page.getByRole('dialog', { name: 'Your relay address and key' });
      await form.waitFor();
      assert.equal(await focused(page), 'input:url:Relay address', 'the address field takes the focus');
      await page.keyboard.type(refusing.url);
      for (let i = 0; i < 4 && (await focused(page)) !== 'input:password:API key'; i++) await page.keyboard.press('Tab');
      await page.keyboard.type('sk-first-0123456789');
      await page.keyboard.press('Enter');

      // Saved, the key in the vault and out of the state file, and the test said in plain words.
      const report = form.locator('.byok-report');
      await report.waitFor({ timeout: 60_000 });
      assert.equal(await report.getAttribute('data-verdict'), 'refused');
      assert.match(await report.innerText(), /did not accept the key/);
      let state = (await program.api('/api/state')).json;
      assert.equal(state.byok_configured, true);
      assert.equal(state.byok_endpoint, refusing.url);
      assert.equal(state.first_run_done, false, 'the dialog is still open');
      assert.ok(refusing.keys.some((k) => k.includes('sk-first-0123456789')), 'the relay was sent the key');
      const files = readFileSync(join(program.dir, 'data/config/desktop_state.json'), 'utf8');
      assert.ok(!files.includes('sk-first-0123456789'), 'the key stays out of the state file');
      assert.ok(readFileSync(join(program.dir, 'data/vault.json'), 'utf8').length > 0, 'the vault holds the key');

      // On to "Done" with Tab, and first run is over with the relay declared.
      for (let i = 0; i < 12 && !(await focused(page)).endsWith(':Done'); i++) await page.keyboard.press('Tab');
      assert.ok((await focused(page)).endsWith(':Done'));
      await page.keyboard.press('Enter');
      await form.waitFor({ state: 'detached' });
      state = (await program.api('/api/state')).json;
      assert.equal(state.first_run_done, true);
      assert.equal(state.declared_relay, 'other');

      // Settings shows the saved relay with the key masked, and changes it.
      await page.getByRole('tab', { name: 'Settings' }).click();
      const relay = page.locator('.settings-group').filter({ has: page.getByRole('heading', { name: 'Relay and key' }) });
      await relay.getByText(`Saved relay: ${refusing.url}`).waitFor();
      assert.match(await relay.locator('.byok-key-mask').innerText(), /Key saved: •+/);
      assert.ok(!(await relay.innerText()).includes('sk-first'), 'the key itself is never shown');
      await relay.getByLabel('Relay address').fill(working.url);
      await relay.getByLabel('API key').fill('sk-second-0123456789');
      await relay.getByRole('button', { name: 'Save and test' }).click();
      await relay.getByText(`Saved relay: ${working.url}`).waitFor({ timeout: 60_000 });
      assert.equal(await relay.locator('.byok-report').getAttribute('data-verdict'), 'works');
      await relay.getByText('The relay answered and accepted your key.').waitFor();
      working.keys.length = 0;
      await relay.getByRole('button', { name: 'Test again' }).click();
      await eventually(() => working.keys.some((k) => k.includes('sk-second-0123456789')), { what: 'the second test' });
      assert.equal((await program.api('/api/state')).json.byok_endpoint, working.url);

      await relay.getByRole('button', { name: 'Remove' }).click();
      await relay.getByText(`Saved relay: ${working.url}`).waitFor({ state: 'detached' });
      assert.equal((await program.api('/api/state')).json.byok_configured, false);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      refusing.close();
      working.close();
      await program.dispose();
    }
  });

  test('a relay preset asks only for its key and offers its guide', async () => {
    const program = await (await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } })).start();
    try {
      const { context, page, errors } = await openPage(program, '/?lang=en');
      const providers = (await program.api('/api/doctor/relay/providers')).json;
      assert.ok(providers.length > 0);
      const preset = providers[0];
      const opened = [];
      await page.route('**/api/system/open-url', async (route) => {
        opened.push(JSON.parse(route.request().postData()).url);
        await route.fulfill({ status: 204 });
      });
      await page.getByRole('dialog').getByRole('radio', { name: preset.name }).check();
      await page.getByRole('button', { name: 'Continue' }).click();
      const dialog = page.getByRole('dialog', { name: `Connect ${preset.name}` });
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel('Relay address').count(), 0, 'the preset knows its addresses');
      assert.equal(await focused(page), 'input:password:API key');
      await dialog.getByRole('button', { name: `Open the ${preset.name} guide` }).click();
      await eventually(() => opened.length === 1, { what: 'the guide link' });
      assert.equal(opened[0], preset.docs_url);
      await dialog.getByRole('button', { name: 'Add the key later' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await program.api('/api/state')).json.declared_relay, preset.id);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await program.dispose();
    }
  });
});

describe('settings', () => {
  let program;
  before(async () => {
    program = await Program.create({ env: { TV4_SANDBOX_MODE: '1', TV4_VAULT_FILE_ONLY: '1' } });
    // A Codex configuration once kept a made-up install on a fresh start.
    mkdirSync(join(program.dir, 'home/.codex'), { recursive: true });
    writeFileSync(join(program.dir, 'home/.codex/config.toml'), 'model = "x"\n');
    await program.start();
  });
  after(async () => {
    await program?.dispose();
  });

  test('a fresh start with a Codex configuration shows no install and no restore point', async () => {
    const state = (await program.api('/api/state')).json;
    assert.deepEqual(state.installed_apps, {});
    assert.deepEqual(state.snapshots, []);
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
    const { context, page } = await openPage(program, '/?tab=restore&lang=en');
    await page.locator('.status-online').waitFor();
    await page.locator('#panel-restore .empty').waitFor();
    assert.equal(await page.locator('#panel-restore li').count(), 0);
    await context.close();
  });

  test('Tools offers to upgrade and tune only the tools it found', async () => {
    const { context, page } = await openPage(program, '/?tab=tools&lang=en');
    await page.locator('.tool-card').first().waitFor({ timeout: 60_000 });
    const cards = await page
      .locator('.tool-card')
      .evaluateAll((els) => els.map((e) => [e.dataset.tool, e.querySelector('.tool-badge').className, !!e.querySelector('.tool-card-actions')]));
    assert.ok(cards.length > 0);
    for (const [tool, badge, offered] of cards) assert.equal(offered, !badge.includes('absent'), tool);
    assert.equal(await page.locator('[data-run-all]').isDisabled(), cards.every(([, badge]) => badge.includes('absent')));
    await context.close();
  });

  test('every switch round-trips through the server and the settings file', async () => {
    const { context, page, errors } = await openPage(program, '/?tab=settings&lang=en');
    await page.locator('.status-online').waitFor();
    // Sandbox mode is shown above every screen and in About.
    await page.locator('.sandbox-banner').waitFor();
    assert.equal(await page.locator('.about [data-sandbox]').getAttribute('data-sandbox'), 'on');
    assert.equal(await page.locator('.about code').innerText(), join(program.dir, 'data'));

    const file = () => JSON.parse(readFileSync(join(program.dir, 'data/config/desktop_state.json'), 'utf8'));
    const cases = [
      // [label, state field, value before]
      ['Read', 'agent_tools_read', true],
      ['Change settings', 'agent_tools_change', true],
      ['Run commands', 'agent_tools_command', false],
      ['Send anonymous usage statistics', 'telemetry_enabled', true],
    ];
    for (const [label, field, before] of cases) {
      const box = page.getByRole('checkbox', { name: label });
      assert.equal(await box.isChecked(), before, label);
      assert.equal((await program.api('/api/state')).json[field], before, label);
      // Each switch says what it lets happen.
      assert.ok((await page.locator(`#${await box.getAttribute('aria-describedby')}`).innerText()).length > 20, label);
      for (const value of [!before, before]) {
        // The box shows what the server saved, so it flips once the answer is in.
        await box.click();
        await eventually(async () => (await program.api('/api/state')).json[field] === value, { what: `${field}=${value}` });
        assert.equal(file()[field], value, `${field} in the file`);
        await eventually(async () => (await box.isEnabled()) && (await box.isChecked()) === value);
      }
    }
    // After a reload the boxes show what the server holds.
    await page.getByRole('checkbox', { name: 'Run commands' }).click();
    await eventually(async () => (await program.api('/api/state')).json.agent_tools_command === true);
    await page.reload();
    await eventually(() => page.getByRole('checkbox', { name: 'Run commands' }).isChecked(), { what: 'the saved switch' });
    await page.getByRole('checkbox', { name: 'Run commands' }).click();
    await eventually(async () => (await program.api('/api/state')).json.agent_tools_command === false);

    // The update check always answers, also without a network.
    await page.getByRole('button', { name: 'Check for updates' }).click();
    const answer = page.locator('[data-update]');
    await answer.waitFor({ timeout: 30_000 });
    assert.match(await answer.innerText(), /latest version|is available|could not check/);

    // The language switch here is the page's.
    await page.locator('.settings .lang-switch select').selectOption('ru');
    await page.getByRole('tab', { name: 'Настройки' }).waitFor();
    await page.locator('.settings .lang-switch select').selectOption('en');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Settings and the relay step fit both windows in every language', async () => {
    for (const lang of LANGS) {
      for (const [viewport, size] of [
        [MAIN, 'main'],
        [SMALL, 'small'],
      ]) {
        const { context, page } = await openPage(program, `/?tab=settings&mode=main&lang=${lang}`, viewport);
        await page.locator('.settings .about').waitFor();
        await page.screenshot({ path: join(SCREENSHOTS, `settings-${size}-${lang}.png`), fullPage: true });
        assert.deepEqual(await layoutFaults(page), [], `settings, ${size}, ${lang}`);

        // The relay step of first run, as a state that never finished it shows it.
        await page.route('**/api/state', async (route) => {
          const res = await route.fetch();
          await route.fulfill({ response: res, json: { ...(await res.json()), first_run_done: false } });
        });
        await page.reload();
        await page.locator('.dialog input[value="other"]').check();
        await page.locator('.dialog button[type="submit"]').click();
        await page.locator('.dialog input[type="url"]').first().waitFor();
        await page.screenshot({ path: join(SCREENSHOTS, `first-run-relay-${size}-${lang}.png`), fullPage: true });
        assert.deepEqual(await layoutFaults(page), [], `first run relay step, ${size}, ${lang}`);
        await context.close();
      }
    }
  });
});

test('the badge says Tolvane is not running within 2 s of SIGTERM, actions say so, and the page comes back', async () => {
  const program = await (await Program.create()).start();
  try {
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
    const { context, page } = await openPage(program, '/?tab=settings&lang=ru');
    await page.locator('.status-online').waitFor();
    const stopped = Date.now();
    await program.stop();
    await page.locator('.status-offline').waitFor({ timeout: 2000 });
    assert.ok(Date.now() - stopped <= 2000, `${Date.now() - stopped} ms`);
    assert.match(await page.locator('.status').innerText(), /Tolvane/);

    // An action while it is away says so in the page's language.
    await page.getByRole('button', { name: 'Проверить обновления' }).click();
    const said = page.locator('.update-answer [role="alert"]');
    await said.waitFor();
    assert.equal(await said.innerText(), 'Tolvane не запущен, поэтому сделать это не удалось. Запустите Tolvane и попробуйте ещё раз.');

    // Started again (a new run, a new token): the page finds it on its own.
    await program.start();
    await page.locator('.status-online').waitFor({ timeout: 20_000 });
    await context.close();
  } finally {
    await program.dispose();
  }
});
