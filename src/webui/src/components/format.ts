// Byte counts as people read them: B unchanged, larger units with one decimal, up to TB.
const kUnits = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} ${kUnits[0]}` : `${value.toFixed(1)} ${kUnits[unit]}`;
}
