// Screenshots the interface in a plain browser (no shell, no backend) for a quick visual check.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { startStaticServer } from './staticServer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, '..', 'e2e-artifacts');
await mkdir(artifacts, { recursive: true });
const server = await startStaticServer(join(here, '..', 'dist'), 1421);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto('http://127.0.0.1:1421/');
  await page.getByRole('heading', { name: 'Already have an account?' }).waitFor({ timeout: 15000 });
  await page.screenshot({ path: join(artifacts, 'look-sign-in.png') });
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.screenshot({ path: join(artifacts, 'look-sign-in-invalid.png') });
  console.log(problems.length ? `console problems:\n${problems.join('\n')}` : 'no console problems');
} finally {
  await browser.close();
  server.close();
}
