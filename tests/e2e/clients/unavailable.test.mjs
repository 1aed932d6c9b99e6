// What a DevTools client gets when it cannot have the user's browser: the
// assistant endpoint refuses at once and says why, instead of keeping the
// client waiting; nothing reaches the agent's browser meanwhile.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { browserGroups } from '../../../tools/devservice/js/stack.mjs';
import {
  devtoolsClient, serviceState, setPaused, startChain, waitFor,
} from '../chain.mjs';

const { default: puppeteer } = await devtoolsClient('puppeteer-core');
const { chromium } = await devtoolsClient('playwright-core');

const PAUSED = 'Пользователь приостановил доступ ассистента к браузеру';
// Far below the relay's wait for an agent's data connection (60 s).
const PROMPTLY = { timeout: 20000 };

describe('the user paused the assistant', () => {
  let chain;
  before(async () => {
    chain = await startChain();
    await setPaused(chain.info, true);
    await chain.agent.waitStatus((s) => s.paused === true, 'the agent to hear of the pause');
  });
  after(async () => {
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });

  test('puppeteer is refused with HTTP 423', PROMPTLY, async () => {
    // Puppeteer rejects with the WebSocket's error event, which has a message but is no Error.
    const refused = (err) => /Unexpected server response: 423/.test(err.message);
    await assert.rejects(puppeteer.connect({ browserWSEndpoint: chain.endpoint }), refused);
    await assert.rejects(puppeteer.connect({ browserURL: chain.httpEndpoint }), refused);
  });

  test('playwright is refused with HTTP 423 and the reason', PROMPTLY, async () => {
    for (const address of [chain.endpoint, chain.httpEndpoint]) {
      await assert.rejects(chromium.connectOverCDP(address), (err) => {
        assert.match(err.message, /423 Locked/);
        assert.ok(err.message.includes(PAUSED), err.message);
        return true;
      });
    }
  });

  test('no session was opened, no browser started; after resuming both clients get through', async () => {
    assert.equal((await serviceState(chain.info)).sessions.total, 0);
    assert.equal(browserGroups(chain.home).length, 0);
    assert.equal(chain.agent.status().sessions, 0);

    await setPaused(chain.info, false);
    await chain.agent.waitStatus((s) => s.paused === false, 'the agent to hear of the resume');
    const viaPuppeteer = await puppeteer.connect({ browserWSEndpoint: chain.endpoint, protocolTimeout: 60000 });
    assert.match(await viaPuppeteer.version(), /Chrom/);
    await viaPuppeteer.disconnect();
    const viaPlaywright = await chromium.connectOverCDP(chain.endpoint, { timeout: 60000 });
    assert.equal(viaPlaywright.contexts().length, 1);
    await viaPlaywright.close();
    await waitFor(() => chain.sessions() === 0, 'both sessions to end');
    assert.equal((await serviceState(chain.info)).sessions.total, 2);
  });
});

describe('the browser cannot start', () => {
  let chain;
  before(async () => { chain = await startChain({ agentEnv: { TVX_CHROME: '/nonexistent/chromium' } }); });
  after(async () => {
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });

  // The agent closes the session's data connection with 1011 and its reason,
  // and the relay hands both on to the assistant's connection.
  test('puppeteer: the connection ends at once', PROMPTLY, async () => {
    // Puppeteer drops a close frame's code and reason: all it can tell is that the connection closed.
    await assert.rejects(puppeteer.connect({ browserWSEndpoint: chain.endpoint, protocolTimeout: 60000 }),
      (err) => /Target closed|Connection closed/.test(err.message));
  });

  // Playwright's call log, which its error carries, records the close frame
  // as it arrives. A close that comes while Playwright is still making its
  // artifacts folder, after the handshake, reaches no handler of its
  // connection (a race of its own, seen on a loaded machine): the call then
  // ends only at its timeout, whose error carries the same log.
  test('playwright: close code 1011 with the agent\'s reason', PROMPTLY, async () => {
    await assert.rejects(chromium.connectOverCDP(chain.endpoint, { timeout: 8000 }), (err) => {
      assert.match(err.message, /code=1011 reason=не удалось запустить Chrome: /);
      return true;
    });
  });

  test('each attempt was a session that ended; the agent keeps running', async () => {
    await waitFor(async () => {
      const { sessions } = await serviceState(chain.info);
      return sessions.total === 2 && sessions.open === 0 && sessions.pending === 0;
    }, 'the relay to end both sessions');
    assert.equal((chain.agent.log().match(/сеанс \S+ : не удалось запустить Chrome: /g) ?? []).length, 2);
    assert.equal(chain.agent.proc.exitCode, null);
    assert.equal(chain.agent.status().sessions, 0);
  });
});
