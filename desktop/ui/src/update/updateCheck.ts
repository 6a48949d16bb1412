import { toast } from 'sonner';
import { isInsideShell, native, type NativeUpdate } from '../bridge/native';
import { errorMessage } from '../lib/errors';
import { uiStore, type UpdatePolicy } from '../state/uiState';
import { TOAST_IDS } from '../ui/toasts';
import { describeError, logUpdateError, logUpdateEvent, reduceUpdate } from './updateEvents';
import { deliversByInstaller, fetchUpdatePolicy } from './updatePolicy';

export interface UpdateCheckDeps {
  insideShell: () => boolean;
  appVersion: () => Promise<string>;
  fetchPolicy: (version: string) => Promise<UpdatePolicy | null>;
  checkNative: () => Promise<NativeUpdate | null>;
  downloadAndInstall: () => Promise<unknown>;
  restart: () => Promise<unknown>;
  setRequiredUpdate: (policy: UpdatePolicy) => void;
}

const UNLIMITED = { id: TOAST_IDS.updateAvailable, duration: Number.POSITIVE_INFINITY };

export function createUpdateCheck(deps: UpdateCheckDeps) {
  let started = false;
  let nativeUpdate: NativeUpdate | null = null;

  async function policyForRunningVersion(): Promise<UpdatePolicy | null> {
    try {
      return await deps.fetchPolicy(await deps.appVersion());
    } catch {
      return null;
    }
  }

  async function install(): Promise<void> {
    const update = reduceUpdate(nativeUpdate);
    logUpdateEvent('desktop_update_install_started', { required: false, update });
    toast.loading('Installing update', { ...UNLIMITED, description: 'Tolkaris will restart when the update is ready' });
    try {
      await deps.downloadAndInstall();
      logUpdateEvent('desktop_update_install_completed', { required: false, update });
      await deps.restart();
    } catch (error) {
      logUpdateError('desktop_update_install_failed', { required: false, update, error: describeError(error) });
      toast.error('Update could not be installed', {
        ...UNLIMITED,
        description: errorMessage(error) || 'Please check your connection and try again',
      });
    }
  }

  async function run(): Promise<void> {
    try {
      const [policy, found] = await Promise.all([policyForRunningVersion(), deps.checkNative()]);
      // The policy only says how urgent an update is; without a package from the updater there is nothing to offer.
      if (!found) return;
      nativeUpdate = found;
      if (policy && (policy.policy.required || deliversByInstaller(policy))) {
        deps.setRequiredUpdate(policy);
        return;
      }
      const title = policy ? policy.policy.title : 'Update available';
      const description = policy ? policy.policy.message : `Install Tolkaris ${found.version}`;
      const options = { ...UNLIMITED, description, action: { label: 'Install', onClick: () => void install() } };
      if (policy?.policy.severity === 'recommended') toast.warning(title, options);
      else toast.info(title, options);
    } catch (error) {
      console.warn('Update check failed:', error);
    }
  }

  return {
    // Once per page life, and only where the shell's updater exists.
    start(): Promise<void> {
      if (started || !deps.insideShell()) return Promise.resolve();
      started = true;
      return run();
    },
    install,
    nativeUpdate: () => nativeUpdate,
  };
}

export const updateCheck = createUpdateCheck({
  insideShell: isInsideShell,
  appVersion: () => native.appVersion(),
  fetchPolicy: fetchUpdatePolicy,
  checkNative: () => native.updaterCheck(),
  downloadAndInstall: () => native.updaterDownloadAndInstall(),
  restart: () => native.restart(),
  setRequiredUpdate: (policy) => uiStore.set({ requiredUpdate: policy }),
});
