type Handler = (args?: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args?: Record<string, unknown> }[];
  count(cmd: string): number;
}

// Installs a scripted shell bridge; a handler that throws rejects like the shell does, with text.
export function installFakeBridge(handlers: Record<string, Handler>): FakeBridge {
  const calls: FakeBridge['calls'] = [];
  window.__TOLKARIS_BRIDGE__ = {
    async invoke(cmd: string, args?: object) {
      calls.push({ cmd, args: args as Record<string, unknown> | undefined });
      const handler = handlers[cmd];
      if (!handler) throw `unknown command ${cmd}`;
      try {
        return await handler(args as Record<string, unknown> | undefined);
      } catch (error) {
        throw error instanceof Error ? error.message : String(error);
      }
    },
  };
  return { calls, count: (cmd) => calls.filter((call) => call.cmd === cmd).length };
}

export function jsonResponse(body: unknown, status = 200, statusText = 'OK'): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    statusText,
    headers: { 'Content-Type': 'application/json' },
  });
}
