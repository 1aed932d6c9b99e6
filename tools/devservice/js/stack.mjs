// The whole chain on one machine, for the demo and the end-to-end tests: the
// local service (tvx-devservice), an agent paired with it in a support folder
// of its own and run with headless Chromium, and the clean-up of everything
// started here (the agent never stops its browser, so this does).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';
export const HEADLESS_ARGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
].join(' ');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn until it returns something truthy; throws what after timeoutMs.
export async function waitFor(fn, what, timeoutMs = 30000, everyMs = 50) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode ?? child.signalCode);
    else child.once('exit', (code, signal) => resolve(code ?? signal));
  });
}

// Ends a child we started: signal, then SIGKILL after graceMs. Resolves to its exit code or signal.
export async function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode ?? child.signalCode;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  const result = await exited(child);
  clearTimeout(timer);
  return result;
}

// The local service on free ports; its addresses and first code come from its info file.
export async function startService({ binary, dir, args = [] }) {
  const infoFile = path.join(dir, 'devservice.json');
  const logFile = path.join(dir, 'devservice.log');
  fs.rmSync(infoFile, { force: true });
  const log = fs.openSync(logFile, 'w');
  const proc = spawn(binary, ['--port', '0', '--info', infoFile, ...args], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const info = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`tvx-devservice ended: ${fs.readFileSync(logFile, 'utf8')}`);
    return fs.existsSync(infoFile) && JSON.parse(fs.readFileSync(infoFile, 'utf8'));
  }, 'the local service to listen', 15000);
  return {
    proc, info, logFile,
    log: () => fs.readFileSync(logFile, 'utf8'),
    stop: () => stopChild(proc, 'SIGTERM'),
  };
}

async function admin(info, what, method = 'POST') {
  const res = await fetch(`${info.admin}/${what}`, { method });
  const body = await res.json();
  if (!res.ok) throw new Error(`admin ${what}: ${res.status} ${body.error}`);
  return body;
}
export const newCode = async (info) => (await admin(info, 'code')).code;
export const serviceState = (info) => admin(info, 'state', 'GET');
export const setPaused = (info, paused) => admin(info, paused ? 'pause' : 'resume');
export const unpair = (info) => admin(info, 'unpair');

// The assistant's folder of the agent whose support folder is home: beside
// it, so that nothing of the user's own Downloads is touched.
export const assistantDir = (home) => path.join(path.dirname(home), 'Tavrix');

// The environment every agent run here gets: its own support folder and
// assistant's folder, the local service, headless Chromium, no dialogs (no
// osascript here) and no update checks.
export function agentEnv(home, info, extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('TVX_')) delete env[k];
  Object.assign(env, {
    TVX_HOME: home,
    TVX_ASSISTANT_DIR: assistantDir(home),
    TVX_API: info.web,
    TVX_NODIALOG: '1',
    TVX_NO_UPDATE: '1',
  });
  if (os.platform() === 'linux' && fs.existsSync(CHROMIUM)) {
    env.TVX_CHROME = CHROMIUM;
    env.TVX_CHROME_ARGS = HEADLESS_ARGS;
  }
  return { ...env, ...extra };
}

// "agent pair CODE --no-launchd": {status, output}.
export function pairAgent({ agent, home, info, code }) {
  const run = spawnSync(agent, ['pair', code, '--no-launchd'], { env: agentEnv(home, info), encoding: 'utf8', timeout: 60000 });
  return { status: run.status, output: `${run.stdout}${run.stderr}`.trim() };
}

export function readStatus(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, 'status.json'), 'utf8'));
  } catch {
    return null;
  }
}

// "agent run" as the menu-bar application runs it: TVX_PARENT set, a pipe on
// its input (quit() ends it in order), its output in agent.log.
export function startAgent({ agent, home, info, env = {} }) {
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  const logFile = path.join(home, 'agent.log');
  const log = fs.openSync(logFile, 'a');
  const proc = spawn(agent, ['run'], { env: agentEnv(home, info, { TVX_PARENT: '1', ...env }), stdio: ['pipe', log, log] });
  fs.closeSync(log);
  proc.stdin.on('error', () => {});
  return {
    proc, logFile,
    log: () => fs.readFileSync(logFile, 'utf8'),
    status: () => readStatus(home),
    waitStatus: (pred, what, ms) => waitFor(() => { const s = readStatus(home); return s && pred(s) && s; }, what, ms),
    quit: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.stdin.end('quit\n');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      const result = await exited(proc);
      clearTimeout(timer);
      return result;
    },
  };
}

// The browsers started with this support folder's profile: each is the leader
// of its own process group (the agent starts it so).
export function browserGroups(home) {
  const marker = `--user-data-dir=${path.join(home, 'Chrome')}`;
  const groups = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (!cmdline.includes(marker)) continue;
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const pgrp = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      if (pgrp === Number(name)) groups.push(pgrp);
    } catch {
      // gone meanwhile
    }
  }
  return groups;
}

export async function stopBrowsers(home) {
  const groups = os.platform() === 'linux' ? browserGroups(home) : [];
  for (const g of groups) {
    try { process.kill(-g, 'SIGKILL'); } catch { /* already gone */ }
  }
  return groups.length;
}
