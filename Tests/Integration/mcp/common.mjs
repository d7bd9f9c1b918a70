// Shared by the SDK scripts: the server under test, started through a shell that records its exit
// status, and the checks that both protocol revisions share.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";

export const [program, docs, statusFile] = process.argv.slice(2);
if (!program || !docs || !statusFile) {
  console.error("usage: node <script> ORLENDA_MCP DOCS_DIR STATUS_FILE");
  process.exit(2);
}

// The SDKs pass on only a handful of variables by default: name every one the server gets.
export const serverParameters = {
  command: "/bin/sh",
  args: ["-c", '"$0" "$@"; echo $? > "$STATUS_FILE"', program, "--root", `docs=${docs}`],
  env: { PATH: "/usr/bin:/bin", LANG: "C.UTF-8", STATUS_FILE: statusFile },
  stderr: "inherit",
};

export function resetStatus() {
  rmSync(statusFile, { force: true });
}

// The status the server ended with, once the shell has written it.
export async function exitStatus() {
  for (let i = 0; i < 200; i++) {
    try {
      const text = readFileSync(statusFile, "utf8").trim();
      if (text !== "") return Number(text);
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return undefined;
}

export const fixedMessage = "The operation could not be completed.";

export function checkListing(tools) {
  assert.deepEqual(
    tools.map((t) => t.name),
    ["capabilities", "verify_document", "prepare_signing", "get_job", "cancel_job"],
  );
  const readOnly = { capabilities: true, verify_document: true, prepare_signing: false, get_job: true, cancel_job: false };
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, {
      readOnlyHint: readOnly[tool.name],
      destructiveHint: false,
      openWorldHint: !readOnly[tool.name],
    });
    assert.equal(tool.inputSchema.type, "object");
    assert.deepEqual(tool.outputSchema.oneOf.length, 2);
  }
}

export function data(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.structuredContent.ok, true);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent.data;
}

export function failure(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  const error = result.structuredContent.error;
  assert.equal(error.message, fixedMessage);
  assert.equal(error.retryable, false);
  return error.code;
}

export function input(relativePath) {
  return { input: { rootId: "docs", relativePath } };
}

// The arguments of a verdict call: XML signatures read their detached documents beneath the same root.
export function verdictArguments(relativePath) {
  return relativePath.endsWith(".xml") ? { ...input(relativePath), detachedRootId: "docs" } : input(relativePath);
}

// The documents of the verdict table and the status each must get: "<file>:<status>" pairs in the
// environment's VERDICTS, so the table follows the fixtures the build made.
export function verdicts() {
  return (process.env.VERDICTS ?? "")
    .split(",")
    .filter((entry) => entry !== "")
    .map((entry) => entry.split(":"));
}
