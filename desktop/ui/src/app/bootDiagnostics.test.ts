import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const script = readFileSync(resolve(__dirname, '../../public/boot-diagnostics.js'), 'utf8');

function bootText(): string {
  return document.getElementById('root')?.textContent ?? '';
}

describe('boot diagnostics', () => {
  const added: [string, EventListenerOrEventListenerObject, boolean | undefined][] = [];

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="root"><div class="tolkaris-boot" data-tolkaris-boot="true">Loading Tolkaris…</div></div>';
    delete document.documentElement.dataset.tolkarisMounted;
    const original = window.addEventListener.bind(window);
    vi.spyOn(window, 'addEventListener').mockImplementation((type, listener, options) => {
      added.push([type, listener as EventListenerOrEventListenerObject, options as boolean | undefined]);
      original(type, listener as EventListenerOrEventListenerObject, options);
    });
    new Function(script)();
  });

  afterEach(() => {
    for (const [type, listener, options] of added.splice(0)) window.removeEventListener(type, listener, options);
    vi.useRealTimers();
  });

  it('explains a bundle that never mounted after 12 s', () => {
    vi.advanceTimersByTime(11999);
    expect(bootText()).toBe('Loading Tolkaris…');
    vi.advanceTimersByTime(1);
    expect(bootText()).toBe(
      'Tolkaris could not start.Frontend bundle did not finish loading. Check packaged asset paths and WebView logs.',
    );
  });

  it('stays quiet when the interface mounted in time', () => {
    document.documentElement.dataset.tolkarisMounted = 'true';
    vi.advanceTimersByTime(12000);
    expect(bootText()).toBe('Loading Tolkaris…');
  });

  it('names the element whose script failed to load', () => {
    const tag = document.createElement('script');
    tag.src = 'http://localhost/assets/index.js';
    document.head.appendChild(tag);
    tag.dispatchEvent(new Event('error'));
    expect(bootText()).toBe('Tolkaris could not start.Failed to load script: http://localhost/assets/index.js');
    tag.remove();
  });

  it('counts a failed style sheet but not a failed image or sound', () => {
    for (const tag of ['img', 'audio', 'link']) {
      const element = document.createElement(tag);
      if (element instanceof HTMLLinkElement) element.rel = 'icon';
      document.body.appendChild(element);
      element.dispatchEvent(new Event('error'));
      element.remove();
    }
    expect(bootText()).toBe('Loading Tolkaris…');
    const sheet = document.createElement('link');
    sheet.rel = 'stylesheet';
    sheet.href = 'http://localhost/assets/index.css';
    document.head.appendChild(sheet);
    sheet.dispatchEvent(new Event('error'));
    expect(bootText()).toBe('Tolkaris could not start.Failed to load link: http://localhost/assets/index.css');
    sheet.remove();
  });

  it.each([
    [{ reason: new Error('boom') }, 'boom'],
    [{ reason: 'plain reason' }, 'plain reason'],
    [{ reason: undefined }, 'Unhandled promise rejection'],
  ])('shows an unhandled rejection %#', (init, message) => {
    const event = new Event('unhandledrejection') as Event & { reason?: unknown };
    event.reason = init.reason;
    window.dispatchEvent(event);
    expect(bootText()).toBe(`Tolkaris could not start.${message}`);
    expect(document.querySelector('[data-tolkaris-boot-error="true"]')).not.toBeNull();
  });
});
