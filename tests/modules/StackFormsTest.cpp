// The text and byte forms of a tree: Stack definition, byte-length definition, tree source.
#include "modules/Stack.h"
#include "modules/VDataMemoryBlock.h"
#include "support/TestEnv.h"
#include "TreeShape.h"

#include <gtest/gtest.h>

namespace {
// Each entry is key, point, length, then "=" and a text or "(" and a child definition. The length
// counts the content alone: "de.5=Größe" has 10 characters, hence caption.10. The comma inside
// "X=1,2" lies within the counted 5 characters, so it does not end the entry.
const QString kExample = QString::fromUtf8("id.5=X=1,2,caption.10(de.5=Größe),version.5=1.0.2");

// Spaces in the literals only group bytes by field, and are taken out before conversion.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
} // namespace

TEST(StackDefinition, WorkedExampleBothWays) {
    const StackPtr s = Stack::create();
    s->Set("id", "X=1,2");
    s->Set("caption.de", QString::fromUtf8("Größe"));
    s->Set("version", "1.0.2");
    EXPECT_EQ(s->GetDef(), kExample);
    // 49 counts characters. In UTF-8 the same text has 51 bytes, because ö and ß take two each, so
    // this also shows that lengths here are not byte lengths.
    EXPECT_EQ(s->GetDef().size(), 49);
    EXPECT_EQ(s->GetHDef(), kExample);
    EXPECT_EQ(s->GetUDef(), kExample);

    const StackPtr back = Stack::create(kExample);
    EXPECT_EQ(shape(back), QString::fromUtf8("id=X=1,2|caption{de=Größe}|version=1.0.2"));
    const StackPtr h = Stack::create();
    h->ParseH(kExample);
    const StackPtr u = Stack::create();
    u->ParseU(kExample);
    EXPECT_EQ(shape(h), shape(back));
    EXPECT_EQ(shape(u), shape(back));
}

// The comma after c is written although the only entry behind it, d, is then left out as empty.
// The reader must therefore accept a definition ending in a comma without adding an entry for it.
TEST(StackDefinition, EmptiesAreLeftOutAndTrailingCommaStays) {
    const StackPtr s = Stack::create();
    s->Set("a", "1");
    s->AddStack("b", 0, Stack::create());
    s->Set("c", QString::fromUtf8("Zürich"));
    s->Set("d", "");
    EXPECT_EQ(s->GetDef(), QString::fromUtf8("a.1=1,c.6=Zürich,"));
    EXPECT_EQ(shape(Stack::create(s->GetDef())), QString::fromUtf8("a=1|c=Zürich"));

    const StackPtr empty = Stack::create();
    empty->Set("x", "");
    // y is not an empty tree, but its only entry is an empty text. Leaving out empties thus works
    // upwards, and the whole definition becomes empty.
    empty->Set("y.z", "");
    EXPECT_EQ(empty->GetDef(), "");
    EXPECT_EQ(Stack::create("")->UpperBound(), 0);
}

TEST(StackDefinition, LengthsCountCodePointsBeyondTheBasicPlane) {
    // U+1F600 is two UTF-16 units and four UTF-8 bytes, but one character.
    const QString smile = QString::fromUcs4(U"\U0001F600");
    const StackPtr s = Stack::create();
    // The content is 4 code points but 6 UTF-16 units, so a reader that steps by units would end
    // too early and take the rest for the next key. The separators "=(" inside it must be passed
    // over by length.
    s->Set("e", smile + "=(" + smile);
    s->Set(QString("k") + smile, "x");
    const QString def = s->GetDef();
    EXPECT_EQ(def, "e.4=" + smile + "=(" + smile + ",k" + smile + ".1=x");
    EXPECT_EQ(shape(Stack::create(def)), shape(s));
}

TEST(StackDefinition, RoundTripIsADeepCopy) {
    const StackPtr s = Stack::create();
    // This text holds each separator of the format, including an unbalanced ")". It survives only
    // because the reader goes by the length, 11, and does not search for an end mark.
    s->Set("t", "a.b=c(d),e)");
    s->Set("g.h.i", "line1\nline2");
    s->Set("n", "");
    s->Set("g.e", "");
    const StackPtr copy = Stack::create(s->GetDef());
    EXPECT_EQ(shape(copy), "t=a.b=c(d),e)|g{h{i=line1\nline2}}");
    copy->Set("g.h.i", "changed");
    EXPECT_EQ(s->Get("g.h.i"), "line1\nline2");
}

TEST(StackDefinition, TolerantReaderTable) {
    struct Row {
        const char* text;
        const char* tree;
    };
    // After a text the reader steps over one character without checking that it is a comma. In
    // "a=x,b.1=y" the content of a is empty, so the step passes the x and the next key is ",b". In
    // "a.-5=xyz,b.1=1" it passes the x likewise, and the next key is "yz,b".
    const Row rows[] = {
        {"", ""},
        {"no separators at all", ""},
        {"a.100=short", "a=short"},          // length past the end: the rest
        {"a.0=,b.0(),c.1=d,", "a=|b{}|c=d"}, // zero lengths step over
        {"a=x,b.1=y", "a=|,b=y"},            // head without ".": empty; 2 on
        {"a.q=,b.1=y", "a=|b=y"},            // length not a number
        {"k.3.junk=a(b,m.1=c", "k=a(b|m=c"}, // second "." ignored; "=" before "("
        {"a.-5=xyz,b.1=1", "a=|yz,b=1"},     // negative length: empty, forward
        {"a.1=1,a.1=2", "a=1|a=2"},          // equal keys both kept
        {"x.99999999999999999999=1", "x=1"}, // huge length: the rest
        {"c.5(a.1=1", "c{a=1}"},             // missing ")" is not noticed
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // The tree starts with an entry so that each row also proves that Parse replaces the old
        // content, even when the text gives no entries.
        const StackPtr s = Stack::create("old.1=1");
        s->Parse(QString::fromUtf8(r.text), 0);
        EXPECT_EQ(shape(s), QString::fromUtf8(r.tree));
    }
    // Keys differing only in letter case are both stored, but a lookup ignores case and stops at
    // the first, so the second cannot be reached by name.
    const StackPtr dup = Stack::create("a.1=1,A.1=2");
    EXPECT_EQ(dup->Get("a"), "1");
    EXPECT_EQ(dup->VNum("A"), 1);
}

TEST(StackDefinition, AddStackFromDefinition) {
    const StackPtr s = Stack::create("Item.5(x.1=1),t.1=s");
    // The path matches the stored key "Item" without regard to case. The old child is replaced,
    // not merged, and the stored spelling stays.
    s->AddStack("item", 0, QStringLiteral("y.1=2"));
    EXPECT_EQ(shape(s), "Item{y=2}|t=s");
    // The text at t gives way to a tree, losing "s", and a null definition still places an empty
    // child u.
    s->AddStack("t.u", 0, QString());
    EXPECT_EQ(shape(s), "Item{y=2}|t{u{}}");
    s->AddStack("", 0, QStringLiteral("z.1=1"));
    // The walk creates n before it meets the empty segment and stops there, so n stays behind as
    // an empty tree.
    s->AddStack("n..m", 0, QStringLiteral("z.1=1"));
    EXPECT_EQ(shape(s), "Item{y=2}|t{u{}}|n{}");
}

TEST(StackDefinition, NestingIsBoundedNotACrash) {
    // A crafted definition nested far deeper than any module: read as far as allowed.
    QString def = "v.1=x";
    // Each round wraps the definition with its own current length: "v.1=x" becomes "k.5(v.1=x)",
    // which is 10 characters, then "k.10(...)". All lengths are correct, so only the depth can
    // stop the reader.
    for (int i = 0; i < 3000; ++i)
        def = "k." + QString::number(def.size()) + "(" + def + ")";
    const StackPtr s = Stack::create(def);
    qint64 depth = 0;
    for (StackPtr at = s; at && at->UpperBound() > 0; at = at->Value(1).stack())
        ++depth;
    // The root and MaxDepth levels below it; the level past them is left empty.
    EXPECT_EQ(depth, Stack::MaxDepth + 1);
    EXPECT_TRUE(testenv::debugLog().contains("Stack.Parse.520"));
}

TEST(StackDefinition, ATreeAtTheDepthLimitWritesAndReadsBackWhole) {
    // Child trees MaxDepth levels below the root, the deepest holding a text: every level of it
    // is written, so every level is read back.
    const auto nested = [](qint64 levels) {
        StackPtr inner = Stack::create();
        inner->Set("v", "x");
        // The tree grows from the inside out: two rounds give k{k{v=x}}, so the argument is the
        // number of child levels below the root.
        for (qint64 i = 0; i < levels; ++i) {
            const StackPtr outer = Stack::create();
            outer->AddStack("k", 0, inner);
            inner = outer;
        }
        return inner;
    };
    const StackPtr atLimit = nested(Stack::MaxDepth);
    const QString definition = atLimit->GetDef();
    // The writer answers a tree that is too deep with an empty text. Without this stop, the first
    // comparison below would also hold for two empty definitions.
    ASSERT_FALSE(definition.isEmpty());
    const StackPtr back = Stack::create(definition);
    EXPECT_EQ(back->GetDef(), definition);
    EXPECT_EQ(shape(back), shape(atLimit));
    const StackPtr old = Stack::create();
    // ParseOld counts bytes, and this definition is pure ASCII, so byte and character lengths
    // agree and both readers can take the same text.
    old->ParseOld(definition.toUtf8(), 0);
    EXPECT_EQ(old->GetDef(), definition);
    // The tree copies of the editor take it whole as well.
    ASSERT_TRUE(atLimit->Copy());
    EXPECT_EQ(atLimit->Copy()->GetDef(), definition);
    EXPECT_EQ(atLimit->CopyWithoutEmpty()->GetDef(), definition);

    // One level more is refused by the writer, reported, not written in part.
    EXPECT_TRUE(nested(Stack::MaxDepth + 1)->GetDef().isEmpty());
    EXPECT_TRUE(testenv::debugLog().contains("Stack.GetDef"));
}

TEST(StackDefinition, ManyEntriesReadBack) {
    const StackPtr w = Stack::create();
    for (int i = 0; i < 200000; ++i)
        w->Set(QString("k%1").arg(i), "v");
    const StackPtr back = Stack::create(w->GetDef());
    EXPECT_EQ(back->UpperBound(), 200000);
    // The lookup uses another letter case than the stored key and aims at the last entry, so it
    // fails if anything was lost or shifted on the way.
    EXPECT_EQ(back->Get("K199999"), "v");
}

TEST(StackParseOld, ByteLengths) {
    const QByteArray example =
        QString::fromUtf8("id.5=X=1,2,developer.11(name.4=Zoë),version.5=1.0.2").toUtf8();
    // The ë takes two bytes, so Zoë counts 4 and the child "name.4=Zoë" counts 11, where a
    // character count would give 3 and 10.
    ASSERT_EQ(example.size(), 52);
    const StackPtr s = Stack::create();
    s->ParseOld(example, 0);
    EXPECT_EQ(shape(s), QString::fromUtf8("id=X=1,2|developer{name=Zoë}|version=1.0.2"));

    s->ParseOld(QString::fromUtf8("a.1=1,c.7=Zürich,"), 0);
    EXPECT_EQ(shape(s), QString::fromUtf8("a=1|c=Zürich"));

    // A character-counting definition misread by bytes: the content is cut inside "ë".
    s->ParseOld(QString::fromUtf8("id.5=X=1,2,developer.10(name.3=Zoë),version.5=1.0.2"), 0);
    ASSERT_EQ(s->UpperBound(), 3);
    EXPECT_TRUE(s->Get("developer.name").startsWith("Zo"));
    // The child's 10 bytes end after the first byte of ë. The reader then steps over two bytes,
    // meant for ")" and the comma, but these are the rest of ë and the ")". The comma is left and
    // becomes part of the next key.
    EXPECT_EQ(s->Key(3), ",version");
    EXPECT_EQ(s->Value(3).text(), "1.0.2");

    s->ParseOld(QByteArray("k.3=a(b,m.1=c,"), 2);
    EXPECT_EQ(shape(s), "k=a(b|m=c");
    s->ParseOld(QByteArray("a.0=,b.0(),c.1=d,"), 0);
    EXPECT_EQ(shape(s), "a=|b{}|c=d");
    s->ParseOld(QByteArray(), 0);
    EXPECT_EQ(s->UpperBound(), 0);
}

TEST(StackParseOld, EntitiesDecodedInModeOneOnly) {
    const QByteArray content("a &amp; b &lt;&#228;&#x1F600;&bogus;");
    // The length is that of the encoded content, as "u.6=&lcub;" shows: six bytes for one
    // resulting character. Entities must be decoded after the content is cut out, or the lengths
    // would no longer fit.
    const QByteArray text = "t." + QByteArray::number(content.size()) + "=" + content + ",u.6=&lcub;";
    const StackPtr s = Stack::create();
    s->ParseOld(text, 1);
    EXPECT_EQ(s->Get("t"), QString::fromUtf8("a & b <ä") + QString::fromUcs4(U"\U0001F600") + "&bogus;");
    EXPECT_EQ(s->Get("u"), "{");
    s->ParseOld(text, 0);
    EXPECT_EQ(s->Get("t"), "a &amp; b &lt;&#228;&#x1F600;&bogus;");
}

TEST(StackTreeSource, ExampleBytes) {
    const StackPtr s = Stack::create();
    s->Set("a", "x");
    s->Set("b", "TRUE");
    s->Set("c", "300");
    s->Set("d.e", "5");
    // The first four bytes give the index size, 0x1C = 28, for four records of 7 bytes: end
    // offset, mark, key length, key. Numbers are little-endian. The ends 1, 1, 5 and 17 count from
    // the start of the data: x takes one byte, TRUE none because its mark holds the value, 300
    // four, and the child tree 12, with its own offsets starting anew.
    const QByteArray expected = hex("1C000000"
                                    "01000000 00 01 61"
                                    "01000000 11 01 62"
                                    "05000000 20 01 63"
                                    "11000000 40 01 64"
                                    "78"
                                    "2C010000"
                                    "07000000 01000000 14 01 65 05");
    EXPECT_EQ(s->GetTreeSource().toHex(' '), expected.toHex(' '));
    EXPECT_EQ(Stack::create()->GetTreeSource(), hex("00000000"));
}

TEST(StackTreeSource, ValueMarksTable) {
    struct Row {
        const char* text;
        const char* markAndData;
    };
    // Whole numbers from 0 to 255 take one data byte, other numbers four. Fractions are cut
    // towards zero, so -2.75 is stored as -2, and larger values keep only their low 32 bits:
    // 4294967296 gives four zero bytes.
    const Row rows[] = {
        {"false", "10"},
        {"FALSE", "10"},
        {"True", "11"},
        {"255", "14 ff"},
        {"0", "14 00"},
        {"0001", "14 01"},
        {"256", "20 00 01 00 00"},
        {"-1", "20 ff ff ff ff"},
        {"2.75", "28 02 00 00 00"},
        {"-2.75", "28 fe ff ff ff"},
        {"4294967296", "20 00 00 00 00"},
        {"2147483648", "20 00 00 00 80"},
        {"", "00"},
        {"ü", "00 c3 bc"},
        {"1.0", "14 01"},
        // The value decides: a fraction below a double's precision is a whole number.
        {"1.0000000000000000001", "14 01"},
        {"9007199254740993.5", "20 02 00 00 00"},
        // A whole double beyond the 64-bit range, and a decimal that is no number there.
        {"10000000000000000000", "20 ff ff ff ff"},
        {"123456789012345678901234567890.5", "00 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30 31 32 "
                                             "33 34 35 36 37 38 39 30 2e 35"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const StackPtr s = Stack::create();
        s->Set("k", QString::fromUtf8(r.text));
        const QByteArray src = s->GetTreeSource();
        // index length 7, then the record: end offset, mark, key; then the data.
        const QByteArray data = src.mid(4 + 7);
        // Only the low two bytes of the end offset are read, which is enough for the short data in
        // these rows.
        const quint32 end = quint8(src[4]) | quint8(src[5]) << 8;
        EXPECT_EQ(end, quint32(data.size()));
        // The mark is at byte 8, after the 4-byte index size and the 4-byte end offset.
        EXPECT_EQ((src.mid(8, 1) + data).toHex(' '), QByteArray(r.markAndData));
    }
}

TEST(StackTreeSource, KeyLongerThanALengthByteFails) {
    const StackPtr s = Stack::create();
    s->Set(QString(256, u'k'), "x");
    // Failure gives no bytes at all, which differs from an empty tree's four zero bytes.
    EXPECT_EQ(s->GetTreeSource(), QByteArray());
    s->Clear();
    s->Set(QString(255, u'k'), "x");
    // The sum is index size 4, end offset, mark and key length 6, key 255, and one byte of data.
    EXPECT_EQ(s->GetTreeSource().size(), 4 + 6 + 255 + 1);
}

TEST(VDataMemoryBlockTest, GrowsByBlocksAndWritesLittleEndian) {
    VDataMemoryBlock b(8);
    EXPECT_EQ(b.reserved(), 8);
    EXPECT_EQ(b.AddUInt32(0x01020304u), 4);
    // Only the low byte is kept, so 0x1FF is written as ff. The Add methods return the number of
    // bytes written.
    EXPECT_EQ(b.AddByte(0x1FF), 1);
    // A length byte goes before the text, making 3 bytes for "ab", whereas AddUTF8 below writes
    // the bare text. With 4 + 1 + 3 the block of 8 is full.
    EXPECT_EQ(b.AddPString("ab"), 3);
    EXPECT_EQ(b.reserved(), 8); // exactly full: no growth yet
    EXPECT_EQ(b.AddInteger(-2), 4);
    EXPECT_EQ(b.reserved(), 16);
    EXPECT_EQ(b.AddUTF8(QString::fromUtf8("é")), 2);
    EXPECT_EQ(b.DataLen, 14);
    EXPECT_EQ(b.Get().toHex(' '), QByteArray("04 03 02 01 ff 02 61 62 fe ff ff ff c3 a9"));
    EXPECT_EQ(VDataMemoryBlock(0).Get(), QByteArray());
}
