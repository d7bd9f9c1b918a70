// Unattended signing through the 2025-11-25 SDK: the server started under a strict umask with the PIN
// in the environment the host gives it, sign_document with a request timeout above the server's
// 120-second watchdog. Prints the result's data as its last line for the card bench to check.
//   UNATTENDED_OUTPUT, UNATTENDED_FINGERPRINT, UNATTENDED_PIN, KAVRO_TSA_URL, KAVRO_SM_MASTER and
//   KAVRO_SM_HOST_SERIAL in the environment; the document is contract.pdf in DOCS_DIR.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { data, docs, exitStatus, program, resetStatus, statusFile } from "./common.mjs";

const env = process.env;
resetStatus();
const client = new Client({ name: "orlenda-tests", version: "1.0.0" });
await client.connect(
  new StdioClientTransport({
    command: "/bin/sh",
    args: [
      "-c", 'umask 0277; "$0" "$@"; echo $? > "$STATUS_FILE"', program, "--root", `docs=${docs}`,
      "--allow-unattended-signing", "--signing-certificate-sha256", env.UNATTENDED_FINGERPRINT,
      "--signing-output-directory", env.UNATTENDED_OUTPUT, "--pin-source", "env:ORLENDA_PIN",
    ],
    // What a host must give the server: the PIN variable, the time-stamping address and the card's
    // secure-messaging settings.
    env: {
      PATH: "/usr/bin:/bin",
      LANG: "C.UTF-8",
      STATUS_FILE: statusFile,
      ORLENDA_PIN: env.UNATTENDED_PIN,
      KAVRO_TSA_URL: env.KAVRO_TSA_URL,
      KAVRO_SM_MASTER: env.KAVRO_SM_MASTER,
      KAVRO_SM_HOST_SERIAL: env.KAVRO_SM_HOST_SERIAL,
    },
    stderr: "inherit",
  }),
);
const { tools } = await client.listTools();
assert.deepEqual(
  tools.map((t) => t.name),
  ["capabilities", "verify_document", "prepare_signing", "sign_document", "get_job", "cancel_job"],
);
const capabilities = data(await client.callTool({ name: "capabilities", arguments: {} }));
assert.equal(capabilities.unattendedSigningAvailable, true);
assert.deepEqual(capabilities.rootIds, ["docs", "unattended-output"]);

const signed = data(
  await client.callTool(
    { name: "sign_document", arguments: { input: { rootId: "docs", relativePath: "contract.pdf" }, format: "PAdES-T" } },
    undefined,
    { timeout: 150000 },
  ),
);
const verdict = data(await client.callTool({ name: "verify_document", arguments: { input: signed.output } }));
assert.equal(verdict.status, "valid", JSON.stringify(verdict));
await client.close();
assert.equal(await exitStatus(), 0);
console.log(JSON.stringify(signed));
