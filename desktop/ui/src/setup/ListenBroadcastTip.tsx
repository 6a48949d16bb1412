import { useState } from 'react';
import { readStorage, STORAGE_KEYS, writeStorage } from '../lib/storage';
import { Icon } from '../ui/Icon';
import { Button } from '../ui/Button';

// Read once when the main tab is built; dismissing hides it for every user of this machine.
export function ListenBroadcastTip() {
  const [shown, setShown] = useState(() => readStorage(STORAGE_KEYS.listenBroadcastHelpDismissed) !== 'true');
  if (!shown) return null;
  return (
    <section className="tip-box" data-testid="listen-broadcast-tip" aria-labelledby="listen-broadcast-tip-title">
      <Icon src="/icons/info.svg" size={24} />
      <div className="tip-body">
        <h2 id="listen-broadcast-tip-title" className="tip-title">
          Listen vs Broadcast mode
        </h2>
        <p className="tip-text">
          Listen mode lets you hear the translation through your speakers. Broadcast mode sends the translation directly
          to other participants, so you won't hear it yourself.
        </p>
        <Button
          variant="link"
          onClick={() => {
            writeStorage(STORAGE_KEYS.listenBroadcastHelpDismissed, 'true');
            setShown(false);
          }}
        >
          Got it
        </Button>
      </div>
    </section>
  );
}
