#include "utils/json_io.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(JsonIo, WritesTwoSpaceIndentKeyOrderAndUnescapedKorean) {
    ordered_json doc;
    doc["zeta"] = "백업 프로필";
    doc["alpha"] = ordered_json::array({1, 2.5, true, nullptr});
    doc["empty_list"] = ordered_json::array();
    doc["empty_map"] = ordered_json::object();
    doc["nested"] = {{"quote", "say \"hi\"\n\t\\"}};
    EXPECT_EQ(dump_json(doc),
              "{\n"
              "  \"zeta\": \"백업 프로필\",\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": {\n"
              "    \"quote\": \"say \\\"hi\\\"\\n\\t\\\\\"\n"
              "  }\n"
              "}");
    // Whatever we write, nlohmann reads back the same document.
    EXPECT_EQ(ordered_json::parse(dump_json(doc)), doc);
}

TEST(JsonIo, NonUtf8BytesRoundTripLosslessly) {
    // Linux file names are bytes: Latin-1 é, a lone continuation byte, a
    // truncated 3-byte sequence, an encoded surrogate, and an embedded NUL.
    const std::string names[] = {
        std::string("/data/caf\xe9"),
        std::string("x\x80y"),
        std::string("\xed\x95"),
        std::string("\xed\xa0\x80"),
        std::string("nul\0\xc3\xa9 and \xff", 11),
        std::string("정상 한글 \xf0\x9f\x98\x80"),
    };
    for (const std::string& name : names) {
        ordered_json doc;
        doc[name] = name;
        doc["list"] = ordered_json::array({name});
        const std::string text = dump_json(doc);
        EXPECT_TRUE(is_valid_utf8(text)) << "the file itself must stay UTF-8 text";
        const ordered_json back = parse_json(text);
        EXPECT_EQ(back["list"][0].get<std::string>(), name);
        EXPECT_TRUE(back.contains(name));
    }
}

TEST(JsonIo, ByteEscapesReadTheWayOtherToolsWriteThem) {
    // \udce9 is how Python's surrogateescape writes the byte 0xE9; a proper
    // surrogate pair is still one emoji, and an escaped backslash is not an escape.
    const ordered_json doc = parse_json(R"({"a": "caf\udce9", "b": "\ud83d\ude00", "c": "\\udce9", "d": "\u0000x"})");
    EXPECT_EQ(doc["a"].get<std::string>(), "caf\xe9");
    EXPECT_EQ(doc["b"].get<std::string>(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(doc["c"].get<std::string>(), "\\udce9");
    EXPECT_EQ(doc["d"].get<std::string>(), std::string("\0x", 2));
}

TEST(JsonIo, MalformedTextThrowsParseError) {
    // A number beyond a double's range is malformed too, not a different error.
    for (const char* text : {"{\"a\": 1", "", "{\"a\": [1,}", "not json", "{\"a\": \"\\ud800\"}", "{\"a\": 1e400}",
                             "[-2E+999999]"}) {
        EXPECT_THROW((void)parse_json(text), nlohmann::json::parse_error) << text;
    }
}

TEST(JsonIo, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("한글"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));   // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace tw
