import { useEffect, useReducer, useRef } from 'react';
import type { Subscribable } from './store';

export function useStore<T>(store: Subscribable<T>): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const snapshot = store.get();
  const seen = useRef(snapshot);
  seen.current = snapshot;
  useEffect(() => {
    const check = () => {
      if (store.get() !== seen.current) rerender();
    };
    const unsubscribe = store.subscribe(check);
    // A change between render and subscription would otherwise be missed.
    check();
    return unsubscribe;
  }, [store]);
  return snapshot;
}
