// Put in front of every script the journey test runs in the page (the body of an async function):
// finds elements the way a user names them (role and accessible name, label, test id) and acts on
// them through DOM events, never by position. A missing element throws, naming what was sought.
const normalise = (text) => (text ?? '').replace(/\s+/g, ' ').trim();
const shown = (element) => !!element && element.getClientRects().length > 0 && !element.closest('[hidden],[aria-hidden="true"]');
const nameOf = (element) => normalise(element.getAttribute('aria-label') ?? element.textContent);
const scopeOf = (within) => (typeof within === 'string' ? byTestId(within) : within) ?? document;

function byTestId(id) {
  return [...document.querySelectorAll(`[data-testid="${id}"]`)].find(shown) ?? null;
}

// A shown button whose accessible name is `name` (or starts with it, when `prefix`).
function findButton(name, { within = document, prefix = false } = {}) {
  const buttons = [...scopeOf(within).querySelectorAll('button, [role="button"]')].filter(shown);
  return buttons.find((b) => (prefix ? nameOf(b).startsWith(name) : nameOf(b) === name)) ?? null;
}

function findHeading(name) {
  return [...document.querySelectorAll('h1, h2, h3, h4, [role="heading"]')].find((h) => shown(h) && normalise(h.textContent) === name) ?? null;
}

// The form control a <label> with exactly this text names.
function findField(label, { within = document } = {}) {
  const match = [...scopeOf(within).querySelectorAll('label')].find((l) => shown(l) && normalise(l.textContent) === label);
  return match?.control ?? null;
}

function must(found, what) {
  if (!found) throw new Error(`not on screen: ${what}`);
  return found;
}

function click(name, options = {}) {
  const button = must(findButton(name, options), `button "${name}"`);
  if (button.disabled) throw new Error(`button "${name}" is disabled`);
  button.click();
  return true;
}

// Types into a controlled input: the native setter, then the input event React listens for.
function fill(label, value, options = {}) {
  const input = must(findField(label, options), `field "${label}"`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
}

function toastTexts() {
  return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => normalise(t.textContent));
}

// Resolves once fonts, images and the icons' mask images have loaded and two frames were painted,
// so a picture taken next shows the screen whole.
async function settled() {
  const loaded = (src) => new Promise((done) => {
    const image = new Image();
    image.onload = image.onerror = done;
    image.src = src;
  });
  const masks = new Set();
  for (const element of document.querySelectorAll('[style*="mask"]')) {
    const match = /url\("?([^")]+)"?\)/.exec(getComputedStyle(element).webkitMaskImage ?? '');
    if (match) masks.add(match[1]);
  }
  await document.fonts.ready;
  await Promise.all([...[...document.images].map((i) => i.src), ...masks].map(loaded));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return true;
}
