// A plan's work items in waves: an item runs in the wave after the last of
// the items it depends on. Items whose dependencies are unknown or circular
// are put in a last wave of their own, so that nothing disappears.

export interface Dependent {
  id: string;
  dependsOn: string[];
}

export function waves<T extends Dependent>(items: T[]): T[][] {
  const byId = new Map(items.map((item) => [item.id, item]));
  const level = new Map<string, number>();
  const visiting = new Set<string>();
  const broken = new Set<string>();

  const depth = (item: T): number => {
    const known = level.get(item.id);
    if (known !== undefined) return known;
    if (visiting.has(item.id)) {
      broken.add(item.id);
      return -1;
    }
    visiting.add(item.id);
    let result = 0;
    for (const dependency of item.dependsOn) {
      const parent = byId.get(dependency);
      const parentDepth = parent ? depth(parent) : -1;
      if (parentDepth < 0) {
        result = -1;
        break;
      }
      result = Math.max(result, parentDepth + 1);
    }
    visiting.delete(item.id);
    if (result < 0) broken.add(item.id);
    level.set(item.id, result);
    return result;
  };

  const out: T[][] = [];
  const stray: T[] = [];
  for (const item of items) {
    const at = depth(item);
    if (at < 0 || broken.has(item.id)) stray.push(item);
    else (out[at] ??= []).push(item);
  }
  const dense = out.filter((wave) => wave !== undefined);
  if (stray.length) dense.push(stray);
  return dense;
}
