// orlenda-mcp as a process with the approval spool and unattended signing configured: their options
// and start-up checks, the golden listings, and the spool under a strict umask and a file system whose
// directories cannot be flushed.
#include "McpChild.hpp"
#include "McpRequests.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace orlenda_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::McpChild;
using velmora::test::ProcessOptions;
using velmora::test::ScopedEnv;
using velmora::test::TempDir;

const std::string program = ORLENDA_MCP_PATH;
// Refusals are compared with this one text whatever was wrong, so the label given to
// expectConfigurationError is what identifies a failing case.
const std::string configurationError = "error: invalid or inaccessible trusted MCP configuration.\n";
// 2 + 62 = 64 hex digits. It has letters on purpose: the accepted-configurations test upper-cases
// it and needs the text to change.
const std::string fingerprint = "3f" + std::string(62, 'a');
// 64 hex digits. The refused variants are derived from it: substr(2) leaves 62 digits, and "zz" in
// front of those 62 restores the length so that only the characters are wrong.
const std::string master = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const std::string hostSerial = "0102030405060708";

using test::call;
using test::structured;

// The path is relative to the root named by rootId, so "docs" with "a.pdf" reaches the file Layout
// writes only if the child was started with a matching --root docs=PATH.
json input(const std::string& root, const std::string& path) {
    return {{"input", {{"rootId", root}, {"relativePath", path}}}, {"format", "PAdES-T"}};
}

void makePrivate(const fs::path& path) {
    // The umask limits the mode create_directories gives, so the exact mode is set afterwards by
    // chmod, which ignores the umask. Only the last component of the path gets 0700.
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

// A spool, an output folder and a document folder, and the settings unattended signing needs.
struct Layout {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    TempDir dir;
    fs::path spool = dir / "spool", output = dir / "out", docs = dir / "docs";
    Layout() {
        // Each folder is listed separately because makePrivate sets the mode of the named folder
        // and not of the parents it creates on the way.
        for (const fs::path& p : {spool, spool / "requests", spool / "responses", spool / "outputs", output})
            makePrivate(p);
        fs::create_directories(docs);
        // A header and an end marker are enough here: prepare_signing stages this document, and no
        // test signs it.
        velmora::test::writeText(docs / "a.pdf", "%PDF-1.7\nunsigned\n%%EOF\n");
    }
    // The positions matter to callers: element 2 is the fingerprint and element 6 the PIN source.
    // The flag stands alone in element 0, and each later option is followed by its value.
    std::vector<std::string> unattended(const std::string& source = "env:ORLENDA_PIN") const {
        return {"--allow-unattended-signing",
                "--signing-certificate-sha256",
                fingerprint,
                "--signing-output-directory",
                output.string(),
                "--pin-source",
                source};
    }
    std::vector<std::string> requestNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(spool / "requests")) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a sorted expectation.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A complete set of settings, so that a refusal comes from what a case changes.
ProcessOptions signingSettings() {
    ProcessOptions options;
    options.env = {
        {"KAVRO_TSA_URL", "http://127.0.0.1:9/tsa"}, {"KAVRO_SM_MASTER", master}, {"KAVRO_SM_HOST_SERIAL", hostSerial}};
    // A configuration accepted by mistake would have a request to answer, and
    // expectConfigurationError would notice the output or the exit code.
    options.input = call(1, "capabilities") + "\n";
    return options;
}

// The first list is taken by value and extended, so a caller's base list stays as it was for the
// next case.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "--root" value rN=PATH.
std::string numberedRoot(int n, const fs::path& path) {
    // For n = 3 this gives "r3=PATH". Different names let many roots share one folder, so the
    // tests of the root limit need no further directories.
    std::string value = "r";
    value += std::to_string(n);
    value += '=';
    value += path.string();
    return value;
}

void expectConfigurationError(std::vector<std::string> arguments, const ProcessOptions& options,
                              const std::string& label) {
    // A child that ends before reading its input must fail our write, not kill us.
    velmora::ignoreSIGPIPEOnce();
    // The program is element 0 of the argument list; the cases hold just what follows it.
    arguments.insert(arguments.begin(), program);
    const auto result = velmora::test::run(arguments, options);
    EXPECT_EQ(result.exitCode, 1) << label;
    EXPECT_EQ(result.err, configurationError) << label;
    // Nothing may reach standard output, which carries the protocol, even though a request was
    // waiting.
    EXPECT_EQ(result.out, "") << label;
}

TEST(OrlendaMcpSigningOptions, RefusedConfigurations) {
    Layout layout;
    fs::create_directory(layout.dir / "open");
    ::chmod((layout.dir / "open").c_str(), 0755);
    // Private, but without the three folders a spool needs. That makes it a valid target for the
    // output folder behind the link, where the link itself is the reason to refuse, and a case of
    // its own for the spool.
    makePrivate(layout.dir / "target");
    fs::create_directory_symlink(layout.dir / "target", layout.dir / "link");
    const std::string docs = "docs=" + layout.docs.string();
    const auto base = layout.unattended();
    const auto without = [&](const std::string& option) {
        std::vector<std::string> a = base;
        const auto at = std::find(a.begin(), a.end(), option);
        // The flag takes no value, so one element goes; any other option goes together with its
        // value. The option must be in the base list, or the erase would run past the end.
        a.erase(at, at + (option == "--allow-unattended-signing" ? 1 : 2));
        return a;
    };
    // Overwrites the element after the option, so it is meant for options that have a value. For
    // the flag it would overwrite the next option's name.
    const auto replaced = [&](const std::string& option, const std::string& value) {
        std::vector<std::string> a = base;
        *(std::find(a.begin(), a.end(), option) + 1) = value;
        return a;
    };
    std::string withG = fingerprint;
    // Still 64 characters, so the length check cannot be what refuses it.
    withG[0] = 'g';
    // Most entries alter one thing in a list that is otherwise accepted. Duplicates are appended
    // to the complete base, and the option without a value is moved to the end, where no following
    // argument could be taken for its value.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"options without the flag", without("--allow-unattended-signing")},
        {"a PIN source alone", {"--root", docs, "--pin-source", "env:PIN"}},
        {"a tool alone", {"--onepassword-executable", "/usr/bin/op"}},
        {"a secret tool alone", {"--secret-tool-executable", "/usr/bin/secret-tool"}},
        {"the flag alone", {"--allow-unattended-signing"}},
        {"the flag twice", join(base, {"--allow-unattended-signing"})},
        {"no fingerprint", without("--signing-certificate-sha256")},
        {"no output folder", without("--signing-output-directory")},
        {"no PIN source", without("--pin-source")},
        {"63 digits", replaced("--signing-certificate-sha256", fingerprint.substr(1))},
        {"65 digits", replaced("--signing-certificate-sha256", fingerprint + "a")},
        {"a g", replaced("--signing-certificate-sha256", withG)},
        {"a fingerprint twice", join(base, {"--signing-certificate-sha256", fingerprint})},
        {"a PIN source twice", join(base, {"--pin-source", "env:PIN"})},
        {"an option without its value", join(without("--pin-source"), {"--pin-source"})},
        {"an output folder open to others", replaced("--signing-output-directory", (layout.dir / "open").string())},
        {"an output folder through a link", replaced("--signing-output-directory", (layout.dir / "link").string())},
        {"a missing output folder", replaced("--signing-output-directory", (layout.dir / "missing").string())},
        {"a relative output folder", replaced("--signing-output-directory", "out")},
        {"a keychain", replaced("--pin-source", "keychain:orlenda:holder")},
        {"a keychain without account", replaced("--pin-source", "keychain:orlenda")},
        {"an unknown source", replaced("--pin-source", "file:/etc/pin")},
        {"a bad variable", replaced("--pin-source", "env:PIN-1")},
        {"a reference outside op://", replaced("--pin-source", "onepassword:vault/item")},
        {"a secret tool with an env source", join(base, {"--secret-tool-executable", "/usr/bin/secret-tool"})},
        {"a relative secret tool",
         join(replaced("--pin-source", "secret-service:orlenda:holder"), {"--secret-tool-executable", "secret-tool"})},
        {"a relative 1Password tool",
         join(replaced("--pin-source", "onepassword:op://v/i"), {"--onepassword-executable", "op"})},
        {"an agent root named unattended-output", join(base, {"--root", "unattended-output=" + layout.docs.string()})},
        {"the spool twice", {"--broker-directory", layout.spool.string(), "--broker-directory", layout.spool.string()}},
        {"a spool open to others", {"--broker-directory", (layout.dir / "open").string()}},
        {"a spool without its folders", {"--broker-directory", (layout.dir / "target").string()}},
        {"a spool through a link", {"--broker-directory", (layout.dir / "link").string()}},
        {"a spool without a value", {"--broker-directory"}},
    };
    for (const auto& [label, arguments] : cases) expectConfigurationError(arguments, signingSettings(), label);

    // 32 roots of the agent's and the spool's output make 33.
    std::vector<std::string> many;
    // Names r0 to r31. The accepted test below uses 31 in the same way, so the two together fix
    // the limit at exactly 32, counting the root that the server adds itself.
    for (int i = 0; i < 32; ++i) many = join(many, {"--root", numberedRoot(i, layout.docs)});
    expectConfigurationError(join(many, {"--broker-directory", layout.spool.string()}), signingSettings(),
                             "32 roots and a spool");
    // No spool is given here, so the 33rd root is the unattended output.
    expectConfigurationError(join(base, many), signingSettings(), "32 roots and the unattended output");
}

TEST(OrlendaMcpSigningOptions, UnattendedSigningNeedsTheTimeStampingAddressAndTheCardSettings) {
    Layout layout;
    // A std::nullopt stands for a variable that is absent, as opposed to one with a bad value. The
    // long serial has 16 + 2 = 18 digits.
    const std::vector<std::pair<std::string, std::map<std::string, std::optional<std::string>>>> cases = {
        {"an address that is not http://", {{"KAVRO_TSA_URL", "https://tsa.example/"}}},
        {"an address with a space", {{"KAVRO_TSA_URL", "http://tsa example/"}}},
        {"no master value", {{"KAVRO_SM_MASTER", std::nullopt}}},
        {"a short master value", {{"KAVRO_SM_MASTER", master.substr(2)}}},
        {"a master value that is not hex", {{"KAVRO_SM_MASTER", "zz" + master.substr(2)}}},
        {"no host serial", {{"KAVRO_SM_HOST_SERIAL", std::nullopt}}},
        {"a long host serial", {{"KAVRO_SM_HOST_SERIAL", hostSerial + "00"}}},
    };
    for (const auto& [label, change] : cases) {
        // Fresh settings for each case, so that one case's change does not carry over into the
        // next.
        ProcessOptions options = signingSettings();
        for (const auto& [name, value] : change) options.env[name] = value;
        expectConfigurationError(layout.unattended(), options, label);
    }
    // A missing address is tested only when the build defines this one as empty. Unset and empty
    // must then be refused alike.
    if (std::string(VELMORA_BUILD_TSA_URL).empty()) {
        for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
            ProcessOptions options = signingSettings();
            options.env["KAVRO_TSA_URL"] = unset;
            expectConfigurationError(layout.unattended(), options, "no time-stamping address");
        }
    }
    // Without unattended signing none of them is needed.
    ProcessOptions plain;
    plain.env = {{"KAVRO_TSA_URL", std::nullopt}, {"KAVRO_SM_MASTER", std::nullopt}};
    plain.input = call(1, "capabilities") + "\n";
    velmora::ignoreSIGPIPEOnce();
    const auto result = velmora::test::run({program, "--broker-directory", layout.spool.string()}, plain);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The listing a configuration gives, on the native path or after the older revision's initialize.
json listing(const std::vector<std::string>& arguments, bool legacy) {
    // Both paths send their requests one at a time and read one line for each.
    std::vector<std::string> argv = join({program}, arguments);
    McpChild child(argv);
    if (legacy) {
        child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                   R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                   "\n");
        // The initialize reply is read and dropped; otherwise it would be taken for the tool list
        // below.
        child.line();
        child.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                   "\n");
    } else {
        child.send(test::request(1, "tools/list") + "\n");
    }
    const std::string line = child.line();
    // The child ends when its input does, so the input is closed before waiting for it.
    child.closeInput();
    EXPECT_EQ(child.wait(), 0) << child.errors();
    // Only the result is returned, so the request identifiers, 1 or 2 depending on the path, do
    // not affect the comparison.
    return json::parse(line)["result"];
}

// Parsed before comparing, so white space and key order in the fixture do not count, while the
// order of array elements does.
json golden(const std::string& name) { return json::parse(velmora::test::readText(velmora::test::fixture(name))); }

TEST(OrlendaMcpSigningOptions, AcceptedConfigurationsAndTheirListings) {
    Layout layout;
    // listing passes arguments only, so the settings have to reach the child through this
    // process's environment.
    ScopedEnv tsa("KAVRO_TSA_URL", "http://127.0.0.1:9/tsa");
    ScopedEnv sm("KAVRO_SM_MASTER", master.c_str());
    ScopedEnv serial("KAVRO_SM_HOST_SERIAL", hostSerial.c_str());
    const std::string docs = "docs=" + layout.docs.string();

    // Unattended options after the roots, an upper-case fingerprint, a 1Password tool with any source.
    std::vector<std::string> upper = layout.unattended();
    // Element 2 is the fingerprint: "3faa" becomes "3FAA". The cast is needed because toupper is
    // undefined for negative char values.
    for (char& c : upper[2]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> unattended =
        join(join({"--root", docs, "--broker-directory", layout.spool.string()}, upper),
             {"--onepassword-executable", "/opt/op"});
    EXPECT_EQ(listing(unattended, false), golden("mcp/golden-tools-list-unattended.json"));
    EXPECT_EQ(listing(unattended, true), golden("mcp/golden-tools-list-unattended-legacy.json"));
    EXPECT_EQ(listing({"--broker-directory", layout.spool.string()}, false), golden("mcp/golden-tools-list.json"));
    EXPECT_EQ(listing({"--broker-directory", layout.spool.string()}, true),
              golden("mcp/golden-tools-list-legacy.json"));
    // The same golden file serves all of these, so the listing must not depend on where the PIN
    // comes from. Element 6, the source, names the failing case.
    for (const std::vector<std::string>& other :
         {join(layout.unattended("secret-service:orlenda:holder:pin"), {"--secret-tool-executable", "/opt/st"}),
          layout.unattended("onepassword:op://Private/card/pin"), layout.unattended("secret-service:s:a")})
        EXPECT_EQ(listing(other, false), golden("mcp/golden-tools-list-unattended.json")) << other[6];

    McpChild child(join({program}, unattended));
    child.send(call(1, "capabilities") + "\n");
    const json capabilities = structured(child.line())["data"];
    // Two of the three roots were never passed with --root: the spool and the unattended output
    // each add one, which is why they count towards the root limit.
    EXPECT_EQ(capabilities["rootIds"], json::array({"broker-output", "docs", "unattended-output"}));
    EXPECT_EQ(capabilities["unattendedSigningAvailable"], true);
    EXPECT_EQ(capabilities["desktopApprovalBrokerAvailable"], true);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);

    // 31 roots and the spool's output make 32; so do 31 and the unattended output.
    std::vector<std::string> many;
    // Names r0 to r30, one fewer than in the refused case.
    for (int i = 0; i < 31; ++i) many = join(many, {"--root", numberedRoot(i, layout.docs)});
    for (const auto& arguments :
         {join(many, {"--broker-directory", layout.spool.string()}), join(many, layout.unattended())}) {
        McpChild full(join({program}, arguments));
        full.send(call(1, "capabilities") + "\n");
        EXPECT_EQ(structured(full.line())["data"]["rootIds"].size(), 32u);
        full.closeInput();
        EXPECT_EQ(full.wait(), 0);
    }
}

TEST(OrlendaMcpSpool, AStrictUmaskAndCancelRequestsAtTheEnd) {
    Layout layout;
    // With this umask a file created with mode 0600 would end up as 0400, so the mode check below
    // passes only if the mode is set explicitly. The shell keeps the umask out of the test
    // process, and exec makes the exit status the program's own.
    const std::string arguments = "umask 0277; exec '" + program + "' --root docs=" + layout.docs.string() +
                                  " --broker-directory " + layout.spool.string();
    McpChild child({"/bin/sh", "-c", arguments});
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        child.send(call(i, "prepare_signing", input("docs", "a.pdf")) + "\n");
        const json staged = structured(child.line());
        // Stops here on failure, because the next line needs the job's identifier.
        ASSERT_EQ(staged["ok"], true) << staged.dump();
        ids.push_back(staged["data"]["jobId"]);
    }
    child.send(call(10, "cancel_job", {{"jobId", ids[0]}}) + "\n");
    EXPECT_EQ(structured(child.line())["data"]["cancellationRequested"], true);
    // Asks about a different job, to show that cancelling the first left this one waiting.
    child.send(call(11, "get_job", {{"jobId", ids[1]}}) + "\n");
    EXPECT_EQ(structured(child.line())["data"],
              (json{{"jobId", ids[1]}, {"state", "awaiting_user"}, {"cancellationRequested", false}}));
    // One job is cancelled so far; the end of input makes the server request cancellation of the
    // other two.
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> expected;
    // Three jobs give six files: each request stays beside its cancel request, and the job
    // cancelled earlier still has just one.
    for (const std::string& id : ids) expected = join(expected, {id + "-cancel.json", id + ".json"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(layout.requestNames(), expected);
    for (const std::string& name : expected) {
        struct stat status {};
        ASSERT_EQ(::stat((layout.spool / "requests" / name).c_str(), &status), 0);
        // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may
        // be set either.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }
}

TEST(OrlendaMcpSpool, ADirectoryThatCannotBeFlushedStagesNothing) {
    Layout layout;
    // The sanitizer build's runtime would otherwise insist on being loaded first.
    ScopedEnv preload("LD_PRELOAD", MCP_FAIL_DIRECTORY_FSYNC_PATH);
    ScopedEnv order("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    McpChild child({program, "--root", "docs=" + layout.docs.string(), "--broker-directory", layout.spool.string()});
    // The same request succeeds in the test above, so the failing flush is what makes the
    // difference.
    child.send(call(1, "prepare_signing", input("docs", "a.pdf")) + "\n");
    const json failed = structured(child.line());
    EXPECT_EQ(failed["error"]["code"], "BROKER_UNAVAILABLE") << failed.dump();
    EXPECT_TRUE(layout.requestNames().empty()) << "the request was withdrawn";
    child.closeInput();
    // One failed request does not end the server: it still exits with 0 at the end of input.
    EXPECT_EQ(child.wait(), 0);
    // Checked again after the exit, because the end of input writes a cancel request for jobs
    // still waiting. A job remembered despite the failure would show up now.
    EXPECT_TRUE(layout.requestNames().empty()) << "and nothing was staged to cancel";
}

}  // namespace
}  // namespace orlenda_mcp
