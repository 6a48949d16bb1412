import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { AppState } from '../api/types';
import { appStateFixture } from '../test/appStateFixture';
import { installFakeBridge, jsonResponse } from '../test/fakeBridge';
import { lagText, SessionScreen } from './SessionScreen';
import { TranscriptExport } from './TranscriptExport';
import { exportTranscript, transcriptFileName } from './transcriptExport';

const SRT = '1\n00:00:01,000 --> 00:00:02,500\nGood morning\n\n';

function serveTranscript(status = 200) {
  const fetchMock = vi.fn(async (url: string) =>
    status === 200
      ? new Response(url.includes('format=srt') ? SRT : '[00:01] Spoken: Good morning\n', { status })
      : jsonResponse({ ok: false, error: 'There is no session transcript yet.' }, status),
  );
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TOLKARIS_BRIDGE__;
});

describe('delay indicator', () => {
  it.each([
    [2400, 1, '2.4 s behind'],
    [5230, 1.15, '5.2 s behind · speeding up'],
    [3000, undefined, '3.0 s behind'],
    [40, 1, null],
    [undefined, 1.2, null],
  ])('%s ms at %s', (behindMs, playbackRate, expected) => {
    expect(lagText(behindMs, playbackRate)).toBe(expected);
  });

  it('shows on the session screen only while the session runs', () => {
    const status = { running: true, ready: true, mode: 'testing', error: null, warning: null, behindMs: 4100, playbackRate: 1.1 };
    const screenWith = (sessionStatus: AppState['sessionStatus']) => (
      <SessionScreen
        appState={appStateFixture({ previewState: 'testing', sessionStatus })}
        stopping={false}
        onFinish={() => {}}
        onTargetLanguage={() => {}}
      />
    );
    const { rerender } = render(screenWith(status));
    expect(screen.getByTestId('session-lag')).toHaveTextContent('4.1 s behind · speeding up');
    rerender(screenWith({ ...status, running: false }));
    expect(screen.queryByTestId('session-lag')).not.toBeInTheDocument();
  });
});

describe('transcript export', () => {
  it('names files by format and the local time', () => {
    expect(transcriptFileName('srt', new Date(2026, 2, 4, 15, 7))).toBe('tolkaris-transcript-2026-03-04-1507.srt');
  });

  it('hands the transcript to the shell save dialog in the window', async () => {
    const fetchMock = serveTranscript();
    const bridge = installFakeBridge({ save_text_file: () => ({ saved: true, path: '/home/u/t.srt' }) });
    await expect(exportTranscript('srt')).resolves.toBe('saved');
    expect(String(fetchMock.mock.calls[0][0])).toMatch(/\/api\/session\/transcript\?format=srt$/);
    expect(bridge.calls[0].args).toMatchObject({ content: SRT, suggestedName: expect.stringMatching(/\.srt$/) });

    installFakeBridge({ save_text_file: () => ({ saved: false }) });
    await expect(exportTranscript('txt')).resolves.toBe('cancelled');
  });

  it('downloads the file in a browser', async () => {
    serveTranscript();
    const created = vi.fn(() => 'blob:transcript');
    const revoked = vi.fn();
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: created, revokeObjectURL: revoked }));
    const clicked: HTMLAnchorElement[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    await expect(exportTranscript('srt')).resolves.toBe('downloaded');
    expect(clicked).toHaveLength(1);
    expect(clicked[0].download).toMatch(/^tolkaris-transcript-.*\.srt$/);
    expect(revoked).toHaveBeenCalledWith('blob:transcript');
    click.mockRestore();
  });

  it('says why nothing could be exported', async () => {
    serveTranscript(404);
    installFakeBridge({ save_text_file: () => ({ saved: true }) });
    render(<TranscriptExport />);
    fireEvent.click(screen.getByRole('button', { name: 'Save as text' }));
    expect(await screen.findByRole('status')).toHaveTextContent('There is no session transcript yet.');
  });
});
