// What a panel does with files dropped on it from the desktop: send them one after the other into
// its folder, stop at the first failure with one alert, and reload the panel in every case.
import type { ApiClient } from "./client";
import type { PanelSide } from "./types";

export interface UploadContext {
  api: Pick<ApiClient, "uploadFile">;
  side: PanelSide;
  // The panel's current path.
  path: string;
  setLoading: () => void;
  reload: () => Promise<void> | void;
  alert: (message: string) => void;
}

export function uploadTarget(folder: string, name: string): string {
  return folder === "/" ? `/${name}` : `${folder}/${name}`;
}

export async function uploadDroppedFiles(
  ctx: UploadContext,
  files: readonly File[],
): Promise<void> {
  if (files.length === 0) return;
  ctx.setLoading();
  for (const file of files) {
    try {
      await ctx.api.uploadFile(ctx.side, uploadTarget(ctx.path, file.name), file);
    } catch (err) {
      ctx.alert(
        `Upload of ${file.name} failed: ${err instanceof Error ? err.message : String(err)}`,
      );
      break;
    }
  }
  await ctx.reload();
}
