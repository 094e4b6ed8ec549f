// The rows of a virtualised list that the viewport shows: fixed-height rows,
// a few beyond each edge, never more than a bound.

export interface RowWindow {
  first: number;
  last: number; // exclusive
}

export function rowWindow(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 10, cap = 200): RowWindow {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const visible = Math.ceil(Math.max(0, viewport) / rowHeight) + 2 * overscan;
  const last = Math.min(count, first + Math.min(cap, visible));
  return { first: Math.min(first, last), last };
}

/** True when the viewport is within `rows` rows of the end of what is loaded. */
export function nearEnd(scrollTop: number, viewport: number, rowHeight: number, count: number, rows = 40): boolean {
  return scrollTop + viewport >= (count - rows) * rowHeight;
}
