// A second XAdES implementation's verdict: xadesjs (on xmldsigjs) with Node's webcrypto.
//
//   XADESJS_NODE_MODULES=DIR/node_modules node xadesjs_verify.js MANIFEST.json
//
// MANIFEST is a JSON array of {"xml": path, "dir": folder}; a reference "file:/NAME" is answered
// with the bytes of folder/NAME (NAME as the XML reader decoded the URI). Prints one JSON array of
// {"xml", "valid", "references", "error"} in manifest order; exits 0 when every document verifies.
"use strict";

const fs = require("fs");
const path = require("path");

const modules = process.env.XADESJS_NODE_MODULES;
if (!modules) {
  console.error("XADESJS_NODE_MODULES is not set");
  process.exit(2);
}
const xadesjs = require(path.join(modules, "xadesjs"));
const xmldom = require(path.join(modules, "@xmldom/xmldom"));
const xpath = require(path.join(modules, "xpath"));

xadesjs.setNodeDependencies({
  XMLSerializer: xmldom.XMLSerializer,
  DOMParser: xmldom.DOMParser,
  DOMImplementation: xmldom.DOMImplementation,
  xpath,
});
xadesjs.Application.setEngine("NodeJS", globalThis.crypto);

// xadesjs 2.6.8 cannot load any xades:CompleteRevocationRefs: its CRLRefs and OCSPRefs
// collections have no item type, its ResponderID and ProducedAt elements carry the names
// "OCSPIdentifier" and "IssueTime", and both branches of the ResponderID choice are required. These
// declarations are set to the XAdES 1.3.2 schema here; nothing else of the library is changed.
const x = xadesjs.xml;
if (!x.CRLRefs.parser) x.CRLRefs.parser = x.CRLRef;
if (!x.OCSPRefs.parser) x.OCSPRefs.parser = x.OCSPRef;
x.ResponderID.localName = "ResponderID";
x.OCSPIdentifier.items.ResponderID.localName = "ResponderID";
x.OCSPIdentifier.items.ProducedAt.localName = "ProducedAt";
x.ResponderID.items.ByName.required = false;
x.ResponderID.items.ByKey.required = false;

async function verify(entry) {
  const result = { xml: entry.xml, valid: false, references: [] };
  try {
    const doc = xadesjs.Parse(fs.readFileSync(entry.xml, "utf8"));
    const signatures = doc.getElementsByTagNameNS("http://www.w3.org/2000/09/xmldsig#", "Signature");
    if (signatures.length !== 1) throw new Error(`${signatures.length} signatures`);
    const signed = new xadesjs.SignedXml(doc);
    signed.LoadXml(signatures[0]);
    signed.contentHandler = async (reference) => {
      const uri = reference.Uri || "";
      result.references.push(uri);
      if (!uri.startsWith("file:/")) return null;
      return new Uint8Array(fs.readFileSync(path.join(entry.dir, uri.substring(6))));
    };
    result.valid = await signed.Verify();
  } catch (e) {
    result.error = String(e && e.message ? e.message : e);
  }
  return result;
}

(async () => {
  const manifest = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const results = [];
  for (const entry of manifest) results.push(await verify(entry));
  process.stdout.write(JSON.stringify(results) + "\n");
  process.exit(results.every((r) => r.valid) ? 0 : 1);
})();
