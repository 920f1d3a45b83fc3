// The program as a Linux user meets it, in headless Chromium against the real
// server on a temporary home without the Windows variables: Zed's install
// writes its Linux settings and ends configured, saying the program is the
// user's to install; TRAE, which has no Linux build, is shown as not
// available and cannot be started; an operation for a missing app is not offered.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser, pageErrors, Program, SCREENSHOTS } from './program.mjs';

const LANGS = ['zh', 'zh-TW', 'ja', 'ko', 'ru', 'en'];
const locales = join(dirname(fileURLToPath(import.meta.url)), '../../apps/desktop/web/src/i18n/locales');
const texts = Object.fromEntries(
  LANGS.map((l) => [l, JSON.parse(readFileSync(join(locales, `${l}.json`), 'utf8'))]),
);
const fill = (text, values) => text.replace(/\{\{(\w+)\}\}/g, (_, k) => values[k]);

let browser;
let program;
let home;
before(async () => {
  browser = await launchBrowser();
  // Blank variables count as unset: the XDG defaults below HOME apply.
  program = await Program.create({
    env: { APPDATA: '', LOCALAPPDATA: '', USERPROFILE: '', XDG_CONFIG_HOME: '', XDG_DATA_HOME: '', TV4_SANDBOX_MODE: '' },
  });
  home = join(program.dir, 'home');
  await program.start();
  assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
});
after(async () => {
  await program?.dispose();
  await browser?.close();
});

async function openPage(path) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 }, locale: 'en-US' });
  const page = await context.newPage();
  const errors = pageErrors(page);
  await page.goto(program.base + path);
  return { context, page, errors };
}

describe('Linux', () => {
  test('TRAE is not available on Linux, in every language, and cannot be started', async () => {
    for (const lang of LANGS) {
      const { context, page, errors } = await openPage(`/?tab=apps&lang=${lang}`);
      const card = page.locator('.card[data-app="trae"]');
      const badge = fill(texts[lang].apps.state.unavailable, { os: 'Linux' });
      await card.locator('.badge').getByText(badge).waitFor();
      assert.equal(await card.locator('.app-unavailable').count(), 1, lang);
      assert.match(await card.locator('.app-unavailable').innerText(), /Windows/, lang);
      assert.equal(await card.getByRole('button').count(), 0, `${lang}: an install is offered`);
      // Zed, made for Linux, is still offered.
      assert.equal(await page.locator('.card[data-app="zed"]').getByRole('button').count(), 1, lang);
      if (lang === 'en') await card.screenshot({ path: join(SCREENSHOTS, 'linux-trae-card-en.png') });
      assert.deepEqual(errors, [], lang);
      await context.close();
    }
    const reason = 'TRAE IDE is not available on Linux: it is made for Windows and macOS only';
    for (const path of ['/api/apps/trae/install', '/api/apps/trae/install/stream?lang=en']) {
      const res = await program.api(path, { method: 'POST' });
      assert.equal(res.status, 400, path);
      assert.equal(res.text, reason, path);
    }
    assert.equal(existsSync(join(home, '.config/Trae')), false);
    assert.equal((await program.api('/api/state')).json.installed_apps.trae, undefined);
  });

  test("Zed's install writes ~/.config/zed and ends configured: install Zed itself", async () => {
    const { context, page, errors } = await openPage('/?tab=apps&lang=en');
    const card = page.locator('.card[data-app="zed"]');
    await card.getByRole('button', { name: 'Install Zed Editor' }).click();
    const message = fill(texts.en.apps.doneConfigured, { name: 'Zed Editor', os: 'Linux' });
    await card.getByText(message).waitFor();
    assert.equal(await card.locator('.badge').innerText(), texts.en.apps.state.configured);
    assert.notEqual(await card.locator('.badge').innerText(), texts.en.apps.state.installed);
    assert.equal(await card.locator('[data-step="install_pkg"]').getAttribute('data-status'), 'skipped');
    const log = await card.locator('.log li').allTextContents();
    assert.ok(log.some((l) => /not run on Linux: the winget package ZedIndustries\.Zed installs only on Windows/.test(l)), log.join('\n'));
    await card.screenshot({ path: join(SCREENSHOTS, 'linux-zed-configured-en.png') });

    const settings = join(home, '.config/zed/settings.json');
    assert.match(readFileSync(settings, 'utf8'), /127\.0\.0\.1/);
    assert.equal(existsSync(join(home, 'Library')), false);
    const state = (await program.api('/api/state')).json;
    assert.equal(state.installed_apps.zed.installed, false);
    // Detection names the same file the install wrote.
    const rescanned = (await program.api('/api/tools/rescan', { method: 'POST' })).json;
    assert.equal(rescanned.detected_host_tools.zed?.config_path, settings);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an operation for an app Linux does not have is not offered', async () => {
    const { context, page, errors } = await openPage('/?tab=ops&lang=en');
    await page.locator('.card[data-op="inspect_pc_health"]').waitFor();
    await page.waitForFunction(() => !document.querySelector('.card[data-op="connect_claude_desktop"]'));
    const res = await program.api('/api/ops/stream', { method: 'POST', body: { op_id: 'connect_claude_desktop' } });
    assert.equal(res.status, 400);
    assert.match(res.text, /^connect_claude_desktop is not offered on Linux/);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
