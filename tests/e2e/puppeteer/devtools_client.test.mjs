// A real third-party DevTools client (puppeteer-core) drives the user's browser
// through the local service's relay and the agent's tunnel, unaware of both.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { disconnected, pngSize, serviceState, startChain, waitFor } from './fixture.mjs';

describe('puppeteer through the tunnel', () => {
  let chain;
  before(async () => { chain = await startChain(); });
  after(async () => {
    const exits = await chain.stop();
    assert.deepEqual(exits, { agentExit: 0, serviceExit: 0 }, 'the agent and the service stop in order');
  });

  test('navigates, evaluates and takes a screenshot', async () => {
    const browser = await chain.connect();
    try {
      assert.match(await browser.version(), /Chrom/);
      await waitFor(() => chain.sessions() === 1, 'one session in status.json');
      const page = await browser.newPage();
      await page.setViewport({ width: 640, height: 400 });
      await page.goto(chain.info.demo_page);
      assert.equal(await page.title(), 'Tavrix: демонстрационная страница');
      assert.equal(await page.evaluate(() => window.tavrixDemo.click() + window.tavrixDemo.click()), 3);
      assert.equal(await page.$eval('#count', (e) => e.textContent), '2');
      assert.deepEqual(pngSize(await page.screenshot()), { width: 640, height: 400 });
      await page.close();
    } finally {
      await browser.disconnect();
    }
    await waitFor(() => chain.sessions() === 0, 'the session to end in status.json');
  });

  test('two pages in two concurrent sessions', async () => {
    const [a, b] = await Promise.all([chain.connect(), chain.connect()]);
    try {
      await waitFor(() => chain.sessions() === 2, 'two sessions in status.json');
      assert.equal((await serviceState(chain.info)).sessions.open, 2);
      const [pa, pb] = await Promise.all([a.newPage(), b.newPage()]);
      await Promise.all([pa.goto(`${chain.info.demo_page}?session=a`), pb.goto(`${chain.info.demo_page}?session=b`)]);
      // Interleaved work on both sessions; each sees only its own page.
      const runs = [];
      for (let i = 0; i < 20; i += 1) {
        runs.push(pa.evaluate(() => [location.search, window.tavrixDemo.click()]));
        runs.push(pb.evaluate(() => [location.search, window.tavrixDemo.click()]));
      }
      const results = await Promise.all(runs);
      assert.deepEqual(results.filter(([q]) => q === '?session=a').map(([, n]) => n), [...Array(20).keys()].map((i) => i + 1));
      assert.deepEqual(results.filter(([q]) => q === '?session=b').map(([, n]) => n), [...Array(20).keys()].map((i) => i + 1));
      await Promise.all([pa.close(), pb.close()]);
    } finally {
      await Promise.all([a.disconnect(), b.disconnect()]);
    }
    await waitFor(() => chain.sessions() === 0, 'both sessions to end');
  });

  test('an assistant leaving mid-command ends the tunnel on both sides', async () => {
    const before = chain.closedSessions();
    const browser = await chain.connect();
    const page = await browser.newPage();
    await waitFor(() => chain.sessions() === 1, 'the session');
    const pending = page.evaluate(() => new Promise(() => {})).catch((e) => e);  // never answered
    const gone = disconnected(browser);
    await browser.disconnect();
    await gone;
    assert.ok((await pending) instanceof Error, 'the open command fails instead of hanging');
    await waitFor(() => chain.sessions() === 0, 'the agent to end its tunnel');
    await waitFor(() => chain.closedSessions() === before + 1, 'the agent to log the session closed');
    await waitFor(async () => (await serviceState(chain.info)).sessions.open === 0, 'the relay to drop the session');
    // The browser stays up for the next session.
    const again = await chain.connect();
    assert.ok((await again.pages()).length >= 1);
    await again.disconnect();
  });
});
