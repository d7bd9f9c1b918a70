// Shared by the approval scripts: a fresh private spool, documents to stage, the server with that
// spool, and the stand-in approval application (Tests/Fixtures/approval) run as its README says.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { data, docs, failure, program, resetStatus, statusFile } from "./common.mjs";

export const approvalApp = process.env.APPROVAL_APP;
if (!approvalApp) {
  console.error("APPROVAL_APP must name Tests/Fixtures/approval/approval_app.py");
  process.exit(2);
}
// A PDF signed by another signer (openssl cms), which the application copies as its "signed" output.
export const signedPDF = join(docs, "signed.pdf");

// Folders this script made, removed when it ends.
const made = [];
process.on("exit", () => {
  for (const folder of made) rmSync(folder, { recursive: true, force: true });
});
function fresh(prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  made.push(folder);
  return folder;
}

// D, D/requests, D/responses and D/outputs, each with mode 0700.
export function makeSpool() {
  const base = fresh("orlenda-spool-");
  for (const folder of ["requests", "responses", "outputs"]) mkdirSync(join(base, folder), { mode: 0o700 });
  return base;
}

// A folder of unsigned documents under the given names (copies of `source`).
export function makeDocuments(names, source = join(docs, "unsigned.pdf")) {
  const folder = fresh("orlenda-docs-");
  for (const name of names) copyFileSync(source, join(folder, name));
  return folder;
}

// A two-page PDF from Ghostscript's pdfwrite, as a person's document would be.
export function ghostscriptPDF() {
  const folder = fresh("orlenda-gs-");
  writeFileSync(
    join(folder, "doc.ps"),
    "%!PS\n/Times-Roman findfont 24 scalefont setfont\n72 700 moveto (Contract, page one) show\nshowpage\n" +
      "72 700 moveto (Page two) show\nshowpage\n",
  );
  execFileSync("ps2pdf", [join(folder, "doc.ps"), join(folder, "doc.pdf")]);
  return join(folder, "doc.pdf");
}

export function sha256(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

export function requestNames(spool) {
  return readdirSync(join(spool, "requests")).sort();
}

export function mode(path) {
  return statSync(path).mode & 0o7777;
}

// The server over the spool and the documents; listed first, so the SDK checks every result's schema.
export async function connect(spool, folder, env = {}) {
  resetStatus();
  const client = new Client({ name: "orlenda-tests", version: "1.0.0" });
  await client.connect(
    new StdioClientTransport({
      command: "/bin/sh",
      args: ["-c", '"$0" "$@"; echo $? > "$STATUS_FILE"', program, "--root", `docs=${folder}`, "--broker-directory", spool],
      env: { PATH: "/usr/bin:/bin", LANG: "C.UTF-8", STATUS_FILE: statusFile, ...env },
      stderr: "inherit",
    }),
  );
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "prepare_signing"));
  return client;
}

export async function stage(client, name) {
  const staged = data(
    await client.callTool({ name: "prepare_signing", arguments: { input: { rootId: "docs", relativePath: name }, format: "PAdES-T" } }),
  );
  assert.deepEqual(Object.keys(staged).sort(), ["jobId", "state"]);
  assert.equal(staged.state, "awaiting_user");
  assert.match(staged.jobId, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
  return staged.jobId;
}

// The job's data, or its failure code.
export async function job(client, jobId, cancel = false) {
  const result = await client.callTool({ name: cancel ? "cancel_job" : "get_job", arguments: { jobId } });
  return result.isError ? failure(result) : data(result);
}

export async function verify(client, rootId, relativePath) {
  return data(await client.callTool({ name: "verify_document", arguments: { input: { rootId, relativePath } } }));
}

// The application as a child, its log lines parsed as they come.
export function startApp(args, env = process.env) {
  const child = spawn("/usr/bin/python3", [approvalApp, ...args], { env, stdio: ["ignore", "pipe", "inherit"] });
  const log = [];
  const waiters = [];
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk.toString("utf8");
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      const entry = JSON.parse(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
      log.push(entry);
      for (const w of [...waiters]) if (w.test(entry)) w.resolve(entry);
    }
  });
  const exited = new Promise((resolve) => child.on("close", (status) => resolve(status)));
  return {
    child,
    log,
    exited,
    // The first log entry, past or future, that the test accepts; fails after 60 s.
    waitFor(test) {
      const seen = log.find(test);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { test, resolve: (e) => { clearTimeout(timer); waiters.splice(waiters.indexOf(w), 1); resolve(e); } };
        const timer = setTimeout(() => reject(new Error("the application never logged what was awaited")), 60000);
        waiters.push(w);
      });
    },
  };
}

// One run over what is staged (--once), to its end.
export async function runApp(args, env = process.env) {
  const app = startApp([...args, "--once"], env);
  const status = await app.exited;
  assert.equal(status, 0, JSON.stringify(app.log.slice(-5)));
  return app.log;
}
