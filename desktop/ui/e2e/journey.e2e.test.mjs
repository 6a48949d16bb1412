// End-to-end: onboarding and audio setup, Broadcast through the prepare-call dialog, the account
// screen, personal voice creation and the update flow, in Chromium inside a scripted shell bridge,
// against the real backend, the stand-in cloud and the headless audio rig.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import {
  BACKEND_URL,
  cloudRequest,
  createUser,
  fakeShellBridgeScript,
  missingBinaries,
  passwordSignIn,
  PATHS,
  startStack,
  UI_URL,
} from './stack.mjs';

const DEMO_EMAIL = process.env.LOCALCLOUD_DEMO_EMAIL ?? 'demo@tolkaris.test';
const DEMO_PASSWORD = process.env.LOCALCLOUD_DEMO_PASSWORD ?? 'tolkaris-demo';
const NEW_PASSWORD = 'first-password';
const missing = missingBinaries();
let userCounter = 0;

async function shot(page, name) {
  await page.screenshot({ path: join(PATHS.artifacts, `${name}.png`) });
}

function toast(page, text) {
  return page.locator('[data-sonner-toast]').filter({ hasText: text });
}

async function newUser() {
  userCounter += 1;
  return createUser(`journey-${process.pid}-${userCounter}@tolkaris.test`, NEW_PASSWORD);
}

describe('Tolkaris onboarding, setup, account, voice and updates end to end', {
  skip: missing.length ? `binaries missing: ${missing.join(', ')}` : false,
}, () => {
  let stack;
  let browser;
  let demoUserId;
  let lastPage = null;

  before(async () => {
    await mkdir(PATHS.artifacts, { recursive: true });
    stack = await startStack();
    // A fake camera-less microphone plays a tone, so the web-view recorder has something to record.
    browser = await launchBrowser([
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ]);
    demoUserId = (await passwordSignIn(DEMO_EMAIL, DEMO_PASSWORD)).body.user.id;
  });

  after(async () => {
    if (stack) await writeFile(join(PATHS.artifacts, 'journey-stack.log'), stack.log.join('\n'));
    await browser?.close();
    await stack?.stop();
  });

  afterEach(async (context) => {
    if (lastPage && !lastPage.isClosed()) {
      await shot(lastPage, `failed-${context.name.replace(/\W+/g, '-')}`).catch(() => undefined);
      await lastPage.close();
    }
    lastPage = null;
    await fetch(`${BACKEND_URL}/api/session/stop`, { method: 'POST' }).catch(() => undefined);
  });

  // Every page starts signed out with empty storage; `onboarded` marks users that have been through the onboarding.
  async function openPage({ onboarded = [], shell = {} } = {}) {
    const page = await browser.context.newPage();
    lastPage = page;
    await page.addInitScript(() => {
      if (!window.sessionStorage.getItem('tolkaris-e2e-fresh')) {
        window.localStorage.clear();
        window.sessionStorage.setItem('tolkaris-e2e-fresh', '1');
      }
    });
    await page.addInitScript(
      ({ ids, options }) => {
        for (const id of ids) window.localStorage.setItem(`tolkaris_onboarding_completed_v1:${id}`, 'true');
        window.__TOLKARIS_E2E_SHELL__ = { ...options, ...(window.__TOLKARIS_E2E_SHELL__ ?? {}) };
      },
      { ids: onboarded, options: shell },
    );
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

  async function closePage(page) {
    await page.evaluate(() => window.localStorage.clear());
    await page.close();
  }

  async function shellCalls(page, cmd) {
    return page.evaluate((name) => (window.__TOLKARIS_CALLS__ ?? []).filter((call) => call.cmd === name), cmd);
  }

  test('a new user goes through the onboarding once, then sees the tip and the usage guide', async () => {
    const user = await newUser();
    const page = await openPage();
    await signIn(page, user.email, NEW_PASSWORD);
    const dialog = page.getByTestId('onboarding-dialog');
    await dialog.waitFor({ timeout: 30000 });
    await page.getByRole('heading', { name: 'Welcome to Tolkaris' }).waitFor();
    assert.doesNotMatch((await dialog.textContent()) ?? '', /Step \d of 4/);
    await shot(page, 'onboarding-0');

    await page.keyboard.press('Escape');
    await page.locator('.dialog-overlay').click({ position: { x: 4, y: 4 }, force: true });
    assert.equal(await dialog.isVisible(), true, 'Escape and a click outside leave the onboarding open');

    await page.getByRole('button', { name: 'Next' }).click();
    assert.match((await dialog.textContent()) ?? '', /Step 1 of 4/);
    await page.getByRole('button', { name: 'Next' }).click();
    // The page about the virtual microphone, in the words of a Linux user.
    await page.getByRole('heading', { name: 'Virtual microphone setup' }).waitFor();
    assert.match((await dialog.textContent()) ?? '', /Tolkaris Virtual Microphone/);
    await shot(page, 'onboarding-2-virtual-microphone');
    for (let i = 0; i < 2; i += 1) await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Got it' }).waitFor();
    assert.match((await dialog.textContent()) ?? '', /Step 4 of 4/);
    await shot(page, 'onboarding-4');
    await page.getByRole('button', { name: 'Got it' }).click();
    await dialog.waitFor({ state: 'detached' });
    const key = `tolkaris_onboarding_completed_v1:${user.id}`;
    assert.equal(await page.evaluate((k) => window.localStorage.getItem(k), key), 'true');

    const tip = page.getByTestId('listen-broadcast-tip');
    await tip.waitFor();
    await shot(page, 'tip');

    await page.reload();
    await page.getByTestId('start-listen').waitFor({ timeout: 30000 });
    await page.waitForTimeout(1500);
    assert.equal(await page.getByTestId('onboarding-dialog').count(), 0, 'the onboarding does not come back after a reload');

    await tip.getByRole('button', { name: 'Got it' }).click();
    await tip.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Open usage guide' }).click();
    await page.getByRole('heading', { name: 'Usage guide' }).waitFor();
    for (const heading of ['Before you start', 'Set up translation', 'Listen mode', 'Broadcast mode', 'Troubleshooting']) {
      assert.equal(await page.getByRole('heading', { name: heading, exact: true }).count(), 1, heading);
    }
    await shot(page, 'usage-guide');
    await closePage(page);
  });

  test('without the virtual microphone the setup card blocks Broadcast until its action adds it', async () => {
    const page = await openPage({ onboarded: [demoUserId], shell: { virtualMicrophone: false } });
    await signIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    const card = page.getByTestId('setup-card');
    await card.waitFor({ timeout: 30000 });
    assert.match((await card.textContent()) ?? '', /Virtual microphone required for Broadcast/);
    assert.doesNotMatch((await card.textContent()) ?? '', /VB-|Cable/);
    assert.equal(await page.getByTestId('start-broadcast').isDisabled(), true);
    await shot(page, 'setup-card');
    await page.getByRole('button', { name: 'Open account' }).click();
    await page.getByTestId('account-screen').waitFor();
    assert.equal(await page.getByTestId('setup-card').count(), 1, 'the card shows on the account tab too');
    await page.getByRole('button', { name: 'Back to main' }).last().click();

    await page.getByRole('button', { name: 'Add Tolkaris Virtual Microphone' }).click();
    await card.waitFor({ state: 'detached', timeout: 20000 });
    assert.equal((await shellCalls(page, 'install_virtual_microphone')).length, 1);
    await page.waitForFunction(() => !document.querySelector('[data-testid="start-broadcast"]')?.disabled, null, { timeout: 10000 });
    await closePage(page);
  });

  test('Broadcast asks to prepare the call microphone and the virtual microphone carries the translated speech', async (t) => {
    const page = await openPage({ onboarded: [demoUserId] });
    await signIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    const broadcast = page.getByTestId('start-broadcast');
    await broadcast.waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="start-broadcast"]')?.disabled, null, { timeout: 10000 });
    await broadcast.click();
    const dialog = page.getByTestId('prepare-call-dialog');
    await dialog.waitFor();
    await page.getByRole('heading', { name: 'Prepare call microphone' }).waitFor();
    assert.match((await dialog.textContent()) ?? '', /choose Tolkaris Virtual Microphone as the microphone/);
    await shot(page, 'prepare-call');

    const cable = stack.listenToCable();
    let heard;
    await page.getByRole('button', { name: 'Confirm and start' }).click();
    try {
      await page.getByTestId('session-screen').waitFor({ timeout: 20000 });
      assert.equal(await page.getByRole('heading', { name: 'Broadcast' }).count(), 1);
      const speaking = setInterval(() => stack.feedMicrophone(), 8000);
      stack.feedMicrophone();
      try {
        await page.getByTestId('translation-log-entry').first().waitFor({ timeout: 60000 });
        // Give the player time to finish the first unit into the virtual microphone.
        await page.waitForTimeout(3000);
      } finally {
        clearInterval(speaking);
      }
    } finally {
      heard = await cable.stop();
    }
    t.diagnostic(`virtual microphone: ${heard.bytes} bytes heard, peak sample ${heard.peak}`);
    assert.ok(heard.bytes > 0, 'the virtual microphone delivered audio');
    assert.ok(heard.peak > 1000, `translated speech reached the virtual microphone (peak ${heard.peak})`);
    const state = await (await fetch(`${BACKEND_URL}/api/session/live-state`)).json();
    assert.equal(state.sessionStatus.mode, 'broadcasting');

    await page.getByRole('button', { name: 'Finish' }).click();
    await page.getByTestId('start-broadcast').waitFor({ timeout: 20000 });
    const hidden = `tolkaris_broadcast_confirm_hidden_v1:${demoUserId}`;
    assert.equal(await page.evaluate((k) => window.localStorage.getItem(k), hidden), null);
    await closePage(page);
  });

  test('"Don\'t show me again" makes the next Broadcast start at once', async () => {
    const page = await openPage({ onboarded: [demoUserId] });
    await signIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    const broadcast = page.getByTestId('start-broadcast');
    await broadcast.waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="start-broadcast"]')?.disabled, null, { timeout: 10000 });
    await broadcast.click();
    await page.getByText("Don't show me again").click();
    assert.equal(await page.getByRole('checkbox', { name: "Don't show me again" }).isChecked(), true);
    await page.getByRole('button', { name: 'Confirm and start' }).click();
    await page.getByTestId('session-screen').waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: 'Finish' }).click();
    await broadcast.waitFor({ timeout: 20000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="start-broadcast"]')?.disabled, null, { timeout: 10000 });

    await broadcast.click();
    await page.getByTestId('session-screen').waitFor({ timeout: 20000 });
    assert.equal(await page.getByTestId('prepare-call-dialog').count(), 0, 'no confirmation before the second broadcast');
    await page.getByRole('button', { name: 'Finish' }).click();
    await broadcast.waitFor({ timeout: 20000 });
    await closePage(page);
  });

  test('a password change is refused with a wrong current password and accepted with the right one', async () => {
    const user = await newUser();
    const page = await openPage({ onboarded: [user.id] });
    await signIn(page, user.email, NEW_PASSWORD);
    await page.getByRole('button', { name: 'Open account' }).click({ timeout: 30000 });
    await page.getByTestId('account-email').waitFor();
    assert.equal((await page.getByTestId('account-email').textContent())?.trim(), user.email);
    await shot(page, 'account');

    await page.getByRole('button', { name: 'Change password' }).click();
    const dialog = page.getByTestId('change-password-dialog');
    await dialog.getByLabel('Current password:', { exact: true }).fill('not-my-password');
    await dialog.getByLabel('New password:', { exact: true }).fill('second-password');
    await dialog.getByLabel('Confirm new password:').fill('second-password');
    await dialog.getByRole('button', { name: 'Save password' }).click();
    const current = dialog.getByLabel('Current password:', { exact: true });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="change-password-dialog"] input[autocomplete="current-password"]')?.getAttribute('aria-invalid') === 'true',
      null,
      { timeout: 10000 },
    );
    assert.match((await dialog.textContent()) ?? '', /Current password is incorrect/);
    assert.equal(await dialog.getByLabel('New password:', { exact: true }).inputValue(), 'second-password');
    await shot(page, 'change-password');

    await current.fill(NEW_PASSWORD);
    await dialog.getByRole('button', { name: 'Save password' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 10000 });
    await toast(page, 'Password updated').waitFor();
    assert.equal((await passwordSignIn(user.email, 'second-password')).status, 200);
    assert.notEqual((await passwordSignIn(user.email, NEW_PASSWORD)).status, 200);
    await closePage(page);
  });

  test('deleting the account ends on the sign-in screen with its message, again after a restart', async () => {
    const user = await newUser();
    const page = await openPage({ onboarded: [user.id] });
    await signIn(page, user.email, NEW_PASSWORD);
    await page.getByRole('button', { name: 'Open account' }).click({ timeout: 30000 });
    await page.getByRole('button', { name: 'Delete account' }).click();
    const dialog = page.getByTestId('delete-account-dialog');
    await dialog.waitFor();
    await shot(page, 'delete-account');
    await page.getByRole('button', { name: 'Delete permanently' }).click();
    await page.getByRole('heading', { name: 'Already have an account?' }).waitFor({ timeout: 20000 });
    await toast(page, 'Your account was deleted').waitFor();
    assert.equal(
      await page.evaluate(() => window.localStorage.getItem('tolkaris_account_deleted_message_v2')),
      'Your account was deleted',
    );
    assert.notEqual((await passwordSignIn(user.email, NEW_PASSWORD)).status, 200);

    await page.reload();
    await page.getByRole('heading', { name: 'Already have an account?' }).waitFor({ timeout: 20000 });
    await toast(page, 'Your account was deleted').waitFor();
    assert.equal(await page.evaluate(() => window.localStorage.getItem('tolkaris_account_deleted_message_v2')), null);
    await closePage(page);
  });

  test('a new user records a personal voice in the web view and saves it', async () => {
    const user = await newUser();
    await cloudRequest('PATCH', `/__admin/users/${encodeURIComponent(user.email)}`, { voiceStatus: 'none' });
    await cloudRequest('PUT', '/__admin/hosted/voice-delay', { delayMs: 300 });
    await cloudRequest('DELETE', '/__admin/hosted/requests');
    const page = await openPage({ onboarded: [user.id] });
    await signIn(page, user.email, NEW_PASSWORD);
    const create = page.getByRole('button', { name: /Create your personal voice/ });
    await create.waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('start-listen').isDisabled(), true);
    await create.click();
    const creator = page.getByTestId('voice-creator');
    await creator.getByText('Step 1 of 3').waitFor();
    await shot(page, 'voice-intro');

    await creator.getByRole('button', { name: 'Continue' }).click();
    await creator.getByText('Step 2 of 3').waitFor();
    await creator.getByRole('button', { name: 'Start recording' }).click();
    await creator.getByTestId('voice-countdown').waitFor();
    await creator.getByTestId('voice-recording').waitFor({ timeout: 15000 });
    await page.waitForTimeout(2500);
    await shot(page, 'voice-record');
    await creator.getByRole('button', { name: 'Finish recording' }).click();
    await creator.getByTestId('voice-sample-player').waitFor({ timeout: 15000 });
    await creator.getByText('Step 3 of 3').waitFor();
    await shot(page, 'voice-review');

    await creator.getByRole('button', { name: 'Save voice' }).click();
    await toast(page, 'Personal voice created').waitFor({ timeout: 30000 });
    await creator.waitFor({ state: 'detached' });
    await page.getByTestId('personal-voice').getByText('Voice created').waitFor({ timeout: 10000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="start-listen"]')?.disabled, null, { timeout: 15000 });
    await shot(page, 'voice-ready');

    const { body } = await cloudRequest('GET', '/__admin/hosted/requests');
    const upload = body.requests.find((request) => request.method === 'POST' && request.path === '/api/custom-voice');
    assert.ok(upload, 'the sample reached the hosted service');
    assert.equal(upload.form.file.filename, 'personal-voice.wav');
    assert.equal(upload.form.file.contentType, 'audio/wav');
    assert.ok(upload.form.file.bytes > 44 + 48000, 'more than half a second of samples');
    assert.ok(upload.form.fields.language, 'the sample language is sent');
    await closePage(page);
  });

  test('an update found by the updater is offered in a toast and installed', async () => {
    const page = await openPage({
      shell: { update: { version: '0.3.2', currentVersion: '0.3.1', date: null, body: 'Fixes', rawJson: {} } },
    });
    const offer = toast(page, 'Update available');
    await offer.waitFor({ timeout: 20000 });
    assert.match((await offer.textContent()) ?? '', /Install Tolkaris 0\.3\.2/);
    await shot(page, 'update-toast');
    await offer.getByRole('button', { name: 'Install' }).click();
    await page.waitForFunction(
      () => (window.__TOLKARIS_CALLS__ ?? []).some((call) => call.cmd === 'plugin:process|restart'),
      null,
      { timeout: 10000 },
    );
    assert.equal((await shellCalls(page, 'plugin:updater|download_and_install')).length, 1);
    const { body } = await cloudRequest('GET', '/__admin/hosted/requests');
    assert.ok(body.requests.some((request) => request.path === '/api/desktop/update-policy/linux/x86_64/0.3.1'));
    await closePage(page);
  });

  test('a required update blocks the interface and opens the installer in the browser', async () => {
    const installer = 'https://downloads.tolkaris.test/Tolkaris-0.4.0-setup.exe';
    await cloudRequest('PUT', '/__admin/hosted/update-policy', {
      version: '0.4.0',
      download_url: installer,
      policy: { severity: 'required', title: 'Update required' },
    });
    try {
      const page = await openPage({
        shell: { update: { version: '0.4.0', currentVersion: '0.3.1', date: null, body: '', rawJson: {} } },
      });
      await page.getByTestId('update-required').waitFor({ timeout: 20000 });
      assert.match((await page.getByTestId('update-required').textContent()) ?? '', /Tolkaris 0\.4\.0/);
      assert.equal(await page.getByRole('heading', { name: 'Already have an account?' }).count(), 0);
      await shot(page, 'update-required');
      await page.getByRole('button', { name: 'Download installer' }).click();
      await toast(page, 'Run the Tolkaris installer').waitFor({ timeout: 10000 });
      const opened = await shellCalls(page, 'open_external_url');
      assert.deepEqual(opened.map((call) => call.args.url), [installer]);
      await closePage(page);
    } finally {
      await cloudRequest('PUT', '/__admin/hosted/update-policy', null);
    }
  });
});
