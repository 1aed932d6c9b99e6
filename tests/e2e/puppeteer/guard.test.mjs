// The assistant gets the browser, never the Mac: unmodified Puppeteer through
// the tunnel to real Chromium tries each way past the browser (local files by
// file: URLs, file inputs and drops, downloads into any folder, device
// permissions, the browser's own pages) and gets the agent's refusal, while
// the same actions inside the assistant's folder work. A pause ends the
// open session; unpairing closes the browser and its DevTools port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { browserGroups } from '../../../tools/devservice/js/stack.mjs';
import { devtoolsClient } from '../chain.mjs';
import { disconnected, setPaused, startChain, unpair, waitFor } from './fixture.mjs';

const { default: puppeteer } = await devtoolsClient('puppeteer-core');

const refused = (method) => new RegExp(`Tavrix: ${method.replace('.', '\\.')}: `);

describe('the assistant gets the browser, never the Mac', () => {
  let chain, browser, page, cdp, secret;
  before(async () => {
    chain = await startChain();
    browser = await chain.connect();
    page = await browser.newPage();
    cdp = await browser.target().createCDPSession();
    // A file of the user's, outside the assistant's folder.
    secret = path.join(chain.dir, 'id_rsa');
    fs.writeFileSync(secret, 'PRIVATE KEY');
  });
  after(async () => {
    await browser?.disconnect();
    const exits = await chain.stop();
    assert.equal(exits.serviceExit, 0);
  });

  test('file: and the browser\'s own pages are refused; web pages load', async () => {
    await assert.rejects(page.goto(`file://${secret}`), refused('Page.navigate'));
    for (const url of [`FILE://${secret}`, ` file://${secret}`, `fi\tle://${secret}`, 'chrome://settings',
      'view-source:https://example.com/']) {
      await assert.rejects(cdp.send('Target.createTarget', { url }), refused('Target.createTarget'), url);
    }
    await page.goto(chain.info.demo_page);
    assert.equal(await page.title(), 'Tavrix: демонстрационная страница');
    const session = await page.createCDPSession();
    const { frameTree } = await session.send('Page.getFrameTree');
    await assert.rejects(session.send('Network.loadNetworkResource', {
      frameId: frameTree.frame.id, url: `file://${secret}`, options: { disableCache: true, includeCredentials: false },
    }), refused('Network.loadNetworkResource'));
    // The browser's own answer to a command the guard let through.
    const loaded = await session.send('Network.loadNetworkResource', {
      frameId: frameTree.frame.id, url: chain.info.demo_page, options: { disableCache: true, includeCredentials: false },
    });
    assert.equal(loaded.resource.success, true);
    await session.detach();
  });

  test('uploads and drops only from the assistant\'s folder', async () => {
    await page.setContent(`<input type=file id=f>
      <script>window.picked = new Promise((r) => { f.onchange = async () => r(await f.files[0].text()); });</script>`);
    const input = await page.$('#f');
    await assert.rejects(input.uploadFile(secret), refused('DOM.setFileInputFiles'));
    fs.symlinkSync(secret, path.join(chain.folder, 'looks-inside'));
    await assert.rejects(input.uploadFile(path.join(chain.folder, 'looks-inside')), refused('DOM.setFileInputFiles'));
    await assert.rejects(input.uploadFile(path.join(chain.folder, '..', 'id_rsa')), refused('DOM.setFileInputFiles'));
    fs.writeFileSync(path.join(chain.folder, 'note.txt'), 'from the assistant\'s folder');
    await input.uploadFile(path.join(chain.folder, 'note.txt'));
    assert.equal(await page.evaluate(() => window.picked), 'from the assistant\'s folder');

    const session = await page.createCDPSession();
    await assert.rejects(session.send('Input.dispatchDragEvent', {
      type: 'dragEnter', x: 10, y: 10, data: { items: [], files: [secret], dragOperationsMask: 1 },
    }), refused('Input.dispatchDragEvent'));
    await session.detach();
  });

  test('a download in the browser\'s default behaviour lands in the assistant\'s folder', async () => {
    await page.setContent('<a id=d href="data:text/plain,by%20default" download="default.txt">save</a>');
    await page.click('#d');
    const saved = path.join(chain.folder, 'default.txt');
    await waitFor(() => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'by default',
      'the download in the assistant\'s folder');
  });

  test('downloads land in the assistant\'s folder only, whatever folder is named', async () => {
    // Another folder is put right, not refused (Playwright names its own on connecting).
    const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-elsewhere-'));
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: elsewhere });
    await page.setContent('<a id=d href="data:text/plain,saved%20by%20the%20browser" download="saved.txt">save</a>');
    await page.click('#d');
    const saved = path.join(chain.folder, 'saved.txt');
    await waitFor(() => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'saved by the browser',
      'the download in the assistant\'s folder');
    assert.deepEqual(fs.readdirSync(elsewhere), [], 'nothing in the folder named');
    assert.match(chain.agent.log(), /замена: Browser\.setDownloadBehavior: папка загрузок заменена папкой ассистента/);
    fs.rmSync(elsewhere, { recursive: true, force: true });
  });

  test('device permissions stay the user\'s', async () => {
    const origin = new URL(chain.info.demo_page).origin;
    const context = browser.defaultBrowserContext();
    for (const permission of ['geolocation', 'camera', 'microphone', 'clipboard-read']) {
      await assert.rejects(context.overridePermissions(origin, [permission]), /Tavrix: Browser\.grantPermissions: /,
        permission);
    }
    await context.overridePermissions(origin, ['notifications']);
    await assert.rejects(cdp.send('Browser.setPermission', { permission: { name: 'camera' }, setting: 'granted' }),
      refused('Browser.setPermission'));
    await assert.rejects(cdp.send('Tethering.bind', { port: 2222 }), refused('Tethering.bind'));
  });

  // A page of the browser's own that the user opened (here straight through
  // the browser's port, past the tunnel, as the browser's own window would):
  // the assistant sees it among the targets but can neither attach to it nor
  // use the session the browser gave it; its own pages go on working.
  test('the browser\'s own pages take no commands from the assistant', async () => {
    const [port, endpoint] = fs.readFileSync(path.join(chain.home, 'Chrome', 'DevToolsActivePort'), 'utf8')
      .trim().split('\n');
    const user = await puppeteer.connect({ browserWSEndpoint: `ws://127.0.0.1:${port}${endpoint}` });
    const usersPage = await user.newPage();
    await usersPage.goto('chrome://version');

    const own = await browser.waitForTarget((t) => t.url().startsWith('chrome://version'), { timeout: 10000 });
    const pageOfItsOwn = /Tavrix: [\w.]+: страница самого браузера \(адрес «chrome:…»\)/;
    await assert.rejects(own.createCDPSession(), pageOfItsOwn);
    await assert.rejects(own.page(), pageOfItsOwn, 'the session the browser attached by itself');
    await page.goto(chain.info.demo_page);
    assert.equal(await page.title(), 'Tavrix: демонстрационная страница');
    await usersPage.close();
    await user.disconnect();
  });

  test('a pause ends the open session at once', async () => {
    const gone = disconnected(browser);
    await setPaused(chain.info, true);
    await gone;
    await waitFor(() => chain.sessions() === 0, 'the agent to end its tunnel');
    assert.match(chain.agent.log(), /пауза: закрыто сеансов: 1/);
    // Puppeteer rejects with the WebSocket's error event, which has a message but is no Error.
    await assert.rejects(chain.connect(), (err) => /Unexpected server response: 423/.test(err.message),
      'new sessions are refused while paused');
    await setPaused(chain.info, false);
    await waitFor(() => chain.agent.status()?.paused === false, 'the resume');
    browser = await chain.connect();
    assert.ok((await browser.pages()).length >= 1, 'the browser is still there for the next session');
  });

  test('unpairing closes the browser and its DevTools port', async () => {
    const portFile = fs.readFileSync(path.join(chain.home, 'Chrome', 'DevToolsActivePort'), 'utf8');
    const port = Number(portFile.split('\n')[0]);
    assert.equal(browserGroups(chain.home).length, 1);
    await browser.disconnect();
    browser = undefined;
    await unpair(chain.info);
    await waitFor(() => chain.agent.proc.exitCode === 0, 'the agent to end');
    assert.deepEqual(browserGroups(chain.home), [], 'the browser is gone');
    const refusedConnection = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(false); });
      socket.once('error', () => resolve(true));
    });
    assert.ok(refusedConnection, 'nothing listens on the DevTools port');
    assert.ok(fs.existsSync(path.join(chain.home, 'Chrome')), 'the profile stays');
  });
});
