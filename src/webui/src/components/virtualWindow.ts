// Which rows of a long list are in the page: the rows in view plus a margin on each side.

export interface WindowInput {
  scrollTop: number;
  viewportHeight: number;
  rowHeight: number;
  rowCount: number;
  marginRows: number;
}

// Rows [first, end) to render; always within [0, rowCount].
export function visibleWindow(w: WindowInput): { first: number; end: number } {
  if (w.rowCount <= 0 || w.rowHeight <= 0) return { first: 0, end: Math.max(0, w.rowCount) };
  const top = Math.floor(Math.max(0, w.scrollTop) / w.rowHeight);
  const shown = Math.ceil(Math.max(0, w.viewportHeight) / w.rowHeight) + 1;
  const first = Math.min(w.rowCount, Math.max(0, top - w.marginRows));
  const end = Math.min(w.rowCount, top + shown + w.marginRows);
  return { first: Math.min(first, end), end };
}
