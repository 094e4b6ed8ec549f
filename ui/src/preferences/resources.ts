// Which readings of the agents' resources the user chose to see (the
// resource preferences); each is shown unless turned off, and none while
// watching the resources is switched off.

export interface ResourceFigures {
  watched: boolean;
  cpu: boolean;
  memory: boolean;
  terminals: boolean;
}

export function resourceFigures(preferences: { resourceManager?: unknown } | undefined): ResourceFigures {
  const chosen = preferences?.resourceManager as Record<string, unknown> | null | undefined;
  return {
    watched: chosen?.enabled !== false,
    cpu: chosen?.showCpu !== false,
    memory: chosen?.showMemory !== false,
    terminals: chosen?.showTerminals !== false,
  };
}
