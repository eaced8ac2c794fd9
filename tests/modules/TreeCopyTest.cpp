// The deep copy of a tree: what the definition text would carry, without its key limits.
#include "modules/Stack.h"
#include "support/TestEnv.h"
#include "TreeShape.h"

#include <gtest/gtest.h>

TEST(StackCopy, LeavesOutWhatTheDefinitionLeavesOut) {
    struct Row {
        const char* def; // built with the definition reader, so both forms start alike
        const char* copy;
    };
    const Row rows[] = {
        {"", ""},
        {"a.1=1,b.0=,c.1=3", "a=1|c=3"},              // empty text dropped
        {"g.0(),t.1=x", "t=x"},                       // empty group dropped
        {"g.9(h.4(i.0=)),t.1=x", "t=x"},              // group left empty dropped
        {"g.12(h.0=,i.3=a,b),t.1=x", "g{i=a,b}|t=x"}, // partly empty group kept
        {"a.1=1,A.1=2", "a=1|A=2"},                   // equal keys both kept, in order
        {"t.12=a.b=c(d),e)", "t=a.b=c(d),e)"},        // texts carry anything
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.def);
        const StackPtr s = Stack::create(QString::fromUtf8(r.def));
        const StackPtr copy = s->CopyWithoutEmpty();
        ASSERT_TRUE(copy);
        EXPECT_EQ(shape(copy), QString::fromUtf8(r.copy));
        EXPECT_EQ(shape(copy), shape(Stack::create(s->GetDef())));
    }
}

TEST(StackCopy, KeepsKeysTheDefinitionCannotCarry) {
    // Keys with "=", "(" or "." come back wrong through the definition text; the copy keeps them.
    const StackPtr s = Stack::create();
    s->Set("g.x", "1");
    s->AddStack("h", 0, Stack::create());
    for (const char* key : {"a=b", "x(1)", "d.e"}) {
        s->Set("odd.plain", "v");
        s->ChangeKey("odd.plain", 0, QString::fromUtf8(key)); // renamed in place, no path split
    }
    ASSERT_EQ(shape(s), "g{x=1}|h{}|odd{a=b=v|x(1)=v|d.e=v}");

    // Through the definition text the three keys come back as other entries.
    EXPECT_NE(shape(Stack::create(s->GetDef())), "g{x=1}|odd{a=b=v|x(1)=v|d.e=v}");
    EXPECT_EQ(shape(s->CopyWithoutEmpty()), "g{x=1}|odd{a=b=v|x(1)=v|d.e=v}");
}

TEST(StackCopy, IsIndependentOfTheOriginal) {
    const StackPtr s = Stack::create();
    s->Set("g.h.i", "old");
    s->Set("t", "x");
    const StackPtr copy = s->CopyWithoutEmpty();
    copy->Set("g.h.i", "new");
    copy->Set("g.added", "1");
    copy->Remove("t");
    EXPECT_EQ(shape(s), "g{h{i=old}}|t=x");
    EXPECT_EQ(shape(copy), "g{h{i=new}|added=1}");
    // Lookups on the copy use its own index (case ignored as in the original).
    EXPECT_EQ(copy->Get("G.H.I"), "new");
}

TEST(StackCopy, SharedGroupBecomesTwoCopies) {
    const StackPtr shared = Stack::create();
    shared->Set("v", "1");
    const StackPtr s = Stack::create();
    s->AddStack("a", 0, shared);
    s->AddStack("b", 0, shared);
    const StackPtr copy = s->CopyWithoutEmpty();
    copy->Set("a.v", "2");
    EXPECT_EQ(shape(copy), "a{v=2}|b{v=1}");
    EXPECT_EQ(shared->Get("v"), "1");
}

TEST(StackCopy, TooDeepIsReportedNotACrash) {
    StackPtr inner = Stack::create();
    inner->Set("v", "x");
    for (qint64 i = 0; i < Stack::MaxDepth + 10; ++i) {
        const StackPtr outer = Stack::create();
        outer->AddStack("k", 0, inner);
        inner = outer;
    }
    EXPECT_FALSE(inner->CopyWithoutEmpty());
    EXPECT_TRUE(testenv::debugLog().contains("Stack.CopyWithoutEmpty"));
}

TEST(StackExactCopy, EqualsTheTreeEntryByEntryAndSharesNothing) {
    // Empty texts and groups, equal keys, keys the definition cannot carry, a group held twice:
    // the exact copy (what the editor's Copy and Paste carry) keeps every one as it is.
    const StackPtr shared = Stack::create();
    shared->Set("v", "1");
    const StackPtr s = Stack::create(QStringLiteral("a.1=1,b.0=,g.0(),h.4(i.0=),A.1=2"));
    s->AddStack("x", 0, shared);
    s->AddStack("y", 0, shared);
    s->Set("odd.plain", "");
    s->ChangeKey("odd.plain", 0, QStringLiteral("Preis (EUR)"));
    s->Set("odd.p2", "w");
    s->ChangeKey("odd.p2", 0, QStringLiteral("a=b"));
    const QString before = shape(s);
    ASSERT_EQ(before, "a=1|b=|g{}|h{i=}|A=2|x{v=1}|y{v=1}|odd{Preis (EUR)=|a=b=w}");
    const StackPtr copy = s->Copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(shape(copy), before);
    EXPECT_EQ(copy->GetDef(), s->GetDef());
    // Changes on either side stay on that side, also inside the group the original shares.
    copy->Set("x.v", "2");
    copy->Set("h.i", "set");
    s->Set("odd.a=b", "changed");
    EXPECT_EQ(shared->Get("v"), "1");
    EXPECT_EQ(shape(copy), "a=1|b=|g{}|h{i=set}|A=2|x{v=2}|y{v=1}|odd{Preis (EUR)=|a=b=w}");
    EXPECT_EQ(s->Get("odd.a=b"), "changed");
    EXPECT_EQ(Stack::create()->Copy()->UpperBound(), 0);
}

TEST(StackExactCopy, TooDeepIsReportedNotACrash) {
    StackPtr inner = Stack::create();
    for (qint64 i = 0; i < Stack::MaxDepth + 10; ++i) {
        const StackPtr outer = Stack::create();
        outer->AddStack("k", 0, inner);
        inner = outer;
    }
    EXPECT_FALSE(inner->Copy());
    EXPECT_TRUE(testenv::debugLog().contains("Stack.Copy"));
}
