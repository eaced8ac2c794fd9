// Reading and writing a tree by dotted path.
#include "app/Loc.h"
#include "modules/Stack.h"
#include "support/TestEnv.h"
#include "TreeShape.h"

#include <gtest/gtest.h>
#include <QLocale>

namespace {

// a{b=Demo|c{d=deep}} | t=Main | e{} | n=12.5 kg
StackPtr fixture() {
    StackPtr s = Stack::create();
    s->Set("a.b", "Demo");
    s->Set("a.c.d", "deep");
    s->Set("t", "Main");
    s->AddStack("e", 0, Stack::create());
    s->Set("n", "12.5 kg");
    return s;
}

} // namespace

TEST(StackRead, EmptyAndClearedTreesHaveNothing) {
    for (const StackPtr& s : {Stack::create(), fixture()}) {
        s->Clear();
        EXPECT_EQ(s->Count(""), 0);
        EXPECT_EQ(s->UpperBound(), 0);
        EXPECT_EQ(s->Get("a.b"), "");
        EXPECT_EQ(s->GetStack("a"), nullptr);
        EXPECT_FALSE(s->HasKey("a"));
        EXPECT_EQ(s->VNum(""), 0);
        EXPECT_EQ(s->VNum("a"), 0);
        // Element 0 is no entry: empty key, empty value.
        EXPECT_EQ(s->Key(0), "");
        EXPECT_FALSE(s->Value(0).isStack());
    }
}

TEST(StackRead, PathQueriesTable) {
    const StackPtr s = fixture();
    struct Row {
        const char* path;
        const char* get;
        bool hasKey;
        bool hasStack;
    };
    const Row rows[] = {
        {"a.b", "Demo", true, false},   {"A.B", "Demo", true, false}, // letter case ignored at every level
        {"a.C.D", "deep", true, false}, {"a", "", true, true},        // ends at a tree: empty text
        {"a.c", "", true, true},        {"t", "Main", true, false},   //
        {"t.x.y", "Main", true, false},                               // continues below a text: that text
        {"a.zz", "", false, false},     {"zz.b", "", false, false},   // missing at any depth
        {"a.", "", false, false},       {"a..b", "", false, false},   // empty segment after a tree
        {"e", "", true, true},          {"", "", false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(s->Get(r.path), r.get);
        EXPECT_EQ(s->HasKey(r.path), r.hasKey);
        EXPECT_EQ(s->GetStack(r.path) != nullptr, r.hasStack);
    }
    // GetStack gives the very child: a change through it shows in the tree.
    s->GetStack("a.c")->Set("k", "v");
    EXPECT_EQ(s->Get("a.c.k"), "v");
}

TEST(StackRead, CountNumbersAndFlags) {
    const StackPtr s = fixture();
    s->Set("l.1", "x");
    s->Set("l.2", "y");
    s->Set("l.3", "z");
    EXPECT_EQ(s->Count(""), 5);
    EXPECT_EQ(s->Count("l"), 3);
    EXPECT_EQ(s->Count("t"), 0);
    EXPECT_EQ(s->Count("e"), 0);
    EXPECT_EQ(s->Count("nothing"), 0);

    struct Row {
        const char* text;
        qint64 n;
        double d;
        bool accepts;
    };
    const Row rows[] = {
        {"2.9", 2, 2.9, false},
        {"-2.9", -2, -2.9, false},
        {"", 0, 0, false},
        {"abc", 0, 0, false},
        {"12.5 kg", 12, 12.5, false},
        {"true", 0, 0, true},
        {"TrUe", 0, 0, true},
        {"1", 1, 1, false},
        {"false", 0, 0, false},
        {"99999999999999999999", std::numeric_limits<qint64>::max(), 1e20, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        s->Set("v", QString::fromUtf8(r.text));
        EXPECT_EQ(s->GetN("v"), r.n);
        EXPECT_DOUBLE_EQ(s->GetD("v"), r.d);
        EXPECT_EQ(s->Accepts("v"), r.accepts);
    }
    EXPECT_EQ(s->GetN("missing"), 0);
    EXPECT_FALSE(s->Accepts("a")); // a tree
}

TEST(StackRead, GetLPicksTheUserLanguageThenEnglish) {
    const QString saved = Loc::Language;
    Loc::Language = "de";
    const StackPtr s = Stack::create();
    s->Set("minfo.name.de", "Kunden");
    s->Set("minfo.name.en", "Customers");
    EXPECT_EQ(s->GetL("minfo.name"), "Kunden");
    s->Set("minfo.name.de", "");
    EXPECT_EQ(s->GetL("minfo.name"), "Customers");
    s->Remove("minfo.name.de", 0);
    EXPECT_EQ(s->GetL("minfo.name"), "Customers");
    s->Set("minfo.name.de", "locerr: missing");
    EXPECT_EQ(s->GetL("minfo.name"), ""); // the path itself ends at a tree
    s->Remove("minfo.name.de", 0);
    s->Remove("minfo.name.en", 0);
    EXPECT_EQ(s->GetL("minfo.name"), "");
    // A name kept as one text is the name in every language.
    s->Set("minfo.name", "Plain");
    EXPECT_EQ(s->GetL("minfo.name"), "Plain");
    Loc::Language = saved;
}

TEST(StackWrite, PathWritesTable) {
    struct Row {
        const char* before; // a Stack definition
        const char* path;
        const char* text;
        const char* after;
    };
    const Row rows[] = {
        {"", "a.b", "x", "a{b=x}"},
        {"a.1=t,z.1=1", "a.b", "x", "a{b=x}|z=1"},           // a text on the way becomes a tree in place
        {"a.11(b.1=1,c.1=2),z.1=1", "a", "x", "a=x|z=1"},    // replace, never merge
        {"name.3=old,z.1=1", "Name", "new", "name=new|z=1"}, // stored key kept, no second entry
        {"a.1=1", "b", "2", "a=1|b=2"},                      // new entries last
        {"a.1=1", "", "x", "a=1"},                           // empty path
        {"a.1=1", ".a", "x", "a=1"},                         // leading point
        {"", "a..b", "x", "a{}"},                            // stops at the empty segment, a made
        {"a.1=t", "a.", "x", "a{}"},                         // a text on the way still replaced
        {"a.1=1,A.1=2", "A", "x", "a=x|A=2"},                // only the first of equal keys
        {"a.1=1", "a", "", "a="},                            // the empty text is a value too
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.before) + " <- " + r.path);
        const StackPtr s = Stack::create(QString::fromUtf8(r.before));
        s->Set(QString::fromUtf8(r.path), QString::fromUtf8(r.text));
        EXPECT_EQ(shape(s), QString::fromUtf8(r.after));
    }
}

TEST(StackWrite, ValuesBecomeTexts) {
    const StackPtr s = Stack::create();
    s->Set("lit", "abc"); // a string literal is a text, never a Boolean
    s->Set("yes", true);
    s->Set("no", false);
    s->Set("int", -7);
    s->Set("dbl", -2.5);
    s->Set("third", 1.0 / 3.0);
    s->Set("whole", 2.0);
    s->Set("big", qint64(5000000000)); // 64-bit: the empty text, no narrowing
    s->Set("none", QVariant());
    EXPECT_EQ(shape(s), "lit=abc|yes=true|no=false|int=-7|dbl=-2.5|third=0.333333333333|whole=2|big=|none=");
    s->Val("vint", 7);
    s->Val("vdbl", 2.5);
    s->Val("vbig", qint64(5));
    s->Val("vlit", "xyz");
    EXPECT_EQ(s->Get("vint"), "7");
    EXPECT_EQ(s->Get("vdbl"), "2.5");
    EXPECT_EQ(s->Get("vbig"), "");
    EXPECT_EQ(s->Get("vlit"), "xyz");
}

TEST(StackWrite, DoublesIgnoreTheUserNumberFormat) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const StackPtr s = Stack::create();
    s->Set("d", -2.5);
    s->Set("big", 1234567.25);
    QLocale::setDefault(saved);
    EXPECT_EQ(s->Get("d"), "-2.5");
    EXPECT_EQ(s->Get("big"), "1234567.25");
}

TEST(StackWrite, RemoveTable) {
    struct Row {
        const char* path;
        const char* after;
        bool reported;
    };
    const Row rows[] = {
        {"b", "a=1|c{x=1}|t=s", false},        {"B", "a=1|c{x=1}|t=s", false},
        {"c.x", "a=1|b=2|c{}|t=s", false},     {"zz", "a=1|b=2|c{x=1}|t=s", false},
        {"zz.x", "a=1|b=2|c{x=1}|t=s", false}, {"t.x", "a=1|b=2|c{x=1}|t=s", true}, // a text on the way
        {"", "a=1|b=2|c{x=1}|t=s", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const StackPtr s = Stack::create("a.1=1,b.1=2,c.5(x.1=1),t.1=s");
        const qsizetype logBefore = testenv::debugLog().size();
        s->Remove(r.path, 0);
        EXPECT_EQ(shape(s), r.after);
        const QString log = testenv::debugLog().mid(logBefore);
        EXPECT_EQ(log.contains("Stack.Remove"), r.reported) << log.toStdString();
    }
    const StackPtr s = Stack::create("a.1=1,b.1=2,c.1=3");
    s->Remove("b", 0);
    EXPECT_EQ(s->VNum("c"), 2);
}

TEST(StackWrite, MoveTable) {
    struct Row {
        const char* path;
        qint64 direction;
        const char* after;
    };
    const Row rows[] = {
        {"b", -1, "b=2|a=1|c=3"},   {"b", 1, "a=1|c=3|b=2"}, {"a", -1, "a=1|b=2|c=3"},
        {"c", 1, "a=1|b=2|c=3"},    {"b", 0, "a=1|b=2|c=3"}, {"b", 2, "a=1|b=2|c=3"},
        {"B", -1, "B=2|a=1|c=3"}, // the moved entry takes the key as written
        {"x.y", -1, "a=1|b=2|c=3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.direction));
        const StackPtr s = Stack::create("a.1=1,b.1=2,c.1=3");
        s->Move(r.path, r.direction);
        EXPECT_EQ(shape(s), r.after);
    }
    const StackPtr s = Stack::create("t.1=x,g.17(a.1=1,b.1=2,c.1=3)");
    s->Move("t.y", -1);
    s->Move("G.c", -1);
    EXPECT_EQ(shape(s), "t=x|g{a=1|c=3|b=2}");
    // Lookups after moves and removals still find every entry in a large tree.
    const StackPtr big = Stack::create();
    for (int i = 0; i < 100; ++i)
        big->Set(QString("k%1").arg(i), QString::number(i));
    big->Move("k50", -1);
    big->Remove("k10", 0);
    EXPECT_EQ(big->VNum("K50"), 49);
    EXPECT_EQ(big->VNum("k49"), 50);
    EXPECT_EQ(big->VNum("k10"), 0);
    EXPECT_EQ(big->Get("k99"), "99");
}

TEST(StackWrite, AddStackPlacesTheTreeItself) {
    const StackPtr s = Stack::create("a.5(u.1=1),z.1=1");
    const StackPtr t = Stack::create();
    s->AddStack("A", 0, t);
    EXPECT_EQ(shape(s), "a{}|z=1"); // u not merged; key kept as stored
    t->Set("k", "v");
    EXPECT_EQ(s->Get("a.k"), "v"); // shared, not copied
    EXPECT_EQ(s->GetStack("a"), t);

    const StackPtr r = Stack::create();
    r->AddStack("x.y", 0, t);
    EXPECT_EQ(shape(r), "x{y{k=v}}");
    r->AddStack("n.m", 0, StackPtr());
    EXPECT_EQ(shape(r), "x{y{k=v}}"); // no object: nothing, not even the path
}

TEST(StackWrite, AddStackRefusesCycles) {
    const StackPtr root = Stack::create("a.10(b.5(c.1=1))");
    const StackPtr a = root->GetStack("a");
    root->AddStack("self", 0, root);
    a->AddStack("up", 0, root);
    root->AddStack("a.b.loop", 0, a);
    EXPECT_EQ(root->Count(""), 1);
    EXPECT_EQ(a->Count(""), 1);
    EXPECT_TRUE(testenv::debugLog().contains("Stack.AddStack.620")) << testenv::debugLog().toStdString();
    // A reading walk still ends.
    EXPECT_EQ(root->Get("a.b.c"), "1");
}

TEST(StackRead, KeysMatchIgnoringCaseBothByScanAndByIndex) {
    // Letter case is ignored, also outside ASCII and beyond 16 bits; length and letters are not.
    const QString upper = QString::fromUcs4(U"\U00010400s");
    const QString lower = QString::fromUcs4(U"\U00010428S");
    struct Case {
        QString key;
        QString value;
    };
    const Case cases[] = {{"Käse25", "short"}, {"KÄSE25", "short"}, {"käse250", "long"},
                          {"käse2", ""},       {"käse2500", ""},    {"Kase25", ""},
                          {lower, "deseret"},  {lower.left(2), ""}, {"", ""}};
    for (const int others : {0, 500}) {
        const StackPtr s = Stack::create();
        for (int i = 0; i < others; ++i)
            s->Set(QString("other%1").arg(i), "x");
        s->Set("Käse25", "short");
        s->Set("Käse250", "long");
        s->Set(upper, "deseret");
        for (const Case& c : cases)
            EXPECT_EQ(s->Get(c.key), c.value) << others << " entries before, key " << c.key.toStdString();
    }
}

TEST(StackWrite, LargeTreesLookUpByIndex) {
    // Case-insensitive lookups stay right beyond the small-tree scan, also outside ASCII.
    const StackPtr s = Stack::create();
    for (int i = 0; i < 500; ++i)
        s->Set(QString("Käse%1").arg(i), QString::number(i));
    s->Set(QString::fromUtf8("ÄRGER"), "1");
    EXPECT_EQ(s->Get(QString::fromUtf8("käse250")), "250");
    EXPECT_EQ(s->VNum(QString::fromUtf8("ärger")), 501);
    s->ChangeKey("käse0", 0, "renamed");
    EXPECT_EQ(s->VNum("RENAMED"), 1);
    EXPECT_EQ(s->VNum("käse0"), 0);
}
