const HEALTH_URL = 'http://127.0.0.1:8790/api/health';

// Fixed address on purpose: it answers whether the shell's backend is up, whatever the build points at.
export async function probeBackendHealth(): Promise<boolean> {
  try {
    const response = await fetch(HEALTH_URL, { cache: 'no-store' });
    if (!response.ok) return false;
    const body: unknown = await response.json();
    return !!body && typeof body === 'object' && (body as { ok?: unknown }).ok === true;
  } catch {
    return false;
  }
}
