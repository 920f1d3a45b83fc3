// The Report tab over a fixture home, against the real server and its API.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, launchBrowser, Program } from './program.mjs';

const HOUR = 3600 * 1000;

// Claude Code log lines: two models today, one line three weeks ago that only
// the 30-day window holds.
function claudeLine(id, at, model, usage) {
  return JSON.stringify({
    type: 'assistant',
    timestamp: new Date(at).toISOString(),
    requestId: `req_${id}`,
    message: { id: `msg_${id}`, model, usage },
  });
}

function writeFixtureHome(home) {
  const now = Date.now();
  const dir = join(home, '.claude', 'projects', 'demo');
  mkdirSync(dir, { recursive: true });
  const lines = [
    claudeLine('a', now - 2 * HOUR, 'claude-sonnet-4', {
      input_tokens: 1200,
      output_tokens: 800,
      cache_read_input_tokens: 40000,
      cache_creation_input_tokens: 3000,
    }),
    claudeLine('b', now - 3 * HOUR, 'claude-opus-4', { input_tokens: 500, output_tokens: 2500 }),
    claudeLine('c', now - 21 * 24 * HOUR, 'claude-sonnet-4', { input_tokens: 7000, output_tokens: 1000 }),
  ];
  writeFileSync(join(dir, 'session-1.jsonl'), lines.join('\n') + '\n');
  mkdirSync(join(home, 'Downloads'), { recursive: true });
}

function signIn(program) {
  const data = join(program.dir, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'vault.json'), JSON.stringify({ desktop_session_token: 'fixture-session' }), {
    mode: 0o600,
  });
}

function signOut(program) {
  rmSync(join(program.dir, 'data', 'vault.json'), { force: true });
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('report tab', () => {
  let program;
  const home = () => join(program.dir, 'home');
  before(async () => {
    process.env.TV4_VAULT_FILE_ONLY = '1';
    program = await Program.create();
    writeFixtureHome(home());
    signIn(program);
    await program.start();
    // The first-run chooser has tests of its own.
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  });
  after(async () => {
    await program?.dispose();
  });

  async function openReport() {
    const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, locale: 'en-US' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${program.base}/?tab=report&lang=en`);
    await page.locator('[data-figure="total"] dd').waitFor({ timeout: 20_000 });
    return { context, page, errors };
  }

  const api = async (days) => (await fetch(`${program.base}/api/usage/report?days=${days}`)).json();
  const figure = (page, id) => page.locator(`[data-figure="${id}"] dd`).innerText();

  test('shows the totals the API gives, for each window', async () => {
    const { context, page, errors } = await openReport();
    for (const days of [30, 7, 90]) {
      if (days !== 30) await page.getByRole('radio', { name: `${days} days` }).click();
      const report = await api(days);
      assert.ok(report.total_tokens > 0);
      await eventually(async () => (await page.locator('svg.report-chart g[data-date]').count()) === days, {
        what: `${days} bars`,
      });
      assert.equal(await figure(page, 'total'), report.total_tokens.toLocaleString('en'), `${days} days`);
      assert.equal(await figure(page, 'input'), report.input_tokens.toLocaleString('en'));
      assert.equal(await figure(page, 'cost'), `$${report.estimated_usd.toFixed(2)}`);
      assert.equal(await figure(page, 'active-days'), `${report.active_days} / ${days}`);
      const seal = await page.locator('.report-seal').innerText();
      assert.ok(seal.includes(report.seal.machine_tag), seal);
      if (seal.includes(report.seal.generated_at)) assert.ok(seal.includes(report.seal.verify_code), seal);
      const persona = await page.locator('.report-persona').getAttribute('data-persona');
      assert.equal(persona, report.persona_key);
      const tools = await page.locator('.report-panel .share-name').allInnerTexts();
      assert.deepEqual(tools.slice(0, report.by_tool.length), report.by_tool.map((t) => t.display_name));
    }
    // 7 days leave out the line of three weeks ago; 30 days hold it.
    assert.equal((await api(30)).total_tokens - (await api(7)).total_tokens, 8000);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('saves the report as PNG and PDF for a signed-in user', async () => {
    const { context, page } = await openReport();
    const sheet = page.locator('svg.report-export');
    const width = Number(await sheet.getAttribute('width'));
    const height = Number(await sheet.getAttribute('height'));
    const report = await api(30);

    // What is drawn into the files: title, window, totals, cost, legend and code.
    const part = (name) => sheet.locator(`[data-part="${name}"]`).textContent();
    assert.equal(await part('title'), 'Tolvane · Usage report');
    assert.equal(await part('window'), `${report.start_date} to ${report.end_date} · 30 days`);
    assert.equal(await part('figure-total'), `Total tokens${report.total_tokens.toLocaleString('en')}`);
    assert.equal(await part('figure-cost'), `Estimated cost$${report.estimated_usd.toFixed(2)}`);
    assert.equal(await part('legend'), 'InputOutputCache readsCache writes');
    assert.match(await part('seal'), new RegExp(`^Verification code: ${report.seal.verify_code} · `));
    assert.equal(await sheet.locator('g[data-date]').count(), 30);

    const saved = page.waitForResponse((r) => r.url().endsWith('/api/report/save-file'));
    await page.getByRole('button', { name: 'Save as PNG' }).click();
    const answer = await saved;
    assert.equal(answer.request().postDataJSON().reveal, true);
    const { saved_path: savedPath } = await answer.json();
    assert.equal(savedPath, join(home(), 'Downloads', `tolvane-usage-${report.start_date}-${report.end_date}.png`));
    assert.ok(existsSync(savedPath));
    // The notice names the folder in plain words, and what to do without a file window.
    await page.getByText(`Saved “${basename(savedPath)}” in your Downloads folder (${join(home(), 'Downloads')}).`, { exact: false }).waitFor({ timeout: 20_000 });
    assert.match(await page.locator('.report-notice-ok').innerText(), /if none does, open that folder yourself/);
    const pngName = readdirSync(join(home(), 'Downloads')).find((n) => n.endsWith('.png'));
    assert.ok(pngName, 'a PNG in Downloads');
    assert.equal(pngName, `tolvane-usage-${report.start_date}-${report.end_date}.png`);
    const png = readFileSync(join(home(), 'Downloads', pngName));
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
    assert.equal(png.readUInt32BE(16), width * 2);
    assert.equal(png.readUInt32BE(20), height * 2);
    assert.ok(png.length > 2000, 'the chart is drawn, not blank');

    await page.getByRole('button', { name: 'Save as PDF' }).click();
    await eventually(() => readdirSync(join(home(), 'Downloads')).some((n) => n.endsWith('.pdf')), { what: 'a PDF' });
    const pdfName = readdirSync(join(home(), 'Downloads')).find((n) => n.endsWith('.pdf'));
    const pdf = readFileSync(join(home(), 'Downloads', pdfName));
    assert.equal(pdf.subarray(0, 8).toString('latin1'), '%PDF-1.4');
    assert.ok(pdf.subarray(-6).toString('latin1').startsWith('%%EOF'));
    assert.ok(pdf.includes(`/Width ${width * 2} /Height ${height * 2}`));
    await context.close();
  });

  test('a signed-out user is asked to sign in and nothing is saved', async () => {
    await program.stop();
    signOut(program);
    rmSync(join(home(), 'Downloads'), { recursive: true, force: true });
    mkdirSync(join(home(), 'Downloads'));
    await program.start();
    const { context, page } = await openReport();
    await page.getByRole('button', { name: 'Save as PNG' }).click();
    await page.getByText('Sign in to your Tolvane account to save reports.').waitFor({ timeout: 20_000 });
    assert.deepEqual(readdirSync(join(home(), 'Downloads')), []);
    // The way to an account is right there.
    assert.equal(await page.locator('.report-signin').getByRole('button', { name: 'Sign in' }).count(), 1);
    await context.close();
  });

  test('says when a tool had more logs than the report reads', async () => {
    // 1,500 older files beside the fixture's: the report reads the newest
    // 1,500, the fixture's among them, and says so.
    const dir = join(home(), '.claude', 'projects', 'many');
    mkdirSync(dir, { recursive: true });
    const older = new Date(Date.now() - 24 * HOUR);
    for (let i = 0; i < 1500; i++) {
      const file = join(dir, `s${i}.jsonl`);
      writeFileSync(file, '{}\n');
      utimesSync(file, older, older);
    }
    const report = await api(30);
    assert.deepEqual(report.capped_sources, ['claude-code']);
    assert.ok(report.total_tokens > 0);
    const { context, page } = await openReport();
    await page.getByText('Claude Code: only the newest 1,500 log files were read.').waitFor({ timeout: 20_000 });
    await context.close();
  });
});

test('an empty report says so and offers no export', async () => {
  const program = await Program.create({ env: { TV4_VAULT_FILE_ONLY: '1' } });
  try {
    signIn(program);
    await program.start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
    const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, locale: 'en-US' });
    const page = await context.newPage();
    await page.goto(`${program.base}/?tab=report&lang=en`);
    await page.locator('[data-figure="total"] dd').waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('.report-empty-note').innerText(), 'This period has no usage, so there is nothing to save yet.');
    for (const name of ['Save as PNG', 'Save as PDF']) assert.equal(await page.getByRole('button', { name }).isDisabled(), true, name);
    // No scale of "0.5 tokens" on an empty chart.
    assert.deepEqual(await page.locator('svg.report-chart text[text-anchor="end"]').allTextContents(), []);
    await context.close();
  } finally {
    await program.dispose();
  }
});
