// One chain per test file (../chain.mjs); the assistant's side is puppeteer-core
// connected to the local service's assistant endpoint.
import { devtoolsClient, startChain as startBareChain } from '../chain.mjs';

export { disconnected, pngSize, serviceState, setPaused, unpair, waitFor } from '../chain.mjs';

const { default: puppeteer } = await devtoolsClient('puppeteer-core');

export async function startChain() {
  const chain = await startBareChain();
  chain.connect = () => puppeteer.connect({ browserWSEndpoint: chain.endpoint, protocolTimeout: 60000 });
  return chain;
}
