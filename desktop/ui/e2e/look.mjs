// Screenshots the interface in a plain browser with scripted answers for the backend and the
// identity service: a quick visual check of the main screens without any other program.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { startStaticServer } from './staticServer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, '..', 'e2e-artifacts');
await mkdir(artifacts, { recursive: true });

const idle = { running: false, ready: false, mode: null, error: null, warning: null };
const log = [
  { id: 'spoken-1', type: 'spoken', timestamp: '00:04', text: 'Guten Morgen zusammen' },
  { id: 'translated-2', type: 'translated', timestamp: '00:05', text: 'Good morning, everyone' },
  { id: 'spoken-3', type: 'spoken', timestamp: '00:11', text: 'Lasst uns mit dem Bericht beginnen' },
  { id: 'translated-4', type: 'translated', timestamp: '00:12', text: "Let's start with the report" },
];
let state = {
  screen: 'main',
  previewState: 'quick_expanded',
  settings: { fromLanguage: 'German', toLanguage: 'English', latencyMode: 'lab' },
  settingsOptions: {
    sourceLanguages: [{ value: 'German', label: 'German' }, { value: 'English', label: 'English' }],
    languages: [{ value: 'English', label: 'English' }, { value: 'German', label: 'German' }, { value: 'Spanish', label: 'Spanish' }],
  },
  audioDevices: { virtualAudioInstalled: true },
  userStatus: { isLoggedIn: true, email: 'demo@tolkaris.test', status_verified: true, custom_voice: { can_use: true, status: 'ready' } },
  user: { email: 'demo@tolkaris.test' },
  customVoice: { can_use: true, status: 'ready' },
  sessionStatus: idle,
  translationLog: [],
};

const user = { id: 'u-1', email: 'demo@tolkaris.test', aud: 'authenticated', app_metadata: { provider: 'email' }, user_metadata: {}, identities: [] };
const session = { access_token: 'h.e.s', token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, refresh_token: 'r', user };

const server = await startStaticServer(join(here, '..', 'dist'), 1421);
// A plain browser asks for the microphone before a start; give it a fake one.
const browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
try {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  const json = (route, body, status = 200) =>
    route.fulfill({ status, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': '*' }, body: JSON.stringify(body) });
  await page.route('**/auth/v1/**', (route) => {
    if (route.request().method() === 'OPTIONS') return json(route, {});
    const url = route.request().url();
    if (url.includes('/token')) return json(route, session);
    if (url.includes('/user')) return json(route, user);
    return json(route, {});
  });
  await page.route('http://127.0.0.1:8790/**', (route) => {
    const url = new URL(route.request().url());
    if (route.request().method() === 'OPTIONS') return json(route, {});
    if (url.pathname === '/api/session/test/start') {
      state = { ...state, previewState: 'testing', sessionStatus: { ...idle, running: true, ready: true, mode: 'testing' }, translationLog: log };
      return json(route, { ok: true, mode: 'testing', state });
    }
    if (url.pathname === '/api/session/live-state') return json(route, { ok: true, sessionStatus: state.sessionStatus, translationLog: state.translationLog });
    if (url.pathname === '/api/audio/devices') return json(route, { microphones: [], speakers: [] });
    if (url.pathname === '/api/health') return json(route, { ok: true });
    return json(route, state);
  });
  // The one-time onboarding would cover the main screen this script looks at.
  await page.addInitScript((id) => window.localStorage.setItem(`tolkaris_onboarding_completed_v1:${id}`, 'true'), user.id);
  await page.goto('http://127.0.0.1:1421/');
  await page.getByRole('heading', { name: 'Already have an account?' }).waitFor({ timeout: 15000 });
  await page.screenshot({ path: join(artifacts, 'look-sign-in.png') });
  await page.getByLabel('Email:').fill('demo@tolkaris.test');
  await page.getByLabel('Password:').fill('secret');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByTestId('start-listen').waitFor({ timeout: 15000 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(artifacts, 'look-main.png') });
  await page.getByRole('combobox', { name: 'Translate to:' }).click();
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifacts, 'look-select-open.png') });
  await page.keyboard.press('Escape');
  await page.getByTestId('start-listen').click();
  await page.waitForTimeout(1500);
  await page.screenshot({ path: join(artifacts, 'look-after-listen.png') });
  await page.getByTestId('session-screen').waitFor({ timeout: 15000 });
  await page.waitForTimeout(1200);
  await page.screenshot({ path: join(artifacts, 'look-session.png') });
  console.log(problems.length ? `console problems:\n${problems.join('\n')}` : 'no console problems');
} finally {
  await browser.close();
  server.close();
}
