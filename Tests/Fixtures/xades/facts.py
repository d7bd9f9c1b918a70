#!/usr/bin/python3
"""What an XML reader (python3-lxml, libxml2 underneath) finds in an XAdES signature document.

    facts.py DOCUMENT.xml

Prints one JSON object: the signature's Ids, the SignedInfo with its references, the signed and
unsigned properties, the enveloped objects, and the Canonical XML 1.0 forms (etree.tostring with
method="c14n", which renders the namespaces an element inherits) of the elements a signer digests
or signs. Written from the XML Signature and XAdES element definitions, not from the system's code.
"""

import base64
import json
import sys

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
XA = "http://uri.etsi.org/01903/v1.3.2#"
NS = {"ds": DS, "xades": XA}


def c14n(element):
    return etree.tostring(element, method="c14n").decode("utf-8")


def one(element, path):
    found = element.xpath(path, namespaces=NS)
    return found[0] if found else None


def text(element, path):
    found = one(element, path)
    return None if found is None else (found.text or "")


def digest_pair(element):
    method = one(element, "ds:DigestMethod")
    return {"digestMethod": None if method is None else method.get("Algorithm"),
            "digest": text(element, "ds:DigestValue")}


def issuer_serial(element):
    return {"issuerName": text(element, "ds:X509IssuerName"), "serial": text(element, "ds:X509SerialNumber")}


def main():
    parser = etree.XMLParser(resolve_entities=False, no_network=True, huge_tree=True)
    tree = etree.parse(sys.argv[1], parser)
    root = tree.getroot()
    signature = root if root.tag == "{%s}Signature" % DS else one(root, "//ds:Signature")
    signed_info = one(signature, "ds:SignedInfo")
    signature_value = one(signature, "ds:SignatureValue")
    facts = {
        "rootTag": root.tag,
        "signatureId": signature.get("Id"),
        "signedInfoId": signed_info.get("Id"),
        "c14nMethod": one(signed_info, "ds:CanonicalizationMethod").get("Algorithm"),
        "signatureMethod": one(signed_info, "ds:SignatureMethod").get("Algorithm"),
        "references": [],
        "signatureValueId": signature_value.get("Id"),
        "signatureValue": "".join((signature_value.text or "").split()),
        "keyInfoId": one(signature, "ds:KeyInfo").get("Id"),
        "certificates": ["".join((c.text or "").split()) for c in signature.xpath("ds:KeyInfo//ds:X509Certificate",
                                                                                  namespaces=NS)],
        "objects": [],
        "c14n": {
            "signedInfo": c14n(signed_info),
            "signatureValue": c14n(signature_value),
            "objects": [],
        },
    }
    for ref in signed_info.xpath("ds:Reference", namespaces=NS):
        entry = {"id": ref.get("Id"), "uri": ref.get("URI"), "type": ref.get("Type"),
                 "transforms": one(ref, "ds:Transforms") is not None}
        entry.update(digest_pair(ref))
        facts["references"].append(entry)

    qualifying = one(signature, "ds:Object/xades:QualifyingProperties")
    if qualifying is not None:
        facts["qualifyingTarget"] = qualifying.get("Target")
        props = one(qualifying, "xades:SignedProperties")
        facts["c14n"]["signedProperties"] = c14n(props)
        cert = one(props, "xades:SignedSignatureProperties/xades:SigningCertificate/xades:Cert")
        dop = one(props, "xades:SignedDataObjectProperties")
        facts["signedProperties"] = {
            "id": props.get("Id"),
            "signingTime": text(props, "xades:SignedSignatureProperties/xades:SigningTime"),
            "certDigest": digest_pair(one(cert, "xades:CertDigest")),
            "issuerSerial": issuer_serial(one(cert, "xades:IssuerSerial")),
            "dataObjectPropertiesId": dop.get("Id"),
            "formats": [{"objectReference": f.get("ObjectReference"),
                         "description": text(f, "xades:Description"),
                         "mimeType": text(f, "xades:MimeType")}
                        for f in dop.xpath("xades:DataObjectFormat", namespaces=NS)],
        }
        unsigned = one(qualifying, "xades:UnsignedProperties/xades:UnsignedSignatureProperties")
        facts["unsigned"] = None
        if one(qualifying, "xades:UnsignedProperties") is not None:
            facts["unsigned"] = {"children": [etree.QName(c).localname for c in unsigned]}
            stamp = one(unsigned, "xades:SignatureTimeStamp")
            if stamp is not None:
                token = one(stamp, "xades:EncapsulatedTimeStamp")
                facts["unsigned"]["timestamp"] = {
                    "id": stamp.get("Id"),
                    "c14nMethod": one(stamp, "ds:CanonicalizationMethod").get("Algorithm"),
                    "encoding": token.get("Encoding"),
                    "token": "".join((token.text or "").split()),
                }
            certs = one(unsigned, "xades:CompleteCertificateRefs")
            if certs is not None:
                facts["unsigned"]["certRefsId"] = certs.get("Id")
                facts["unsigned"]["certRefs"] = [
                    dict(digest_pair(one(c, "xades:CertDigest")), **issuer_serial(one(c, "xades:IssuerSerial")))
                    for c in certs.xpath("xades:CertRefs/xades:Cert", namespaces=NS)]
            revocation = one(unsigned, "xades:CompleteRevocationRefs")
            if revocation is not None:
                facts["unsigned"]["revocationRefsId"] = revocation.get("Id")
                facts["unsigned"]["crlRefsPresent"] = one(revocation, "xades:CRLRefs") is not None
                facts["unsigned"]["ocspRefsPresent"] = one(revocation, "xades:OCSPRefs") is not None
                facts["unsigned"]["crlRefs"] = [
                    dict(digest_pair(one(r, "xades:DigestAlgAndValue")),
                         uri=one(r, "xades:CRLIdentifier").get("URI"),
                         issuer=text(r, "xades:CRLIdentifier/xades:Issuer"),
                         issueTime=text(r, "xades:CRLIdentifier/xades:IssueTime"),
                         number=text(r, "xades:CRLIdentifier/xades:Number"))
                    for r in revocation.xpath("xades:CRLRefs/xades:CRLRef", namespaces=NS)]
                facts["unsigned"]["ocspRefs"] = [
                    dict(digest_pair(one(r, "xades:DigestAlgAndValue")),
                         uri=one(r, "xades:OCSPIdentifier").get("URI"),
                         byName=text(r, "xades:OCSPIdentifier/xades:ResponderID/xades:ByName"),
                         producedAt=text(r, "xades:OCSPIdentifier/xades:ProducedAt"))
                    for r in revocation.xpath("xades:OCSPRefs/xades:OCSPRef", namespaces=NS)]

    for obj in signature.xpath("ds:Object[@Id]", namespaces=NS):
        content = "".join((obj.text or "").split())
        facts["objects"].append({"id": obj.get("Id"), "encoding": obj.get("Encoding"),
                                 "content": base64.b64decode(content).hex()})
        facts["c14n"]["objects"].append(c14n(obj))
    print(json.dumps(facts, ensure_ascii=False))


if __name__ == "__main__":
    sys.exit(main())
