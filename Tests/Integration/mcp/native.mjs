// The 2026-07-28 client pinned to that revision: server/discover, tools/list and tools/call natively.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { checkListing, data, exitStatus, failure, input, resetStatus, serverParameters, verdictArguments, verdicts } from "./common.mjs";

// The client needs Node.js 20; an older one (Debian 12's own) skips with a reason.
if (Number(process.versions.node.split(".")[0]) < 20) {
  console.log(`skipped: @modelcontextprotocol/client needs Node.js 20, this is ${process.versions.node}`);
  process.exit(77);
}

resetStatus();
const client = new Client(
  { name: "orlenda-tests", version: "1.0.0" },
  { versionNegotiation: { mode: { pin: "2026-07-28" } } },
);
await client.connect(new StdioClientTransport(serverParameters));

const discovered = await client.discover();
assert.deepEqual(discovered.supportedVersions, ["2026-07-28", "2025-11-25"]);
assert.deepEqual(discovered.capabilities, { tools: {} });

const listing = await client.listTools();
checkListing(listing.tools);

const capabilities = data(await client.callTool({ name: "capabilities", arguments: {} }));
assert.deepEqual(capabilities.rootIds, ["docs"]);
const unsigned = data(await client.callTool({ name: "verify_document", arguments: input("unsigned.pdf") }));
assert.equal(unsigned.status, "no_recognized_signature");
for (const [file, status] of verdicts()) {
  const verdict = data(await client.callTool({ name: "verify_document", arguments: verdictArguments(file) }));
  assert.equal(verdict.status, status, `${file}: ${JSON.stringify(verdict)}`);
}
assert.equal(failure(await client.callTool({ name: "verify_document", arguments: input("a/../b.pdf") })), "PATH_DENIED");
assert.equal(failure(await client.callTool({ name: "cancel_job", arguments: { jobId: "not valid" } })), "INVALID_ARGUMENT");

// This revision has no ping: the client refuses to send one.
await client.close();
assert.equal(await exitStatus(), 0);
console.log("native client: all checks passed");
