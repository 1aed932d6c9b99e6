// A session that cannot start: no browser can be launched on the Mac. The
// agent closes the session's data connection with 1011 and its reason, the
// local service passes both on, and the DevTools client hears why at once
// rather than after the relay's own time limit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
// The WebSocket client that puppeteer-core itself brings (its own transport
// drops the close frame's code and reason).
import { WebSocket } from 'ws';
import { newCode, pairAgent, startAgent, startService } from '../../../tools/devservice/js/stack.mjs';

// puppeteer's transport interface, keeping what the close frame said.
class RecordingTransport {
  static create(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { perMessageDeflate: false });
      ws.once('open', () => resolve(new RecordingTransport(ws)));
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        resolve({ code, reason: reason.toString('utf8') });
        this.onclose?.();
      });
    });
    ws.on('message', (data) => this.onmessage?.(data.toString('utf8')));
  }

  send(message) { this.ws.send(message); }
  close() { this.ws.close(); }
}

describe('a session the Mac cannot start', () => {
  let dir, service, agent;
  before(async () => {
    const binary = process.env.TVX_AGENT_BINARY;
    assert.ok(binary && process.env.TVX_DEVSERVICE, 'TVX_AGENT_BINARY and TVX_DEVSERVICE name the built programs');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvx-e2e-'));
    const home = path.join(dir, 'support');
    service = await startService({ binary: process.env.TVX_DEVSERVICE, dir });
    const paired = pairAgent({ agent: binary, home, info: service.info, code: await newCode(service.info) });
    assert.equal(paired.status, 0, paired.output);
    agent = startAgent({ agent: binary, home, info: service.info, env: { TVX_CHROME: '/nonexistent/chrome' } });
    await agent.waitStatus((s) => s.state === 'online', 'the agent online');
  });
  after(async () => {
    assert.equal(await agent.quit(), 0);
    assert.equal(await service.stop(), 0);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the DevTools client hears 1011 and the agent\'s reason', async () => {
    const started = Date.now();
    const transport = await RecordingTransport.create(service.info.assistant);
    const connecting = puppeteer.connect({ transport, protocolTimeout: 60000 });
    await assert.rejects(connecting);
    const { code, reason } = await transport.closed;
    assert.equal(code, 1011);
    assert.match(reason, /^не удалось запустить Chrome: /);
    assert.ok(agent.log().includes(reason), 'the reason is what the agent logged');
    // The relay would give up only after its 60-second limit.
    assert.ok(Date.now() - started < 30000, `heard after ${Date.now() - started} ms`);
  });
});
