// Further queries and edits, lists, searches and escapes.
#include "modules/Stack.h"
#include "support/TestEnv.h"
#include "TreeShape.h"

#include <gtest/gtest.h>

namespace {
// 1 a{b=Demo}  2 e{}  3 t=Main  4 n=12.5 kg
StackPtr fourEntries() {
    const StackPtr s = Stack::create();
    s->Set("a.b", "Demo");
    s->AddStack("e", 0, Stack::create());
    s->Set("t", "Main");
    s->Set("n", "12.5 kg");
    return s;
}
} // namespace

TEST(StackQueries, PresenceTestsTable) {
    const StackPtr s = fourEntries();
    struct Row {
        const char* path;
        bool has, isStack, hasKey;
        const char* getH;
    };
    // A path that goes on past a text is answered by that text, so t.x reads Main, while a name
    // missing below a group, as in a.zz, finds nothing. Has answers for texts alone, IsStack for
    // groups alone.
    const Row rows[] = {
        {"zz", false, false, false, ""},    {"t", true, false, true, "Main"},
        {"a", false, true, true, ""},       {"e", false, true, true, ""},
        {"t.x", true, false, true, "Main"}, {"a.b", true, false, true, "Demo"},
        {"a.zz", false, false, false, ""},  {"", false, false, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(s->Has(r.path), r.has);
        EXPECT_EQ(s->IsStack(r.path), r.isStack);
        EXPECT_EQ(s->HasKey(r.path), r.hasKey);
        EXPECT_EQ(s->GetH(r.path), r.getH);
    }
    EXPECT_TRUE(s->IsStack("x.a", 1)); // level 1: a is looked up here as the last segment
    // The number is read from the start of the text; GetN drops its fraction, and Main gives 0.
    EXPECT_DOUBLE_EQ(s->GetD("n"), 12.5);
    EXPECT_EQ(s->GetN("n"), 12);
    EXPECT_EQ(s->GetD("t"), 0);
}

TEST(StackQueries, ChangeKey) {
    StackPtr s = fourEntries();
    s->ChangeKey("A.B", 0, "Label");
    EXPECT_EQ(s->Get("a.label"), "Demo");
    EXPECT_EQ(s->Get("a.b"), "");
    EXPECT_EQ(s->GetStack("a")->Key(1), "Label");

    // Unlike a read, a rename does not stop at a text: t.x must leave t alone. Each round needs a
    // fresh tree, or one path's change would carry over.
    for (const char* path : {"t.x", "zz", "a.zz", "", "a..b"}) {
        s = fourEntries();
        s->ChangeKey(path, 0, "q");
        EXPECT_EQ(shape(s), shape(fourEntries())) << path;
    }
    s->ChangeKey("a", 5, "q");
    EXPECT_EQ(shape(s), shape(fourEntries()));

    s->ChangeKey("e", 0, "z");
    EXPECT_EQ(s->Key(2), "z");
    EXPECT_TRUE(s->IsStack("z"));

    s = fourEntries();
    s->ChangeKey("a", 0, "t"); // now two entries t: the first answers
    // Entry 1, a group with no text of its own, now answers for t, even when entry 3 is asked for
    // by number.
    EXPECT_EQ(s->Get("t"), "");
    EXPECT_EQ(s->Get(3, ""), "");
}

TEST(StackQueries, DefinitionAndEntryNumberReads) {
    const StackPtr s = fourEntries();
    // The number after the dot is the length of the text: Demo has 4 characters.
    EXPECT_EQ(s->GetDef("a"), "b.4=Demo");
    for (const char* path : {"e", "t", "t.x", "zz", ""})
        EXPECT_EQ(s->GetDef(path), "") << path;

    EXPECT_EQ(s->Get(3, ""), "Main");
    EXPECT_EQ(s->Get(1, "b"), "Demo");
    EXPECT_EQ(s->Get(1, ""), "");
    EXPECT_EQ(s->Get(3, "x"), "Main");
    EXPECT_EQ(s->Get(0, "t"), "");
    EXPECT_EQ(s->Get(5, ""), "");
    EXPECT_EQ(s->Get(-1, ""), "");
    EXPECT_TRUE(testenv::debugLog().contains("Stack.Get.510")) << testenv::debugLog().toStdString();
}

TEST(StackQueries, ValAssigns) {
    const StackPtr s = fourEntries();
    // The text n turns into a group and loses 12.5 kg, the qint64 leaves t empty, and the empty
    // path changes nothing.
    s->Val("a.k", 7);
    s->Val("k", true);
    s->Val("t", qint64(1));
    s->Val("n.x", "y");
    s->Val("", "nothing");
    EXPECT_EQ(shape(s), "a{b=Demo|k=7}|e{}|t=|n{x=y}|k=true");
}

TEST(StackLists, MaskAndDeMask) {
    EXPECT_EQ(Stack::Mask("a{b}c"), "a&lcub;b&rcub;c");
    EXPECT_EQ(Stack::DeMask("a&lcub;b&rcub;c"), "a{b}c");
    EXPECT_EQ(Stack::Mask(""), "");
    EXPECT_EQ(Stack::DeMask(""), "");
    // Mask leaves an entity already in the text as it is, so DeMask turns that into a brace too.
    EXPECT_EQ(Stack::DeMask(Stack::Mask("x&lcub;")), "x{");
}

TEST(StackLists, CountValidMaxKeyRenumber) {
    const StackPtr s = Stack::create();
    s->Set("b", "x");
    s->Set("a", "");
    s->AddStack("7", 0, Stack::create());
    EXPECT_EQ(s->CountValid(), 2);
    EXPECT_EQ(s->MaxKey(), 7);
    s->Renumber();
    EXPECT_EQ(shape(s), "1=x|2=|3{}");
    EXPECT_EQ(s->Get("1"), "x");

    struct Row {
        QStringList keys;
        qint64 max;
    };
    // Keys compare as numbers, so 10 beats 7. Leading digits count, 12abc giving 12; the result
    // stays between 0 and the largest qint64.
    const Row rows[] = {{{"3", "10", "7"}, 10},
                        {{"2.9"}, 2},
                        {{"12abc"}, 12},
                        {{"-5", "x"}, 0},
                        {{}, 0},
                        {{"99999999999999999999999"}, std::numeric_limits<qint64>::max()}};
    for (const Row& r : rows) {
        const StackPtr k = Stack::create();
        for (const QString& key : r.keys) {
            // Set would split 2.9 at its dot, so the key is put in by renaming.
            k->Set("placeholder", "v");
            k->ChangeKey("placeholder", 0, key);
        }
        EXPECT_EQ(k->MaxKey(), r.max) << r.keys.join(' ').toStdString();
    }
}

TEST(StackLists, SetListAndGetList) {
    const StackPtr s = Stack::create();
    s->SetList("colors", "red,green,blue", ",");
    EXPECT_EQ(shape(s), "colors{1=red|2=green|3=blue}");
    EXPECT_EQ(s->GetList("colors", ","), "red,green,blue");
    // A shorter list overwrites from entry 1 and leaves the rest standing.
    s->SetList("colors", "x", ",");
    EXPECT_EQ(s->GetList("colors", ","), "x,green,blue");

    struct Row {
        const char* text;
        const char* back;
    };
    // One separator at the end adds no item and is lost on the way back; empty items before it are
    // kept.
    const Row rows[] = {{"a,b,", "a,b"}, {"a,,b", "a,,b"}, {"a,b,,", "a,b,"}, {"", ""}, {"one", "one"}};
    for (const Row& r : rows) {
        const StackPtr l = Stack::create();
        l->SetList("l", r.text, ",");
        EXPECT_EQ(l->GetList("l", ","), r.back) << r.text;
    }
    s->SetList("", "a,b", ",");
    EXPECT_EQ(s->Count(""), 1);

    s->Set("t", "text");
    s->SetList("t", "p;q", ";");
    EXPECT_EQ(s->GetList("t", "|"), "p|q");
    EXPECT_EQ(s->GetList("missing", ","), "");
    EXPECT_EQ(s->GetList("t.1", ","), "");

    const StackPtr o = Stack::create("2.1=b,1.1=a,x.3(y=1),3.5=third");
    EXPECT_EQ(o->GetList("", ","), ""); // the empty path names no child tree
    const StackPtr wrap = Stack::create();
    wrap->AddStack("l", 0, o);
    // Items come in entry order, so key 2 precedes key 1, and the group x gives an empty item.
    EXPECT_EQ(wrap->GetList("l", ","), "b,a,,third");
}

TEST(StackLists, FindStackAndFindValue) {
    const StackPtr s = Stack::create();
    s->Set("f.1.name", "viewer");
    s->Set("f.2.name", "Editor");
    s->Set("f.3.name", "editor");
    s->AddStack("f.4", 0, Stack::create());
    // Case is ignored and the first match wins, so f.2 answers before f.3. The empty value matches
    // f.4, which has no name.
    EXPECT_EQ(s->FindStack("f", "name", "EDITOR"), s->GetStack("f.2"));
    EXPECT_EQ(s->FindStack("f", "name", "nobody"), nullptr);
    EXPECT_EQ(s->FindStack("f", "name", ""), s->GetStack("f.4"));
    EXPECT_EQ(s->FindStack("missing", "name", "x"), nullptr);

    const StackPtr t = Stack::create();
    // A text answers for paths below it, so this one matches name before g.1 is reached, and being
    // no group it gives null.
    t->Set("g.0", "EDITOR");
    t->Set("g.1.name", "editor");
    EXPECT_EQ(t->FindStack("g", "name", "editor"), nullptr); // a text matched first

    const StackPtr v = Stack::create("a.1=y,b.1=x,c.1=x");
    EXPECT_EQ(v->FindValue("x"), "b");
    EXPECT_EQ(v->FindValue("z"), "");
    const StackPtr child = Stack::create();
    v->AddStack("d", 0, child);
    // A group is found by identity: another tree, though equally empty, does not match.
    EXPECT_EQ(v->FindValue(QVariant::fromValue(child)), "d");
    EXPECT_EQ(v->FindValue(QVariant::fromValue(Stack::create())), "");
}
