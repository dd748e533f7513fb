import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { exportConnections, importConnections, kExportFileName } from "./connectionTransfer";
import { Backend } from "./testing/harness";

const backend = new Backend();
beforeAll(() => backend.start());
afterAll(() => backend.stop());
beforeEach(() => backend.reset());

const needsPassword = { status: 400, body: '{"error":"needs-password","needs_password":true}' };
const wrongPassword = { status: 400, body: '{"error":"wrong password","needs_password":false}' };
const imported = { status: 200, body: '{"imported":2}' };

function flow(answers: (string | null)[]) {
  const log: string[] = [];
  return {
    log,
    deps: {
      api: backend.api,
      askPassword: (title: string) => {
        log.push(`ask ${title}`);
        return Promise.resolve(answers.shift() ?? null);
      },
      alert: (m: string) => void log.push(`alert ${m}`),
      reloadSources: () => void log.push("reload"),
    },
  };
}

describe("importConnections", () => {
  it.each([
    ["a plain file imports and reloads", [imported], [], ["reload"], [{ data: "D" }]],
    [
      "an encrypted file asks once and imports with the password",
      [needsPassword, imported],
      ["pw"],
      ["ask File is encrypted", "reload"],
      [{ data: "D" }, { data: "D", password: "pw" }],
    ],
    [
      "cancelling the prompt changes nothing",
      [needsPassword],
      [null],
      ["ask File is encrypted"],
      [{ data: "D" }],
    ],
    [
      "an empty password changes nothing",
      [needsPassword],
      [""],
      ["ask File is encrypted"],
      [{ data: "D" }],
    ],
    [
      "a wrong password is alerted with the server's text",
      [needsPassword, wrongPassword],
      ["bad"],
      ["ask File is encrypted", "alert wrong password"],
      [{ data: "D" }, { data: "D", password: "bad" }],
    ],
    ["another failure is alerted", [wrongPassword], [], ["alert wrong password"], [{ data: "D" }]],
  ])("%s", async (_n, replies, typed, wantLog, wantBodies) => {
    const queue = [...replies];
    backend.on("POST", "/api/connections/import", () => queue.shift() ?? imported);
    const f = flow([...typed]);
    await importConnections(f.deps, "D");
    expect(f.log).toEqual(wantLog);
    expect(backend.bodies("POST", "/api/connections/import")).toEqual(wantBodies);
  });

  it("a given password that is refused is alerted, not asked again", async () => {
    backend.on("POST", "/api/connections/import", needsPassword);
    const f = flow([]);
    await importConnections(f.deps, "D", "given");
    expect(f.log).toEqual(["alert needs-password"]);
  });
});

describe("exportConnections", () => {
  it("offers the returned text under the export file name", async () => {
    backend.json("POST", "/api/connections/export", { data: '{"v":1}' });
    const got: string[] = [];
    await exportConnections(backend.api, undefined, (text, name) => void got.push(name, text));
    expect(got).toEqual([kExportFileName, '{"v":1}']);
    expect(backend.bodies("POST", "/api/connections/export")).toEqual([{}]);
  });
});
