// Export and import of the saved connections, as the root offers them to the connections manager.
import type { ApiClient } from "../api/client";
import { t } from "../i18n/messages";

export const kExportFileName = "ombrel-connections.json";

// Offers a text as a JSON file download through a short-lived object URL.
export function downloadText(text: string, fileName: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

export async function exportConnections(
  api: Pick<ApiClient, "exportConnections">,
  password: string | undefined,
  download: (text: string, fileName: string) => void = downloadText,
): Promise<void> {
  const text = await api.exportConnections(password);
  download(text, kExportFileName);
}

export interface ImportDeps {
  api: Pick<ApiClient, "importConnections">;
  // Resolves with the typed password, or null when cancelled.
  askPassword: (title: string) => Promise<string | null>;
  alert: (message: string) => void;
  reloadSources: () => void;
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// An encrypted file asks once for its password; a wrong password shows the server's text.
export async function importConnections(
  deps: ImportDeps,
  data: string,
  password?: string,
): Promise<void> {
  try {
    await deps.api.importConnections(data, password);
    deps.reloadSources();
    return;
  } catch (err) {
    const message = messageOf(err);
    if (!(message.includes("needs-password") && password === undefined)) {
      deps.alert(message);
      return;
    }
  }
  const typed = await deps.askPassword(t("conn_manager.import_password_title"));
  if (typed === null || typed === "") return;
  try {
    await deps.api.importConnections(data, typed);
    deps.reloadSources();
  } catch (err) {
    deps.alert(messageOf(err));
  }
}
