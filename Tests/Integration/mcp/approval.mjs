// The 2025-11-25 SDK, orlenda-mcp with an approval spool, and the stand-in approval application:
// staging, polling, the application's bad responses, cancellation while waiting and while signing,
// the sixteen-job limit and the cancel requests every staged job gets when the client closes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { exitStatus } from "./common.mjs";
import { connect, job, makeDocuments, makeSpool, mode, requestNames, runApp, sha256, signedPDF, stage, startApp, verify } from "./spool.mjs";

// Every staged job has exactly its request and its cancel request.
function expectCancelled(spool, ids) {
  assert.deepEqual(requestNames(spool), ids.flatMap((id) => [`${id}-cancel.json`, `${id}.json`]).sort());
  for (const name of requestNames(spool)) assert.equal(mode(join(spool, "requests", name)), 0o600, name);
}

{
  const spool = makeSpool();
  const cases = [
    // [document, the application's decision, what get_job must show (data, or a failure code)]
    ["mode0644.pdf", "approve,mode0644", { state: "awaiting_user" }],
    ["wrong-id.pdf", "approve,wrong-job-id", "BROKER_UNAVAILABLE"],
    ["upper.pdf", "approve,upper-hash", { state: "completed", output: true }],
    ["unknown-code.pdf", "decline=BUSY,unknown-code", { state: "failed", input: true }],
    ["not-json.pdf", "approve,not-json", "BROKER_UNAVAILABLE"],
    ["oversize.pdf", "approve,oversize", { state: "awaiting_user" }],
    ["at-limit.pdf", "approve,pad=8192", { state: "completed", output: true, hashes: true }],
    ["pin.pdf", "decline=PIN_INCORRECT", { state: "failed", errorCode: "PIN_INCORRECT", input: true }],
    ["declined.pdf", "decline", { state: "cancelled", errorCode: "USER_CANCELLED", input: true }],
    ["expired.pdf", "decline=EXPIRED", { state: "expired", errorCode: "EXPIRED", input: true }],
  ];
  const folder = makeDocuments(["twice.pdf", "waiting.pdf", "slow.pdf", ...cases.map(([name]) => name)]);
  const client = await connect(spool, folder);
  const staged = [];

  // Before any response: awaiting_user. Two cancellations write one cancel file.
  const twice = await stage(client, "twice.pdf");
  staged.push(twice);
  assert.deepEqual(await job(client, twice), { jobId: twice, state: "awaiting_user", cancellationRequested: false });
  for (let i = 0; i < 2; i++) assert.equal((await job(client, twice, true)).cancellationRequested, true);
  assert.deepEqual(requestNames(spool), [`${twice}-cancel.json`, `${twice}.json`]);

  const ids = {};
  for (const [name] of cases) staged.push((ids[name] = await stage(client, name)));
  const rules = cases.flatMap(([name, decision]) => ["--rule", `${name}=${decision}`]);
  await runApp([spool, "--policy", "ignore", "--output-pdf", signedPDF, ...rules]);
  for (const [name, decision, expected] of cases) {
    const id = ids[name];
    const shown = await job(client, id);
    if (typeof expected === "string") {
      assert.equal(shown, expected, `${decision}: ${JSON.stringify(shown)}`);
      continue;
    }
    const wanted = { jobId: id, state: expected.state, cancellationRequested: false };
    if (expected.errorCode) wanted.errorCode = expected.errorCode;
    if (expected.input || expected.hashes) wanted.inputSHA256 = sha256(join(folder, name));
    if (expected.hashes) wanted.outputSHA256 = sha256(join(spool, "outputs", `${id}.pdf`));
    if (expected.output) wanted.output = { rootId: "broker-output", relativePath: `${id}.pdf` };
    assert.deepEqual(shown, wanted, decision);
  }
  // The application's output, read back through the root the server names.
  const atLimit = ids["at-limit.pdf"];
  assert.equal(sha256(join(spool, "outputs", `${atLimit}.pdf`)), sha256(signedPDF));
  assert.equal((await verify(client, "broker-output", `${atLimit}.pdf`)).status, "valid");

  // Cancelled while the person has not decided yet, and while the card is at work.
  const app = startApp([
    spool, "--policy", "ignore",
    "--rule", "waiting.pdf=approve,delay=30", "--rule", "slow.pdf=approve",
    "--sign-command", `/bin/sh -c 'sleep 2; cp "$1" "$2"' signer`, "--max-seconds", "90",
  ]);
  await app.waitFor((e) => e.event === "start");
  const waiting = await stage(client, "waiting.pdf");
  staged.push(waiting);
  await app.waitFor((e) => e.event === "request" && e.jobId === waiting);
  assert.equal((await job(client, waiting, true)).cancellationRequested, true);
  await app.waitFor((e) => e.event === "response" && e.jobId === waiting && e.state === "cancelled");
  assert.deepEqual(await job(client, waiting), {
    jobId: waiting, state: "cancelled", cancellationRequested: true, inputSHA256: sha256(join(folder, "waiting.pdf")),
  });

  const slow = await stage(client, "slow.pdf");
  staged.push(slow);
  await app.waitFor((e) => e.event === "sign_started" && e.jobId === slow);
  const signing = await job(client, slow, true);
  assert.equal(signing.state, "signing");
  assert.equal(signing.cancellationRequested, true);
  await app.waitFor((e) => e.event === "response" && e.jobId === slow && e.state === "completed");
  const done = await job(client, slow);
  assert.equal(done.state, "completed", "a signing under way is not undone");
  assert.deepEqual(done.output, { rootId: "broker-output", relativePath: `${slow}.pdf` });
  assert.equal(done.outputSHA256, sha256(join(spool, "outputs", `${slow}.pdf`)));
  app.child.kill("SIGTERM");
  assert.equal(await app.exited, 0);

  await client.close();
  assert.equal(await exitStatus(), 0);
  expectCancelled(spool, staged);
}

{
  // Sixteen jobs in a process's life, all completed; the seventeenth is refused.
  const spool = makeSpool();
  const names = Array.from({ length: 17 }, (_, i) => `document-${i + 1}.pdf`);
  const folder = makeDocuments(names);
  const client = await connect(spool, folder);
  const ids = [];
  for (const name of names.slice(0, 16)) ids.push(await stage(client, name));
  await runApp([spool, "--output-pdf", signedPDF]);
  for (const id of ids) assert.equal((await job(client, id)).state, "completed");
  const refused = await client.callTool({
    name: "prepare_signing",
    arguments: { input: { rootId: "docs", relativePath: names[16] }, format: "PAdES-T" },
  });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.error.code, "LIMIT_EXCEEDED");
  await client.close();
  assert.equal(await exitStatus(), 0);
  expectCancelled(spool, ids);
}
console.log("approval spool through the SDK: all checks passed");
