import { useCallback, useSyncExternalStore } from 'react';
import type { Subscribable } from './store';

export function useStore<T>(store: Subscribable<T>): T {
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const read = useCallback(() => store.get(), [store]);
  return useSyncExternalStore(subscribe, read);
}
