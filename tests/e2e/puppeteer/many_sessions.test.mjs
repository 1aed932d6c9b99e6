// A hundred sessions in a row from a real DevTools client through the whole
// chain: afterwards the agent and the local service hold no more open files
// or threads than after the first one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { serviceState, startChain, waitFor } from './fixture.mjs';

const count = (pid, what) => fs.readdirSync(`/proc/${pid}/${what}`).length;
const footprint = (chain) => ({
  agentFiles: count(chain.agent.proc.pid, 'fd'),
  agentThreads: count(chain.agent.proc.pid, 'task'),
  serviceFiles: count(chain.service.proc.pid, 'fd'),
  serviceThreads: count(chain.service.proc.pid, 'task'),
});

describe('many sessions', () => {
  let chain;
  before(async () => { chain = await startChain(); });
  after(async () => {
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });

  test('a hundred sessions opened and closed in a row leave nothing behind', async () => {
    const session = async (i) => {
      const browser = await chain.connect();
      const [page] = await browser.pages();
      assert.equal(await page.evaluate((n) => n * 2, i), i * 2);
      await browser.disconnect();
      await waitFor(() => chain.sessions() === 0, `session ${i} to end`);
    };
    await session(-1);  // starts the browser: what stays from here on is the baseline
    const settled = async () => {
      await waitFor(async () => (await serviceState(chain.info)).sessions.open === 0, 'the relay to settle');
      return footprint(chain);
    };
    const baseline = await settled();
    for (let i = 0; i < 100; i += 1) await session(i);
    const now = await settled();
    for (const key of Object.keys(baseline)) assert.ok(now[key] <= baseline[key] + 2, `${key}: ${baseline[key]} -> ${now[key]}`);
    assert.equal((await serviceState(chain.info)).sessions.total, 101);
    assert.equal(chain.closedSessions(), 101);
  });
});
