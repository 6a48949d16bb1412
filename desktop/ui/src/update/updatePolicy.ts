import { apiFetch } from '../api/apiFetch';
import type { UpdatePolicy } from '../state/uiState';
import { detectPlatform, type PlatformId } from '../lib/platform';

type Severity = UpdatePolicy['policy']['severity'];
const SEVERITIES: readonly Severity[] = ['required', 'recommended', 'optional'];

function trimmed(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  return text === '' ? null : text;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// The hosted answer as the interface uses it; absent without a version.
export function buildUpdatePolicy(answer: unknown): UpdatePolicy | null {
  if (!isObject(answer)) return null;
  const version = trimmed(answer.version);
  if (!version) return null;
  const policy = isObject(answer.policy) ? answer.policy : {};
  const named = trimmed(policy.severity);
  let severity: Severity = named && (SEVERITIES as readonly string[]).includes(named) ? (named as Severity) : 'optional';
  const required = severity === 'required' || policy.required === true;
  if (required) severity = 'required';
  return {
    version,
    notes: trimmed(answer.notes) ?? '',
    pubDate: trimmed(answer.pub_date) ?? trimmed(answer.pubDate),
    downloadUrl: trimmed(answer.download_url) ?? trimmed(answer.downloadUrl) ?? '',
    policy: {
      severity,
      required,
      title: trimmed(policy.title) ?? 'Update available',
      message: trimmed(policy.message) ?? 'A newer Tolkaris version is ready to install.',
      minSupportedVersion: trimmed(policy.min_supported_version) ?? trimmed(policy.minSupportedVersion),
    },
  };
}

export function deliversByInstaller(policy: UpdatePolicy): boolean {
  return policy.policy.severity === 'required';
}

export function updatePolicyPath(version: string, platform: PlatformId = detectPlatform()): string {
  return `/api/desktop/update-policy/${encodeURIComponent(platform.target)}/${encodeURIComponent(platform.arch)}/${encodeURIComponent(version)}`;
}

export async function fetchUpdatePolicy(currentVersion: string): Promise<UpdatePolicy | null> {
  const version = currentVersion.trim();
  if (!version) return null;
  const response = await apiFetch(updatePolicyPath(version));
  if (response.status === 204 || response.status === 404) return null;
  if (!response.ok) throw new Error(`Update policy check failed (${response.status})`);
  let answer: unknown;
  try {
    answer = await response.json();
  } catch {
    return null;
  }
  return buildUpdatePolicy(answer);
}
