// What the local service's assistant side offers a DevTools client: the
// browser-level WebSocket and /json/version naming it; no target list and no
// protocol description, since the service has no browser of its own. Each
// common client works with the settings docs/devservice.md gives for it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { devtoolsClient, startChain, waitFor } from '../chain.mjs';

const { default: puppeteer } = await devtoolsClient('puppeteer-core');
const { default: CDP } = await devtoolsClient('chrome-remote-interface');

describe('the assistant endpoint', () => {
  let chain;
  before(async () => { chain = await startChain(); });
  after(async () => {
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });
  const sessionsEnded = () => waitFor(() => chain.sessions() === 0, 'the session to end');

  test('/json/version names the WebSocket; /json/list and /json/protocol are not there', async () => {
    const version = await fetch(`${chain.httpEndpoint}/json/version`);
    assert.equal(version.status, 200);
    assert.equal((await version.json()).webSocketDebuggerUrl, chain.endpoint);
    for (const missing of ['/json/list', '/json', '/json/protocol']) {
      assert.equal((await fetch(`${chain.httpEndpoint}${missing}`)).status, 404, missing);
    }
  });

  test('puppeteer with browserURL', async () => {
    const browser = await puppeteer.connect({ browserURL: chain.httpEndpoint, protocolTimeout: 60000 });
    try {
      const page = await browser.newPage();
      await page.goto(chain.info.demo_page);
      assert.equal(await page.evaluate(() => window.tavrixDemo.click()), 1);
      await page.close();
    } finally {
      await browser.disconnect();
    }
    await sessionsEnded();
  });

  test('chrome-remote-interface with local: true and the WebSocket address', async () => {
    const client = await CDP({ local: true, target: chain.endpoint });
    try {
      assert.match((await client.Browser.getVersion()).product, /Chrom/);
      // A page of its own, driven over a flat session on the browser connection.
      const { targetId } = await client.Target.createTarget({ url: chain.info.demo_page });
      const { sessionId } = await client.Target.attachToTarget({ targetId, flatten: true });
      const evaluate = async (expression) =>
        (await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true }, sessionId)).result.value;
      // The new target shows about:blank first, and while it navigates its
      // script context may come and go under the call.
      const loaded = `location.href === ${JSON.stringify(chain.info.demo_page)} && document.readyState === 'complete'`;
      await waitFor(async () => evaluate(loaded).catch(() => false), 'the page to load');
      assert.equal(await evaluate('document.title'), 'Tavrix: демонстрационная страница');
      assert.equal(await evaluate('window.tavrixDemo.click() + window.tavrixDemo.click()'), 3);
      await client.Target.closeTarget({ targetId });
    } finally {
      await client.close();
    }
    await sessionsEnded();
  });
});
