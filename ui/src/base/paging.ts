// Long lists show a page at a time, filtered by what the user types, so a
// page with a thousand items opens as fast as one with twenty-five.

export const PAGE_SIZE = 25;

/** The items whose text holds every word of `query`, the first `limit` of them, and how many match. */
export function pageOf<T>(items: readonly T[], query: string, text: (item: T) => string, limit: number) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const matching = words.length ? items.filter((item) => words.every((word) => text(item).toLowerCase().includes(word))) : items;
  return { shown: matching.slice(0, limit), matching: matching.length };
}
