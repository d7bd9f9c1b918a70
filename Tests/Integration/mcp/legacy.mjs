// The 2025-11-25 SDK against orlenda-mcp: the legacy initialize path through the adapter.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { checkListing, data, exitStatus, failure, input, resetStatus, serverParameters, verdictArguments, verdicts } from "./common.mjs";

resetStatus();
const client = new Client({ name: "orlenda-tests", version: "1.0.0" });
await client.connect(new StdioClientTransport(serverParameters));
assert.equal(client.getServerVersion().name, "orlenda-mcp");
assert.deepEqual(client.getServerCapabilities(), { tools: {} });

// Listed first: the SDK then checks every structured result against its output schema.
const { tools } = await client.listTools();
checkListing(tools);

const capabilities = data(await client.callTool({ name: "capabilities", arguments: {} }));
assert.deepEqual(capabilities, {
  product: "Orlenda",
  protocolVersion: "2026-07-28",
  rootIds: ["docs"],
  verificationFormats: ["PDF", "XAdES"],
  desktopApprovalBrokerAvailable: false,
  signingFormat: "PAdES-T",
  unattendedSigningAvailable: false,
});

const unsigned = data(await client.callTool({ name: "verify_document", arguments: input("unsigned.pdf") }));
assert.deepEqual(unsigned, {
  status: "no_recognized_signature",
  mode: "offline",
  revocationChecked: false,
  signatureCount: 0,
  signatures: [],
});
for (const [file, status] of verdicts()) {
  const verdict = data(await client.callTool({ name: "verify_document", arguments: verdictArguments(file) }));
  assert.equal(verdict.status, status, `${file}: ${JSON.stringify(verdict)}`);
}

// 64 signatures fit the output schema; 65 are over the limit.
const many = data(await client.callTool({ name: "verify_document", arguments: input("signatures-64.pdf") }));
assert.equal(many.signatureCount, 64);
assert.equal(many.signatures.length, 64);
assert.equal(failure(await client.callTool({ name: "verify_document", arguments: input("signatures-65.pdf") })), "LIMIT_EXCEEDED");
// 33 detached documents missing are over the limit, with or without a detached root.
assert.equal(
  failure(await client.callTool({ name: "verify_document", arguments: verdictArguments("xades-33-missing.xml") })),
  "LIMIT_EXCEEDED",
);

// Tool failures are results, with the fixed message and a code.
assert.equal(failure(await client.callTool({ name: "verify_document", arguments: input("../escape.pdf") })), "PATH_DENIED");
assert.equal(failure(await client.callTool({ name: "verify_document", arguments: input("notes.txt") })), "UNSUPPORTED");
assert.equal(failure(await client.callTool({ name: "capabilities", arguments: { x: 1 } })), "INVALID_ARGUMENT");
assert.equal(
  failure(await client.callTool({ name: "prepare_signing", arguments: { ...input("unsigned.pdf"), format: "PAdES-T" } })),
  "BROKER_UNAVAILABLE",
);
assert.equal(failure(await client.callTool({ name: "get_job", arguments: { jobId: "J" } })), "BROKER_UNAVAILABLE");

// Malformed calls are protocol errors.
await assert.rejects(client.callTool({ name: "sign_document", arguments: {} }), (e) => e.code === -32602);
await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (e) => e.code === -32602);

await client.ping();
await client.close();
assert.equal(await exitStatus(), 0);
console.log("legacy SDK: all checks passed");
