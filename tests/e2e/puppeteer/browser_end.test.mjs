// The browser's end reaches the assistant: quitting it from the assistant's
// side, or its crash, ends the DevTools connection cleanly, and the agent
// starts a fresh browser for the next session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { browserGroups } from '../../../tools/devservice/js/stack.mjs';
import { disconnected, serviceState, startChain, waitFor } from './fixture.mjs';

describe('the browser ends during a session', () => {
  let chain;
  before(async () => { chain = await startChain(); });
  after(async () => {
    const exits = await chain.stop();
    assert.deepEqual(exits, { agentExit: 0, serviceExit: 0 });
  });

  async function openSession() {
    const browser = await chain.connect();
    const page = await browser.newPage();
    await page.goto(chain.info.demo_page);
    await waitFor(() => chain.sessions() === 1, 'the session');
    return { browser, page };
  }

  async function endedEverywhere(closedBefore) {
    await waitFor(() => chain.sessions() === 0, 'the agent to end its tunnel');
    await waitFor(() => chain.closedSessions() === closedBefore + 1, 'the agent to log the session closed');
    await waitFor(async () => (await serviceState(chain.info)).sessions.open === 0, 'the relay to drop the session');
    assert.equal(chain.agent.proc.exitCode, null, 'the agent keeps running');
  }

  test('the assistant quits the browser: the session ends cleanly', async () => {
    const closed = chain.closedSessions();
    const { browser } = await openSession();
    const gone = disconnected(browser);
    await browser.close();  // Browser.close through the tunnel
    await gone;
    await waitFor(() => browserGroups(chain.home).length === 0, 'Chromium to exit');
    await endedEverywhere(closed);
  });

  test('the browser crashes: the assistant\'s connection ends', async () => {
    const closed = chain.closedSessions();
    const { browser, page } = await openSession();  // the agent starts a fresh browser
    const gone = disconnected(browser);
    const pending = page.evaluate(() => new Promise(() => {})).catch((e) => e);
    const groups = browserGroups(chain.home);
    assert.equal(groups.length, 1);
    process.kill(-groups[0], 'SIGKILL');
    await gone;
    assert.ok((await pending) instanceof Error);
    await endedEverywhere(closed);

    const next = await openSession();
    assert.equal(await next.page.title(), 'Tavrix: демонстрационная страница');
    await next.browser.disconnect();
  });
});
