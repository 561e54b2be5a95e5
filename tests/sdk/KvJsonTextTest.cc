#include <gtest/gtest.h>

#include <string>

#include "sdk/KvJsonText.h"

TEST(KvJsonTextTest, TextsBecomeValidJsonStrings) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain", "HeartbeatThread status is OK", R"("HeartbeatThread status is OK")"},
        {"quote and backslash", R"(say "C:\kv")", R"("say \"C:\\kv\"")"},
        {"named controls", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"other controls and DEL", std::string("\x01\x1f\x7f\0z", 5), R"("\u0001\u001f\u007f\u0000z")"},
        {"markup characters", "</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
        {"well-formed UTF-8 passes", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"("a\u2028b\u2029")"},
        {"a stray byte",
         "a\xff"
         "b",
         R"("a\ufffdb")"},
        {"a cut sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
        {"an overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvsdk::JsonString(c.text), c.json);
    }
}
