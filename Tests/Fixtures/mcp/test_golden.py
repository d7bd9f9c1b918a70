"""Checks the golden tools/list answers: strict JSON, every schema valid under draft 2020-12, the
catalogue's own rules (closed objects, annotations), and the four files agreeing with each other."""

import json
import os
import unittest

from jsonschema import Draft202012Validator

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = "golden-tools-list.json"
LEGACY = "golden-tools-list-legacy.json"
NATIVE_UNATTENDED = "golden-tools-list-unattended.json"
LEGACY_UNATTENDED = "golden-tools-list-unattended-legacy.json"
ALL_FILES = [NATIVE, LEGACY, NATIVE_UNATTENDED, LEGACY_UNATTENDED]

DEFAULT_ORDER = ["capabilities", "verify_document", "prepare_signing", "get_job", "cancel_job"]
UNATTENDED_ORDER = ["capabilities", "verify_document", "prepare_signing", "sign_document", "get_job",
                    "cancel_job"]
READ_ONLY = {"capabilities", "verify_document", "get_job"}
SERVER_INFO = {"io.modelcontextprotocol/serverInfo": {"name": "orlenda-mcp", "version": "1"}}
FAILURE_MESSAGE = "The operation could not be completed."
FAILURE_CODES = ["INVALID_ARGUMENT", "PATH_DENIED", "LIMIT_EXCEEDED", "UNSUPPORTED", "BROKER_UNAVAILABLE",
                 "UNKNOWN_JOB", "CREDENTIAL_UNAVAILABLE", "SIGNING_DISABLED", "PIN_INCORRECT", "PIN_BLOCKED",
                 "CARD_CHANGED", "NO_CARD", "OUTCOME_UNKNOWN", "NETWORK_FAILED"]


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def _no_constant(name):
    raise ValueError("non-JSON number %s" % name)


def load(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return json.loads(f.read().decode("utf-8"), object_pairs_hook=_no_duplicates,
                          parse_constant=_no_constant)


def subschemas(schema, path="$"):
    """Every schema node below (and including) a schema, with its path."""
    yield path, schema
    for key, value in schema.get("properties", {}).items():
        yield from subschemas(value, "%s.properties.%s" % (path, key))
    if "items" in schema:
        yield from subschemas(schema["items"], path + ".items")
    for i, member in enumerate(schema.get("oneOf", [])):
        yield from subschemas(member, "%s.oneOf[%d]" % (path, i))


def tools_by_name(result):
    return {t["name"]: t for t in result["tools"]}


class GoldenFiles(unittest.TestCase):
    def test_files_are_strict_json_objects(self):
        for name in ALL_FILES:
            with self.subTest(file=name):
                self.assertIsInstance(load(name), dict)

    def test_every_schema_is_valid_draft_2020_12(self):
        for name in ALL_FILES:
            for tool in load(name)["tools"]:
                for key in ("inputSchema", "outputSchema"):
                    for path, schema in subschemas(tool[key]):
                        with self.subTest(file=name, tool=tool["name"], schema=key + path[1:]):
                            Draft202012Validator.check_schema(schema)

    def test_every_object_schema_is_closed_and_requires_only_its_properties(self):
        for name in ALL_FILES:
            for tool in load(name)["tools"]:
                for key in ("inputSchema", "outputSchema"):
                    for path, schema in subschemas(tool[key]):
                        if schema.get("type") != "object" or "oneOf" in schema:
                            continue
                        with self.subTest(file=name, tool=tool["name"], schema=key + path[1:]):
                            self.assertIs(schema.get("additionalProperties"), False)
                            self.assertLessEqual(set(schema["required"]), set(schema["properties"]))
                            self.assertEqual(len(schema["required"]), len(set(schema["required"])))

    def test_descriptors_have_exactly_the_catalogue_keys_and_hints(self):
        for name in ALL_FILES:
            for tool in load(name)["tools"]:
                with self.subTest(file=name, tool=tool["name"]):
                    self.assertEqual(set(tool), {"name", "description", "inputSchema", "outputSchema",
                                                 "annotations"})
                    ro = tool["name"] in READ_ONLY
                    self.assertEqual(tool["annotations"],
                                     {"readOnlyHint": ro, "destructiveHint": False, "openWorldHint": not ro})

    def test_order_and_envelopes(self):
        cases = [
            (NATIVE, DEFAULT_ORDER, True),
            (LEGACY, DEFAULT_ORDER, False),
            (NATIVE_UNATTENDED, UNATTENDED_ORDER, True),
            (LEGACY_UNATTENDED, UNATTENDED_ORDER, False),
        ]
        for name, order, native in cases:
            with self.subTest(file=name):
                result = load(name)
                self.assertEqual([t["name"] for t in result["tools"]], order)
                rest = {k: v for k, v in result.items() if k != "tools"}
                if native:
                    self.assertEqual(rest, {"_meta": SERVER_INFO, "resultType": "complete", "ttlMs": 0,
                                            "cacheScope": "private"})
                    # The cache lifetime is the integer 0, never false.
                    self.assertIs(type(result["ttlMs"]), int)
                else:
                    self.assertEqual(rest, {})

    def test_files_agree_on_every_descriptor(self):
        native = load(NATIVE)["tools"]
        self.assertEqual(load(LEGACY)["tools"], native)
        unattended = load(NATIVE_UNATTENDED)["tools"]
        self.assertEqual(load(LEGACY_UNATTENDED)["tools"], unattended)
        self.assertEqual([t for t in unattended if t["name"] != "sign_document"], native)


class OutputSchemasSeparateSuccessFromFailure(unittest.TestCase):
    """Each structured content must match exactly one branch of the tool's oneOf, as the clients'
    schema checks demand of every tool result, failures included."""

    SUCCESS = {
        "capabilities": {
            "product": "Orlenda", "protocolVersion": "2026-07-28", "rootIds": ["broker-output", "docs"],
            "verificationFormats": ["PDF", "XAdES"], "desktopApprovalBrokerAvailable": True,
            "signingFormat": "PAdES-T", "unattendedSigningAvailable": False},
        "verify_document": {
            "status": "incomplete", "mode": "offline", "revocationChecked": False, "signatureCount": 1,
            "signatures": [{"index": 1, "kind": "XAdES", "level": "XAdES-BES", "contentIntact": False,
                            "signatureValid": True, "chainTrusted": True, "missingDocumentCount": 1}]},
        "prepare_signing": {"jobId": "j-1", "state": "awaiting_user", "cancellationRequested": False},
        "sign_document": {"state": "completed", "inputSHA256": "ab" * 32, "outputSHA256": "cd" * 32,
                          "output": {"rootId": "unattended-output", "relativePath": "a.pdf"}},
        "get_job": {"jobId": "j-1", "state": "completed", "cancellationRequested": False,
                    "inputSHA256": "ab" * 32, "outputSHA256": "cd" * 32,
                    "output": {"rootId": "broker-output", "relativePath": "j-1.pdf"}},
        "cancel_job": {"jobId": "j-1", "state": "failed", "cancellationRequested": True,
                       "errorCode": "USER_CANCELLED"},
    }

    def test_success_and_failure_contents_validate(self):
        for name, tool in tools_by_name(load(NATIVE_UNATTENDED)).items():
            validator = Draft202012Validator(tool["outputSchema"])
            with self.subTest(tool=name, content="success"):
                validator.validate({"schemaVersion": 1, "ok": True, "data": self.SUCCESS[name]})
            for code in FAILURE_CODES:
                with self.subTest(tool=name, content=code):
                    validator.validate({"schemaVersion": 1, "ok": False,
                                        "error": {"code": code, "retryable": False, "message": FAILURE_MESSAGE}})

    def test_contents_the_server_never_sends_are_refused(self):
        tools = tools_by_name(load(NATIVE_UNATTENDED))
        bad = [
            ("capabilities", {"schemaVersion": 1, "ok": True, "data": dict(self.SUCCESS["capabilities"], x=1)}),
            ("capabilities", {"schemaVersion": 1, "ok": True, "data": dict(self.SUCCESS["capabilities"],
                                                                           rootIds=["r%d" % i for i in range(33)])}),
            ("verify_document", {"schemaVersion": 1, "ok": True, "data": dict(self.SUCCESS["verify_document"],
                                                                              status="unknown")}),
            ("get_job", {"schemaVersion": 1, "ok": True, "data": {"jobId": "j-1"}}),
            ("get_job", {"schemaVersion": 2, "ok": True, "data": self.SUCCESS["get_job"]}),
            ("get_job", {"schemaVersion": 1, "ok": True, "data": self.SUCCESS["get_job"],
                         "error": {"code": "X", "retryable": False, "message": FAILURE_MESSAGE}}),
            ("cancel_job", {"schemaVersion": 1, "ok": False,
                            "error": {"code": "X", "retryable": False, "message": "m" * 129}}),
            ("sign_document", {"schemaVersion": 1, "ok": True, "data": dict(self.SUCCESS["sign_document"],
                                                                            state="signing")}),
        ]
        for name, content in bad:
            with self.subTest(tool=name, content=content):
                self.assertFalse(Draft202012Validator(tools[name]["outputSchema"]).is_valid(content))

    def test_input_schemas_accept_the_documented_arguments_only(self):
        tools = tools_by_name(load(NATIVE_UNATTENDED))
        ref = {"rootId": "docs", "relativePath": "a.pdf"}
        cases = [
            ("capabilities", {}, True),
            ("capabilities", {"x": 1}, False),
            ("verify_document", {"input": ref}, True),
            ("verify_document", {"input": ref, "detachedRootId": "docs"}, True),
            ("verify_document", {"input": dict(ref, relativePath="p" * 1025)}, False),
            ("prepare_signing", {"input": ref, "format": "PAdES-T"}, True),
            ("prepare_signing", {"input": ref, "format": "PAdES-B"}, False),
            ("sign_document", {"input": ref}, False),
            ("get_job", {"jobId": "j" * 64}, True),
            ("cancel_job", {"jobId": "j" * 65}, False),
        ]
        for name, arguments, valid in cases:
            with self.subTest(tool=name, arguments=arguments):
                self.assertIs(Draft202012Validator(tools[name]["inputSchema"]).is_valid(arguments), valid)


if __name__ == "__main__":
    unittest.main()
