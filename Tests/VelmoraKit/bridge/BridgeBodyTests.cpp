// Request bodies as the signing routes read them: the parsed object must be what a standard JSON
// reader makes of the body, however the texts get into it.
#include "bridge/BridgeSigning.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora;

namespace {

// The view carries the body's explicit size, so malformed bytes, such as the 0xff in a later case,
// reach requestObject unchanged.
nlohmann::json parsed(const std::string& body) {
    return requestObject(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// nested(2) gives "[[]]". Placed as a member's value it adds its depth to the one level of the
// enclosing object.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(BridgeBody, ObjectsReadAsAStandardReaderReadsThem) {
    const std::string bodies[] = {
        R"({})",
        R"({"data":"QUJD","contentType":"pdf","pin":"1234"})",
        R"({"a":1,"a":"later wins"})",
        R"({"s":"esc\"aped \\ \/ \u00e9 \ud83d\ude00 \n","n":-12,"u":18446744073709551615,"f":1.5e3})",
        R"({"t":true,"f":false,"z":null,"e":"","arr":[1,"x",[],{},[{"k":["v"]}]]})",
        R"({"certificate":{"certificateBase64":"AAEC","other":{"deep":[1,2,{"k":{"a":1,"a":2}}]}}})",
        "  {\"ws\" : [ 1 , 2 ] }\r\n",
    };
    // The library's own parse is the expected value, so a repeated key must keep its last value
    // here too, at the top and deep inside.
    for (const auto& body : bodies) EXPECT_EQ(parsed(body), nlohmann::json::parse(body)) << body;
}

TEST(BridgeBody, AnythingButAnObjectIsEmpty) {
    const std::string bodies[] = {
        "",
        "[]",
        "\"text\"",
        "12",
        "null",
        "{",
        R"({"a":1} x)",
        R"({"a":1}{})",
        R"({"a":"\x"})",
        "{\"a\":\"\xff\"}",  // not UTF-8
        R"({"a":1,})",       // trailing comma
        "{\"a\":1 /* c */}",
    };
    for (const auto& body : bodies) {
        const auto object = parsed(body);
        // Both conditions are needed: a JSON null also reports empty(), but callers must get an
        // object back.
        EXPECT_TRUE(object.is_object() && object.empty()) << body;
    }
}

TEST(BridgeBody, NestingStopsAt64Levels) {
    // The object itself is the first level.
    EXPECT_EQ(parsed("{\"a\":" + nested(63) + "}"), nlohmann::json::parse("{\"a\":" + nested(63) + "}"));
    // 64 arrays inside the object make 65 levels, one too many; the 63 above make exactly 64.
    EXPECT_TRUE(parsed("{\"a\":" + nested(64) + "}").empty());
    EXPECT_TRUE(parsed("{\"a\":" + nested(100000) + "}").empty());
}

TEST(BridgeBody, ALargeTextIsTakenOutWhole) {
    const std::string data(3 * 1024 * 1024, 'A');
    auto object = parsed(R"({"pin":"1","data":")" + data + R"("})");
    EXPECT_EQ(textMember(object, "data"), data);
    // Reading with textMember leaves the member in place, while taking it removes the key, as the
    // next line checks.
    EXPECT_EQ(takeTextMember(object, "data"), data);
    EXPECT_FALSE(object.contains("data"));
    EXPECT_EQ(textMember(object, "pin"), "1");
    EXPECT_EQ(takeTextMember(object, "missing"), std::nullopt);
    object["n"] = 1;
    // A member that is not a text yields nothing and must stay in the object untouched.
    EXPECT_EQ(takeTextMember(object, "n"), std::nullopt);
    EXPECT_EQ(object["n"], 1);
}
