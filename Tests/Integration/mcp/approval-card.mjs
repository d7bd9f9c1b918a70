// The full path through a person's approval: prepare_signing, get_job awaiting_user, the stand-in
// approval application signing with `orlenda sign` on the software card, get_job completed with its
// output, and verify_document on broker-output agreeing with pdfsig.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { exitStatus } from "./common.mjs";
import { connect, ghostscriptPDF, job, makeDocuments, makeSpool, mode, requestNames, runApp, sha256, stage, verify } from "./spool.mjs";

const orlenda = process.env.ORLENDA;
const tsaURL = readFileSync(process.env.APPROVAL_TSA_URL_FILE, "utf8").trim();
const spool = makeSpool();
const folder = makeDocuments(["contract.pdf"], ghostscriptPDF());
const client = await connect(spool, folder);
const id = await stage(client, "contract.pdf");
assert.deepEqual(await job(client, id), { jobId: id, state: "awaiting_user", cancellationRequested: false });

const input = sha256(join(folder, "contract.pdf"));
const log = await runApp([spool, "--sign-command", `${orlenda} sign`, "--expect-sha256", input], {
  ...process.env,
  KAVRO_PIN: process.env.SOFTCARD_PIN,
  KAVRO_TSA_URL: tsaURL,
});
assert.ok(
  log.some((e) => e.event === "response" && e.jobId === id && e.state === "completed"),
  JSON.stringify(log.filter((e) => e.jobId === id)),
);
const output = join(spool, "outputs", `${id}.pdf`);
assert.equal(mode(output), 0o600);
assert.deepEqual(await job(client, id), {
  jobId: id,
  state: "completed",
  cancellationRequested: false,
  inputSHA256: input,
  outputSHA256: sha256(output),
  output: { rootId: "broker-output", relativePath: `${id}.pdf` },
});
const verdict = await verify(client, "broker-output", `${id}.pdf`);
assert.equal(verdict.status, "valid", JSON.stringify(verdict));
assert.equal(verdict.signatureCount, 1);
const pdfsig = execFileSync("pdfsig", ["-nocert", output], { encoding: "utf8" });
assert.match(pdfsig, /Signature is Valid\./);
assert.match(pdfsig, /Total document signed/);

await client.close();
assert.equal(await exitStatus(), 0);
assert.deepEqual(requestNames(spool), [`${id}-cancel.json`, `${id}.json`]);
console.log("approval through the card: all checks passed");
