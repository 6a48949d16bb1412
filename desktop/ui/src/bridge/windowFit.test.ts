import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { fitTargetHeight, fitWindowToContent, WINDOW_FIT_ROOT_ATTR, WINDOW_FIT_SCROLL_ATTR } from './windowFit';

describe('window fitting', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it.each([
    [900, 700, 620],
    [500, 700, 600],
    [610, 700, 610],
    [900, 640, 600],
  ])('content %i in a work area of %i gives %i', (content, workArea, target) => {
    expect(fitTargetHeight(content, workArea)).toBe(target);
  });

  function layout(rootHeight: number, overflow: number) {
    document.body.innerHTML = `<div ${WINDOW_FIT_ROOT_ATTR}><main ${WINDOW_FIT_SCROLL_ATTR}></main></div>`;
    const root = document.querySelector<HTMLElement>(`[${WINDOW_FIT_ROOT_ATTR}]`)!;
    const scroller = document.querySelector<HTMLElement>(`[${WINDOW_FIT_SCROLL_ATTR}]`)!;
    root.getBoundingClientRect = () => ({ height: rootHeight }) as DOMRect;
    Object.defineProperty(scroller, 'scrollHeight', { value: 400 + overflow });
    Object.defineProperty(scroller, 'clientHeight', { value: 400 });
  }

  it('grows the window by what the sign-in screen overflows, in logical pixels', async () => {
    layout(600, 90.4);
    const bridge = installFakeBridge({
      'plugin:window|inner_size': () => ({ width: 1120, height: 1200 }),
      'plugin:window|scale_factor': () => 2,
      'plugin:window|current_monitor': () => ({
        scaleFactor: 2,
        workArea: { position: { x: 0, y: 0 }, size: { width: 3840, height: 2000 } },
      }),
      'plugin:window|set_size': () => null,
    });
    await fitWindowToContent();
    expect(bridge.calls.find((call) => call.cmd === 'plugin:window|set_size')?.args).toEqual({ width: 560, height: 691 });
  });

  it('leaves a window within 4 pixels of the target alone', async () => {
    layout(600, 3);
    const bridge = installFakeBridge({
      'plugin:window|inner_size': () => ({ width: 560, height: 600 }),
      'plugin:window|scale_factor': () => 1,
      'plugin:window|current_monitor': () => null,
      'plugin:window|set_size': () => null,
    });
    await fitWindowToContent();
    expect(bridge.count('plugin:window|set_size')).toBe(0);
  });

  it('logs a failure and carries on', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installFakeBridge({ 'plugin:window|inner_size': () => Promise.reject(new Error('no window')) });
    await expect(fitWindowToContent()).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith('Failed to fit window to content', expect.any(Error));
  });
});
