import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn(), loading: vi.fn(), dismiss: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

import type { UpdatePolicy } from '../state/uiState';
import type { NativeUpdate } from '../bridge/native';
import { jsonResponse } from '../test/fakeBridge';
import { createUpdateCheck, type UpdateCheckDeps } from './updateCheck';
import { buildUpdatePolicy, fetchUpdatePolicy, updatePolicyPath } from './updatePolicy';
import { UpdateRequiredScreen } from './UpdateRequiredScreen';

beforeEach(() => {
  vi.clearAllMocks();
});

const ID = { id: 'tolkaris-update-available', duration: Number.POSITIVE_INFINITY };

describe('update policy record', () => {
  it.each<[string, unknown, Partial<UpdatePolicy> | null]>([
    ['not an object', [1, 2], null],
    ['no version', { policy: { severity: 'required' } }, null],
    ['a blank version', { version: '  ' }, null],
    [
      'defaults',
      { version: ' 0.3.2 ', policy: 'nonsense' },
      {
        version: '0.3.2',
        notes: '',
        pubDate: null,
        downloadUrl: '',
        policy: {
          severity: 'optional',
          required: false,
          title: 'Update available',
          message: 'A newer Tolkaris version is ready to install.',
          minSupportedVersion: null,
        },
      },
    ],
    [
      'snake case first, severity forced by required',
      {
        version: '1.0.0',
        pub_date: '2026-12-01T00:00:00Z',
        pubDate: 'ignored',
        downloadUrl: 'https://dl.test/x.exe',
        policy: { severity: 'optional', required: true, title: ' Please update ', min_supported_version: '0.3.0' },
      },
      {
        pubDate: '2026-12-01T00:00:00Z',
        downloadUrl: 'https://dl.test/x.exe',
        policy: {
          severity: 'required',
          required: true,
          title: 'Please update',
          message: 'A newer Tolkaris version is ready to install.',
          minSupportedVersion: '0.3.0',
        },
      },
    ],
    ['an unknown severity', { version: '1.0.0', policy: { severity: 'urgent' } }, { policy: expect.objectContaining({ severity: 'optional', required: false }) }],
  ])('%s', (_name, answer, expected) => {
    const record = buildUpdatePolicy(answer);
    if (expected === null) expect(record).toBeNull();
    else expect(record).toMatchObject(expected);
  });
});

describe('update policy request', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('escapes the version and reads 204, 404 and failures', async () => {
    expect(updatePolicyPath('0.3.1 beta', { target: 'linux', arch: 'x86_64' })).toBe('/api/desktop/update-policy/linux/x86_64/0.3.1%20beta');
    const fetchMock = vi.fn(async () => new Response(null, { status: 204 }));
    vi.stubGlobal('fetch', fetchMock);
    expect(await fetchUpdatePolicy('  ')).toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(await fetchUpdatePolicy('0.3.1')).toBeNull();
    fetchMock.mockResolvedValueOnce(new Response('{}', { status: 404 }));
    expect(await fetchUpdatePolicy('0.3.1')).toBeNull();
    fetchMock.mockResolvedValueOnce(new Response('oops', { status: 502 }));
    await expect(fetchUpdatePolicy('0.3.1')).rejects.toThrow('Update policy check failed (502)');
    fetchMock.mockResolvedValueOnce(jsonResponse({ version: '0.4.0' }));
    expect(await fetchUpdatePolicy('0.3.1')).toMatchObject({ version: '0.4.0' });
  });
});

const UPDATE: NativeUpdate = { version: '0.3.2', currentVersion: '0.3.1', date: null, body: 'Fixes', rawJson: {} };

function checkWith(policy: UpdatePolicy | null | Error, found: NativeUpdate | null | Error, overrides: Partial<UpdateCheckDeps> = {}) {
  const setRequiredUpdate = vi.fn();
  const deps: UpdateCheckDeps = {
    insideShell: () => true,
    appVersion: async () => '0.3.1',
    fetchPolicy: async () => {
      if (policy instanceof Error) throw policy;
      return policy;
    },
    checkNative: async () => {
      if (found instanceof Error) throw found;
      return found;
    },
    downloadAndInstall: vi.fn(async () => null),
    restart: vi.fn(async () => null),
    setRequiredUpdate,
    ...overrides,
  };
  return { check: createUpdateCheck(deps), deps, setRequiredUpdate };
}

describe('start-up update check', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });

  it('offers an update found by the updater when the policy has none', async () => {
    const { check } = checkWith(null, UPDATE);
    await check.start();
    expect(toast.info).toHaveBeenCalledWith(
      'Update available',
      expect.objectContaining({ ...ID, description: 'Install Tolkaris 0.3.2', action: expect.objectContaining({ label: 'Install' }) }),
    );
  });

  it('shows nothing for a required policy without an update from the updater', async () => {
    const { check, setRequiredUpdate } = checkWith(buildUpdatePolicy({ version: '9.0.0', policy: { severity: 'required' } }), null);
    await check.start();
    expect(setRequiredUpdate).not.toHaveBeenCalled();
    expect(toast.info).not.toHaveBeenCalled();
    expect(toast.warning).not.toHaveBeenCalled();
  });

  it('warns for a recommended update and blocks for a required one', async () => {
    await checkWith(buildUpdatePolicy({ version: '0.3.2', policy: { severity: 'recommended' } }), UPDATE).check.start();
    expect(toast.warning).toHaveBeenCalledWith(
      'Update available',
      expect.objectContaining({ description: 'A newer Tolkaris version is ready to install.' }),
    );
    const required = buildUpdatePolicy({ version: '0.3.2', policy: { severity: 'optional', required: true } });
    const { check, setRequiredUpdate } = checkWith(required, UPDATE);
    await check.start();
    expect(setRequiredUpdate).toHaveBeenCalledWith(required);
  });

  it('keeps quiet when the updater fails, and runs once per page life', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const checkNative = vi.fn(async () => Promise.reject(new Error('Could not fetch a valid release JSON from the remote')));
    const { check } = checkWith(new Error('policy down'), null, { checkNative });
    await check.start();
    await check.start();
    expect(checkNative).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('Update check failed:', expect.any(Error));
    expect(toast.info).not.toHaveBeenCalled();
  });

  it('replaces the offer with a loading toast, then restarts or shows the failure', async () => {
    const ok = checkWith(null, UPDATE);
    await ok.check.start();
    await ok.check.install();
    expect(toast.loading).toHaveBeenCalledWith('Installing update', {
      ...ID,
      description: 'Tolkaris will restart when the update is ready',
    });
    expect(ok.deps.restart).toHaveBeenCalledTimes(1);

    const failing = checkWith(null, UPDATE, {
      downloadAndInstall: async () => Promise.reject(new Error('signature verification failed')),
    });
    await failing.check.start();
    await failing.check.install();
    expect(failing.deps.restart).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith('Update could not be installed', { ...ID, description: 'signature verification failed' });
    expect(console.error).toHaveBeenCalledWith(
      '[tolkaris-update] desktop_update_install_failed',
      expect.objectContaining({ required: false, error: expect.objectContaining({ message: 'signature verification failed' }) }),
    );
  });
});

describe('update required screen', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });

  it('without an installer address points to the downloads page', async () => {
    const user = userEvent.setup();
    const open = vi.fn(async () => undefined);
    render(<UpdateRequiredScreen policy={buildUpdatePolicy({ version: '1.0.0', policy: { severity: 'required' } })!} open={open} />);
    expect(screen.getByText('Tolkaris 1.0.0')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Download installer' }));
    expect(open).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith('Installer link is unavailable', expect.objectContaining({ id: ID.id }));
  });

  it('opens the installer once and stays busy; a failure frees the button', async () => {
    const user = userEvent.setup();
    const policy = buildUpdatePolicy({ version: '1.0.0', download_url: 'https://dl.test/Tolkaris-1.0.0.exe', policy: { severity: 'required' } })!;
    const open = vi.fn(async () => undefined);
    const { unmount } = render(<UpdateRequiredScreen policy={policy} open={open} />);
    expect(screen.getByRole('link', { name: 'https://dl.test/Tolkaris-1.0.0.exe' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Download installer' }));
    expect(open).toHaveBeenCalledWith('https://dl.test/Tolkaris-1.0.0.exe', false);
    expect(toast.info).toHaveBeenCalledWith('Run the Tolkaris installer', { ...ID, description: 'or use the link below:' });
    expect(screen.getByTestId('update-required').querySelector('button')).toBeDisabled();
    unmount();

    const failing = vi.fn(async () => Promise.reject(new Error('no browser')));
    render(<UpdateRequiredScreen policy={policy} open={failing} />);
    await user.click(screen.getByRole('button', { name: 'Download installer' }));
    expect(toast.error).toHaveBeenCalledWith('Installer could not be opened', expect.objectContaining({ id: ID.id }));
    expect(screen.getByRole('button', { name: 'Download installer' })).toBeEnabled();
  });
});
