export function bootErrorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return String(error);
}

export function BootError({ error }: { error: unknown }) {
  return (
    <div className="tolkaris-boot" data-tolkaris-boot="true" data-tolkaris-boot-error="true" role="alert">
      Tolkaris could not start.
      <br />
      {bootErrorMessage(error)}
    </div>
  );
}
