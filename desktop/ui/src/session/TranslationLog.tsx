import type { TranslationLogEntry } from '../api/types';

export function translatedNewestFirst(log: TranslationLogEntry[] | undefined): TranslationLogEntry[] {
  return (log ?? []).filter((entry) => entry.type === 'translated').reverse();
}

/** A delay in milliseconds as seconds with one decimal ("1.2 s"); nothing when it is not known. */
export function formatLatency(latencyMs: number | undefined): string | null {
  if (typeof latencyMs !== 'number' || !Number.isFinite(latencyMs) || latencyMs < 0) return null;
  return `${(latencyMs / 1000).toFixed(1)} s`;
}

export function TranslationLog({ log }: { log: TranslationLogEntry[] | undefined }) {
  const entries = translatedNewestFirst(log);
  return (
    <section className="translation-log" aria-labelledby="translation-log-label">
      <div id="translation-log-label" className="field-label">
        Translation log:
      </div>
      {entries.length === 0 ? (
        <div className="translation-log-empty">Translation will appear here when you start speaking</div>
      ) : (
        <ol className="translation-log-list" data-testid="translation-log">
          {entries.map((entry, index) => {
            const latency = formatLatency(entry.latencyMs);
            return (
              <li
                key={entry.id}
                className={`log-entry${index === 0 ? ' log-entry-latest' : ''}`}
                data-testid="translation-log-entry"
              >
                <div className="log-entry-head">
                  <span className="log-entry-caption">{index === 0 ? 'Latest translation' : 'Translation'}</span>
                  <span className="log-entry-meta">
                    <span className="log-entry-time">{entry.timestamp}</span>
                    {latency ? (
                      <span className="log-entry-latency" title="Delay of this translation" data-testid="log-entry-latency">
                        {latency}
                      </span>
                    ) : null}
                  </span>
                </div>
                <div className="log-entry-text">{entry.text}</div>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}
