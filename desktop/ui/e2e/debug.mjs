// Manual look at a signed-in page against the running stack (not part of the test run).
import { join } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { fakeShellBridgeScript, PATHS, startStack, UI_URL } from './stack.mjs';

const stack = await startStack();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  page.on('console', (m) => console.log('console', m.type(), m.text()));
  page.on('requestfailed', (r) => console.log('failed', r.url(), r.failure()?.errorText));
  page.on('response', (r) => { if (r.status() >= 400) console.log('status', r.status(), r.url()); });
  await page.addInitScript(fakeShellBridgeScript);
  await page.goto(UI_URL);
  await page.getByLabel('Email:').fill(process.env.LOCALCLOUD_DEMO_EMAIL ?? 'demo@tolkaris.test');
  await page.getByLabel('Password:').fill(process.env.LOCALCLOUD_DEMO_PASSWORD ?? 'tolkaris-demo');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForTimeout(Number(process.env.WAIT_MS ?? 8000));
  await page.screenshot({ path: join(PATHS.artifacts, 'debug.png') });
  console.log(stack.log.slice(-30).join('\n'));
} finally {
  await browser.close();
  await stack.stop();
}
