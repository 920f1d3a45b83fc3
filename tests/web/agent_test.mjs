// The assistant acting in the Ask tab: confirm cards, activity lines,
// operation progress and results with undo. The first group runs a real agent
// turn against the fake cloud; the second feeds the page a scripted ask
// stream, so that every card kind and every undo outcome can be shown. Texts
// that come from the cloud hold markup that must stay text.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, launchBrowser, pageErrors, Program } from './program.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const frame = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
const XSS = (n) => `<img src=x onerror="window.__pwned=${n}">`;

// A page whose ask stream is held open by the test and fed frame by frame;
// every other request goes to the real server.
async function openScripted(program, lang = 'en') {
  const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, locale: 'en-US' });
  await context.addInitScript(() => {
    const real = window.fetch.bind(window);
    let controller = null;
    window.__ask = {
      push: (text) => controller.enqueue(new TextEncoder().encode(text)),
      end: () => controller.close(),
      open: () => controller !== null,
    };
    window.fetch = (input, init) => {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      if (url.pathname !== '/api/tiko/ask/stream') return real(input, init);
      const body = new ReadableStream({
        start(c) {
          controller = c;
        },
      });
      return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
    };
  });
  const page = await context.newPage();
  const errors = pageErrors(page);
  // The decision and undo routes answer as the test says and keep what was posted.
  const posted = { decision: [], undo: [] };
  const answers = { decision: [], undo: [] };
  for (const name of ['decision', 'undo']) {
    await page.route(`**/api/agent/${name}`, async (route) => {
      posted[name].push({ body: JSON.parse(route.request().postData() ?? 'null'), headers: route.request().headers() });
      const next = answers[name].shift() ?? { status: 500 };
      await route.fulfill({
        status: next.status,
        contentType: 'application/json',
        body: next.json === undefined ? '' : JSON.stringify(next.json),
      });
    });
  }
  await page.goto(`${program.base}/?lang=${lang}`);
  await page.locator('.status-online').first().waitFor({ timeout: 60_000 });
  const ask = async (text) => {
    await page.locator('.ask-form textarea').fill(text);
    await page.locator('.ask-form button[type="submit"]').click();
    await page.waitForFunction(() => window.__ask.open(), null, { timeout: 60_000 });
  };
  const push = (...frames) => page.evaluate((t) => window.__ask.push(t), frames.join(''));
  return { context, page, errors, posted, answers, ask, push };
}

const fakeBin = process.env.TV4_FAKE_CLOUD_BIN;
if (!fakeBin) throw new Error('TV4_FAKE_CLOUD_BIN must be set (ctest sets it)');

// The fake cloud playing an agent turn that reads `path`; it appends every
// continue body it gets to `log`.
function startAgentCloud(path, log) {
  const child = spawn(fakeBin, ['--agent', path, log], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`fake cloud ended with ${code}`)));
  });
  return { child, port };
}

const continues = (log) => {
  try {
    return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

describe('an agent turn against the real server', () => {
  let program;
  let cloud;
  let file;
  let log;
  before(async () => {
    program = await Program.create();
    // A file whose name marks it as sensitive: reading it always needs a card.
    const notes = join(program.dir, 'home', 'notes');
    mkdirSync(notes, { recursive: true });
    file = join(notes, 'bank-details.txt');
    writeFileSync(file, 'first line\nsecond line\n');
    file = realpathSync(file);
    log = join(program.dir, 'continue.jsonl');
    cloud = startAgentCloud(file, log);
    const port = await cloud.port;
    program.extraEnv = { TV4_CLOUD_API_BASE: `http://127.0.0.1:${port}`, TV4_VAULT_FILE_ONLY: '1' };
    const data = join(program.dir, 'data');
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'vault.json'), JSON.stringify({ desktop_session_token: 'web-fixture' }), { mode: 0o600 });
    await program.start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  });
  after(async () => {
    cloud?.child.stdin.end();
    cloud?.child.kill();
    await program?.dispose();
  });

  async function openAsk() {
    const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, locale: 'en-US' });
    const page = await context.newPage();
    const errors = pageErrors(page);
    await page.goto(program.base + '/?lang=en');
    await page.locator('.status-online').first().waitFor({ timeout: 60_000 });
    const ask = async (text) => {
      await page.locator('.ask-form textarea').fill(text);
      await page.locator('.ask-form button[type="submit"]').click();
    };
    return { context, page, errors, ask };
  }

  test('the card appears, Approve runs the call, and the note stays text', async () => {
    const { context, page, errors, ask } = await openAsk();
    await ask('what is my account number?');
    const call = page.locator('.agent-call[data-call="c_0000000000a1"]');
    const card = call.locator('.agent-card');
    await card.waitFor({ timeout: 60_000 });
    assert.match(await card.locator('h4').innerText(), /Tiko asks to read a file that needs your permission/);
    assert.equal(await card.locator('.agent-card-target').innerText(), file);
    // A sensitive file is allowed alone, never with its folder.
    assert.doesNotMatch(await card.innerText(), /other files in/);
    assert.equal(
      await card.locator('.agent-note p').innerText(),
      '<img src=x onerror="window.__pwned=1"> I need the account number.',
    );
    assert.equal(await page.locator('.ask-log img').count(), 0);
    assert.equal(await call.locator('.agent-activity').getAttribute('data-status'), 'running');
    assert.match(await card.locator('.agent-countdown').innerText(), /^Answer within \d+:\d\d$/);
    assert.deepEqual(continues(log), []);

    await card.getByRole('button', { name: 'Approve' }).click();
    const answer = page.locator('.ask-answer').last();
    await eventually(async () => (await answer.getAttribute('data-phase')) === 'done', {
      timeout: 60_000,
      what: 'the end of the turn',
    });
    assert.equal(await card.getAttribute('data-decision'), 'approved');
    assert.equal(await call.locator('.agent-activity').getAttribute('data-status'), 'done');
    assert.match(await call.locator('.agent-activity').innerText(), /Read a file/);
    assert.match(await call.locator('.agent-activity').innerText(), /2 lines/);
    assert.match(await answer.locator('.ask-reply').innerText(), /The file is read\./);
    // The call ran: its result went back to the cloud with the file's text.
    const [body] = continues(log);
    assert.equal(body.loop_id, 'loop-web');
    assert.equal(body.tool_results.length, 1);
    const [result] = body.tool_results;
    assert.equal(result.call_id, 'c_0000000000a1');
    assert.equal(result.status, 'ok');
    const content = JSON.parse(result.content);
    assert.equal(content.kind, 'file_text');
    assert.match(content.content, /first line\nsecond line/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Decline runs nothing and tells the cloud so', async () => {
    const { context, page, errors, ask } = await openAsk();
    const before = continues(log).length;
    await ask('read it once more');
    const call = page.locator('.agent-call[data-call="c_0000000000a1"]');
    const card = call.locator('.agent-card');
    await card.waitFor({ timeout: 60_000 });
    await card.getByRole('button', { name: 'Decline' }).click();
    const answer = page.locator('.ask-answer').last();
    await eventually(async () => (await answer.getAttribute('data-phase')) === 'done', {
      timeout: 60_000,
      what: 'the end of the turn',
    });
    assert.equal(await card.getAttribute('data-decision'), 'declined');
    assert.equal(await call.locator('.agent-activity').getAttribute('data-status'), 'declined');
    const bodies = continues(log);
    assert.equal(bodies.length, before + 1);
    const [result] = bodies.at(-1).tool_results;
    assert.equal(result.status, 'declined');
    assert.equal(JSON.parse(result.content).code, 'declined');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('agent cards from a scripted stream', () => {
  let program;
  before(async () => {
    program = await (await Program.create()).start();
    assert.equal((await program.api('/api/first-run', { method: 'POST', body: { source: 'skip' } })).status, 200);
  });
  after(async () => {
    await program?.dispose();
  });

  test('a change card shows its fields as text, answers with its nonce and digest, and its result undoes', async () => {
    const { context, page, errors, posted, answers, ask, push } = await openScripted(program);
    const token = await program.token();
    await ask('shorten the chat history');
    const id = 'c_00000000000a';
    const nonce = '0123456789abcdef0123456789abcdef';
    const digest = 'ab'.repeat(32);
    const diff = [
      '--- a/settings.json',
      '+++ b/settings.json',
      '@@ -1,3 +1,3 @@',
      `-  "cleanupPeriodDays": 30, ${XSS(1)}`,
      '+  "cleanupPeriodDays": 7,',
      '   "theme": "dark"',
    ].join('\n');
    await push(
      frame('trace', { id: `tool:${id}`, status: 'running', tool: 'edit_config', target: '~/.claude/settings.json', elapsed_ms: 0 }),
      frame('confirm_request', {
        call_id: id,
        nonce,
        tool: 'edit_config',
        target: '~/.claude/settings.json',
        ai_note: `Keeps a week of history. ${XSS(2)} <b>bold</b>`,
        details: { type: 'diff', path: '~/.claude/settings.json', diff },
        reversible: false,
        warnings: ['deletes', `<script>window.__pwned=3</script>`],
        digest,
      }),
    );
    const call = page.locator(`.agent-call[data-call="${id}"]`);
    const card = call.locator('.agent-card');
    await card.waitFor({ timeout: 60_000 });
    assert.equal(await call.locator('.agent-activity').getAttribute('data-status'), 'running');
    assert.match(await call.locator('.agent-activity').innerText(), /Edit a configuration file/);
    assert.match(await card.locator('h4').innerText(), /Tiko wants to change a configuration file/);
    assert.match(await card.locator('.agent-note').innerText(), /Keeps a week of history\. <img src=x onerror="window\.__pwned=2"> <b>bold<\/b>/);
    assert.equal((await card.locator('.agent-diff').innerText()).trimEnd(), diff);
    assert.equal(await card.locator('.agent-diff-del').count(), 1);
    assert.equal(await card.locator('.agent-diff-add').count(), 1);
    const flags = await card.locator('.agent-flags').innerText();
    assert.match(flags, /Cannot be undone/);
    assert.match(flags, /Claude Code will delete older chat history sooner/);
    assert.match(flags, /<script>window\.__pwned=3<\/script>/);
    // Markup from the card made no element, and the countdown runs.
    assert.equal(await page.locator('.ask-log img, .ask-log b, .ask-log script').count(), 0);
    assert.match(await card.locator('.agent-countdown').innerText(), /^Answer within (10:00|9:[0-5]\d)$/);

    answers.decision.push({ status: 204 });
    await card.getByRole('button', { name: 'Approve' }).click();
    await eventually(async () => (await card.locator('.agent-decision').innerText().catch(() => '')) === 'Approved', {
      what: 'the answer sent',
    });
    assert.equal(posted.decision.length, 1);
    assert.deepEqual(posted.decision[0].body, { call_id: id, nonce, digest, approve: true });
    assert.equal(posted.decision[0].headers['x-tolvane-token'], token);
    assert.equal(await card.getByRole('button').count(), 0);

    await push(
      frame('confirm_resolved', { call_id: id, decision: 'approved' }),
      frame('op_result', {
        call_id: id,
        tool: 'edit_config',
        ok: true,
        title: `~/.claude/settings.json ${XSS(4)}`,
        summary: '',
        reversible: false,
        undo_id: 'snap-0001',
        note: 'edit_applied',
      }),
      frame('trace', { id: `tool:${id}`, status: 'done', tool: 'edit_config', target: '~/.claude/settings.json', elapsed_ms: 1500 }),
    );
    await eventually(async () => (await card.getAttribute('data-decision')) === 'approved', { what: 'the resolved card' });
    assert.equal(await card.locator('.agent-decision').innerText(), 'Approved');
    const result = call.locator('.agent-result');
    await result.waitFor();
    assert.match(await result.innerText(), /Done/);
    assert.match(await result.innerText(), /The change was saved/);
    assert.match(await result.innerText(), /onerror="window\.__pwned=4"/);
    assert.equal(await call.locator('.agent-activity').getAttribute('data-status'), 'done');

    // Undo meets a file the user changed since: nothing is undone until the user insists.
    answers.undo.push({ status: 200, json: { status: 'conflict', conflict_snapshot_id: 'snap-0002', paths: ['/home/u/.claude/settings.json'] } });
    await result.getByRole('button', { name: 'Undo', exact: true }).click();
    const undo = result.locator('.agent-undo');
    await eventually(async () => (await undo.getAttribute('data-outcome')) === 'conflict', { what: 'the conflict' });
    assert.match(await undo.innerText(), /changed after Tiko's change, so nothing was undone/);
    assert.match(await undo.innerText(), /\/home\/u\/\.claude\/settings\.json/);
    answers.undo.push({ status: 200, json: { status: 'undone', undo_id: 'snap-0002' } });
    await undo.getByRole('button', { name: 'Undo anyway' }).click();
    await eventually(async () => (await undo.first().getAttribute('data-outcome')) === 'undone', { what: 'the forced undo' });
    assert.deepEqual(
      posted.undo.map((p) => p.body),
      [
        { undo_id: 'snap-0001', force: false },
        { undo_id: 'snap-0001', force: true },
      ],
    );
    assert.match(await undo.first().innerText(), /Undone\./);
    // The forced undo can itself be taken back; a second try of an undone change is final.
    answers.undo.push({ status: 200, json: { code: 'already_undone', message: 'this change was already undone', status: 'error' } });
    await undo.getByRole('button', { name: 'Bring back your version' }).click();
    await eventually(async () => /This change was already undone\./.test(await undo.first().innerText()), { what: 'the error text' });
    assert.deepEqual(posted.undo[2].body, { undo_id: 'snap-0002', force: false });
    assert.equal(await undo.getByRole('button').count(), 0);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('read, host and operation cards; a refused answer and a card left open', async () => {
    const { context, page, errors, posted, answers, ask, push } = await openScripted(program);
    await ask('look at my notes');
    const [read, host, op] = ['c_0000000000b1', 'c_0000000000b2', 'c_0000000000b3'];
    const card = (id) => page.locator(`.agent-call[data-call="${id}"] .agent-card`);
    const base = { nonce: 'f'.repeat(32), digest: 'e'.repeat(64), ai_note: '', reversible: true, warnings: [] };
    await push(
      frame('confirm_request', {
        ...base,
        call_id: read,
        tool: 'read_text_file',
        target: '/home/u/notes/plan.txt',
        details: { type: 'files', paths: ['/home/u/notes/plan.txt'], grant_folder: '/home/u/notes' },
      }),
    );
    await card(read).waitFor({ timeout: 60_000 });
    assert.match(await card(read).innerText(), /Allow reading this file and other files in \/home\/u\/notes in this chat/);
    // Read cards say nothing about undoing.
    assert.equal(await card(read).locator('.agent-flags').count(), 0);
    answers.decision.push({ status: 409 });
    await card(read).getByRole('button', { name: 'Decline' }).click();
    await eventually(async () => /no longer matched what would run/.test(await card(read).innerText()), { what: 'the refusal' });
    assert.equal(posted.decision[0].body.approve, false);

    await push(
      frame('confirm_resolved', { call_id: read, decision: 'declined' }),
      frame('trace', { id: `tool:${read}`, status: 'declined', tool: 'read_text_file', target: '/home/u/notes/plan.txt', elapsed_ms: 900, summary: 'declined' }),
      frame('confirm_request', {
        ...base,
        call_id: host,
        tool: 'net_check',
        target: 'relay.example.net',
        details: { type: 'net_host', host: 'relay.example.net', port: 8443 },
      }),
    );
    await card(host).waitFor();
    assert.match(await card(host).innerText(), /relay\.example\.net:8443/);
    answers.decision.push({ status: 404 });
    await card(host).getByRole('button', { name: 'Approve' }).click();
    await eventually(async () => /no longer waiting for an answer/.test(await card(host).innerText()), { what: 'the stale card' });

    // An approved operation streams its progress, then its result.
    await push(
      frame('confirm_request', {
        ...base,
        call_id: op,
        tool: 'run_op',
        target: 'install_ai_app',
        reversible: false,
        warnings: ['downloads'],
        details: { type: 'op', op_id: 'install_ai_app', params: { app_id: 'claude-code' } },
      }),
    );
    await card(op).waitFor();
    assert.match(await card(op).locator('h4').innerText(), /Tiko wants to run an operation: Install Claude Code/);
    assert.match(await card(op).innerText(), /"app_id": "claude-code"/);
    assert.match(await card(op).innerText(), /Downloads files from the internet/);
    answers.decision.push({ status: 204 });
    await card(op).getByRole('button', { name: 'Approve' }).click();
    await eventually(async () => (await card(op).locator('.agent-decision').innerText().catch(() => '')) === 'Approved', {
      what: 'the answer sent',
    });
    const call = page.locator(`.agent-call[data-call="${op}"]`);
    await push(
      frame('confirm_resolved', { call_id: op, decision: 'approved' }),
      frame('op_progress', { call_id: op, event: 'init', data: { steps: [{ id: 'install_pkg', label: 'Install the package', status: 'running' }] } }),
      frame('op_progress', { call_id: op, event: 'log', data: { line: `npm install ${XSS(5)}`, level: 'cmd', elapsed_ms: 200 } }),
    );
    await call.locator('.agent-progress [data-step="install_pkg"]').waitFor();
    assert.match(await call.locator('.agent-progress').innerText(), /Install the package/);
    await push(
      frame('op_progress', { call_id: op, event: 'step', data: { step_id: 'install_pkg', status: 'done', elapsed_ms: 900 } }),
      frame('op_result', { call_id: op, tool: 'run_op', ok: false, title: 'install_ai_app', summary: '', reversible: false, note: 'no_result' }),
    );
    await call.locator('.agent-result').waitFor();
    assert.equal(await call.locator('.agent-progress [data-step="install_pkg"]').getAttribute('data-status'), 'done');
    assert.match(await call.locator('.agent-result').innerText(), /Did not succeed/);
    assert.match(await call.locator('.agent-result').innerText(), /The operation ended without a result/);
    assert.equal(await call.locator('.agent-result button').count(), 0);

    // A card still open when the answer ends can no longer be answered.
    const last = 'c_0000000000b4';
    await push(
      frame('confirm_request', { ...base, call_id: last, tool: 'run_template', target: 'npm_version', details: { type: 'command', display: `npm --version ${XSS(6)}` } }),
    );
    await card(last).waitFor();
    assert.equal(await card(last).locator('.agent-command').innerText(), `npm --version ${XSS(6)}`);
    assert.match(await card(last).innerText(), /Can be undone afterwards/);
    await push(frame('done', { reply: 'Stopped here.', action: 'reply_only', source: 'cloud', kb_hits: [], suggested_ops: [] }));
    await eventually(async () => /The answer ended before this card was answered/.test(await card(last).innerText()), { what: 'the closed card' });
    assert.equal(await card(last).getByRole('button').count(), 0);

    assert.equal(await page.locator('.ask-log img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The browser logs the two refusals themselves; nothing else went wrong.
    assert.deepEqual(
      errors.filter((e) => !/status of (404|409)/.test(e)),
      [],
    );
    await context.close();
  });

  test('the card speaks the page language', async () => {
    const { context, page, ask, push } = await openScripted(program, 'ru');
    await ask('прочитай заметки');
    const id = 'c_0000000000c1';
    await push(
      frame('confirm_request', {
        call_id: id,
        nonce: 'a'.repeat(32),
        tool: 'read_text_file',
        target: '/home/u/notes/plan.txt',
        ai_note: '',
        details: { type: 'files', paths: ['/home/u/notes/plan.txt'], grant_folder: '/home/u/notes' },
        reversible: true,
        warnings: [],
        digest: 'b'.repeat(64),
      }),
    );
    const card = page.locator(`.agent-call[data-call="${id}"] .agent-card`);
    await card.waitFor({ timeout: 60_000 });
    assert.match(await card.innerText(), /Разрешить в этом чате читать этот файл и другие файлы в папке \/home\/u\/notes/);
    await card.getByRole('button', { name: 'Отклонить' }).waitFor();
    await context.close();
  });
});
