import { native } from './native';

const MIN_HEIGHT = 600;
const CEILING_MARGIN = 80;
const TOLERANCE = 4;

export const WINDOW_FIT_ROOT_ATTR = 'data-window-fit-root';
export const WINDOW_FIT_SCROLL_ATTR = 'data-window-fit-scroll';

export function fitTargetHeight(contentHeight: number, ceilingHeight: number): number {
  const ceiling = Math.max(MIN_HEIGHT, Math.floor(ceilingHeight - CEILING_MARGIN));
  return Math.min(Math.max(contentHeight, MIN_HEIGHT), ceiling);
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

async function measureContentHeight(currentInnerHeight: number): Promise<number> {
  const root = document.querySelector<HTMLElement>(`[${WINDOW_FIT_ROOT_ATTR}]`);
  if (!root) return currentInnerHeight;
  let overflow = 0;
  for (const scroller of document.querySelectorAll<HTMLElement>(`[${WINDOW_FIT_SCROLL_ATTR}]`)) {
    overflow = Math.max(overflow, scroller.scrollHeight - scroller.clientHeight);
  }
  return Math.ceil(root.getBoundingClientRect().height + overflow);
}

// Lets the sign-in screens grow the window to what they need, within the monitor's work area.
export async function fitWindowToContent(): Promise<void> {
  try {
    await nextFrame();
    const [inner, scale, monitor] = await Promise.all([
      native.windowInnerSize(),
      native.windowScaleFactor(),
      native.windowCurrentMonitor(),
    ]);
    const factor = scale || 1;
    const logicalWidth = inner.width / factor;
    const logicalHeight = inner.height / factor;
    const contentHeight = await measureContentHeight(logicalHeight);
    const ceilingSource = monitor
      ? monitor.workArea.size.height / (monitor.scaleFactor || 1)
      : window.screen.availHeight;
    const target = fitTargetHeight(contentHeight, ceilingSource);
    if (Math.abs(logicalHeight - target) <= TOLERANCE) return;
    await native.windowSetSize(Math.round(logicalWidth), target);
  } catch (error) {
    console.error('Failed to fit window to content', error);
  }
}
