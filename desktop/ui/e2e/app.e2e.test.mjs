// End-to-end: the built interface in Chromium, inside a scripted shell bridge, against the real
// backend and the stand-in cloud.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import {
  BACKEND_URL,
  cloudRequest,
  fakeShellBridgeScript,
  missingBinaries,
  passwordSignIn,
  PATHS,
  startStack,
  UI_URL,
} from './stack.mjs';

const DEMO_EMAIL = process.env.LOCALCLOUD_DEMO_EMAIL ?? 'demo@tolkaris.test';
const DEMO_PASSWORD = process.env.LOCALCLOUD_DEMO_PASSWORD ?? 'tolkaris-demo';
const missing = missingBinaries();

async function backendAppState() {
  const response = await fetch(`${BACKEND_URL}/api/app-state?fresh=0`);
  return response.json();
}

async function shot(page, name) {
  await page.screenshot({ path: join(PATHS.artifacts, `${name}.png`) });
}

describe('Tolkaris interface end to end', { skip: missing.length ? `binaries missing: ${missing.join(', ')}` : false }, () => {
  let stack;
  let browser;
  let demoUserId;

  before(async () => {
    await mkdir(PATHS.artifacts, { recursive: true });
    stack = await startStack();
    browser = await launchBrowser();
    demoUserId = (await passwordSignIn(DEMO_EMAIL, DEMO_PASSWORD)).body.user.id;
  });

  after(async () => {
    if (stack) await writeFile(join(PATHS.artifacts, 'stack.log'), stack.log.join('\n'));
    await browser?.close();
    await stack?.stop();
  });

  let lastPage = null;

  afterEach(async (context) => {
    if (lastPage && !lastPage.isClosed()) {
      await shot(lastPage, `failed-${context.name.replace(/\W+/g, '-')}`).catch(() => undefined);
      await lastPage.close();
    }
    lastPage = null;
    // A test that failed inside a session must not leave it running for the next one.
    await fetch(`${BACKEND_URL}/api/session/stop`, { method: 'POST' }).catch(() => undefined);
  });

  async function openPage() {
    const page = await browser.context.newPage();
    lastPage = page;
    // Every test starts signed out, whatever an earlier one left in the shared profile.
    await page.addInitScript(() => {
      if (!window.sessionStorage.getItem('tolkaris-e2e-fresh')) {
        window.localStorage.clear();
        window.sessionStorage.setItem('tolkaris-e2e-fresh', '1');
      }
    });
    // The one-time onboarding has its own tests; here the demo user has been through it.
    await page.addInitScript((id) => {
      window.localStorage.setItem(`tolkaris_onboarding_completed_v1:${id}`, 'true');
    }, demoUserId);
    await page.addInitScript(fakeShellBridgeScript);
    await page.goto(UI_URL);
    return page;
  }

  async function signIn(page, email, password) {
    await page.getByRole('heading', { name: 'Already have an account?' }).waitFor({ timeout: 20000 });
    await page.getByLabel('Email:').fill(email);
    await page.getByLabel('Password:').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }

  async function signOutStoredSession(page) {
    await page.evaluate(() => window.localStorage.clear());
    await page.close();
  }

  test('a wrong password shows the mapped message', async () => {
    const page = await openPage();
    await signIn(page, DEMO_EMAIL, 'not-the-password');
    const alert = page.getByTestId('auth-error');
    await alert.waitFor();
    assert.equal(
      (await alert.textContent())?.trim(),
      'Incorrect email or password. If you just created an account, confirm your email first',
    );
    await shot(page, 'sign-in-wrong-password');
    await page.close();
  });

  test('the demo user signs in, changes settings and runs a Listen session', async () => {
    const page = await openPage();
    await signIn(page, `  ${DEMO_EMAIL.toUpperCase()} `, DEMO_PASSWORD);
    await page.getByTestId('start-listen').waitFor({ timeout: 30000 });
    await page.getByTestId('translation-settings').waitFor();
    await shot(page, 'main');

    // The backend's option values differ from the stored defaults, so the last entry is a real change.
    const chooseLast = async (label) => {
      await page.getByRole('combobox', { name: label }).click();
      const options = page.getByRole('option');
      const last = options.nth((await options.count()) - 1);
      const text = (await last.textContent())?.trim();
      await last.click();
      await page.getByRole('option').first().waitFor({ state: 'detached' });
      return text;
    };
    const sourceLabel = await chooseLast('Translate from:');
    const targetLabel = await chooseLast('Translate to:');

    await page.getByRole('radio', { name: /Faster/ }).click();
    await page.waitForFunction(
      async (url) => {
        const state = await (await fetch(`${url}/api/app-state?fresh=0`)).json();
        return state.settings.latencyMode === 'fast_interpreter';
      },
      BACKEND_URL,
      { timeout: 10000 },
    );
    const settings = (await backendAppState()).settings;
    assert.equal(settings.latencyMode, 'fast_interpreter');
    const { settingsOptions } = await backendAppState();
    const valueOf = (list, label) => list.find((option) => option.label === label)?.value ?? label;
    assert.equal(settings.toLanguage, valueOf(settingsOptions.languages, targetLabel));
    const sources = settingsOptions.sourceLanguages?.length ? settingsOptions.sourceLanguages : settingsOptions.languages;
    assert.equal(settings.fromLanguage, valueOf(sources, sourceLabel));
    assert.equal(await page.getByRole('radio', { name: /Faster/ }).getAttribute('aria-checked'), 'true');

    await page.getByTestId('start-listen').click();
    await page.getByTestId('session-screen').waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('heading', { name: 'Listen' }).count(), 1);
    const entries = page.getByTestId('translation-log-entry');
    const speaking = setInterval(() => stack.feedMicrophone(), 8000);
    stack.feedMicrophone();
    try {
      await entries.nth(1).waitFor({ timeout: 60000 });
    } finally {
      clearInterval(speaking);
    }
    await shot(page, 'session');
    const times = await page.locator('.log-entry-time').allTextContents();
    for (const time of times) assert.match(time, /^\d{2,}:\d{2}$/);
    const seconds = times.map((t) => Number(t.split(':')[0]) * 60 + Number(t.split(':')[1]));
    assert.deepEqual([...seconds].sort((a, b) => b - a), seconds, 'newest entry first');
    assert.equal((await entries.first().locator('.log-entry-caption').textContent())?.trim(), 'Latest translation');

    const backendLog = (await (await fetch(`${BACKEND_URL}/api/session/live-state`)).json()).translationLog;
    const translated = backendLog.filter((entry) => entry.type === 'translated');
    assert.ok(translated.length >= 2);

    await page.getByRole('button', { name: 'Finish' }).click();
    await page.getByTestId('start-listen').waitFor({ timeout: 20000 });
    await page.getByTestId('tab-main').waitFor();
    assert.equal((await backendAppState()).sessionStatus.running, false);
    await shot(page, 'after-session');
    await signOutStoredSession(page);
  });

  test('a refused start shows the mapped alert and toast', async () => {
    const page = await openPage();
    await signIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    await page.getByTestId('start-listen').waitFor({ timeout: 30000 });
    // Let the start-up refreshes finish so the one failing account check is the start's own.
    await page.waitForTimeout(2000);
    await cloudRequest('POST', '/__admin/faults/user.status', {
      status: 503,
      body: 'json_error',
      error: 'Account service is down',
      count: 1,
    });
    try {
      await page.getByTestId('start-listen').click();
      const alert = page.getByTestId('start-error-alert');
      await alert.waitFor({ timeout: 20000 });
      assert.match((await alert.textContent()) ?? '', /Account status could not be verified/);
      await page.locator('[data-sonner-toast]').filter({ hasText: 'Account status could not be verified' }).waitFor();
      assert.equal(await page.getByTestId('session-screen').count(), 0);
      await shot(page, 'start-refused');
      await signOutStoredSession(page);
    } finally {
      await cloudRequest('DELETE', '/__admin/faults/user.status');
    }
  });
});
