import { Store } from '../lib/store';

// How many dialogs of the interface are open right now, whoever owns them; rules such as "open
// the onboarding only when nothing else is open" read it.
export const openDialogs = new Store<{ count: number }>({ count: 0 });

export function dialogOpened(): () => void {
  openDialogs.set((state) => ({ count: state.count + 1 }));
  return () => openDialogs.set((state) => ({ count: state.count - 1 }));
}
