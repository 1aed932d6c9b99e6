// One chain per test file, whatever DevTools client plays the assistant: the
// local service, an agent paired with it in a temporary support folder and
// running with headless Chromium. A tool the tests need that is missing fails
// them with a clear message; nothing is skipped.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  CHROMIUM, assistantDir, newCode, pairAgent, serviceState, setPaused, startAgent, startService, stopBrowsers, unpair,
  waitFor,
} from '../../tools/devservice/js/stack.mjs';

export { serviceState, setPaused, unpair, waitFor };

// A DevTools client from node_modules (pinned in package-lock.json).
export async function devtoolsClient(name) {
  try {
    return await import(name);
  } catch (err) {
    if (err.code !== 'ERR_MODULE_NOT_FOUND') throw err;
    throw new Error(`the npm package ${name} is not installed: run scripts/setup (npm ci) in the repository`);
  }
}

const binaries = () => {
  const agent = process.env.TVX_AGENT_BINARY;
  const devservice = process.env.TVX_DEVSERVICE;
  assert.ok(agent && devservice, 'TVX_AGENT_BINARY and TVX_DEVSERVICE name the built programs');
  return { agent, devservice };
};

// agentEnv: changes to the agent's environment (a key set to undefined is removed).
export async function startChain({ agentEnv = {} } = {}) {
  const { agent: agentBinary, devservice } = binaries();
  assert.ok(fs.existsSync(CHROMIUM), `no Chromium at ${CHROMIUM}: the end-to-end tests drive it; scripts/setup installs it`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-e2e-'));
  const home = path.join(dir, 'support');
  const service = await startService({ binary: devservice, dir });
  const paired = pairAgent({ agent: agentBinary, home, info: service.info, code: await newCode(service.info) });
  assert.equal(paired.status, 0, paired.output);
  const agent = startAgent({ agent: agentBinary, home, info: service.info, env: agentEnv });
  await agent.waitStatus((s) => s.state === 'online', 'the agent online');

  return {
    dir, home, service, agent, info: service.info,
    folder: assistantDir(home),  // the assistant's folder
    // The assistant endpoint, as a WebSocket address and as the HTTP base of /json/version.
    endpoint: service.info.assistant,
    httpEndpoint: service.info.assistant.replace(/^ws:/, 'http:').replace(/\/assistant$/, ''),
    sessions: () => agent.status()?.sessions,
    // The session lines of the agent's log ("сеанс <cid> открыт" / "закрыт").
    closedSessions: () => (agent.log().match(/сеанс \S+ закрыт/g) ?? []).length,
    async stop() {
      const agentExit = await agent.quit();
      await stopBrowsers(home);
      const serviceExit = await service.stop();
      if (agentExit === 0 && serviceExit === 0) fs.rmSync(dir, { recursive: true, force: true });
      return { agentExit, serviceExit };
    },
  };
}

// Resolves when the client's browser object reports its connection gone.
export const disconnected = (browser) => new Promise((resolve) => browser.once('disconnected', resolve));

// Width and height from a PNG's IHDR chunk.
export function pngSize(buffer) {
  assert.deepEqual([...buffer.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG signature');
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}
