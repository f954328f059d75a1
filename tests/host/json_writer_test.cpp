// The report's JSON writer: nesting, commas and indent, strings escaped as
// JSON asks (a peer's CNAME may hold anything), numbers, non-finite numbers
// as null, empty containers.
#include "io/json_writer.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

namespace {

TEST(JsonWriter, WritesNestedMembersWithCommasAndIndent) {
    JsonWriter w;
    w.begin_object();
    w.field("name", "dravik");
    w.field("count", uint64_t{18446744073709551615u});
    w.field("offset", int64_t{-5});
    w.field("ratio", 0.125);
    w.field("ok", true);
    w.begin_array("peers");
    w.begin_object();
    w.field("state", "connected");
    w.end_object();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.begin_array("none");
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"name\": \"dravik\",\n"
              "  \"count\": 18446744073709551615,\n"
              "  \"offset\": -5,\n"
              "  \"ratio\": 0.125,\n"
              "  \"ok\": true,\n"
              "  \"peers\": [\n"
              "    {\n"
              "      \"state\": \"connected\"\n"
              "    },\n"
              "    {}\n"
              "  ],\n"
              "  \"none\": []\n"
              "}\n");
}

TEST(JsonWriter, EscapesStringsAndWritesNonFiniteNumbersAsNull) {
    struct Case {
        std::string text;
        const char *expected;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a \"quoted\" \\ back", "\"a \\\"quoted\\\" \\\\ back\""},
        {std::string("nl\n tab\t nul\0 esc\x1b", 18), "\"nl\\u000a tab\\u0009 nul\\u0000 esc\\u001b\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
    };
    for (const Case &c : cases) {
        JsonWriter w;
        w.begin_array();
        w.field(nullptr, c.text);
        w.end_array();
        EXPECT_EQ(w.text(), std::string("[\n  ") + c.expected + "\n]\n");
    }
    JsonWriter w;
    w.begin_object();
    w.field("nan", NAN);
    w.field("inf", INFINITY);
    w.null_field("none");
    w.end_object();
    EXPECT_EQ(w.text(), "{\n  \"nan\": null,\n  \"inf\": null,\n  \"none\": null\n}\n");
}

}  // namespace
