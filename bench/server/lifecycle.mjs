// Server lifecycle figures: time from process start to the first successful
// GET /healthz on a fresh data directory, idle RSS of a running server with
// both listeners, and the time from SIGTERM to exit with 50 open event
// streams. Loopback only.
//
//   node bench/server/lifecycle.mjs path/to/tolvane [runs]
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";
import http from "node:http";

const bin = process.argv[2];
const runs = Number(process.argv[3] ?? 10);
const STREAMS = 50;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function get(port, path, headers = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path, headers, agent: false }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", () => resolve(0));
    req.setTimeout(1000, () => req.destroy());
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

async function startServer() {
  const dir = mkdtempSync(join(tmpdir(), "tv4-bench-"));
  mkdirSync(join(dir, "home"));
  const [ui, gw] = [await freePort(), await freePort()];
  const env = { ...process.env, HOME: join(dir, "home"), TV4_NO_BROWSER: "1", TV4_GATEWAY_PORT: String(gw) };
  const t0 = now();
  const child = spawn(bin, ["--daemon", `--data-dir=${join(dir, "data")}`, `--port=${ui}`], {
    env,
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => child.on("exit", () => resolve(now())));
  for (let i = 0; i < 5000; i++) {
    if ((await get(ui, "/healthz")) === 200) break;
    await sleep(1);
  }
  return { dir, ui, gw, child, exited, ready: now() - t0 };
}

async function stop(s) {
  s.child.kill("SIGTERM");
  await s.exited;
  rmSync(s.dir, { recursive: true, force: true });
}

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

function openStream(port, token) {
  return new Promise((resolve, reject) => {
    const req = http.get(
      { host: "127.0.0.1", port, path: "/api/events", headers: { "x-tolvane-token": token }, agent: false },
      (res) => {
        res.on("data", () => {});
        res.on("error", () => {});
        resolve(res);
      },
    );
    req.on("error", reject);
  });
}

function summary(name, values, unit) {
  const v = [...values].sort((a, b) => a - b);
  const med = v[Math.floor((v.length - 1) / 2)];
  console.log(
    `${name.padEnd(28)} runs=${v.length} min=${v[0].toFixed(1)}${unit} median=${med.toFixed(1)}${unit} max=${v[v.length - 1].toFixed(1)}${unit}`,
  );
}

const ready = [], rss = [], rssGateway = [], shutdown = [];
for (let i = 0; i < runs; i++) {
  const s = await startServer();
  ready.push(s.ready);
  await sleep(500);
  if ((await get(s.gw, "/healthz")) !== 200) throw new Error("gateway not answering");
  rss.push(rssKiB(s.child.pid) / 1024);

  const token = JSON.parse(readFileSync(join(s.dir, "data/config/desktop_ui.json"), "utf8")).token;
  const streams = await Promise.all(Array.from({ length: STREAMS }, () => openStream(s.ui, token)));
  if (streams.some((r) => r.statusCode !== 200)) throw new Error("an event stream was refused");
  await sleep(100);
  rssGateway.push(rssKiB(s.child.pid) / 1024);
  const t0 = now();
  s.child.kill("SIGTERM");
  shutdown.push((await s.exited) - t0);
  rmSync(s.dir, { recursive: true, force: true });
}

summary("start to first /healthz", ready, "ms");
summary("idle RSS, both listeners", rss, "MiB");
summary(`RSS with ${STREAMS} event streams`, rssGateway, "MiB");
summary(`SIGTERM to exit, ${STREAMS} streams`, shutdown, "ms");
