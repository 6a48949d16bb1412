// Start-up update check against the shell's updater and the hosted update policy.
export function startUpdateCheck(): void {
  /* not built yet: no update is ever offered */
}
