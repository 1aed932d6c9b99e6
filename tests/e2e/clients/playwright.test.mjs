// Playwright (playwright-core, no browser of its own) drives the user's browser
// through the local service's relay and the agent's tunnel with connectOverCDP,
// as it would a browser's own DevTools endpoint. The agent here gets no
// TVX_CHROME: it finds the distribution's Chromium on PATH by itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { browserGroups } from '../../../tools/devservice/js/stack.mjs';
import {
  devtoolsClient, disconnected, pngSize, serviceState, startChain, waitFor,
} from '../chain.mjs';

const { chromium } = await devtoolsClient('playwright-core');
const { default: puppeteer } = await devtoolsClient('puppeteer-core');
const TITLE = 'Tavrix: демонстрационная страница';

describe('playwright through the tunnel', () => {
  let chain;
  before(async () => { chain = await startChain({ agentEnv: { TVX_CHROME: undefined } }); });
  after(async () => {
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });

  test('a page in the default context and a second context, then disconnect', async () => {
    const browser = await chromium.connectOverCDP(chain.endpoint, { timeout: 60000 });
    try {
      assert.match(browser.version(), /^\d+\.\d+\./);
      await waitFor(() => chain.sessions() === 1, 'one session in status.json');
      const [context] = browser.contexts();  // the profile's own context
      const page = await context.newPage();
      await page.setViewportSize({ width: 640, height: 400 });
      await page.goto(chain.info.demo_page);
      assert.equal(await page.title(), TITLE);
      assert.equal(await page.evaluate(() => window.tavrixDemo.click() + window.tavrixDemo.click()), 3);
      assert.equal(await page.textContent('#count'), '2');
      assert.deepEqual(pngSize(await page.screenshot()), { width: 640, height: 400 });

      // A second context keeps its own cookies and pages.
      await context.addCookies([{ name: 'tvx', value: 'first', url: chain.info.demo_page }]);
      const second = await browser.newContext();
      const other = await second.newPage();
      await other.goto(`${chain.info.demo_page}?second`);
      assert.equal(await other.evaluate(() => [document.title, document.cookie, window.tavrixDemo.clicks].join('|')), `${TITLE}||0`);
      assert.equal(await page.evaluate(() => document.cookie), 'tvx=first');
      await second.close();
      await page.close();
    } finally {
      const gone = disconnected(browser);
      await browser.close();  // for a connected browser: its own contexts closed, then disconnected
      await gone;
    }
    await waitFor(() => chain.sessions() === 0, 'the session to end in status.json');
    await waitFor(async () => (await serviceState(chain.info)).sessions.open === 0, 'the relay to drop the session');
    assert.equal(browserGroups(chain.home).length, 1, 'the browser stays up');
  });

  test('a second session after it, through the HTTP address of /json/version', async () => {
    const browser = await chromium.connectOverCDP(chain.httpEndpoint, { timeout: 60000 });
    try {
      const page = await browser.contexts()[0].newPage();
      await page.goto(`${chain.info.demo_page}?again`);
      assert.equal(await page.evaluate(() => `${location.search} ${document.cookie}`), '?again tvx=first');
      await page.close();
    } finally {
      await browser.close();
    }
    await waitFor(() => chain.sessions() === 0, 'the second session to end');
    assert.equal(chain.closedSessions(), 2);
    assert.equal((await serviceState(chain.info)).sessions.total, 2);
  });

  // Playwright follows its pages' events, not the browser's targets: the
  // agent learns from those that a tab the user took to one of the
  // browser's own pages (here straight through the browser's port, as its
  // address bar would) is no page of the web any more.
  test('a tab the user takes to a page of the browser\'s own takes no more commands', async () => {
    const browser = await chromium.connectOverCDP(chain.endpoint, { timeout: 60000 });
    try {
      const page = await browser.contexts()[0].newPage();
      await page.goto(`${chain.info.demo_page}?mine`);
      assert.equal(await page.title(), TITLE);
      const [port, endpoint] = fs.readFileSync(path.join(chain.home, 'Chrome', 'DevToolsActivePort'), 'utf8')
        .trim().split('\n');
      const user = await puppeteer.connect({ browserWSEndpoint: `ws://127.0.0.1:${port}${endpoint}` });
      const tab = await user.waitForTarget((t) => t.url().endsWith('?mine'));
      await (await tab.page()).goto('chrome://version');
      await user.disconnect();
      await page.waitForURL('chrome://version/');
      // Playwright reports the refusal of its script as a context gone; the
      // agent's log says whose refusal it was.
      await assert.rejects(page.evaluate(() => document.title));
      assert.match(chain.agent.log(), /отказ: Runtime\.\w+: страница самого браузера \(адрес «chrome:…»\)/);
    } finally {
      await browser.close();
    }
  });
});
