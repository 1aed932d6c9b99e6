// The browser with its window, as on a Mac (here on a virtual display): the
// assistant can make the browser open pages of its own without naming them,
// by a key of the browser's own (Ctrl+H: history) or by a page's
// window.print() (the print preview, whose script could open the settings),
// and clients attach to such pages by themselves; the Home key, which would
// load the new tab page into the tab itself, leads to a page of the web. Through the tunnel it can
// drive none of them; its own pages go on working, and a Puppeteer that
// leaves those pages out of its list (targetFilter) lists its pages as usual.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { devtoolsClient, startChain, waitFor } from '../chain.mjs';
import { HEADLESS_ARGS } from '../../../tools/devservice/js/stack.mjs';

const { default: puppeteer } = await devtoolsClient('puppeteer-core');

const WINDOWED_ARGS = HEADLESS_ARGS.split(' ').filter((a) => !a.startsWith('--headless')).join(' ');
const pageOfItsOwn = /Tavrix: [\w.]+: страница самого браузера \(адрес «chrome(-untrusted)?:…»\)/;
const web = (t) => t.type() !== 'page' || /^(https?:|data:|blob:|about:blank|$)/.test(t.url());

describe('the browser\'s own pages, in a browser with its window', () => {
  let chain, browser, page;
  before(async () => {
    assert.ok(process.env.DISPLAY, 'a display for the browser\'s window (the test runs under xvfb-run)');
    chain = await startChain({ agentEnv: { TVX_CHROME_ARGS: WINDOWED_ARGS } });
    browser = await puppeteer.connect({ browserWSEndpoint: chain.endpoint, protocolTimeout: 60000 });
    page = await browser.newPage();
    await page.goto(chain.info.demo_page);
  });
  after(async () => {
    await browser?.disconnect();
    assert.deepEqual(await chain.stop(), { agentExit: 0, serviceExit: 0 });
  });

  const refusedEveryWay = async (target) => {
    await assert.rejects(target.createCDPSession(), pageOfItsOwn, `attaching to ${target.url()}`);
    await assert.rejects(target.asPage(), pageOfItsOwn, `the session the browser attached by itself to ${target.url()}`);
  };

  test('a key of the browser\'s own opens the history, which the assistant cannot drive', async () => {
    const session = await page.createCDPSession();
    for (const type of ['rawKeyDown', 'keyUp']) {
      await session.send('Input.dispatchKeyEvent',
        { type, key: 'h', code: 'KeyH', windowsVirtualKeyCode: 72, nativeVirtualKeyCode: 72, modifiers: 2 });
    }
    await session.detach();
    await refusedEveryWay(await browser.waitForTarget((t) => t.url().startsWith('chrome://history'), { timeout: 15000 }));
  });

  // The Home key loads the home page in the tab itself; the browser's own
  // new tab page there would put the assistant's session on a page with
  // powers past the web. The agent's profile has a home page of the web.
  test('the Home key leads to a page of the web, not to the new tab page', async () => {
    const home = await browser.newPage();
    await home.goto(chain.info.demo_page);
    const session = await home.createCDPSession();
    for (const type of ['rawKeyDown', 'keyUp']) {
      await session.send('Input.dispatchKeyEvent',
        { type, key: 'Home', code: 'Home', windowsVirtualKeyCode: 36, nativeVirtualKeyCode: 36, modifiers: 1 });
    }
    await session.detach();
    await waitFor(() => home.url() !== chain.info.demo_page, 'the Home key to load the home page', 15000);
    assert.equal(home.url(), 'about:blank');
    await home.close();
  });

  test('a page\'s print opens the print preview, which the assistant cannot drive', async () => {
    const printing = await browser.newPage();
    await printing.goto(chain.info.demo_page);
    // The page's script waits in print() while the preview is open: not awaited.
    printing.evaluate(() => { setTimeout(() => window.print(), 50); }).catch(() => {});
    await refusedEveryWay(await browser.waitForTarget((t) => t.url().startsWith('chrome://print'), { timeout: 15000 }));
    await printing.close();  // and its preview with it
  });

  test('its own pages work, and a Puppeteer that leaves the browser\'s pages out lists its own', async () => {
    const other = await browser.newPage();
    await other.goto(chain.info.demo_page);
    assert.equal(await other.title(), 'Tavrix: демонстрационная страница');
    await other.close();
    const filtered = await puppeteer.connect({ browserWSEndpoint: chain.endpoint, targetFilter: web });
    const urls = (await filtered.pages()).map((p) => p.url());
    assert.ok(urls.includes(chain.info.demo_page), urls.join(' '));
    assert.ok(urls.every((u) => !u.startsWith('chrome')), urls.join(' '));
    await filtered.disconnect();
  });
});
