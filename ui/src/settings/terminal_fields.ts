// The text forms of the terminal settings that have no form control of
// their own: a profile's environment as NAME=value lines.

/** The environment as lines of NAME=value, by ascending name as stored. */
export function environmentText(environment: Record<string, string>): string {
  return Object.keys(environment)
    .sort()
    .map((name) => `${name}=${environment[name]}`)
    .join("\n");
}

/** The environment in NAME=value lines (empty lines skipped), or what is wrong with a line. */
export function readEnvironment(text: string): Record<string, string> | string {
  const environment: Record<string, string> = {};
  const lines = text.split("\n");
  for (const [index, line] of lines.entries()) {
    if (!line.trim()) continue;
    const equals = line.indexOf("=");
    const name = equals < 0 ? "" : line.slice(0, equals).trim();
    if (!name) return `Line ${index + 1} of the environment needs the form NAME=value.`;
    if (name in environment) return `Line ${index + 1} of the environment sets ${name} a second time.`;
    environment[name] = line.slice(equals + 1);
  }
  return environment;
}
