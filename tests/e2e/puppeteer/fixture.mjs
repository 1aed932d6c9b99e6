// One chain per test file: the local service, an agent paired with it in a
// temporary support folder and running with headless Chromium; the assistant's
// side is puppeteer-core connected to the service's assistant endpoint.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import {
  newCode, pairAgent, serviceState, startAgent, startService, stopBrowsers, waitFor,
} from '../../../tools/devservice/js/stack.mjs';

export { serviceState, waitFor };

const binaries = () => {
  const agent = process.env.TVX_AGENT_BINARY;
  const devservice = process.env.TVX_DEVSERVICE;
  assert.ok(agent && devservice, 'TVX_AGENT_BINARY and TVX_DEVSERVICE name the built programs');
  return { agent, devservice };
};

export async function startChain() {
  const { agent: agentBinary, devservice } = binaries();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-e2e-'));
  const home = path.join(dir, 'support');
  const service = await startService({ binary: devservice, dir });
  const paired = pairAgent({ agent: agentBinary, home, info: service.info, code: await newCode(service.info) });
  assert.equal(paired.status, 0, paired.output);
  const agent = startAgent({ agent: agentBinary, home, info: service.info });
  await agent.waitStatus((s) => s.state === 'online', 'the agent online');

  const chain = {
    dir, home, service, agent, info: service.info,
    connect: () => puppeteer.connect({ browserWSEndpoint: service.info.assistant, protocolTimeout: 60000 }),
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
  return chain;
}

// Resolves when the browser object reports its connection gone.
export const disconnected = (browser) => new Promise((resolve) => browser.once('disconnected', resolve));

// Width and height from a PNG's IHDR chunk.
export function pngSize(buffer) {
  assert.deepEqual([...buffer.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG signature');
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}
