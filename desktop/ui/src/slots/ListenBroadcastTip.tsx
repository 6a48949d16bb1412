// "Listen vs Broadcast mode" tip above the translation settings.
export function ListenBroadcastTip() {
  return null;
}
