// Dotted-path setters over JSON nodes and the typing rule of module texts.
#include "modules/JSON.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

using JSON::Node;

// Levels count from zero, and both functions take the whole dotted path together with the level
// wanted.
TEST(JSONPath, KeyAndLastLevel) {
    struct Row {
        const char* path;
        qint64 level;
        const char* key;
        bool last;
    };
    // An empty key does not by itself mean the end of the path. "a..c" has an empty name at level
    // 1 and still goes on to c, while level 3 of "a.b.c" lies past its end. Neither counts as the
    // last level, but level 0 of the empty path does.
    const Row rows[] = {{"abc", 0, "abc", true}, {"a.b.c", 0, "a", false}, {"a.b.c", 2, "c", true},
                        {"a.b.c", 3, "", false}, {"a..c", 1, "", false},   {"", 0, "", true}};
    for (const Row& r : rows) {
        EXPECT_EQ(JSON::Key(r.path, r.level), r.key) << r.path << " " << r.level;
        EXPECT_EQ(JSON::LastLevel(r.path, r.level), r.last) << r.path << " " << r.level;
    }
}

TEST(JSONSetters, WalkBuildsAndKeepsPlaces) {
    Node n;
    JSON::Set(&n, "a.b.c", "x");
    JSON::Set(&n, "a.b.d", "y");
    EXPECT_EQ(n.dump(), R"({"a":{"b":{"c":"x","d":"y"}}})");
    // Each setter walks to the same place again, so c passes from text to 5 and back to text while
    // keeping its position before d.
    JSON::SetInteger(&n, "a.b.c", 5); // same place, new type
    JSON::Set(&n, "a.b.c", "s");
    JSON::SetDouble(&n, "z", 2.5);
    JSON::SetBoolean(&n, "a.f", false);
    EXPECT_EQ(n.dump(), R"({"a":{"b":{"c":"s","d":"y"},"f":false},"z":2.5})");

    // A member on the way that is not an object stops the walk silently.
    for (const Node& blocker : {Node("t"), Node(1), Node(true)}) {
        Node m = Node::object();
        m["a"] = blocker;
        const std::string before = m.dump();
        // Here a already holds a text, a number or a boolean. Writing a.b would have to turn it
        // into an object and lose that value, so the unchanged dump proves that it was kept.
        JSON::Set(&m, "a.b", "x");
        EXPECT_EQ(m.dump(), before);
    }
}

TEST(JSONSetters, SetNodeSwapsInPlace) {
    Node n = Node::object();
    JSON::Set(&n, "first", "1");
    JSON::Set(&n, "g", "old");
    JSON::Set(&n, "last", "3");
    Node given = {{"k", "v"}};
    JSON::SetNode(&n, "G", &given); // names compare exactly: a new member
    Node again = {{"k2", "v2"}};
    JSON::SetNode(&n, "g", &again);
    // The replaced g stays between first and last, where it was created, and the new G goes to the
    // end. The dump therefore checks position as well as content.
    EXPECT_EQ(n.dump(), R"({"first":"1","g":{"k2":"v2"},"last":"3","G":{"k":"v"}})");
}

TEST(JSONSetters, NoNodeIsReportedAndChangesNothing) {
    JSON::Set(nullptr, "a", "x");
    JSON::SetTypeless(nullptr, "a", "x");
    Node n = Node::object();
    JSON::SetNode(&n, "a", nullptr);
    EXPECT_EQ(n.dump(), "{}");
    // Each of the three refused calls leaves its own code, so the log tells which setter was given
    // no node.
    const QString log = testenv::debugLog();
    EXPECT_TRUE(log.contains("JSON.Set.500")) << log.toStdString();
    EXPECT_TRUE(log.contains("JSON.SetTypeless.500"));
    EXPECT_TRUE(log.contains("JSON.SetNode.500"));
}

TEST(JSONSetters, TypingRuleTable) {
    struct Row {
        const char* text;
        const char* json;
    };
    // The rule is lopsided: false in any letter case becomes a boolean, but true stays a text in
    // the case it was written. A number is typed only in plain decimal form, so 12.0 becomes 12,
    // while an exponent, a plus sign, a space or a bare point keeps the text.
    const Row rows[] = {
        {"false", "false"},
        {"FALSE", "false"},
        {"False", "false"},
        {"true", R"("true")"},
        {"TRUE", R"("TRUE")"},
        {"12", "12"},
        {"12.0", "12"},
        {"-0", "0"},
        {"0", "0"},
        {"0.5", "0.5"},
        {"2.5", "2.5"},
        {"-2.5", "-2.5"},
        {"0042", R"("0042")"}, // redundant leading zeros: an ID, kept as text
        {"-007", R"("-007")"},
        {"00.5", R"("00.5")"},
        {"9007199254740993", "9007199254740993"}, // exact, no detour through a double
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "9223372036854775808"}, // unsigned 64 bits: exact
        {"18446744073709551615", "18446744073709551615"},
        {"018446744073709551615", R"("018446744073709551615")"},
        {"-9223372036854775809", R"("-9223372036854775809")"}, // beyond 64 bits: text
        {"18446744073709551616", R"("18446744073709551616")"},
        {"1e5", R"("1e5")"},
        {"12.", R"("12.")"},
        {".5", R"(".5")"},
        {"+5", R"("+5")"},
        {" 5", R"(" 5")"},
        {"1,5", R"("1,5")"},
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"Grüße", R"("Grüße")"},
    };
    for (const Row& r : rows) {
        Node n = Node::object();
        JSON::SetTypeless(&n, "v", QString::fromUtf8(r.text));
        EXPECT_EQ(n["v"].dump(), r.json) << r.text;
        // SetTypeless and TypedValue must agree on every row, since both state the same typing
        // rule.
        EXPECT_EQ(JSON::TypedValue(QString::fromUtf8(r.text)).dump(), r.json) << r.text;
    }
    // Members in the order of their first writes.
    Node n = Node::object();
    // The second write of a changes no order: a keeps the place between b and c that its first
    // write gave it.
    for (const char* k : {"b", "a", "c", "a"})
        JSON::SetTypeless(&n, k, "1");
    EXPECT_EQ(n.dump(), R"({"b":1,"a":1,"c":1})");
}

TEST(JSONSetters, TypeCodesAreMappedExplicitly) {
    EXPECT_EQ(JSON::TypeCode(Node()), 0);
    EXPECT_EQ(JSON::TypeCode(Node(1.5)), 2);
    EXPECT_EQ(JSON::TypeCode(Node(true)), 3);
    EXPECT_EQ(JSON::TypeCode(Node::object()), 5);
    // An integer must not share the code of a double, nor an array that of an object.
    EXPECT_NE(JSON::TypeCode(Node(7)), 2);
    EXPECT_NE(JSON::TypeCode(Node("s")), 5);
    EXPECT_NE(JSON::TypeCode(Node::array()), 5);
}

TEST(JSONSetters, DeepPathIsRefusedNotACrash) {
    Node n = Node::object();
    QString path = "a";
    // One name plus 70000 more makes 70001 levels, where a 16-bit counter would wrap after 65535.
    for (int i = 0; i < 70000; ++i)
        path += ".a";
    JSON::Set(&n, path, "x"); // deeper than the limit, and than a 16-bit level can count
    EXPECT_TRUE(testenv::debugLog().contains("JSON.Set.520"));
}
