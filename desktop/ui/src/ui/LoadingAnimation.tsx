export function LoadingAnimation({ size = 80 }: { size?: number }) {
  return (
    <span className="loading-animation" style={{ width: size, height: size }} aria-hidden="true">
      <img src="/icons/Animation-1.svg" alt="" width={size} height={size} className="loading-frame loading-frame-1" />
      <img src="/icons/Animation-2.svg" alt="" width={size} height={size} className="loading-frame loading-frame-2" />
    </span>
  );
}
