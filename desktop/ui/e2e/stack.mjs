// Starts what the end-to-end tests run against: the stand-in cloud, the real backend, and the
// interface built for them and served under the shell's content policy.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent, request } from 'node:https';
import { startStaticServer } from './staticServer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '..');
const REPO = resolve(UI_DIR, '..', '..');
const PRESET = process.env.TOLKARIS_PRESET ?? 'debug';

export const PATHS = {
  backend: process.env.TOLKARIS_BACKEND_BIN ?? join(REPO, 'build', PRESET, 'backend', 'tolkaris-api-brain'),
  localcloud: process.env.TOLKARIS_LOCALCLOUD_BIN ?? join(REPO, 'build', PRESET, 'localcloud', 'tolkaris-localcloud'),
  artifacts: join(UI_DIR, 'e2e-artifacts'),
};

export const CLOUD_PORT = Number(process.env.TOLKARIS_E2E_CLOUD_PORT ?? 8800);
export const CLOUD_URL = `https://127.0.0.1:${CLOUD_PORT}`;
const RECOGNITION_PORT = Number(process.env.TOLKARIS_E2E_RECOGNITION_PORT ?? 8801);
const AUDIO_RIG = join(REPO, 'scripts', 'audio-rig.sh');
export const BACKEND_URL = 'http://127.0.0.1:8790';
export const UI_PORT = 1420;
export const UI_URL = `http://127.0.0.1:${UI_PORT}/`;

export function missingBinaries() {
  return [PATHS.backend, PATHS.localcloud].filter((path) => !existsSync(path));
}

const insecure = new Agent({ rejectUnauthorized: false });

export function cloudRequest(method, path, body, headers = {}) {
  return new Promise((resolveRequest, reject) => {
    const options = { method, agent: insecure, headers: { 'Content-Type': 'application/json', ...headers } };
    const req = request(`${CLOUD_URL}${path}`, options, (res) => {
      let text = '';
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => {
        let parsed;
        try {
          parsed = text ? JSON.parse(text) : null;
        } catch {
          parsed = text;
        }
        resolveRequest({ status: res.statusCode ?? 0, body: parsed });
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      /* not up yet */
    }
    if (Date.now() > deadline) throw new Error(`${what} did not come up within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function startProcess(command, args, options, name, log) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const keep = (chunk) => log.push(`[${name}] ${chunk.toString().trimEnd()}`);
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return child;
}

function buildInterface(outDir) {
  const result = spawnSync('npx', ['vite', 'build', '--outDir', outDir, '--emptyOutDir'], {
    cwd: UI_DIR,
    encoding: 'utf8',
    env: {
      ...process.env,
      SUPABASE_URL: CLOUD_URL,
      SUPABASE_ANON_KEY: 'sb_publishable_localcloudE2eClientKey00000000',
      HOSTED_API_BASE_URL: UI_URL.replace(/\/$/, ''),
      SITE_URL: `http://127.0.0.1:${UI_PORT}`,
    },
  });
  if (result.status !== 0) throw new Error(`interface build failed:\n${result.stdout}\n${result.stderr}`);
}

export async function startStack() {
  const log = [];
  const work = await mkdtemp(join(tmpdir(), 'tolkaris-e2e-'));
  const pkiDir = join(work, 'pki');
  const children = [];
  let staticServer = null;
  const audioDir = join(work, 'audio');
  let audioStarted = false;
  let audioEnv = {};
  const stop = async () => {
    staticServer?.close();
    for (const child of children.reverse()) {
      if (child.exitCode === null) child.kill('SIGTERM');
    }
    await new Promise((r) => setTimeout(r, 300));
    if (audioStarted) spawnSync('bash', [AUDIO_RIG, 'stop', audioDir], { encoding: 'utf8' });
    await rm(work, { recursive: true, force: true });
  };
  // Headless sound devices (microphone, speakers, the virtual microphone) that only the backend sees.
  const startAudioRig = () => {
    if (!existsSync(AUDIO_RIG)) return {};
    const started = spawnSync('bash', [AUDIO_RIG, 'start', audioDir, String(process.pid)], { encoding: 'utf8' });
    if (started.status !== 0) {
      log.push(`[audio-rig] ${started.stdout}${started.stderr}`);
      return {};
    }
    audioStarted = true;
    const env = audioEnv;
    const lines = spawnSync('bash', [AUDIO_RIG, 'env', audioDir], { encoding: 'utf8' }).stdout.split('\n');
    for (const line of lines) {
      const match = /^export ([A-Z_]+)=(.*)$/.exec(line.trim());
      if (match) env[match[1]] = match[2];
    }
    return env;
  };
  try {
    const cloud = startProcess(
      PATHS.localcloud,
      ['--port', String(CLOUD_PORT), '--recognition-port', String(RECOGNITION_PORT), '--pki-dir', pkiDir],
      { cwd: work },
      'localcloud',
      log,
    );
    children.push(cloud);
    await waitFor(async () => (await cloudRequest('GET', '/__admin/health')).status === 200, 'localcloud');

    const caFile = join(pkiDir, 'ca.pem');
    const backendEnv = {
      ...process.env,
      API_HOST: '127.0.0.1',
      API_PORT: '8790',
      HOSTED_API_URL: CLOUD_URL,
      TOLKARIS_APP_VERSION: '0.3.1',
      TOLKARIS_PERF_TRACE: '0',
      TOLKARIS_DEEPGRAM_URL: `wss://127.0.0.1:${RECOGNITION_PORT}/v1/listen`,
      ...startAudioRig(),
    };
    if (existsSync(caFile)) {
      backendEnv.SSL_CERT_FILE = caFile;
      backendEnv.CURL_CA_BUNDLE = caFile;
    }
    const backend = startProcess(PATHS.backend, [], { cwd: work, env: backendEnv }, 'backend', log);
    children.push(backend);
    await waitFor(async () => (await fetch(`${BACKEND_URL}/api/health`)).ok, 'backend');

    const outDir = join(PATHS.artifacts, 'dist');
    buildInterface(outDir);
    staticServer = await startStaticServer(outDir, UI_PORT, '127.0.0.1', CLOUD_URL);
    // Speaks into the rig's microphone, as a user would during a session.
    const feedMicrophone = () => {
      const wav = join(work, 'speech.wav');
      if (!existsSync(wav)) {
        const made = spawnSync('espeak-ng', ['-s', '150', '-w', wav,
          'Good morning everyone. Today we look at the results. Please ask your questions.'], { encoding: 'utf8' });
        if (made.status !== 0) throw new Error(`espeak-ng failed: ${made.stderr}`);
      }
      const feed = spawn('paplay', ['--device=mic_feed', wav], { env: { ...process.env, ...audioEnv }, stdio: 'ignore' });
      children.push(feed);
      return feed;
    };
    // Listens on the virtual microphone's source (what a call app hears); stop() reports the loudest sample.
    const listenToCable = () => {
      const recorder = spawn(
        'parecord',
        ['--device=tolkaris_virtual_microphone_input', '--raw', '--format=s16le', '--rate=24000', '--channels=2', '--latency-msec=20'],
        { env: { ...process.env, ...audioEnv }, stdio: ['ignore', 'pipe', 'ignore'] },
      );
      children.push(recorder);
      let peak = 0;
      let bytes = 0;
      let carry = Buffer.alloc(0);
      recorder.stdout.on('data', (chunk) => {
        const data = Buffer.concat([carry, chunk]);
        const usable = data.length - (data.length % 2);
        for (let i = 0; i < usable; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
        carry = data.subarray(usable);
        bytes += usable;
      });
      return {
        stop: () =>
          new Promise((resolveStop) => {
            if (recorder.exitCode !== null) return resolveStop({ peak, bytes });
            recorder.once('exit', () => resolveStop({ peak, bytes }));
            recorder.kill('SIGTERM');
          }),
      };
    };
    return { stop, log, caFile, feedMicrophone, listenToCable };
  } catch (error) {
    await stop();
    error.message += `\n${log.join('\n')}`;
    throw error;
  }
}

// What the shell answers inside its window; the page is "inside the shell" when this exists.
// A test may set window.__TOLKARIS_E2E_SHELL__ first: { virtualMicrophone: false } for a machine
// without the cable, { update: {...} } for an update found by the updater. The native voice
// recorder is not offered, so the interface records in the web view as it does without it.
export function fakeShellBridgeScript() {
  const options = () => window.__TOLKARIS_E2E_SHELL__ ?? {};
  window.__TOLKARIS_BRIDGE__ = {
    async invoke(cmd, args) {
      window.__TOLKARIS_CALLS__ = [...(window.__TOLKARIS_CALLS__ ?? []), { cmd, args }];
      switch (cmd) {
        case 'check_virtual_microphone':
          return options().virtualMicrophone ?? true;
        case 'install_virtual_microphone':
          window.__TOLKARIS_E2E_SHELL__ = { ...options(), virtualMicrophone: true };
          return null;
        case 'plugin:updater|check':
          return options().update ?? null;
        case 'plugin:updater|download_and_install':
        case 'plugin:process|restart':
          return null;
        case 'backend_status':
        case 'ensure_backend_started':
          return { running: true, managed: true, apiUrl: 'http://127.0.0.1:8790', message: 'running' };
        case 'microphone_permission_status':
          return 'authorized';
        case 'plugin:window|inner_size':
          return { width: window.innerWidth, height: window.innerHeight };
        case 'plugin:window|scale_factor':
          return 1;
        case 'plugin:window|current_monitor':
          return { scaleFactor: 1, workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } } };
        case 'plugin:window|set_size':
        case 'open_external_url':
        case 'open_microphone_privacy_settings':
          return null;
        case 'plugin:app|version':
          return '0.3.1';
        default:
          throw `Unknown command ${cmd}`;
      }
    },
  };
}

const IDENTITY_HEADERS = { apikey: 'sb_publishable_localcloudE2eClientKey00000000' };

// A confirmed account of the stand-in identity service, as if the user had followed the e-mail.
export async function createUser(email, password) {
  const signUp = await cloudRequest('POST', '/auth/v1/signup', { email, password }, IDENTITY_HEADERS);
  if (signUp.status !== 200) throw new Error(`sign-up of ${email} failed: ${signUp.status}`);
  const mail = await cloudRequest('GET', `/__admin/identity/mail?email=${encodeURIComponent(email)}`);
  const link = new URL(mail.body.mail.at(-1).link);
  const verified = await cloudRequest('GET', `${link.pathname}?token=${link.searchParams.get('token')}`);
  if (verified.status !== 200) throw new Error(`confirmation of ${email} failed: ${verified.status}`);
  return { id: verified.body.user.id, email };
}

export async function passwordSignIn(email, password) {
  return cloudRequest('POST', '/auth/v1/token?grant_type=password', { email, password }, IDENTITY_HEADERS);
}
