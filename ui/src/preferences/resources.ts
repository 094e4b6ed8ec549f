// Which readings of the agents' resources the user chose to see (the
// resource preferences); each is shown unless turned off.

export interface ResourceFigures {
  cpu: boolean;
  memory: boolean;
  terminals: boolean;
}

export function resourceFigures(preferences: Record<string, unknown> | undefined): ResourceFigures {
  const chosen = preferences?.resourceManager as Record<string, unknown> | null | undefined;
  return {
    cpu: chosen?.showCpu !== false,
    memory: chosen?.showMemory !== false,
    terminals: chosen?.showTerminals !== false,
  };
}
