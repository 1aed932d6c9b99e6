// The demo: the local service, a freshly paired agent and headless Chromium,
// and the assistant's side played by Puppeteer through the tunnel. Each step
// prints what it did and the agent's state from status.json; everything
// started here is stopped at the end, also after a failure or Ctrl-C.
//
//   node tools/devservice/demo.mjs --agent PATH --devservice PATH --out DIR
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';
import {
  newCode, pairAgent, readStatus, startAgent, startService, stopBrowsers,
} from './js/stack.mjs';

const { values: opts } = parseArgs({
  options: { agent: { type: 'string' }, devservice: { type: 'string' }, out: { type: 'string' } },
});
if (!opts.agent || !opts.devservice || !opts.out) {
  console.error('usage: demo.mjs --agent PATH --devservice PATH --out DIR');
  process.exit(2);
}
const out = path.resolve(opts.out);
const home = path.join(out, 'support');  // the agent's support folder, fresh each run
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(home, { recursive: true, mode: 0o700 });

const started = Date.now();
let stepNo = 0;
const seconds = () => ((Date.now() - started) / 1000).toFixed(1).padStart(5);
function statusLine() {
  const s = readStatus(home);
  if (!s) return 'status.json: not written yet';
  const keys = ['state', 'sessions', 'paused', 'device', 'error'].filter((k) => k in s);
  return `status.json: ${keys.map((k) => `${k}=${JSON.stringify(s[k])}`).join(' ')}`;
}
function step(text) {
  stepNo += 1;
  console.log(`\n[${seconds()} s] ${stepNo}. ${text}`);
}
const say = (text) => console.log(`            ${text}`);

let service;
let agent;
let browser;
async function stopEverything() {
  if (browser) await browser.disconnect().catch(() => {});
  browser = undefined;
  if (agent) {
    const code = await agent.quit();
    say(`agent ended (exit ${code}); after a quit status.json keeps its last content`);
    agent = undefined;
  }
  const browsers = await stopBrowsers(home);
  if (browsers) say(`stopped the agent's headless Chromium (${browsers} process group)`);
  if (service) {
    const code = await service.stop();
    say(`local service ended (exit ${code})`);
    service = undefined;
  }
}
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    console.log(`\n${sig}: stopping everything the demo started`);
    await stopEverything();
    process.exit(130);
  });
}

try {
  step('Start the local service (tvx-devservice)');
  service = await startService({ binary: opts.devservice, dir: out });
  const { info } = service;
  say(`web base (TVX_API)      ${info.web}`);
  say(`relay                   ${info.relay}`);
  say(`assistant DevTools      ${info.assistant}`);

  step('Get a one-time pairing code from the service');
  const code = await newCode(info);
  say(`code ${code}`);

  step(`Pair a fresh support folder: agent pair ${code} --no-launchd`);
  const paired = pairAgent({ agent: opts.agent, home, info, code });
  say(paired.output);
  if (paired.status !== 0) throw new Error('pairing failed');
  say(`device.json written: ${fs.existsSync(path.join(home, 'device.json'))}`);

  step('Start "agent run" (headless Chromium; no dialogs; no update checks)');
  agent = startAgent({ agent: opts.agent, home, info });
  await agent.waitStatus((s) => s.state === 'online', 'the agent to be online', 30000);
  say(statusLine());

  step('The assistant connects Puppeteer to the relay; the agent opens a tunnel and starts Chromium');
  browser = await puppeteer.connect({ browserWSEndpoint: info.assistant, protocolTimeout: 60000 });
  say(`connected to ${await browser.version()} through the tunnel`);
  await agent.waitStatus((s) => s.sessions === 1, 'the session in status.json', 10000);
  say(statusLine());

  step('Open a local page and read its title');
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  await page.goto(info.demo_page, { waitUntil: 'load' });
  say(`title: "${await page.title()}"`);
  say(statusLine());

  step('Evaluate script in the page');
  const result = await page.evaluate(() => {
    window.tavrixDemo.click();
    return { clicks: window.tavrixDemo.click(), heading: document.querySelector('#greeting').textContent, agent: navigator.userAgent.split(' ').find((w) => w.startsWith('HeadlessChrome') || w.startsWith('Chrome')) };
  });
  say(`result: ${JSON.stringify(result)}`);

  step('Take a screenshot');
  const shot = path.join(out, 'screenshot.png');
  await page.screenshot({ path: shot });
  say(`saved ${shot} (${fs.statSync(shot).size} bytes)`);

  step('The assistant disconnects; the tunnel closes');
  await browser.disconnect();
  browser = undefined;
  await agent.waitStatus((s) => s.sessions === 0, 'the session to end', 10000);
  say(statusLine());

  step('Stop everything the demo started');
  await stopEverything();
  console.log(`\nDemo finished in ${seconds().trim()} s. Screenshot: ${shot}`);
} catch (err) {
  console.error(`\nDemo failed: ${err.message}`);
  if (agent) console.error(`--- agent.log ---\n${agent.log()}`);
  if (service) console.error(`--- devservice.log ---\n${service.log()}`);
  await stopEverything();
  process.exit(1);
}
