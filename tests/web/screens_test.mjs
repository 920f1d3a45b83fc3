// The Apps, Presets and Restore points screens and the first-run chooser in
// headless Chromium against the real server.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { eventually, launchBrowser, Program, SCREENSHOTS } from './program.mjs';

const MAIN = { width: 1180, height: 760 };
const SMALL = { width: 356, height: 510 };
const LANGS = ['zh', 'zh-TW', 'ja', 'ko', 'ru', 'en'];
const source = join(dirname(fileURLToPath(import.meta.url)), '../../apps/desktop');
const catalogue = JSON.parse(readFileSync(join(source, 'catalogue/catalogue.json'), 'utf8'));
const en = JSON.parse(readFileSync(join(source, 'web/src/i18n/locales/en.json'), 'utf8'));
const providers = JSON.parse(readFileSync(join(source, 'relay_doctor/providers.json'), 'utf8'));

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SCREENSHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
});

async function openPage(program, path, { viewport = MAIN, setup } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  if (setup) await setup(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(program.base + path);
  return { context, page, errors };
}

const cardsOf = (page, attr) =>
  page.evaluate((a) => [...document.querySelectorAll(`.card[${a}]`)].map((c) => c.getAttribute(a)), attr);

// Text that does not fit its box, and boxes of text that cover each other.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`page scrolls sideways: ${doc.scrollWidth}px`);
    const textual = [...document.querySelectorAll('body *')].filter(
      (el) =>
        el.checkVisibility() &&
        !el.closest('.log, select, .backdrop:not(:last-child)') &&
        [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()),
    );
    const name = (el) => `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 40)}"`;
    for (const el of textual) {
      const style = getComputedStyle(el);
      if (style.display !== 'inline' && el.scrollWidth > el.clientWidth + 1) faults.push(`cut off: ${name(el)}`);
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > doc.clientWidth + 1) faults.push(`outside the window: ${name(el)}`);
    }
    const inDialog = document.querySelector('.backdrop');
    const boxes = textual
      .filter((el) => !inDialog || inDialog.contains(el))
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter((b) => b.r.width > 0 && b.r.height > 0);
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i];
        const b = boxes[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
        const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
        if (w > 2 && h > 2) faults.push(`overlap: ${name(a.el)} / ${name(b.el)}`);
      }
    }
    return faults;
  });
}

async function shoot(page, name) {
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

describe('first start', () => {
  // The real provider list when the server has the route; else the built-in
  // presets as that route would list them.
  const providerRoute = (ctx) =>
    ctx.route('**/api/doctor/relay/providers', async (route) => {
      const res = await route.fetch();
      if (res.ok()) return route.fulfill({ response: res });
      return route.fulfill({ json: providers.map((p) => ({ id: p.id, name: p.name, docs_url: p.docs_url })) });
    });

  const cases = [
    // [choice, uses the provider list, declared_relay after]
    [providers[0].name, true, providers[0].id],
    ['Another relay', false, 'other'],
    ['No relay', false, null],
    ['Skip for now', false, null],
  ];
  for (const [choice, withList, declared] of cases) {
    test(`the chooser: ${choice}`, async () => {
      const program = await (await Program.create()).start();
      try {
        const { context, page, errors } = await openPage(program, '/', { setup: withList ? providerRoute : undefined });
        const dialog = page.getByRole('dialog', { name: 'Welcome to Tolvane' });
        await dialog.waitFor();
        const radios = await dialog.getByRole('radio').evaluateAll((r) => r.map((x) => x.labels[0].innerText.split('\n')[0]));
        // The server lists its built-in providers, then the other choices.
        const expected = [...providers.map((p) => p.name), 'Another relay', 'No relay'];
        await eventually(async () => (await dialog.locator('.muted').count()) === 0, { what: 'the provider list' });
        assert.deepEqual(
          await dialog.getByRole('radio').evaluateAll((r) => r.map((x) => x.labels[0].innerText.split('\n')[0])),
          expected,
          `offered before: ${radios}`,
        );
        // The keyboard reaches nothing behind the dialog (past its last
        // control focus goes to the browser itself, then comes back).
        const where = [];
        for (let i = 0; i < 8; i++) {
          await page.keyboard.press('Tab');
          where.push(
            await page.evaluate(() => {
              const el = document.activeElement;
              if (!el || el === document.body) return 'browser';
              return el.closest('.dialog') ? 'dialog' : `behind: ${el.outerHTML.slice(0, 60)}`;
            }),
          );
        }
        assert.deepEqual(
          where.filter((w) => w !== 'dialog' && w !== 'browser'),
          [],
        );
        assert.ok(where.includes('dialog'));
        if (choice === 'Skip for now') {
          await dialog.getByRole('button', { name: choice }).click();
        } else {
          await dialog.getByRole('radio', { name: choice }).check();
          await dialog.getByRole('button', { name: 'Continue' }).click();
          // A relay asks for its key next; here it is left for later.
          if (declared !== null) await page.getByRole('dialog').getByRole('button', { name: 'Add the key later' }).click();
        }
        await dialog.waitFor({ state: 'detached' });
        const state = (await program.api('/api/state')).json;
        assert.equal(state.first_run_done, true);
        assert.equal(state.declared_relay, declared);

        // The chooser does not come back, also after the program restarts.
        // The page finds the new run by itself (and reloads for its token).
        await program.stop();
        await page.locator('.status-online').waitFor({ state: 'detached' });
        await program.start();
        await page.locator('.status-online').waitFor({ timeout: 30_000 });
        await page.locator('[role="tablist"]').waitFor();
        await eventually(() => page.evaluate(() => document.querySelector('.screen, .not-built') !== null));
        assert.equal(await page.getByRole('dialog').count(), 0);
        assert.deepEqual(errors, []);
        await context.close();
      } finally {
        await program.dispose();
      }
    });
  }

  test('the chooser fits the small window in every language', async () => {
    const program = await (await Program.create()).start();
    try {
      for (const lang of LANGS) {
        for (const [viewport, path, size] of [
          [SMALL, `/?lang=${lang}`, 'tray'],
          [MAIN, `/?lang=${lang}`, 'main'],
        ]) {
          const { context, page } = await openPage(program, path, { viewport, setup: providerRoute });
          await page.getByRole('dialog').waitFor();
          await eventually(async () => (await page.locator('.dialog .muted').count()) === 0);
          await shoot(page, `first-run-${size}-${lang}`);
          assert.deepEqual(await layoutFaults(page), [], `first run, ${size}, ${lang}`);
          await context.close();
        }
      }
    } finally {
      await program.dispose();
    }
  });
});

describe('screens', () => {
  let program;
  let bin;
  before(async () => {
    program = await Program.create();
    bin = join(program.dir, 'bin');
    mkdirSync(bin, { recursive: true });
    program.extraEnv = { PATH: `${bin}:${process.env.PATH}` };
    await program.start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  });
  after(async () => {
    await program?.dispose();
  });

  test('the Apps screen lists the catalogue in the user language, with filter and search', async () => {
    const { context, page, errors } = await openPage(program, '/?tab=apps&lang=en');
    await page.locator('.card[data-app]').first().waitFor();
    assert.deepEqual(
      await cardsOf(page, 'data-app'),
      catalogue.apps.map((a) => a.id),
    );
    const images = await page.evaluate(() =>
      [...document.querySelectorAll('.app-icon')].filter((i) => !i.complete || i.naturalWidth === 0).length,
    );
    assert.equal(images, 0);

    // Titles and summaries from the catalogue in the page's own language, so
    // none is marked as written in another.
    const first = catalogue.apps[0];
    const textIn = async () =>
      page.evaluate((id) => {
        const card = document.querySelector(`.card[data-app="${id}"]`);
        const el = card.querySelector('.summary');
        return { title: card.querySelector('h3').textContent, summary: el.textContent, lang: el.getAttribute('lang') };
      }, first.id);
    for (const lang of ['zh', 'ru', 'zh-TW', 'ja', 'ko', 'en']) {
      await page.locator('.lang-switch select').selectOption(lang);
      assert.deepEqual(await textIn(), { title: first.title[lang], summary: first.summary[lang], lang: null }, lang);
    }

    const category = 'core_harness';
    await page.getByLabel('Category').selectOption(category);
    assert.deepEqual(
      await cardsOf(page, 'data-app'),
      catalogue.apps.filter((a) => a.category === category).map((a) => a.id),
    );
    await page.getByLabel('Category').selectOption('');
    for (const [query, has, hasNot] of [
      ['SillyTavern', 'sillytavern', 'claude-code'],
      ['zed', 'zed', 'sillytavern'],
      ['Claude Code', 'claude-code', 'stranslate'],
    ]) {
      await page.getByLabel('Search').fill(query);
      const shown = await cardsOf(page, 'data-app');
      assert.ok(shown.includes(has) && !shown.includes(hasNot), `${query}: ${shown}`);
    }
    await page.getByLabel('Search').fill('no app is called this');
    assert.deepEqual(await cardsOf(page, 'data-app'), []);
    assert.equal(await page.getByText('No app matches your search.').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Rescan shows a tool that appeared on the machine, and Sync all answers', async () => {
    const { context, page } = await openPage(program, '/?tab=apps&lang=en');
    const badge = () => page.locator('.card[data-app="codex-cli"] .badge').innerText();
    await eventually(async () => (await badge()) === 'Not installed', { what: 'the first state' });

    const home = join(program.dir, 'home');
    mkdirSync(join(home, '.codex'), { recursive: true });
    writeFileSync(join(home, '.codex/config.toml'), 'model = "example"\n');
    writeFileSync(join(bin, 'codex'), '#!/bin/sh\nexit 0\n');
    chmodSync(join(bin, 'codex'), 0o755);

    await page.getByRole('button', { name: 'Rescan' }).click();
    await page.getByText(en.apps.rescanDone).waitFor();
    const state = (await program.api('/api/state')).json;
    const mode = state.detected_host_tools['codex-cli'].routing_mode;
    assert.equal(await badge(), en.apps.state.detected.replace('{{mode}}', en.routing[mode]));

    await page.getByRole('button', { name: 'Sync all' }).click();
    await page.getByText(en.apps.syncDone).waitFor();
    await context.close();
  });

  test('the Presets screen lists every preset with what it changes', async () => {
    const { context, page } = await openPage(program, '/?tab=presets&lang=en');
    await page.locator('.card[data-preset]').first().waitFor();
    assert.deepEqual(
      await cardsOf(page, 'data-preset'),
      catalogue.presets.map((p) => p.id),
    );
    const preset = catalogue.presets[0];
    const card = page.locator(`.card[data-preset="${preset.id}"]`);
    assert.equal(await card.getByRole('button', { name: /^Roll back/ }).count(), 0);
    await card.getByText('What it changes').click();
    const files = await card.locator('.changes code').allInnerTexts();
    // As Linux runs it: actions for other systems left out, Linux locations in.
    const written = [
      ...new Set(
        preset.actions
          .filter((a) => ['patch_jsonc', 'patch_toml', 'patch_yaml', 'write_template_file'].includes(a.type))
          .filter((a) => !a.os || a.os.includes('linux'))
          .map((a) => a.linux_path ?? a.path),
      ),
    ];
    assert.ok(written.includes('~/.claude/notify.sh') && !written.includes('~/.claude/notify.ps1'), String(written));
    assert.deepEqual(files, written);
    const settings = await card.locator('.changes').innerText();
    assert.match(settings, /effortLevel/);
    assert.match(settings, /model_reasoning_effort/);
    await context.close();
  });

  test('screens fit the main and the small window in every language', async () => {
    for (const tab of ['apps', 'presets', 'restore']) {
      for (const lang of LANGS) {
        for (const [viewport, size] of [
          [MAIN, 'main'],
          [SMALL, 'small'],
        ]) {
          const { context, page } = await openPage(program, `/?tab=${tab}&lang=${lang}&mode=main`, { viewport });
          await page.locator('.screen').waitFor();
          await page.locator('.status-online').waitFor();
          await shoot(page, `${tab}-${size}-${lang}`);
          assert.deepEqual(await layoutFaults(page), [], `${tab}, ${size}, ${lang}`);
          await context.close();
        }
      }
    }
  });
});

describe('installs from the Apps screen', () => {
  // Zed's settings as a user might have them; the install patches them and
  // the rollback must bring back these exact bytes.
  const ORIGINAL = '// my editor\n{\n  "theme": "One Dark",   "vim_mode": true,\n}\n';
  const settingsPath = (program) => join(program.dir, 'data/sandbox/appdata/zed/settings.json');

  async function sandboxProgram(settings) {
    const program = await Program.create({ env: { TV4_SANDBOX_MODE: '1' } });
    mkdirSync(dirname(settingsPath(program)), { recursive: true });
    writeFileSync(settingsPath(program), settings);
    await program.start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
    return program;
  }

  // Every status each step showed, in order, as the page drew them.
  const watchSteps = (page) =>
    page.evaluate(() => {
      window.seenSteps = {};
      const note = (el) => {
        const seen = (window.seenSteps[el.dataset.step] ??= []);
        if (seen.at(-1) !== el.dataset.status) seen.push(el.dataset.status);
      };
      new MutationObserver(() => document.querySelectorAll('[data-step]').forEach(note)).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['data-status'],
      });
    });

  test('an install shows each step, ends configured, and its restore point rolls back byte for byte', async () => {
    const program = await sandboxProgram(ORIGINAL);
    try {
      const { context, page, errors } = await openPage(program, '/?tab=apps&lang=en');
      const card = page.locator('.card[data-app="zed"]');
      await card.locator('.badge').getByText('Not installed').waitFor();
      await watchSteps(page);
      // Started from the keyboard; the focus stays on the button all along.
      await card.getByRole('button', { name: 'Install Zed Editor' }).press('Enter');
      // Zed's installer is a winget package: not run here, so the run ends
      // configured, never installed.
      await card.getByText(/^Zed Editor is configured\./).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Install Zed Editor');

      const steps = ['verify_env', 'snapshot', 'install_pkg', 'write_config', 'verify_health'];
      const want = (s) => (s === 'install_pkg' ? 'skipped' : 'done');
      assert.deepEqual(
        await card.locator('[data-step]').evaluateAll((els) => els.map((e) => [e.dataset.step, e.dataset.status])),
        steps.map((s) => [s, want(s)]),
      );
      const seen = await page.evaluate(() => window.seenSteps);
      for (const s of steps) assert.equal(seen[s].at(-1), want(s), `${s}: ${seen[s]}`);
      assert.ok(!seen.install_pkg.includes('done'), String(seen.install_pkg));
      assert.ok(!Object.values(seen).flat().includes('error'));
      const levels = await card.locator('.log li').evaluateAll((els) => [...new Set(els.map((e) => e.className))]);
      assert.ok(levels.includes('log-cmd') && levels.includes('log-ok'), String(levels));
      assert.equal(await card.locator('.badge').innerText(), en.apps.state.configured);
      assert.notEqual(readFileSync(settingsPath(program), 'utf8'), ORIGINAL);
      await shoot(page, 'install-done-main-en');
      await card.screenshot({ path: join(SCREENSHOTS, 'install-done-card-main-en.png') });

      // The install's restore point is in the list, and rolls back.
      const state = (await program.api('/api/state')).json;
      const snapshot = state.installed_apps.zed.last_snapshot_id;
      await page.getByRole('tab', { name: 'Restore points' }).click();
      const point = page.locator(`.card[data-snapshot="${snapshot}"]`);
      await point.waitFor();
      assert.equal(await point.locator('h3').innerText(), 'Zed Editor');
      assert.equal(await point.locator('.badge').innerText(), 'Active');
      await point.getByRole('button', { name: 'Roll back the restore point of Zed Editor' }).click();
      const dialog = page.getByRole('alertdialog', { name: 'Roll back Zed Editor?' });
      await dialog.waitFor();
      // The point is summed up in plain words, not the server's note.
      assert.match(await dialog.innerText(), /Before installing Zed Editor/);
      assert.equal(await point.locator('.summary').innerText(), 'Before installing Zed Editor');
      await shoot(page, 'rollback-confirm-main-en');
      // Tab goes round the dialog's own buttons; Escape closes it wherever the focus is.
      const inDialog = [];
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        inDialog.push(await page.evaluate(() => document.activeElement?.closest('[role="alertdialog"]') !== null));
      }
      assert.deepEqual(inDialog, Array(6).fill(true));
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Roll back the restore point of Zed Editor');
      await point.getByRole('button', { name: /^Roll back/ }).click();
      await dialog.waitFor();
      // Cancel leaves everything; then the real thing.
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.notEqual(readFileSync(settingsPath(program), 'utf8'), ORIGINAL);
      await point.getByRole('button', { name: /^Roll back/ }).click();
      await dialog.getByRole('button', { name: 'Roll back' }).click();
      await dialog.waitFor({ state: 'detached' });
      await point.locator('.badge').getByText('Rolled back').waitFor();
      assert.equal(readFileSync(settingsPath(program), 'utf8'), ORIGINAL);
      assert.equal((await program.api('/api/state')).json.snapshots[0].restored, true);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await program.dispose();
    }
  });

  test('a preset applies from its screen and rolls back to the same bytes', async () => {
    const program = await sandboxProgram(ORIGINAL);
    const claude = join(program.dir, 'data/sandbox/home/.claude/settings.json');
    const mine = '{\n  // kept\n  "model": "example-model"\n}\n';
    mkdirSync(dirname(claude), { recursive: true });
    writeFileSync(claude, mine);
    try {
      const { context, page, errors } = await openPage(program, '/?tab=presets&lang=en');
      const preset = catalogue.presets.find((p) => p.id === 'bp-ultracode-effort-pro');
      const card = page.locator(`.card[data-preset="${preset.id}"]`);
      await card.locator('.badge').getByText('Not applied').waitFor();
      await card.getByRole('button', { name: `Apply ${preset.title.en}` }).click();
      await page.getByText(`${preset.title.en} was applied.`).waitFor();
      assert.equal(await card.locator('.badge').innerText(), 'Applied');
      assert.match(readFileSync(claude, 'utf8'), /effortLevel/);
      const state = (await program.api('/api/state')).json;
      assert.equal(state.snapshots[0].snapshot_id, state.enabled_presets[preset.id]);

      await card.getByRole('button', { name: `Roll back ${preset.title.en}` }).click();
      await page.getByText(`${preset.title.en} was rolled back; the files are as they were before.`).waitFor();
      assert.equal(await card.locator('.badge').innerText(), 'Not applied');
      assert.equal(readFileSync(claude, 'utf8'), mine);
      await page.getByRole('tab', { name: 'Restore points' }).click();
      await page.locator(`.card[data-snapshot="${state.snapshots[0].snapshot_id}"] .badge`).getByText('Rolled back').waitFor();
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await program.dispose();
    }
  });

  test('a failing install shows the error and leaves the state as it was', async () => {
    const broken = '{ "theme": oops';
    const program = await sandboxProgram(broken);
    try {
      const before = (await program.api('/api/state')).json;
      const { context, page } = await openPage(program, '/?tab=apps&lang=en&mode=main', { viewport: SMALL });
      const card = page.locator('.card[data-app="zed"]');
      await card.locator('.badge').getByText('Not installed').waitFor();
      await card.getByRole('button', { name: 'Install Zed Editor' }).click();
      await card.getByText('Installing Zed Editor failed.').waitFor();
      const alert = card.getByRole('alert');
      assert.match(await alert.innerText(), /blueprint execution failed for 'zed': config editor error: jsonc parse error/);
      // The failing step says so; a step that never finished is not called failed.
      assert.equal(await card.locator('[data-step="write_config"]').getAttribute('data-status'), 'error');
      assert.equal(await card.locator('[data-step="verify_env"]').getAttribute('data-status'), 'stopped');
      assert.equal(await card.locator('.log li.log-error').count() > 0, true);
      assert.equal(await card.locator('.badge').innerText(), 'Not installed');
      await card.scrollIntoViewIfNeeded();
      await shoot(page, 'install-failed-small-en');
      await card.screenshot({ path: join(SCREENSHOTS, 'install-failed-card-small-en.png') });
      assert.deepEqual(await layoutFaults(page), []);

      const after = (await program.api('/api/state')).json;
      assert.deepEqual(after.installed_apps, before.installed_apps);
      assert.deepEqual(after.snapshots, before.snapshots);
      assert.equal(readFileSync(settingsPath(program), 'utf8'), broken);
      await page.getByRole('tab', { name: 'Restore points' }).click();
      await page.getByText(en.restore.empty).waitFor();
      await context.close();
    } finally {
      await program.dispose();
    }
  });
});

describe('upgrade and optimize from the Tools screen', () => {
  test('a run shows its steps, lists its restore point, and that rolls back byte for byte', async () => {
    const program = await Program.create();
    // Gemini CLI present through its settings only: tuned, not upgraded.
    const settings = join(program.dir, 'home/.gemini/settings.json');
    const ORIGINAL = '{\n  "theme": "GitHub"\n}\n';
    mkdirSync(dirname(settings), { recursive: true });
    writeFileSync(settings, ORIGINAL);
    await program.start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
    try {
      const { context, page, errors } = await openPage(program, '/?tab=tools&lang=en');
      const card = page.locator('.tool-card[data-tool="gemini-cli"]');
      await card.getByRole('button', { name: 'Upgrade and optimize Gemini CLI' }).click();
      await card.getByText('Gemini CLI: upgrade and tuning finished.').waitFor({ timeout: 60_000 });
      assert.deepEqual(
        await card.locator('[data-step]').evaluateAll((els) => els.map((e) => [e.dataset.step, e.dataset.status])),
        ['detect', 'snapshot', 'upgrade', 'optimize'].map((s) => [s, 'done']),
      );
      assert.equal(await card.locator('[data-metric="unlocked_tools"] dd').innerText(), '1 tool(s)');
      const state = (await program.api('/api/state')).json;
      const point = state.snapshots[0];
      assert.equal(point.target, 'Gemini CLI Upgrade & Config Optimization Complete');
      assert.equal(await card.locator('.run-restore').getAttribute('data-snapshot'), point.snapshot_id);
      assert.notEqual(readFileSync(settings, 'utf8'), ORIGINAL);
      await card.screenshot({ path: join(SCREENSHOTS, 'optimize-done-card-main-en.png') });

      await page.getByRole('tab', { name: 'Restore points' }).click();
      const listed = page.locator(`.card[data-snapshot="${point.snapshot_id}"]`);
      await listed.waitFor();
      assert.equal(await listed.locator('h3').innerText(), 'Gemini CLI');
      assert.equal(await listed.locator('.summary').innerText(), 'Before upgrading and tuning Gemini CLI');
      await listed.getByRole('button', { name: /^Roll back/ }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Roll back' }).click();
      await listed.locator('.badge').getByText('Rolled back').waitFor();
      assert.equal(readFileSync(settings, 'utf8'), ORIGINAL);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await program.dispose();
    }
  });
});
