// The table of contents of the engine's custom-format dumps, read by the program itself (the
// owners an import loads with come from it), and the load planned from it: who runs which entry.
// The dumps here are written entry by entry in the engine's layout; real ones are read by every
// import test.
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"
#include "vcontrol/RightsStatements.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>

using namespace VControl;

namespace {

// Plain aggregate, so the tests write an entry as a brace list in this field order: id, kind, tag,
// schema, owner, section, dependencies, statement, noOwner. Whatever the list leaves off at its
// end takes the default given here, so {4, "TABLE", "t", "public", "bob"} is a pre-data entry with
// no dependencies and an empty statement. A field moved or inserted would shift the values in
// these lists, often without a compile error, since neighbouring fields share a type.
struct TocEntry {
    int id;
    QByteArray kind, tag, schema, owner;
    int section = kSectionPreData;
    // Kept as text, not as numbers, because the format stores each dependency as a string. That
    // also lets a test write one that is no number ("1x") or one that is out of range ("0").
    QList<QByteArray> dependencies = {};
    QByteArray statement = {};
    // Set, the owner is written as an absent string (length -1); unset, an empty owner is written
    // as a string of length 0. The two are different bytes in the dump, and the planner's tests
    // use both: a table's data with noOwner set and a check constraint whose owner is "" are each
    // refused as naming no owner.
    bool noOwner = false;
};

// Writes a dump's header and table of contents as the engine's pg_dump does (no data follows).
struct DumpWriter {
    // The minor number of the format version 1.<minor>. It is not only written into the header but
    // also changes the layout: from 14 an entry carries one more string, from 15 the compression
    // setting is a single byte, and from 16 an entry carries one more integer. It must be set
    // before header() or dump() is called, or the header and the entries would disagree.
    int minor = 14;
    // The dump as written so far. header() assigns it while the other methods append, so header()
    // must come first, and a writer used again starts afresh instead of adding a second dump to
    // the first. Some tests patch single bytes in it after writing.
    QByteArray bytes;

    void byte(int b) { bytes.append(char(b)); }
    // Writes five bytes: a sign byte (1 for negative), then the magnitude as four bytes, lowest
    // first. So 3 becomes 00 03 00 00 00 and -1 becomes 01 01 00 00 00. The four bytes match the
    // integer size of 4 that header() announces; a magnitude above 32 bits would lose its upper
    // part here.
    void integer(qint64 v) {
        byte(v < 0 ? 1 : 0);
        const quint32 magnitude = quint32(std::llabs(v));
        char le[4];
        qToLittleEndian(magnitude, le);
        bytes.append(le, 4);
    }
    // A string is its length as an integer and then its bytes, with no terminator: "bob" takes 5 +
    // 3 = 8 bytes and an empty string takes five zero bytes. Because the length is taken from the
    // array, zero bytes inside the text are written too, which the test of a zero byte in an owner
    // needs.
    void text(const QByteArray& s) {
        integer(s.size());
        bytes += s;
    }
    // A length of -1 with no bytes after it means that there is no string, which a reader can tell
    // from an empty one. It also ends the list of dependencies in entry().
    void none() { integer(-1); }

    // The order and width of the first fields matter to the tests that patch them by position:
    // bytes 0 to 4 are the magic, 5 to 7 the major, minor and revision numbers, 8 the integer
    // size, 9 the offset size, 10 the format, and, below minor 15, 11 is the sign byte of the
    // compression integer. The entry count is taken as given rather than worked out, so that a
    // test can announce 1000 entries and write one.
    void header(int entries, const QByteArray& database = "vantorel") {
        bytes = "PGDMP";
        byte(1);
        byte(minor);
        byte(0);
        byte(4); // int size
        byte(8); // offset size
        byte(1); // custom format
        // From 1.15 the compression is one byte naming the method; before that it is an integer,
        // here -1, of five bytes. What follows therefore starts four bytes earlier in the newer
        // layouts, and a reader that takes the wrong branch misreads everything after this point.
        if (minor >= 15)
            byte(1); // gzip
        else
            integer(-1);
        for (int i = 0; i < 7; ++i)
            integer(i);
        text(database);
        text("15.18");
        text("15.18");
        integer(entries);
    }
    // Writes one entry with its fields in the order a reader takes them. Nothing marks where a
    // field begins, so one too many or too few shifts the rest of the dump. The texts and numbers
    // a test cannot choose are fixed here; the rest comes from the TocEntry.
    void entry(const TocEntry& e) {
        integer(e.id);
        integer(e.kind == "TABLE DATA" ? 1 : 0);
        text("0");
        text("16384");
        text(e.tag);
        text(e.kind);
        integer(e.section);
        text(e.statement);
        text("");
        text("");
        // Null and empty differ here: a schema given as {} is a null array and is written as
        // absent, while "" would be written as a string of length 0. Objects that lie in no
        // schema, such as a database or a schema itself, use {}.
        if (e.schema.isNull())
            none();
        else
            text(e.schema);
        text("");
        // These two fields exist only from the stated minor version on, and they sit between the
        // schema and the owner. For minor 12 and 13 neither is written, for 14 and 15 the first,
        // for 16 both.
        if (minor >= 14) text("heap");
        if (minor >= 16) integer('r');
        if (e.noOwner)
            none();
        else
            text(e.owner);
        // The flag for a table with oids, stored as a word. The test of such a table overwrites
        // this word with another of the same five letters, so that the length in front of it stays
        // true.
        text("false");
        // The list has no count in front: a reader takes strings until it meets an absent one.
        // Without the closing none() it would take the bytes that follow for a further dependency.
        for (const QByteArray& d : e.dependencies)
            text(d);
        none();
        // Each entry ends with nine bytes, a state byte and an eight-byte offset, which matches
        // the offset size in the header. A test that changes where the data is said to lie counts
        // back from the end of the dump: size - 9 is the state byte and size - 1 the highest byte
        // of the offset.
        byte(3); // no data
        bytes.append(8, '\0');
    }
    // Takes the entry count from the list, so a dump made here always announces as many entries as
    // it holds. Tests that need the two to disagree call header() and entry() themselves.
    QByteArray dump(const QList<TocEntry>& entries) {
        header(int(entries.size()));
        for (const TocEntry& e : entries)
            entry(e);
        return bytes;
    }
};

// QBuffer works on an array it can be given a mutable pointer to, hence the copy; the copy is
// declared before the buffer so that it outlives it. The result and the error text come straight
// from ReadDumpContents, so tests of refusals see its own wording.
bool read(const QByteArray& bytes, DumpContents& out, QString& error) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return ReadDumpContents(buffer, out, error);
}

// A small but varied dump that has to stay valid, because the refusal tests cut and patch it and
// expect each change alone to be the reason for the refusal. It holds an entry without an owner,
// schemas both absent and present, owners named twice, and dependencies as text. Positions count
// from 0 while ids count from 1, so entries.at(4) is the table's data with id 5.
const QList<TocEntry> kSmall = {
    {1, "ENCODING", "ENCODING", {}, {}, kSectionPreData, {}, "SET client_encoding = 'UTF8';\n", true},
    {2, "DATABASE", "vantorel", {}, "vantorel"},
    {3, "SCHEMA", "s", {}, "vantorel"},
    {4, "TABLE", "t", "s", "bob", kSectionPreData, {"3"}},
    {5, "TABLE DATA", "t", "s", "bob", kSectionData, {"4"}},
    {6, "ACL", "SCHEMA public", {}, "pg_database_owner", kSectionNone},
};

} // namespace

// Reads the same entries in each of the five accepted layouts. A field read in the wrong width or
// skipped in one version would shift what follows, so checking the entry near the end of the dump
// also checks that those before it were read to their exact length.
TEST(DumpContents, ReadsWhatTheEngineWrites) {
    for (int minor : {12, 13, 14, 15, 16}) {
        SCOPED_TRACE(minor);
        DumpWriter w;
        w.minor = minor;
        DumpContents c;
        QString error;
        ASSERT_TRUE(read(w.dump(kSmall), c, error)) << error.toStdString();
        EXPECT_EQ(c.versionMinor, minor);
        EXPECT_EQ(c.database, QStringLiteral("vantorel"));
        EXPECT_EQ(c.encoding, QStringLiteral("UTF8"));
        ASSERT_EQ(c.entries.size(), kSmall.size());
        EXPECT_EQ(c.entries.at(4).kind, QStringLiteral("TABLE DATA"));
        EXPECT_EQ(c.entries.at(4).schema, QStringLiteral("s"));
        EXPECT_EQ(c.entries.at(4).section, int(kSectionData));
        // The text "4" in the dump has become the number 4, the id of the table this data belongs
        // to.
        EXPECT_EQ(c.entries.at(4).dependencies, QList<int>{4});
        // Found through the DATABASE entry, whose owner is the fourth text in its brace list, not
        // through the database name in the header, though both read "vantorel" here.
        EXPECT_EQ(c.databaseOwner(), QStringLiteral("vantorel"));
        // Sorted and without repeats: bob owns the table and its data but is listed once, and so
        // is vantorel with the database and the schema. The ENCODING entry has no owner and adds
        // nothing. The role pg_database_owner is kept under that name here; only the planning puts
        // the database's real owner in its place.
        EXPECT_EQ(c.owners(), (QStringList{QStringLiteral("bob"), QStringLiteral("pg_database_owner"),
                                           QStringLiteral("vantorel")}));
    }
}

// Tags and schemas are decoded by the encoding that the ENCODING entry states, but owners as UTF-8
// whatever that entry says. A name that cannot be decoded for certain does not refuse the dump:
// the entry is read and marked through exactNames.
TEST(DumpContents, NamesAreReadInTheDumpsEncodingAndOwnersAsUtf8) {
    struct Case {
        QByteArray encoding, tag;
        QString read;
        bool exact;
    };
    // The byte e9 shows the difference: under LATIN1 it is the letter é, under UTF8 it stands
    // alone and is no character, so the name is not exact. For an encoding the program cannot
    // decode, plain ASCII names still count as exact, as the last case shows, so such a dump is
    // usable as long as its names stay within ASCII.
    const QList<Case> cases = {
        {"UTF8", "caf\xc3\xa9", QStringLiteral("caf\u00e9"), true},
        {"LATIN1", "caf\xe9", QStringLiteral("caf\u00e9"), true},
        {"UTF8", "caf\xe9", QString(), false},    // not UTF-8 at all
        {"EUC_JP", "\xa4\xa2", QString(), false}, // an encoding this program does not read
        {"EUC_JP", "plain", QStringLiteral("plain"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag.toStdString());
        DumpWriter w;
        const QByteArray dump = w.dump({{1,
                                         "ENCODING",
                                         "ENCODING",
                                         {},
                                         {},
                                         kSectionPreData,
                                         {},
                                         "SET client_encoding = '" + c.encoding + "';\n",
                                         true},
                                        {2, "TABLE", c.tag, c.tag, "j\xc3\xb6rg"}});
        DumpContents contents;
        QString error;
        ASSERT_TRUE(read(dump, contents, error)) << error.toStdString();
        const DumpEntry& e = contents.entries.at(1);
        EXPECT_EQ(e.exactNames, c.exact);
        // For a name that is not exact only the flag is fixed by this test; what text the tag then
        // holds is left open, and nothing should be built on it.
        if (c.exact) {
            EXPECT_EQ(e.tag, c.read);
        }
        // The owner's bytes c3 b6 are the letter ö in UTF-8. Had they been decoded as LATIN1 in
        // the second case, two letters would stand in their place and the name would match no
        // role.
        EXPECT_EQ(e.owner, QStringLiteral("j\u00f6rg"));
    }
}

// The planner must know that an entry touches a parent table as well as its own, because that may
// belong to someone else. The flag is taken from the statement's text, as the kind alone does not
// tell: all three TABLE entries here have the same kind, but only two of them attach anything.
TEST(DumpContents, AnEntryThatAttachesAPartitionInItsTableStatementIsKnown) {
    DumpWriter w;
    DumpContents c;
    QString error;
    ASSERT_TRUE(
        read(w.dump({{1,
                      "TABLE",
                      "p1",
                      "public",
                      "bob",
                      kSectionPreData,
                      {},
                      "CREATE TABLE public.p1 (k integer);\nALTER TABLE ONLY public.p ATTACH "
                      "PARTITION public.p1 FOR VALUES FROM (0) TO (10);\n"},
                     {2,
                      "TABLE",
                      "p2",
                      "public",
                      "bob",
                      kSectionPreData,
                      {},
                      "CREATE TABLE public.p2 PARTITION OF public.p FOR VALUES IN (1);\n"},
                     {3, "TABLE", "t", "public", "bob", kSectionPreData, {}, "CREATE TABLE public.t ();\n"},
                     // A foreign table's partition bound, as engines before 15 dump it.
                     {4,
                      "FOREIGN TABLE",
                      "f1",
                      "public",
                      "bob",
                      kSectionPreData,
                      {},
                      "CREATE FOREIGN TABLE public.f1 (k integer) SERVER s;\nALTER TABLE ONLY public.p "
                      "ATTACH PARTITION public.f1 FOR VALUES FROM (10) TO (20);\n"},
                     {5,
                      "FOREIGN TABLE",
                      "f2",
                      "public",
                      "bob",
                      kSectionPreData,
                      {},
                      "CREATE FOREIGN TABLE public.f2 (k integer) SERVER s;\n"}}),
             c, error))
        << error.toStdString();
    // Two forms count: a separate ALTER TABLE ... ATTACH PARTITION after the CREATE in the same
    // entry (p1 and f1), and CREATE TABLE ... PARTITION OF (p2). The plain table t and the plain
    // foreign table f2 must stay unmarked, so being a foreign table is not enough.
    EXPECT_TRUE(c.entries.at(0).attachesPartition);
    EXPECT_TRUE(c.entries.at(1).attachesPartition);
    EXPECT_FALSE(c.entries.at(2).attachesPartition);
    EXPECT_TRUE(c.entries.at(3).attachesPartition);
    EXPECT_FALSE(c.entries.at(4).attachesPartition);
}

// An extension's statement may run as the cluster's owner: it is known only when it is exactly what
// the engine's dump tool writes for the extension its tag names, and so is a comment on one.
TEST(DumpContents, ExtensionsAreKnownOnlyByTheStatementsTheDumpToolWrites) {
    // An empty extension means the statement was not recognised. The schema is filled only for a
    // recognised CREATE EXTENSION; a comment names the extension but no schema, so there it stays
    // empty although the entry is known.
    struct Case {
        const char* name;
        QByteArray kind, tag, statement;
        QString extension, schema;
    };
    // Names are compared after quoting is undone: "Bob's ""tools""" stands for Bob's "tools". An
    // unquoted Dblink is folded to dblink by the engine, so it does not name what the tag says. In
    // a plain string a doubled quote is part of the text, so the ALTER ROLE in the second comment
    // case is only words; where the quote closes and a statement follows, the entry is not
    // recognised.
    const QList<Case> cases = {
        {"plain", "EXTENSION", "pgcrypto", "CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;\n",
         QStringLiteral("pgcrypto"), QStringLiteral("public")},
        {"quoted names", "EXTENSION", "uuid-ossp",
         "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\" WITH SCHEMA \"Bob's \"\"tools\"\"\";\n",
         QStringLiteral("uuid-ossp"), QStringLiteral("Bob's \"tools\"")},
        {"another extension than its tag",
         "EXTENSION",
         "hstore",
         "CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;\n",
         {},
         {}},
        {"more after it",
         "EXTENSION",
         "dblink",
         "CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;\nALTER ROLE bob SUPERUSER;\n",
         {},
         {}},
        {"a version",
         "EXTENSION",
         "dblink",
         "CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public VERSION '1.2';\n",
         {},
         {}},
        {"a name in capitals unquoted",
         "EXTENSION",
         "Dblink",
         "CREATE EXTENSION IF NOT EXISTS Dblink WITH SCHEMA public;\n",
         {},
         {}},
        {"a comment",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS 'it''s dblink';\n",
         QStringLiteral("dblink"),
         {}},
        {"a comment whose text holds a statement",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS 'x'';\nALTER ROLE bob SUPERUSER; --';\n",
         QStringLiteral("dblink"),
         {}},
        {"a comment with doubled backslashes",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS E'a\\\\b';\n",
         QStringLiteral("dblink"),
         {}},
        // The engine reads \' in such a string as a quote: the text would go on past it.
        {"a comment with an escaped quote",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS E'x\\'; ALTER ROLE bob SUPERUSER; --';\n",
         {},
         {}},
        {"a comment and a statement",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS 'x'; ALTER ROLE bob SUPERUSER;\n",
         {},
         {}},
        {"a comment left open",
         "COMMENT",
         "EXTENSION dblink",
         "COMMENT ON EXTENSION dblink IS 'x;\n",
         {},
         {}},
        {"a comment on a table", "COMMENT", "TABLE t", "COMMENT ON EXTENSION dblink IS 'x';\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpWriter w;
        DumpContents contents;
        QString error;
        // Reading succeeds even for the statements that are not recognised; they are only left
        // without an extension name. The refusal comes later from PlanLoad, which the last
        // LoadPlan test checks with the same kinds of statement.
        ASSERT_TRUE(read(w.dump({{1, c.kind, c.tag, {}, {}, kSectionPreData, {}, c.statement, true}}),
                         contents, error))
            << error.toStdString();
        EXPECT_EQ(contents.entries.at(0).extension, c.extension);
        EXPECT_EQ(contents.entries.at(0).extensionSchema, c.schema);
    }
}

// Whatever does not add up refuses the whole dump, and says so; a dump cut anywhere in its table
// of contents is refused too.
TEST(DumpContents, AnythingOddIsRefused) {
    DumpWriter good;
    const QByteArray valid = good.dump(kSmall);
    // Tries each length from 0 to one byte short of the whole. Even the last cut has to fail,
    // because the nine closing bytes of the last entry belong to the table of contents. A reader
    // that took a short read for zeros or for an empty string would pass at some of these lengths.
    for (qsizetype cut = 0; cut < valid.size(); ++cut) {
        DumpContents c;
        QString error;
        EXPECT_FALSE(read(valid.left(cut), c, error)) << "cut at " << cut;
        EXPECT_FALSE(error.isEmpty());
    }

    // Overwrites as many bytes as the replacement has, in a copy, so nothing after the place moves
    // and the dump differs from the valid one in that spot only. For example, with(6, char(17),
    // valid) turns version 1.14 into 1.17 and leaves the layout of 1.14 behind it.
    auto with = [&](int at, QByteArray replacement, const QByteArray& base) {
        QByteArray b = base;
        b.replace(at, replacement.size(), replacement);
        return b;
    };
    // A dump of a single entry, so that the damage under test is the only thing that can be
    // refused.
    auto entryDump = [](TocEntry e, int minor = 14) {
        DumpWriter w;
        w.minor = minor;
        return w.dump({e});
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        QString reason;
    };
    TocEntry table{1, "TABLE", "t", "public", "bob"};
    TocEntry longOwner = table;
    // One byte more than the engine allows in a name: its limit is 63 bytes. Owners are checked
    // for this because they are later used as roles.
    longOwner.owner = QByteArray(64, 'o');
    TocEntry zeroOwner = table;
    // The explicit length of 4 is needed: without it the array would be built from a C string and
    // end at "bo", and the zero byte would never reach the dump.
    zeroOwner.owner = QByteArray("bo\0b", 4);
    TocEntry badOwner = table;
    badOwner.owner = "b\xffob";
    TocEntry lowerKind = table;
    lowerKind.kind = "table";
    TocEntry noSection = table;
    noSection.section = 5;
    TocEntry zeroId = table;
    zeroId.id = 0;
    TocEntry badDependency = table;
    badDependency.dependencies = {"1x"};
    TocEntry zeroDependency = table;
    zeroDependency.dependencies = {"0"};
    TocEntry badEncoding{
        1, "ENCODING", "ENCODING", {}, {}, kSectionPreData, {}, "SET client_encoding = 'x'; --\n", true};
    DumpWriter twice;
    // Both entries carry the id 1. Dependencies and the steps of a plan refer to entries by id, so
    // two entries with one id could not be told apart.
    const QByteArray duplicate = twice.dump({table, table});
    DumpWriter withOids;
    withOids.header(1);
    withOids.entry(table);
    // The replacement has the same five letters' length as "false", since the length stored in
    // front of it is not changed. With another length the test would fail at the next field
    // instead of at this flag.
    withOids.bytes.replace(withOids.bytes.lastIndexOf("false"), 5, "true!");
    DumpWriter pastEnd;
    pastEnd.header(1);
    pastEnd.entry(table);
    // The state byte goes from "no data" to one that gives a position, and the highest byte of the
    // little-endian offset becomes 1, which puts the data at 2 to the power of 56, far beyond
    // these few hundred bytes. Both changes are needed: with the state left at 3 there would be no
    // data to look for.
    pastEnd.bytes[pastEnd.bytes.size() - 9] = char(2); // data said to be at offset 0x0100...
    pastEnd.bytes[pastEnd.bytes.size() - 1] = char(1);
    DumpWriter tooMany;
    // Announces 1000 entries and writes one. The reader has to notice this from the size of the
    // dump and say so, rather than report a damaged field when it runs off the end.
    tooMany.header(1000);
    tooMany.entry(table);
    // The version cases sit on the edges of what is accepted: 1.12 to 1.16 are read in the first
    // test, so 1.11 and 1.17 are the nearest to be refused, and a changed major or revision number
    // is refused as well. The sign byte at position 11 is either 0 or 1 in a number this format
    // writes, so 2 cannot be one.
    const QList<Case> cases = {
        {"another format's magic", with(0, "PGDMH", valid), QStringLiteral("custom format")},
        {"version 1.11", with(6, QByteArray(1, char(11)), valid),
         QStringLiteral("format version 1.11.0 is unknown")},
        {"version 1.17", with(6, QByteArray(1, char(17)), valid),
         QStringLiteral("format version 1.17.0 is unknown")},
        {"version 2.14", with(5, QByteArray(1, char(2)), valid),
         QStringLiteral("format version 2.14.0 is unknown")},
        {"a revision", with(7, QByteArray(1, char(1)), valid),
         QStringLiteral("format version 1.14.1 is unknown")},
        {"8-byte integers", with(8, QByteArray(1, char(8)), valid), QStringLiteral("8-byte integers")},
        {"4-byte offsets", with(9, QByteArray(1, char(4)), valid), QStringLiteral("4-byte offsets")},
        {"the tar format", with(10, QByteArray(1, char(3)), valid), QStringLiteral("custom format")},
        {"a sign byte of 2", with(11, QByteArray(1, char(2)), valid), QStringLiteral("number out of range")},
        {"an owner too long for a role", entryDump(longOwner), QStringLiteral("not a role's name")},
        {"a zero byte in an owner", entryDump(zeroOwner), QStringLiteral("zero byte")},
        {"an owner that is not UTF-8", entryDump(badOwner), QStringLiteral("not a role's name")},
        {"a kind in small letters", entryDump(lowerKind), QStringLiteral("kind is damaged")},
        {"section 5", entryDump(noSection), QStringLiteral("section is damaged")},
        {"id 0", entryDump(zeroId), QStringLiteral("ids are damaged")},
        {"the same id twice", duplicate, QStringLiteral("ids are damaged")},
        {"a dependency that is no number", entryDump(badDependency), QStringLiteral("no number")},
        {"dependency 0", entryDump(zeroDependency), QStringLiteral("dependencies are damaged")},
        {"an encoding statement of another form", entryDump(badEncoding), QStringLiteral("encoding entry")},
        {"a table with oids", withOids.bytes, QStringLiteral("with oids")},
        {"data past the end", pastEnd.bytes, QStringLiteral("past the end")},
        {"more entries than it holds", tooMany.bytes, QStringLiteral("more entries than it holds")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpContents contents;
        QString error;
        EXPECT_FALSE(read(c.bytes, contents, error));
        // Refusals share this opening and add the reason after it, so both are checked: the
        // opening in full, the reason only as a part of the text, since it may be surrounded by
        // the entry's details.
        EXPECT_TRUE(error.startsWith(QStringLiteral("the dump is not one this program reads: ")))
            << error.toStdString();
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
}

namespace {

// The extensions of a server, each with whether a database's owner may make it.
const QHash<QString, bool> kExtensions = {
    {QStringLiteral("hstore"), true}, {QStringLiteral("pgcrypto"), true}, {QStringLiteral("dblink"), false}};

// Uses EXPECT because ASSERT can only be used in a function that returns nothing. If a dump made
// here cannot be read, the failure is reported and the caller goes on with whatever contents it
// got, so the first failure in the output is the one to look at.
DumpContents contentsOf(const QList<TocEntry>& entries) {
    DumpWriter w;
    DumpContents c;
    QString error;
    EXPECT_TRUE(read(w.dump(entries), c, error)) << error.toStdString();
    return c;
}

// A step as "<stage>:<who>:<ids>", who being "owner" (the cluster's owner; "owner=<role>" acting as
// another superuser), "rights" (its session),
// "<owner>", "for <superuser>" or "handover" (roles of no rights), and
// "+<role>,..." after it for the roles given CREATE on the database while it runs.
QStringList stepsOf(const LoadPlan& plan) {
    // Turns a plan into short texts so that a whole plan can be compared at once, with its order.
    // A step of stage 4 run as bob with entries 2 and 4 gives "4:bob:2,4"; if bob is also given
    // CREATE on the database, "4:bob:2,4+bob". What a step needs of others' objects is not shown,
    // so these comparisons say nothing about it.
    QStringList out;
    for (const LoadStep& s : plan.steps) {
        QString who;
        // The loader alone does not say who acts. For the cluster's owner the rights flag is
        // looked at first, then the owner field, which names the superuser it acts as; for a role
        // of no rights an empty owner means that the objects of several owners are handed to it.
        switch (s.loader) {
        case Loader::ClusterOwner:
            // "owner=<role>" when it acts as another superuser.
            who = s.rights            ? QStringLiteral("rights")
                  : s.owner.isEmpty() ? QStringLiteral("owner")
                                      : QStringLiteral("owner=") + s.owner;
            break;
        case Loader::Owner:
            who = s.owner;
            break;
        case Loader::Unprivileged:
            who = s.owner.isEmpty() ? QStringLiteral("handover") : QStringLiteral("for ") + s.owner;
            break;
        }
        QStringList ids;
        for (int id : s.ids)
            ids << QString::number(id);
        // The stage is printed as the number of its enumerator, so adding or reordering stages
        // changes the expected texts throughout the plan tests. The role and the ids are put in by
        // one call with two arguments, which fills both places in one pass; a role name with a
        // percent sign and a digit in it would otherwise be taken for a place to fill.
        out << QStringLiteral("%1:%2:%3").arg(int(s.stage)).arg(who, ids.join(QLatin1Char(','))) +
                   (s.creators.isEmpty() ? QString() : QLatin1Char('+') + s.creators.join(QLatin1Char(',')));
    }
    return out;
}

} // namespace

// Who runs what: everything a client owns is made and filled by its owner's own role (acting as
// that owner); a superuser's objects in a client's database by a role of no rights ("for
// <superuser>"), but what only a superuser makes and needs nothing of a client's, which the
// cluster's owner makes before anything of a client's; what needs two owners' relations by a
// role of no rights they are handed to ("handover"); rights by the program's session.
TEST(LoadPlan, NoStepReachesMoreThanTheOwnerOfWhatItMakes) {
    // The expected steps are compared in full and in order, so each case fixes which role runs an
    // entry, which entries share a step and which steps come first. Entries that make nothing
    // inside the database, such as DATABASE, appear in no step: the first case lists six entries
    // and plans five.
    const QSet<QString> superusers = {QStringLiteral("postgres")};
    struct Case {
        const char* name;
        // The dependencies decide much of the outcome, so they are part of each case. In the case
        // of casts, the cast that depends on bob's type 1 is made by bob ("4:bob:1,2,3"), while
        // the cast that depends on nothing goes to the cluster's owner in the earlier stage
        // ("3:owner:4"), though neither names an owner.
        QList<TocEntry> entries;
        // Entries owned by pg_database_owner run as this role: in the case of owners' data, entry
        // 5 joins the owner's own data in "5:vantorel:2,5". It also needs no CREATE lent to it,
        // which is why schemas give "1:vantorel:1" for this role but "1:bob:2+bob" for another.
        QString databaseOwner;
        // Two entries of one owner share a step only if nothing of another's has to come between
        // them. In the partition case, entry 9 attaches vantorel's q to vantorel's pt and stays in
        // that owner's step, while entry 3 depends on bob's table 2 and vantorel's table 1 and so
        // becomes "4:handover:3", after both tables are made.
        QStringList steps;
        // True only where no client owns anything in the dump and the database is a superuser's,
        // as in the last case. Then the cluster's owner fills the superuser's table itself
        // ("4:owner:1,2"); in a client's database the same sort of table is left to a role of no
        // rights ("4:for postgres:1,5,2").
        bool bySuperuser;
    };
    // In the case of routines, c_handler() lies in bob's schema but uses nothing else of his, so
    // it goes early to the cluster's owner, and so does over(integer), which depends only on it.
    // The function uses(b.bt) depends on bob's type 4 and so must wait for it and run without
    // rights. In the case of rights, entries 8 and 14 depend on ids 99 and 98, which the dump does
    // not hold, so they come with the first rights; g() is SECURITY DEFINER, so its rights come at
    // once, those of f() only at the end.
    const QList<Case> cases = {
        {"one client's database",
         {{1, "DATABASE", "v", {}, "vantorel"},
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}},
          {4, "SEQUENCE SET", "q", "public", "vantorel", kSectionData},
          {5, "INDEX", "i", "public", "vantorel", kSectionPostData, {"2"}},
          {6, "ACL", "TABLE t", "public", "vantorel", kSectionNone, {"2"}}},
         QStringLiteral("vantorel"),
         // One client's code only: its rights follow the load, all in one run before them.
         {QStringLiteral("4:vantorel:2,3,4,5"), QStringLiteral("8:rights:6")},
         false},
        {"what runs a client's code, each as its owner",
         {{1, "SCHEMA", "s", {}, "bob"},
          {2, "AGGREGATE", "a(integer)", "s", "bob", kSectionPreData, {"1"}},
          {3, "VIEW", "v", "s", "vantorel", kSectionPreData, {"2"}},
          {4,
           "TABLE",
           "p1",
           "s",
           "bob",
           kSectionPreData,
           {},
           "CREATE TABLE s.p1 PARTITION OF s.p FOR VALUES IN (1);"},
          {5, "TABLE ATTACH", "p2", "s", "bob"},
          {6,
           "EXTENSION",
           "hstore",
           {},
           "vantorel",
           kSectionPreData,
           {},
           "CREATE EXTENSION IF NOT EXISTS hstore WITH SCHEMA public;\n"},
          {7, "CHECK CONSTRAINT", "t c", "s", "bob", kSectionPostData},
          {8, "COMMENT", "CONSTRAINT c ON t", "s", "bob", kSectionNone, {"7"}},
          {9, "FK CONSTRAINT", "t f", "s", "vantorel", kSectionPostData},
          {10, "MATERIALIZED VIEW DATA", "m", "s", "bob", kSectionPostData},
          {11, "INDEX", "i", "s", "vantorel", kSectionPostData, {"3"}},
          {12, "DEFAULT ACL", "DEFAULT PRIVILEGES FOR ROLE bob", {}, "bob", kSectionNone},
          {13,
           "FOREIGN TABLE",
           "f1",
           "s",
           "bob",
           kSectionPreData,
           {},
           "CREATE FOREIGN TABLE s.f1 (k integer) SERVER x;\nALTER TABLE ONLY s.p ATTACH PARTITION s.f1 "
           "FOR VALUES IN (2);\n"}},
         QStringLiteral("vantorel"),
         // Entries of one owner join one step wherever the dump lists them; what depends on
         // another owner's entries comes in a step after them.
         {QStringLiteral("1:bob:1+bob"), QStringLiteral("2:vantorel:6"), QStringLiteral("4:bob:2,4,5,13"),
          QStringLiteral("4:vantorel:3,11"), QStringLiteral("7:bob:7,8"), QStringLiteral("7:vantorel:9"),
          QStringLiteral("9:bob:10"), QStringLiteral("10:rights:12")},
         false},
        {"CREATE on the database only around what needs it, and never while a client's code runs",
         {{1, "SCHEMA", "s", {}, "vantorel"},
          {2, "SCHEMA", "b", {}, "bob"},
          {3, "SCHEMA", "c", {}, "carol"},
          {4, "TABLE", "t", "b", "bob", kSectionPreData, {"2"}},
          {5,
           "EXTENSION",
           "hstore",
           {},
           "bob",
           kSectionPreData,
           {"2"},
           "CREATE EXTENSION IF NOT EXISTS hstore WITH SCHEMA b;\n"},
          {6, "AGGREGATE", "a(integer)", "b", "bob", kSectionPreData, {"2"}},
          {7, "TABLE DATA", "t", "b", "bob", kSectionData, {"4"}},
          {8, "INDEX", "i", "b", "bob", kSectionPostData, {"4"}},
          {9, "PUBLICATION", "p", {}, "bob", kSectionPostData},
          {10, "PUBLICATION TABLE", "p t", "b", "bob", kSectionPostData, {"9", "4"}}},
         QStringLiteral("vantorel"),
         {QStringLiteral("1:vantorel:1"), QStringLiteral("1:bob:2+bob"), QStringLiteral("1:carol:3+carol"),
          QStringLiteral("2:bob:5+bob"), QStringLiteral("4:bob:4,6,7,8"), QStringLiteral("6:bob:9+bob"),
          QStringLiteral("6:bob:10")},
         false},
        {"event triggers and what comes with them by the cluster's owner, last",
         {{1, "TABLE", "t", "public", "vantorel"},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"1"}},
          {3, "FUNCTION", "f()", "public", "vantorel"},
          {4, "EVENT TRIGGER", "e", {}, "postgres", kSectionPostData, {"3"}},
          {5, "COMMENT", "EVENT TRIGGER e", {}, "postgres", kSectionNone, {"4"}},
          {6, "DEFAULT ACL", "DEFAULT PRIVILEGES FOR ROLE vantorel", {}, "vantorel", kSectionNone}},
         QStringLiteral("vantorel"),
         {QStringLiteral("4:vantorel:1,3,2"), QStringLiteral("10:owner:4,5"), QStringLiteral("10:rights:6")},
         false},
        {"owners' data in one step each, whatever the order; large objects' bytes by the cluster's owner",
         {{1, "TABLE DATA", "a", "public", "bob", kSectionData},
          {2, "TABLE DATA", "b", "public", "vantorel", kSectionData},
          {3, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true},
          {4, "TABLE DATA", "c", "public", "bob", kSectionData},
          {5, "TABLE DATA", "d", "public", "pg_database_owner", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("5:bob:1,4"), QStringLiteral("5:vantorel:2,5"), QStringLiteral("5:owner:3")},
         false},
        {"a superuser's table in a client's database: made, filled and refreshed by a role of no rights",
         {{1, "TABLE", "n", "public", "postgres"},
          {2, "TABLE DATA", "n", "public", "postgres", kSectionData, {"1"}},
          {3, "CHECK CONSTRAINT", "n c", "public", "postgres", kSectionPostData, {"1"}},
          {4, "TABLE DATA", "t", "public", "vantorel", kSectionData},
          {5, "MATERIALIZED VIEW", "m", "public", "postgres", kSectionPreData, {"1"}},
          {6, "MATERIALIZED VIEW DATA", "m", "public", "postgres", kSectionPostData, {"5", "2"}}},
         QStringLiteral("vantorel"),
         {QStringLiteral("4:for postgres:1,5,2"), QStringLiteral("5:vantorel:4"),
          QStringLiteral("7:for postgres:3,6")},
         false},
        {"a superuser's routines: on nothing of a client's by the cluster's owner first, else not",
         {{1, "SCHEMA", "b", {}, "bob"},
          {2, "FUNCTION", "c_handler()", "b", "postgres", kSectionPreData, {"1"}},
          {3, "COMMENT", "FUNCTION c_handler()", "b", "postgres", kSectionNone, {"2"}},
          {4, "TYPE", "bt", "b", "bob", kSectionPreData, {"1"}},
          {5, "FUNCTION", "uses(b.bt)", "b", "postgres", kSectionPreData, {"1", "4"}},
          {6, "FUNCTION", "over(integer)", "public", "postgres", kSectionPreData, {"2"}}},
         QStringLiteral("vantorel"),
         {QStringLiteral("1:bob:1+bob"), QStringLiteral("3:owner:2,3,6"), QStringLiteral("4:bob:4"),
          QStringLiteral("4:for postgres:5")},
         false},
        {"casts: made by the owner of their type, or by the cluster's owner first",
         {{1, "TYPE", "bt", "public", "bob"},
          {2, "CAST", "CAST (integer AS public.bt)", {}, {}, kSectionPreData, {"1"}, {}, true},
          {3, "COMMENT", "CAST (integer AS public.bt)", {}, {}, kSectionNone, {"2"}, {}, true},
          {4, "CAST", "CAST (integer AS text)", {}, {}, kSectionPreData, {}, {}, true}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:owner:4"), QStringLiteral("4:bob:1,2,3")},
         false},
        {"a partition and its index attached to another owner's: handed over for the moment",
         {{1, "TABLE", "pt", "public", "vantorel"},
          {2, "TABLE", "p", "public", "bob"},
          {3, "TABLE ATTACH", "p", "public", "bob", kSectionPreData, {"2", "1"}},
          {4, "INDEX", "pt_i", "public", "vantorel", kSectionPostData, {"1"}},
          {5, "INDEX", "p_i", "public", "bob", kSectionPostData, {"2"}},
          {6, "INDEX ATTACH", "p_i", "public", "bob", kSectionPostData, {"4", "5"}},
          {8, "TABLE", "q", "public", "vantorel"},
          {9, "TABLE ATTACH", "q", "public", "vantorel", kSectionPreData, {"1", "8"}}},
         QStringLiteral("vantorel"),
         // One owner's partition is attached by that owner.
         {QStringLiteral("4:vantorel:1,8,9"), QStringLiteral("4:bob:2"), QStringLiteral("4:handover:3"),
          QStringLiteral("6:vantorel:4"), QStringLiteral("6:bob:5"), QStringLiteral("6:handover:6")},
         false},
        {"a client's large object in the superuser's database",
         {{1, "BLOB", "16400", {}, "vantorel"}, {2, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true}},
         QStringLiteral("postgres"),
         {QStringLiteral("4:vantorel:1"), QStringLiteral("5:owner:2")},
         false},
        {"rights for others at once where they keep what runs as its owner or holds data, the rest after",
         {{1, "SCHEMA", "s", {}, "vantorel"},
          {2, "ACL", "SCHEMA s", {}, "vantorel", kSectionNone, {"1"}},
          {3, "FUNCTION", "f()", "s", "vantorel"},
          {4, "ACL", "FUNCTION f()", "s", "vantorel", kSectionNone, {"3"}},
          {5, "TABLE", "t", "s", "vantorel"},
          {6, "ACL", "TABLE t", "s", "vantorel", kSectionNone, {"5"}},
          {7, "TABLE DATA", "t", "s", "vantorel", kSectionData, {"5"}},
          {8, "ACL", "SCHEMA public", {}, "pg_database_owner", kSectionNone, {"99"}},
          {9, "TABLE DATA", "b", "public", "bob", kSectionData},
          {10,
           "FUNCTION",
           "g()",
           "s",
           "vantorel",
           kSectionPreData,
           {},
           "CREATE FUNCTION s.g() SECURITY DEFINER"},
          {11, "ACL", "FUNCTION g()", "s", "vantorel", kSectionNone, {"10"}},
          {12, "TYPE", "ty", "s", "vantorel"},
          {13, "ACL", "TYPE ty", "s", "vantorel", kSectionNone, {"12"}},
          {14, "ACL", "FUNCTION ext_f()", "public", "postgres", kSectionNone, {"98"}}},
         QStringLiteral("vantorel"),
         // Each right for others right after the step that makes what it is on; those on what the
         // dump does not make ("public", an extension's routine) once the extensions are made;
         // those on a routine that runs as its caller and on a type once the load is done.
         {QStringLiteral("1:vantorel:1"), QStringLiteral("1:rights:2,8,14"),
          QStringLiteral("4:vantorel:3,5,10,12"), QStringLiteral("4:rights:6,11"),
          QStringLiteral("5:vantorel:7"), QStringLiteral("5:bob:9"), QStringLiteral("8:rights:4,13")},
         false},
        {"a text search parser, which only a superuser makes",
         {{1, "TEXT SEARCH PARSER", "p", "public", {}, kSectionPreData, {}, {}, true},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:owner:1"), QStringLiteral("5:vantorel:2")},
         false},
        {"only superusers': the cluster's owner, with the rights once the rest is there",
         {{1, "TABLE", "n", "public", "postgres"},
          {2, "TABLE DATA", "n", "public", "postgres", kSectionData},
          {3, "ACL", "TABLE n", "public", "postgres", kSectionNone, {"1"}},
          {4, "MATERIALIZED VIEW DATA", "m", "public", "postgres", kSectionPostData}},
         QStringLiteral("postgres"),
         {QStringLiteral("4:owner:1,2"), QStringLiteral("8:rights:3"), QStringLiteral("9:owner:4")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPlan plan;
        QString error;
        // No recorded extension owners are passed here, so the planner decides from the dump, the
        // superusers and kExtensions alone.
        ASSERT_TRUE(PlanLoad(contentsOf(c.entries), c.databaseOwner, superusers, kExtensions, plan, error))
            << error.toStdString();
        EXPECT_EQ(plan.wholeBySuperuser, c.bySuperuser);
        EXPECT_EQ(stepsOf(plan), c.steps);
    }
}

// What a loading role lacks of others' objects to make and fill what it does is named with its
// step, to be lent to it for the load: USAGE on the schemas of what it makes and uses, CREATE on
// those it makes objects in, USAGE of servers and wrappers, REFERENCES on what its foreign keys
// name; nothing on what is its own.
TEST(LoadPlan, EachStepNamesWhatItsRoleNeedsOfOthersObjects) {
    // Two clients who build on each other's objects in a database that belongs to a third role.
    // That third role owns nothing in the dump, so whatever alice or bob needs beyond their own
    // objects has to be listed.
    LoadPlan plan;
    QString error;
    ASSERT_TRUE(
        PlanLoad(contentsOf({{1, "SCHEMA", "a", {}, "alice"},
                             {2, "SCHEMA", "b", {}, "bob"},
                             {3, "TABLE", "pk", "a", "alice", kSectionPreData, {"1"}},
                             {4, "CONSTRAINT", "pk pk_pkey", "a", "alice", kSectionPostData, {"3"}},
                             {5, "FOREIGN DATA WRAPPER", "w", {}, "postgres"},
                             {6, "SERVER", "srv", {}, "alice", kSectionPreData, {"5"}},
                             {7, "TABLE", "t", "a", "bob", kSectionPreData, {"1"}},
                             {8, "TABLE", "own", "b", "bob", kSectionPreData, {"2"}},
                             {9, "FOREIGN TABLE", "f", "b", "bob", kSectionPreData, {"2", "6"}},
                             {10, "FK CONSTRAINT", "own own_fk", "b", "bob", kSectionPostData, {"8", "4"}},
                             {11, "TABLE DATA", "t", "a", "bob", kSectionData, {"7"}},
                             {12, "TABLE", "n", "public", "postgres"}}),
                 QStringLiteral("vantorel"), {QStringLiteral("postgres")}, kExtensions, plan, error))
        << error.toStdString();
    QStringList needs;
    for (const LoadStep& s : plan.steps) {
        // Only steps run by an owner or by a role of no rights are expected to have needs. One
        // listed for the cluster's owner, or for a handover step, would show up here as "for" with
        // no role after it and fail the comparison.
        const QString who = s.loader == Loader::Owner ? s.owner : QStringLiteral("for ") + s.owner;
        // Objects that lie in no schema, among them schemas, servers and wrappers, have an empty
        // schema part, hence texts such as "bob USAGE .a". The dot is kept so that "a.pk", a table
        // in a schema, cannot be mistaken for one of these.
        for (const LoadNeed& n : s.needs)
            needs << QStringLiteral("%1 %2 %3.%4").arg(who, n.privilege, n.schema, n.name);
    }
    // Several steps of one role may name the same need, and this test does not care which step
    // does, so the list is sorted and freed of repeats before it is compared.
    needs.sort();
    needs.removeDuplicates();
    // Traced from the entries: alice's server 6 depends on the superuser's wrapper 5, giving USAGE
    // of w. Bob's table 7 is made in alice's schema, giving USAGE and CREATE on a; his foreign
    // table 9 gives USAGE of srv; his foreign key 10 depends on the constraint "pk pk_pkey", whose
    // table is pk, giving REFERENCES on a.pk. His table 8 in his own schema b adds nothing.
    EXPECT_EQ(needs,
              (QStringList{QStringLiteral("alice USAGE .w"), QStringLiteral("bob CREATE .a"),
                           QStringLiteral("bob REFERENCES a.pk"), QStringLiteral("bob USAGE .a"),
                           QStringLiteral("bob USAGE .srv"), QStringLiteral("for postgres CREATE .public"),
                           QStringLiteral("for postgres USAGE .public")}));
    // The roles that load as themselves and the superusers a role of no rights stands in for are
    // listed apart. The wanted lists are sorted by name.
    EXPECT_EQ(plan.ownerLoaders, (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
    EXPECT_EQ(plan.superuserLoaders, QStringList{QStringLiteral("postgres")});
    // Both make a schema, which needs CREATE on the database, and neither owns it.
    EXPECT_EQ(plan.databaseCreators, (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
}

namespace {

// Builds an extension's entry with exactly the statement the reader recognises. The schema goes
// into the statement, not into the entry's schema field. The name and the schema are put in
// without quotes, so only names that need none may be passed. With no owner given the owner is
// written as absent, which is how the dump tool leaves it.
TocEntry extension(int id, const QByteArray& name, const QByteArray& schema,
                   QList<QByteArray> dependencies = {}, const QByteArray& owner = {}) {
    return {id,
            "EXTENSION",
            name,
            {},
            owner,
            kSectionPreData,
            dependencies,
            "CREATE EXTENSION IF NOT EXISTS " + name + " WITH SCHEMA " + schema + ";\n",
            owner.isEmpty()};
}

// The entry depends on the id in "on", which is normally that of the extension's own entry; a test
// passes an id the dump does not hold to get a comment on an extension that is not made there. The
// name appears in both the tag and the statement, and the two have to agree to be recognised.
TocEntry extensionComment(int id, const QByteArray& name, int on) {
    return {id,
            "COMMENT",
            "EXTENSION " + name,
            {},
            {},
            kSectionNone,
            {QByteArray::number(on)},
            "COMMENT ON EXTENSION " + name + " IS 'about " + name + "';\n"};
}

} // namespace

// The dump names no one as an extension's maker, and an earlier export recorded none beside it:
// one a database's owner may make is made by it (and so owned by it), any other by the cluster's
// owner; each right after the schemas, before anything else, with its comment, and the rights on
// their objects right after them.
TEST(LoadPlan, ExtensionsAreMadeFirstByWhoeverMayMakeThem) {
    // No recorded owners are passed in this test, so the choice rests on what kExtensions says of
    // each extension, on the database's owner, and on an owner the dump itself may name.
    const QSet<QString> superusers = {QStringLiteral("postgres")};
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        QString databaseOwner;
        QStringList steps;
    };
    // In the first case dblink is marked as made only by a superuser, so it and its comment go to
    // the cluster's owner, while pgcrypto goes to vantorel. The two rights entries depend on ids
    // 306 and 305, which are not in the dump, and follow as soon as the extensions exist. In the
    // third case each extension needs the one before and the makers alternate, so three steps are
    // needed; in the fourth, bob has CREATE for making hstore but not for commenting on it.
    const QList<Case> cases = {
        {"a client's database",
         {{1, "SCHEMA", "b", {}, "bob"},
          extension(2, "dblink", "b", {"1"}),
          extensionComment(3, "dblink", 2),
          extension(4, "pgcrypto", "public"),
          extensionComment(5, "pgcrypto", 4),
          // Rights on the extensions' objects, which the dump does not make itself.
          {6, "ACL", "FUNCTION dblink_connect_u(text)", "b", "postgres", kSectionNone, {"306"}},
          {7, "ACL", "FUNCTION digest(text, text)", "public", "postgres", kSectionNone, {"305"}},
          {8, "TABLE", "t", "public", "vantorel"},
          {9, "AGGREGATE", "a(integer)", "b", "bob", kSectionPreData, {"1"}},
          {10, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"8"}}},
         QStringLiteral("vantorel"),
         {QStringLiteral("1:bob:1+bob"), QStringLiteral("2:owner:2,3"), QStringLiteral("2:vantorel:4,5"),
          QStringLiteral("2:rights:6,7"), QStringLiteral("4:vantorel:8"), QStringLiteral("4:bob:9"),
          QStringLiteral("5:vantorel:10")}},
        {"a superuser's database",
         {extension(1, "pgcrypto", "public"),
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}}},
         QStringLiteral("postgres"),
         {QStringLiteral("2:owner:1"), QStringLiteral("4:vantorel:2,3")}},
        {"one that needs another",
         {extension(1, "hstore", "public"), extension(2, "dblink", "public", {"1"}),
          extension(3, "pgcrypto", "public", {"2"})},
         QStringLiteral("vantorel"),
         {QStringLiteral("2:vantorel:1"), QStringLiteral("2:owner:2"), QStringLiteral("2:vantorel:3")}},
        // A dump the engine's tool wrote names no owner; one that does is followed where it may.
        {"one said to be a client's",
         {extension(1, "hstore", "public", {}, "bob"), extension(2, "dblink", "public", {}, "postgres"),
          extensionComment(3, "hstore", 1)},
         QStringLiteral("vantorel"),
         {QStringLiteral("2:bob:1+bob"), QStringLiteral("2:owner:2"), QStringLiteral("2:bob:3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPlan plan;
        QString error;
        ASSERT_TRUE(PlanLoad(contentsOf(c.entries), c.databaseOwner, superusers, kExtensions, plan, error))
            << error.toStdString();
        EXPECT_EQ(stepsOf(plan), c.steps);
    }
}

// With each extension's owner recorded beside the dump, each is made by that owner: a client's
// by that client's own role (with CREATE on the database while it makes it), a superuser's by the
// cluster's owner acting as that superuser; the extensions' run ends before anything after them,
// so that what they made is settled first. One a client owns that only a superuser may make is
// refused with the reason.
TEST(LoadPlan, RecordedOwnersMakeTheirExtensions) {
    // Two superusers, so that the plan has to say which of them the cluster's owner acts as:
    // "owner=postgres" and "owner=admin" are separate steps, since an extension is owned by
    // whoever makes it.
    const QSet<QString> superusers = {QStringLiteral("postgres"), QStringLiteral("admin")};
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        // From an extension's name to its owner. The owners are not read from the dump but handed
        // to PlanLoad beside it, and they decide even where kExtensions would let the database's
        // owner make the extension: in the first case pgcrypto goes to postgres for that reason.
        QHash<QString, QString> recorded;
        QStringList steps;
        // The clients the load has to do with, sorted, without the superusers. The database's
        // owner is among them even if it owns none of the entries: the last case holds only
        // extensions of bob and postgres, and vantorel is still listed.
        QStringList owners;
    };
    const QList<Case> cases = {
        {"owners of every kind",
         {{1, "SCHEMA", "b", {}, "bob"},
          extension(2, "hstore", "b", {"1"}),
          extensionComment(3, "hstore", 2),
          extension(4, "pgcrypto", "public"),
          extension(5, "dblink", "public"),
          {6, "TABLE", "t", "public", "vantorel"},
          {7, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"6"}}},
         {{QStringLiteral("hstore"), QStringLiteral("bob")},
          {QStringLiteral("pgcrypto"), QStringLiteral("postgres")},
          {QStringLiteral("dblink"), QStringLiteral("admin")}},
         {QStringLiteral("1:bob:1+bob"), QStringLiteral("2:bob:2+bob"), QStringLiteral("2:owner=postgres:4"),
          QStringLiteral("2:owner=admin:5"), QStringLiteral("2:bob:3"), QStringLiteral("4:vantorel:6,7")},
         {QStringLiteral("bob"), QStringLiteral("vantorel")}},
        // Without a record the database's owner makes both in one run with the rest; with one, the
        // extensions' run ends before the table.
        {"one owner, settled before the rest",
         {extension(1, "pgcrypto", "public"),
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}}},
         {{QStringLiteral("pgcrypto"), QStringLiteral("vantorel")}},
         {QStringLiteral("2:vantorel:1"), QStringLiteral("4:vantorel:2,3")},
         {QStringLiteral("vantorel")}},
        // What cascades comes first, with its own owner.
        {"one that needs another",
         {extension(1, "cube", "public"), extension(2, "earthdistance", "public", {"1"})},
         {{QStringLiteral("cube"), QStringLiteral("bob")},
          {QStringLiteral("earthdistance"), QStringLiteral("postgres")}},
         {QStringLiteral("2:bob:1+bob"), QStringLiteral("2:owner=postgres:2")},
         {QStringLiteral("bob"), QStringLiteral("vantorel")}},
    };
    // A copy with two more extensions, as kExtensions is constant and shared with the other tests.
    // The second of them may only be made by a superuser, so the chain in the last case has to
    // change hands midway.
    QHash<QString, bool> extensions = kExtensions;
    extensions.insert(QStringLiteral("cube"), true);
    extensions.insert(QStringLiteral("earthdistance"), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPlan plan;
        QString error;
        ASSERT_TRUE(PlanLoad(contentsOf(c.entries), QStringLiteral("vantorel"), superusers, extensions, plan,
                             error, c.recorded))
            << error.toStdString();
        EXPECT_EQ(stepsOf(plan), c.steps);
        EXPECT_EQ(plan.owners, c.owners);
    }
    LoadPlan plan;
    QString error;
    // The superusers here are postgres and admin, so bob is none, and dblink is marked as made
    // only by a superuser. Giving it to another maker would silently change its owner, so the plan
    // fails instead. The message is compared in full because it has to name the extension, the
    // role and the reason.
    EXPECT_FALSE(PlanLoad(contentsOf({extension(1, "dblink", "public")}), QStringLiteral("vantorel"),
                          superusers, extensions, plan, error,
                          {{QStringLiteral("dblink"), QStringLiteral("bob")}}));
    EXPECT_EQ(error,
              QStringLiteral("the extension \"dblink\" belonged to \"bob\", who is no superuser here, and "
                             "only a superuser may make it: the engine cannot give an extension to a role "
                             "other than the one that makes it"));
}

// The steps grow with the loaders and the chains of dependencies between them, not with the
// entries: two owners' aggregates taking turns in the dump's order load in one step each.
TEST(LoadPlan, StepsGrowWithChainsBetweenLoadersNotWithEntries) {
    // Ids 1 and 2 are the functions the aggregates depend on, one per owner, so the aggregates
    // start at id 3. Each aggregate depends only on its own owner's function, and so nothing
    // forces the two owners to take turns although the list alternates between them.
    QList<TocEntry> alternating = {{1, "FUNCTION", "vantorel_step(integer, integer)", "public", "vantorel"},
                                   {2, "FUNCTION", "bob_step(integer, integer)", "public", "bob"}};
    for (int i = 0; i < 2000; ++i)
        alternating.append({3 + i,
                            "AGGREGATE",
                            "agg_" + QByteArray::number(i) + "(integer)",
                            "public",
                            i % 2 ? "bob" : "vantorel",
                            kSectionPreData,
                            {i % 2 ? "2" : "1"}});
    LoadPlan plan;
    QString error;
    ASSERT_TRUE(PlanLoad(contentsOf(alternating), QStringLiteral("vantorel"), {}, kExtensions, plan, error))
        << error.toStdString();
    // Two steps for 2002 entries: each owner has one function and 1000 of the 2000 aggregates,
    // 1001 in all. A planner that opened a step at each change of owner would make about two
    // thousand. Which owner comes first follows from the dump, whose first entry is vantorel's.
    ASSERT_EQ(plan.steps.size(), 2);
    EXPECT_EQ(plan.steps.at(0).owner, QStringLiteral("vantorel"));
    EXPECT_EQ(plan.steps.at(0).ids.size(), 1001);
    EXPECT_EQ(plan.steps.at(1).owner, QStringLiteral("bob"));
    EXPECT_EQ(plan.steps.at(1).ids.size(), 1001);

    // A chain between loaders takes a step per link (a view of vantorel's on bob's aggregate, an
    // aggregate of vantorel's on a function that depends on that view); consecutive steps of one
    // loader run as one.
    const QList<TocEntry> chain = {
        {1, "FUNCTION", "f()", "public", "bob"},
        {2, "AGGREGATE", "a(integer)", "public", "bob", kSectionPreData, {"1"}},
        {3, "VIEW", "v", "public", "vantorel", kSectionPreData, {"2"}},
        {4, "FUNCTION", "g()", "public", "vantorel", kSectionPreData, {"3"}},
        {5, "AGGREGATE", "b(integer)", "public", "vantorel", kSectionPreData, {"4"}},
        {6, "AGGREGATE", "c(integer)", "public", "bob"}};
    // The plan of the first part is passed in again, still holding its two steps. The comparison
    // below therefore also requires PlanLoad to replace what the plan held and not add to it.
    ASSERT_TRUE(PlanLoad(contentsOf(chain), QStringLiteral("vantorel"), {}, kExtensions, plan, error))
        << error.toStdString();
    // Entry 6 comes last in the dump but depends on nothing, so it joins bob's first step. Entry 3
    // needs bob's entry 2 and so opens a step of vantorel's after it; 4 and 5 follow in that same
    // step because they depend only on entries of the same owner.
    EXPECT_EQ(stepsOf(plan),
              (QStringList{QStringLiteral("4:bob:1,2,6"), QStringLiteral("4:vantorel:3,4,5")}));
}

// Over many dumps of every sort of entry, each made up with dependencies on earlier entries as the
// engine's dump tool lists them: every entry is planned once, after everything it depends on, by a
// login that reaches no more than its owner; a right given early comes in the step right after the
// one that makes what it is on, before any other step could run a client's code.
TEST(LoadPlan, StepsKeepEveryDependencyAndReachNoMoreThanTheirOwners) {
    // A sort of entry with the section it is listed in. The prefix makes the tag name the sort of
    // object a comment or a right is on, as in "TABLE o7"; the planner treats rights on functions,
    // schemas, tables and servers differently, so these need entries of their own.
    struct Kind {
        const char* kind;
        int section;
        const char* tagPrefix;
    };
    const Kind kinds[] = {{"SCHEMA", kSectionPreData, ""},
                          {"TABLE", kSectionPreData, ""},
                          {"FUNCTION", kSectionPreData, ""},
                          {"AGGREGATE", kSectionPreData, ""},
                          {"VIEW", kSectionPreData, ""},
                          {"DOMAIN", kSectionPreData, ""},
                          {"COMMENT", kSectionNone, "TABLE "},
                          {"TABLE DATA", kSectionData, ""},
                          {"SEQUENCE SET", kSectionData, ""},
                          {"INDEX", kSectionPostData, ""},
                          {"TRIGGER", kSectionPostData, ""},
                          {"CHECK CONSTRAINT", kSectionPostData, ""},
                          {"FK CONSTRAINT", kSectionPostData, ""},
                          {"TABLE ATTACH", kSectionPreData, ""},
                          {"MATERIALIZED VIEW DATA", kSectionPostData, ""},
                          {"ACL", kSectionNone, "FUNCTION "},
                          {"ACL", kSectionNone, "SCHEMA "},
                          {"ACL", kSectionNone, "TABLE "},
                          {"ACL", kSectionNone, "FOREIGN SERVER "}};
    const QByteArray owners[] = {"vantorel", "bob", "carol", "postgres", "pg_database_owner"};
    // The seed is fixed so that a failing round can be run again. The remainder is used instead of
    // a standard distribution because the generator's numbers are laid down by the C++ standard
    // while those of a distribution may differ between libraries. pick(n) gives 0 to n - 1 and n
    // must be above zero.
    std::mt19937 random(20261218);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        QList<TocEntry> entries;
        const int count = 2 + pick(60);
        // Ids run from 1 without gaps, so the entry with the id n is at position n - 1 in the
        // list. The look-up of a dependency's kind further down relies on that.
        for (int i = 1; i <= count; ++i) {
            const Kind& k = kinds[pick(int(std::size(kinds)))];
            TocEntry e{i,
                       k.kind,
                       k.tagPrefix + QByteArray("o") + QByteArray::number(i),
                       "public",
                       owners[pick(int(std::size(owners)))],
                       k.section};
            // Rights depend on what they are on, as the dump tool writes them.
            for (int d = pick(3); d > 0 && i > 1; --d) {
                // Picks an id from 1 to i - 1, so an entry depends only on earlier ones and no
                // circle can arise. The check of i > 1 in the loop also keeps pick() from being
                // called with 0.
                const int on = 1 + pick(i - 1);
                // Rights may depend on anything but other rights; a rights entry on a rights entry
                // would be a dump the tool does not write, and the check that rights follow
                // directly after what they are on could not hold for it.
                if (e.kind != "ACL" || entries.at(on - 1).kind != "ACL")
                    e.dependencies.append(QByteArray::number(on));
            }
            // Ids in the dump reach at most 62 (61 entries and perhaps an extension), so 1000 + i
            // is never one of them. The planner has to take such dependencies as already met and
            // not wait for them.
            if (pick(8) == 0) e.dependencies.append(QByteArray::number(1000 + i)); // not in the dump
            entries.append(e);
        }
        if (pick(4) == 0) entries.append(extension(count + 1, "pgcrypto", "public"));
        const DumpContents contents = contentsOf(entries);
        LoadPlan plan;
        QString error;
        ASSERT_TRUE(PlanLoad(contents, QStringLiteral("vantorel"), {QStringLiteral("postgres")}, kExtensions,
                             plan, error))
            << error.toStdString();
        // The checks below assume a database with clients' objects in it, with the cluster's owner
        // kept to the early stages. A plan run by the superuser as a whole does not follow those
        // rules.
        if (plan.wholeBySuperuser) continue;
        // Built first from the steps and then used to look up each entry and its dependencies. An
        // entry found twice stops the test here, because its place would no longer be a single
        // one.
        QHash<int, QPair<int, int>> place; // id -> step, place in it
        for (int s = 0; s < plan.steps.size(); ++s) {
            ASSERT_FALSE(plan.steps.at(s).ids.isEmpty());
            for (int i = 0; i < plan.steps.at(s).ids.size(); ++i) {
                const int id = plan.steps.at(s).ids.at(i);
                ASSERT_FALSE(place.contains(id)) << id;
                place.insert(id, {s, i});
            }
        }
        // With no entry planned twice, equal numbers mean that none was left out. This holds
        // because the kinds above are all ones that get a step; a DATABASE entry is read but not
        // planned, so adding it to the kinds would break this check.
        ASSERT_EQ(place.size(), contents.entries.size());
        for (const DumpEntry& e : contents.entries) {
            const auto [step, at] = place.value(e.id);
            const LoadStep& s = plan.steps.at(step);
            int last = -1; // the last step that makes something it depends on
            for (int d : e.dependencies) {
                if (!place.contains(d)) continue;
                const auto [dStep, dAt] = place.value(d);
                // Steps run one after another and the ids in a step in their listed order, so
                // within one step the place decides. Dependencies that the dump does not hold are
                // skipped above, as nothing makes them.
                EXPECT_TRUE(dStep < step || (dStep == step && dAt < at)) << e.id << " after " << d;
                last = std::max(last, dStep);
            }
            if (e.kind == QLatin1String("ACL")) {
                // Given by the program's session: for others right after what it is on, or once
                // the load is done.
                EXPECT_TRUE(s.loader == Loader::ClusterOwner && s.rights) << e.id;
                // An early right has to come in the very next step after the last thing it depends
                // on. For example, with dependencies made in steps 2 and 5 it belongs in step 6. A
                // right that depends only on ids outside the dump has nothing to follow, so last
                // stays -1 and its place is not checked here.
                if (s.stage < LoadStage::Rights && last >= 0) {
                    EXPECT_EQ(step, last + 1) << e.id;
                }
                // The rules on owners below do not apply to rights, which are run by the program's
                // session whoever owns the object.
                continue;
            }
            // Nothing of a client's is made by a login that reaches more than its owner.
            const QString owner = EffectiveOwner(e.owner, QStringLiteral("vantorel"));
            // Resolves pg_database_owner to the database's owner before comparing, as the planner
            // runs those entries under that role. Extensions are left out because their maker
            // depends on who may make them, not on an owner.
            if (owner != QLatin1String("postgres") && e.kind != QLatin1String("EXTENSION")) {
                // Besides the owner's own role only the handover role is allowed, recognised by
                // its empty owner. A role of no rights that stands in for a superuser has an owner
                // set, and a client's entry in its step would fail here.
                EXPECT_TRUE((s.loader == Loader::Owner && s.owner == owner) ||
                            (s.loader == Loader::Unprivileged && s.owner.isEmpty()))
                    << e.id;
            }
            // A superuser's is made by the cluster's owner only before anything of a client's.
            if (owner == QLatin1String("postgres") && s.loader == Loader::ClusterOwner) {
                // Once clients' objects exist, a superuser's entry that touched one could run a
                // client's code with a superuser's rights. So later entries must go to another
                // loader, and filling a table is not allowed to the cluster's owner even early.
                EXPECT_LE(s.stage, LoadStage::Early) << e.id;
                EXPECT_NE(e.kind, QLatin1String("TABLE DATA")) << e.id;
            }
        }
    }
}

// These dumps are well formed and are read without complaint by contentsOf; it is the planning
// that turns them down. No superusers are passed, so each role named here counts as a client.
TEST(LoadPlan, WhatThisProgramDoesNotLoadIsRefused) {
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        // A part of the message, enough to show that the refusal has the expected cause. Without
        // it a case could pass because of some other fault in its entries.
        QString reason;
    };
    // The check constraint names an owner of length 0 and the table's data none at all, and both
    // are refused. The comment on hstore is written correctly but depends on id 2, which the dump
    // does not hold. In the rights cases the first statement being a proper grant does not help:
    // the COPY after it refuses the whole entry.
    const QList<Case> cases = {
        {"an unknown kind", {{1, "SORCERY", "x", "public", "bob"}}, QStringLiteral("(\"SORCERY\")")},
        {"other data",
         {{1, "TABLE", "x", "public", "bob", kSectionData}},
         QStringLiteral("\"TABLE\" among its data")},
        {"a table's data with no owner",
         {{1, "TABLE DATA", "x", "public", {}, kSectionData, {}, {}, true}},
         QStringLiteral("names no owner")},
        {"a check with no owner",
         {{1, "TABLE", "x", "public", "bob"},
          {2, "CHECK CONSTRAINT", "x c", "public", "", kSectionPostData, {"1"}}},
         QStringLiteral("names no owner")},
        {"an extension not installed here",
         {extension(1, "postgis", "public")},
         QStringLiteral("it holds the extension \"postgis\", which is not installed on this server")},
        {"an extension's statement that does more",
         {{1,
           "EXTENSION",
           "dblink",
           {},
           {},
           kSectionPreData,
           {},
           "CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;\nALTER ROLE bob SUPERUSER;\n",
           true}},
         QStringLiteral("its entry \"EXTENSION dblink\" is not the statement the engine's dump tool writes "
                        "for an extension")},
        {"an extension only a superuser makes, said to be a client's",
         {extension(1, "dblink", "public", {}, "bob")},
         QStringLiteral("its entry \"EXTENSION dblink\" names \"bob\" as its owner, but only a superuser may "
                        "make that extension")},
        {"a comment on an extension that does more",
         {extension(1, "dblink", "public"),
          {2,
           "COMMENT",
           "EXTENSION dblink",
           {},
           {},
           kSectionNone,
           {"1"},
           "COMMENT ON EXTENSION dblink IS 'x'; ALTER ROLE bob SUPERUSER;\n"}},
         QStringLiteral("its entry \"COMMENT EXTENSION dblink\" is not the statement the engine's dump tool "
                        "writes for a comment on an extension")},
        {"a comment on an extension the dump does not make",
         {extensionComment(1, "hstore", 2)},
         QStringLiteral("its entry \"COMMENT EXTENSION hstore\" is not on an extension the dump makes")},
        {"a security label on an extension",
         {extension(1, "dblink", "public"),
          {2, "SECURITY LABEL", "EXTENSION dblink", {}, {}, kSectionNone, {"1"}, "SECURITY LABEL ..."}},
         QStringLiteral("security label on an extension")},
        {"a table inheriting from another owner's",
         {{1, "TABLE", "parent", "public", "vantorel"},
          {2,
           "TABLE",
           "child",
           "public",
           "bob",
           kSectionPreData,
           {"1"},
           "CREATE TABLE public.child (\n)\nINHERITS (public.parent);\n"}},
         QStringLiteral("its entry \"TABLE child\" makes a table of \"bob\" that inherits from, or is a "
                        "partition of, a table of another role")},
        // Rights entries run as the cluster's owner: grants and revocations only.
        {"a rights entry that grants a role",
         {{1, "ACL", "TABLE t", "public", "bob", kSectionNone, {}, "GRANT vantorel TO bob;\n"}},
         QStringLiteral(
             "its entry \"ACL TABLE t\": it holds a statement that is not a grant or a revocation")},
        {"a rights entry that does more",
         {{1,
           "ACL",
           "TABLE t",
           "public",
           "bob",
           kSectionNone,
           {},
           "GRANT SELECT ON TABLE public.t TO carol;\nCOPY public.t TO PROGRAM 'id';\n"}},
         QStringLiteral("not a grant or a revocation")},
        // Made once the loading roles are gone, and only a superuser owns one.
        {"an event trigger of a client's",
         {{1, "EVENT TRIGGER", "e", {}, "bob", kSectionPostData}},
         QStringLiteral("its entry \"EVENT TRIGGER e\" comes with the event triggers but belongs to \"bob\", "
                        "who is no superuser")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPlan plan;
        QString error;
        EXPECT_FALSE(
            PlanLoad(contentsOf(c.entries), QStringLiteral("vantorel"), {}, kExtensions, plan, error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
}

// The statements of rights entries as the engine's dump tool writes them are read with who each
// gives to or takes from; anything else is refused.
TEST(RightsStatements, OnlyGrantsAndRevocationsAsTheDumpToolWritesThemAreRead) {
    struct Case {
        // The whole text of one rights entry, which may hold several statements. They have to be
        // split with regard to quoting, since a name may contain semicolons, brackets or keywords.
        const char* text;
        // Says which sort of entry the text comes from: true expects ALTER DEFAULT PRIVILEGES,
        // false plain grants and revocations. The refused list holds one text of each sort passed
        // with the wrong value, so the two do not stand in for each other.
        bool defaults;
        QStringList grantees; // per statement, "-" for a switch of the session's user
    };
    // The first text gives five statements, a1, b1, a switch of user, c1 and a switch back, so
    // five items are expected. In the second, the function's name holds an opening bracket and the
    // role is called Grant; to: cutting at semicolons or at the word TO without minding the quotes
    // would give wrong grantees. Names come back with their quotes removed.
    const QList<Case> read = {
        {"REVOKE ALL ON TABLE public.t FROM a1;\nGRANT SELECT ON TABLE public.t TO b1 WITH GRANT OPTION;\n"
         "SET SESSION AUTHORIZATION b1;\nGRANT SELECT ON TABLE public.t TO c1;\nRESET SESSION "
         "AUTHORIZATION;\n",
         false,
         {QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("-"), QStringLiteral("c1"),
          QStringLiteral("-")}},
        {"REVOKE ALL ON FUNCTION \"we\"\"ird s\".\"f(x\"(a \"we\"\"ird s\".\"T y\"[], b character varying, c "
         "timestamp with time zone) FROM PUBLIC;\nGRANT ALL ON FUNCTION \"we\"\"ird s\".\"f(x\"(a "
         "\"we\"\"ird "
         "s\".\"T y\"[], b character varying, c timestamp with time zone) TO \"Grant; to\" WITH GRANT "
         "OPTION;\n",
         false,
         {QStringLiteral("PUBLIC"), QStringLiteral("Grant; to")}},
        {"GRANT SELECT(k),UPDATE(k) ON TABLE public.t TO c1;\nGRANT SELECT ON LARGE OBJECT 4242 TO c1;\n"
         "REVOKE ALL ON LANGUAGE plpgsql FROM PUBLIC;\nGRANT USAGE ON FOREIGN SERVER s TO "
         "pg_database_owner;\n",
         false,
         {QStringLiteral("c1"), QStringLiteral("c1"), QStringLiteral("PUBLIC"),
          QStringLiteral("pg_database_owner")}},
        {"ALTER DEFAULT PRIVILEGES FOR ROLE a1 IN SCHEMA public GRANT SELECT ON TABLES  TO c1;\n"
         "ALTER DEFAULT PRIVILEGES FOR ROLE a1 REVOKE ALL ON FUNCTIONS  FROM PUBLIC;\n",
         true,
         {QStringLiteral("c1"), QStringLiteral("PUBLIC")}},
    };
    for (const Case& c : read) {
        SCOPED_TRACE(c.text);
        QList<RightsStatement> statements;
        QString why;
        ASSERT_TRUE(ReadRightsStatements(c.text, QStringLiteral("UTF8"), c.defaults, statements, why))
            << why.toStdString();
        QStringList grantees;
        // A switch of the session's user gives rights to no one, so its list of grantees is empty
        // and is shown as "-". The statement itself is kept in the result, since the grants after
        // it are made by the user it switches to.
        for (const RightsStatement& st : statements)
            grantees << (st.grantees.isEmpty() ? QStringLiteral("-") : st.grantees.join(QLatin1Char(',')));
        EXPECT_EQ(grantees, c.grantees);
    }
    // Each text is refused for one departure from the tool's form: membership in a role, a second
    // statement of another kind, a grant on all tables of a schema, a comment, an argument's
    // default value, a missing semicolon, a quote left open, or objects such as parameters and
    // databases that are not expected here.
    const QList<QPair<const char*, bool>> refused = {
        {"GRANT vantorel TO bob;\n", false},
        {"GRANT pg_execute_server_program TO bob WITH ADMIN OPTION;\n", false},
        {"GRANT SELECT ON TABLE t TO bob; ALTER ROLE bob SUPERUSER;\n", false},
        {"GRANT SELECT ON ALL TABLES IN SCHEMA public TO bob;\n", false},
        {"GRANT SELECT ON TABLE t TO bob -- a comment\n;", false},
        {"GRANT EXECUTE ON FUNCTION f(text DEFAULT 'x') TO bob;\n", false},
        {"GRANT SELECT ON TABLE t TO bob\n", false},
        {"GRANT SET ON PARAMETER work_mem TO bob;\n", false},
        {"GRANT CONNECT ON DATABASE d TO bob;\n", false},
        {"SET ROLE vantorel;\n", false},
        {"ALTER DEFAULT PRIVILEGES FOR ROLE a1 GRANT SELECT ON TABLES TO c1;\n", false},
        {"GRANT SELECT ON TABLE t TO c1;\n", true},
        {"GRANT SELECT ON TABLE \"t TO c1;\n", false},
    };
    for (const auto& [text, defaults] : refused) {
        SCOPED_TRACE(text);
        QList<RightsStatement> statements;
        QString why;
        EXPECT_FALSE(ReadRightsStatements(text, QStringLiteral("UTF8"), defaults, statements, why));
        // Nothing is handed back on a refusal, even if the text began with a proper grant, as the
        // third one does. A caller therefore cannot run the first half of an entry that was
        // refused.
        EXPECT_TRUE(statements.isEmpty());
    }
}
