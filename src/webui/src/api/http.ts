// The two request helpers under every ApiClient method.

// A failed answer. The message is what the server said, as readable as the answer allows.
export class ApiError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

// The message of a failed answer: the JSON field `error` when the body is JSON holding a
// non-null one; else the whole body when it is JSON; else (empty, not JSON, unreadable) the
// status line. An empty message becomes the status line too.
export function errorMessage(status: number, statusText: string, body: string | undefined): string {
  const statusLine = `${status} ${statusText}`;
  let message = statusLine;
  if (body !== undefined && body !== "") {
    try {
      const value: unknown = JSON.parse(body);
      const field =
        typeof value === "object" && value !== null
          ? (value as Record<string, unknown>).error
          : undefined;
      message = field !== undefined && field !== null ? String(field) : body;
    } catch {
      message = statusLine;
    }
  }
  return message === "" ? statusLine : message;
}

// Sends one request; a status outside 200-299 rejects with an ApiError, success gives the
// parsed JSON body. A request that cannot be sent rejects with the fetch facility's own error.
export async function json<T>(fetchFn: FetchFn, url: string, init?: RequestInit): Promise<T> {
  const res = await fetchFn(url, init);
  if (res.status < 200 || res.status > 299) {
    let body: string | undefined;
    try {
      body = await res.text();
    } catch {
      body = undefined;
    }
    throw new ApiError(res.status, errorMessage(res.status, res.statusText, body));
  }
  return (await res.json()) as T;
}

// POST with the JSON content type, also when there is no body; undefined members of the body
// are left out.
export function post<T>(fetchFn: FetchFn, url: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method: "POST", headers: { "Content-Type": "application/json" } };
  if (body !== undefined) init.body = JSON.stringify(body);
  return json<T>(fetchFn, url, init);
}
