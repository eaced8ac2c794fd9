// The table of contents of the engine's custom-format dumps, read by the program itself (the
// owners an import loads with come from it), and the load planned from it: who runs which entry.
// The dumps here are written entry by entry in the engine's layout; real ones are read by every
// import test.
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>

using namespace VControl;

namespace {

struct TocEntry {
    int id;
    QByteArray kind, tag, schema, owner;
    int section = kSectionPreData;
    QList<QByteArray> dependencies = {};
    QByteArray statement = {};
    bool noOwner = false;
};

// Writes a dump's header and table of contents as the engine's pg_dump does (no data follows).
struct DumpWriter {
    int minor = 14;
    QByteArray bytes;

    void byte(int b) { bytes.append(char(b)); }
    void integer(qint64 v) {
        byte(v < 0 ? 1 : 0);
        const quint32 magnitude = quint32(std::llabs(v));
        char le[4];
        qToLittleEndian(magnitude, le);
        bytes.append(le, 4);
    }
    void text(const QByteArray& s) {
        integer(s.size());
        bytes += s;
    }
    void none() { integer(-1); }

    void header(int entries, const QByteArray& database = "vantorel") {
        bytes = "PGDMP";
        byte(1);
        byte(minor);
        byte(0);
        byte(4); // int size
        byte(8); // offset size
        byte(1); // custom format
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
        if (e.schema.isNull())
            none();
        else
            text(e.schema);
        text("");
        if (minor >= 14) text("heap");
        if (minor >= 16) integer('r');
        if (e.noOwner)
            none();
        else
            text(e.owner);
        text("false");
        for (const QByteArray& d : e.dependencies)
            text(d);
        none();
        byte(3); // no data
        bytes.append(8, '\0');
    }
    QByteArray dump(const QList<TocEntry>& entries) {
        header(int(entries.size()));
        for (const TocEntry& e : entries)
            entry(e);
        return bytes;
    }
};

bool read(const QByteArray& bytes, DumpContents& out, QString& error) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return ReadDumpContents(buffer, out, error);
}

const QList<TocEntry> kSmall = {
    {1, "ENCODING", "ENCODING", {}, {}, kSectionPreData, {}, "SET client_encoding = 'UTF8';\n", true},
    {2, "DATABASE", "vantorel", {}, "vantorel"},
    {3, "SCHEMA", "s", {}, "vantorel"},
    {4, "TABLE", "t", "s", "bob", kSectionPreData, {"3"}},
    {5, "TABLE DATA", "t", "s", "bob", kSectionData, {"4"}},
    {6, "ACL", "SCHEMA public", {}, "pg_database_owner", kSectionNone},
};

} // namespace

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
        EXPECT_EQ(c.entries.at(4).dependencies, QList<int>{4});
        EXPECT_EQ(c.databaseOwner(), QStringLiteral("vantorel"));
        EXPECT_EQ(c.owners(), (QStringList{QStringLiteral("bob"), QStringLiteral("pg_database_owner"),
                                           QStringLiteral("vantorel")}));
    }
}

TEST(DumpContents, NamesAreReadInTheDumpsEncodingAndOwnersAsUtf8) {
    struct Case {
        QByteArray encoding, tag;
        QString read;
        bool exact;
    };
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
        if (c.exact) {
            EXPECT_EQ(e.tag, c.read);
        }
        EXPECT_EQ(e.owner, QStringLiteral("j\u00f6rg"));
    }
}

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
    EXPECT_TRUE(c.entries.at(0).attachesPartition);
    EXPECT_TRUE(c.entries.at(1).attachesPartition);
    EXPECT_FALSE(c.entries.at(2).attachesPartition);
    EXPECT_TRUE(c.entries.at(3).attachesPartition);
    EXPECT_FALSE(c.entries.at(4).attachesPartition);
}

// An extension's statement may run as the cluster's owner: it is known only when it is exactly what
// the engine's dump tool writes for the extension its tag names, and so is a comment on one.
TEST(DumpContents, ExtensionsAreKnownOnlyByTheStatementsTheDumpToolWrites) {
    struct Case {
        const char* name;
        QByteArray kind, tag, statement;
        QString extension, schema;
    };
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
    for (qsizetype cut = 0; cut < valid.size(); ++cut) {
        DumpContents c;
        QString error;
        EXPECT_FALSE(read(valid.left(cut), c, error)) << "cut at " << cut;
        EXPECT_FALSE(error.isEmpty());
    }

    auto with = [&](int at, QByteArray replacement, const QByteArray& base) {
        QByteArray b = base;
        b.replace(at, replacement.size(), replacement);
        return b;
    };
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
    longOwner.owner = QByteArray(64, 'o');
    TocEntry zeroOwner = table;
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
    const QByteArray duplicate = twice.dump({table, table});
    DumpWriter withOids;
    withOids.header(1);
    withOids.entry(table);
    withOids.bytes.replace(withOids.bytes.lastIndexOf("false"), 5, "true!");
    DumpWriter pastEnd;
    pastEnd.header(1);
    pastEnd.entry(table);
    pastEnd.bytes[pastEnd.bytes.size() - 9] = char(2); // data said to be at offset 0x0100...
    pastEnd.bytes[pastEnd.bytes.size() - 1] = char(1);
    DumpWriter tooMany;
    tooMany.header(1000);
    tooMany.entry(table);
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
        EXPECT_TRUE(error.startsWith(QStringLiteral("the dump is not one this program reads: ")))
            << error.toStdString();
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
}

namespace {

// The extensions of a server, each with whether a database's owner may make it.
const QHash<QString, bool> kExtensions = {
    {QStringLiteral("hstore"), true}, {QStringLiteral("pgcrypto"), true}, {QStringLiteral("dblink"), false}};

DumpContents contentsOf(const QList<TocEntry>& entries) {
    DumpWriter w;
    DumpContents c;
    QString error;
    EXPECT_TRUE(read(w.dump(entries), c, error)) << error.toStdString();
    return c;
}

// A step as "<stage>:<who>:<ids>", who being "owner", "structure", "<owner>" or "insert", and
// "+<role>,..." after it for the roles given CREATE on the database while it runs.
QStringList stepsOf(const LoadPlan& plan) {
    QStringList out;
    for (const LoadStep& s : plan.steps) {
        QString who;
        switch (s.loader) {
        case Loader::ClusterOwner:
            // "owner=<role>" when it acts as another superuser.
            who = s.owner.isEmpty() ? QStringLiteral("owner") : QStringLiteral("owner=") + s.owner;
            break;
        case Loader::Structure:
            who = QStringLiteral("structure");
            break;
        case Loader::Owner:
            who = s.owner;
            break;
        case Loader::InsertOnly:
            who = QStringLiteral("insert");
            break;
        }
        QStringList ids;
        for (int id : s.ids)
            ids << QString::number(id);
        out << QStringLiteral("%1:%2:%3").arg(int(s.stage)).arg(who, ids.join(QLatin1Char(','))) +
                   (s.creators.isEmpty() ? QString() : QLatin1Char('+') + s.creators.join(QLatin1Char(',')));
    }
    return out;
}

} // namespace

// Who runs what: a client's code runs only in its owner's own role (acting as that owner); the
// structure is made by a role of the database's owners, or by the cluster's owner when a
// superuser owns anything; a superuser's table is filled by a role that may only insert.
TEST(LoadPlan, EachClientsCodeRunsAsItsOwnerAndTheRestAsTheStructure) {
    const QSet<QString> superusers = {QStringLiteral("postgres")};
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        QString databaseOwner;
        QStringList steps;
        bool bySuperuser;
    };
    const QList<Case> cases = {
        {"one client's database",
         {{1, "DATABASE", "v", {}, "vantorel"},
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}},
          {4, "SEQUENCE SET", "q", "public", "vantorel", kSectionData},
          {5, "INDEX", "i", "public", "vantorel", kSectionPostData, {"2"}},
          {6, "ACL", "TABLE t", "public", "vantorel", kSectionNone, {"2"}}},
         QStringLiteral("vantorel"),
         // One owner: its own role makes the structure too, in one run up to the rights.
         {QStringLiteral("3:vantorel:2,3,4,5"), QStringLiteral("6:owner:6")},
         false},
        {"what runs a client's code, each in its place",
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
         // another loader's entries comes in a step after them.
         {QStringLiteral("1:structure:1+bob"), QStringLiteral("2:vantorel:6"),
          QStringLiteral("3:bob:2,4,5,13"), QStringLiteral("3:structure:3"), QStringLiteral("7:bob:7"),
          QStringLiteral("7:vantorel:9"), QStringLiteral("7:structure:8,10"), QStringLiteral("9:owner:12")},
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
         {QStringLiteral("1:structure:1"), QStringLiteral("1:structure:2,3+bob,carol"),
          QStringLiteral("2:bob:5+bob"), QStringLiteral("3:structure:4"), QStringLiteral("3:bob:6,7"),
          QStringLiteral("5:structure:8"), QStringLiteral("5:structure:9+bob"),
          QStringLiteral("5:structure:10")},
         false},
        {"event triggers and what comes with them by the cluster's owner, last",
         {{1, "TABLE", "t", "public", "vantorel"},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"1"}},
          {3, "FUNCTION", "f()", "public", "vantorel"},
          {4, "EVENT TRIGGER", "e", {}, "postgres", kSectionPostData, {"3"}},
          {5, "COMMENT", "EVENT TRIGGER e", {}, "postgres", kSectionNone, {"4"}},
          {6, "DEFAULT ACL", "DEFAULT PRIVILEGES FOR ROLE vantorel", {}, "vantorel", kSectionNone}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:owner:1,3"), QStringLiteral("4:vantorel:2"), QStringLiteral("9:owner:4,5,6")},
         false},
        {"owners' data in one step each, whatever the order",
         {{1, "TABLE DATA", "a", "public", "bob", kSectionData},
          {2, "TABLE DATA", "b", "public", "vantorel", kSectionData},
          {3, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true},
          {4, "TABLE DATA", "c", "public", "bob", kSectionData},
          {5, "TABLE DATA", "d", "public", "pg_database_owner", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("4:bob:1,4"), QStringLiteral("4:vantorel:2,5"), QStringLiteral("4:structure:3")},
         false},
        {"a superuser's table in a client's database",
         {{1, "TABLE", "n", "public", "postgres"},
          {2, "TABLE DATA", "n", "public", "postgres", kSectionData},
          {3, "CHECK CONSTRAINT", "n c", "public", "postgres", kSectionPostData},
          {4, "TABLE DATA", "t", "public", "vantorel", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:owner:1"), QStringLiteral("4:insert:2"), QStringLiteral("4:vantorel:4"),
          QStringLiteral("7:owner:3")},
         false},
        {"a client's large object in the superuser's database",
         {{1, "BLOB", "16400", {}, "vantorel"}, {2, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true}},
         QStringLiteral("postgres"),
         {QStringLiteral("3:owner:1,2")},
         false},
        {"rights on schemas and routines as soon as they are made, on tables after the data",
         {{1, "SCHEMA", "s", {}, "vantorel"},
          {2, "ACL", "SCHEMA s", {}, "vantorel", kSectionNone, {"1"}},
          {3, "FUNCTION", "f()", "s", "vantorel"},
          {4, "ACL", "FUNCTION f()", "s", "vantorel", kSectionNone, {"3"}},
          {5, "TABLE", "t", "s", "vantorel"},
          {6, "ACL", "TABLE t", "s", "vantorel", kSectionNone, {"5"}},
          {7, "TABLE DATA", "t", "s", "vantorel", kSectionData, {"5"}},
          {8, "ACL", "SCHEMA public", {}, "pg_database_owner", kSectionNone, {"9"}}},
         QStringLiteral("vantorel"),
         // Each right right after the step that makes what it is on; those on what the dump does
         // not make ("public") once the extensions are made.
         {QStringLiteral("1:vantorel:1"), QStringLiteral("1:owner:2,8"), QStringLiteral("3:vantorel:3,5"),
          QStringLiteral("3:owner:4"), QStringLiteral("4:vantorel:7"), QStringLiteral("6:owner:6")},
         false},
        {"a text search parser, which only a superuser makes",
         {{1, "TEXT SEARCH PARSER", "p", "public", {}, kSectionPreData, {}, {}, true},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:owner:1"), QStringLiteral("4:vantorel:2")},
         false},
        {"only superusers'",
         {{1, "TABLE", "n", "public", "postgres"},
          {2, "TABLE DATA", "n", "public", "postgres", kSectionData}},
         QStringLiteral("postgres"),
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadPlan plan;
        QString error;
        ASSERT_TRUE(PlanLoad(contentsOf(c.entries), c.databaseOwner, superusers, kExtensions, plan, error))
            << error.toStdString();
        EXPECT_EQ(plan.wholeBySuperuser, c.bySuperuser);
        EXPECT_EQ(stepsOf(plan), c.steps);
    }
}

namespace {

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
    const QSet<QString> superusers = {QStringLiteral("postgres")};
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        QString databaseOwner;
        QStringList steps;
    };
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
         {QStringLiteral("1:structure:1+bob"), QStringLiteral("2:owner:2,3"),
          QStringLiteral("2:vantorel:4,5"), QStringLiteral("2:owner:6,7"), QStringLiteral("3:structure:8"),
          QStringLiteral("3:bob:9"), QStringLiteral("4:vantorel:10")}},
        {"a superuser's database",
         {extension(1, "pgcrypto", "public"),
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}}},
         QStringLiteral("postgres"),
         {QStringLiteral("2:owner:1,2"), QStringLiteral("4:vantorel:3")}},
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
        // Rights on the engine's superuser's objects make nothing: the structure stays a client's.
        EXPECT_EQ(plan.structureBySuperuser, c.databaseOwner == QLatin1String("postgres"));
    }
}

// With each extension's owner recorded beside the dump, each is made by that owner: a client's
// by that client's own role (with CREATE on the database while it makes it), a superuser's by the
// cluster's owner acting as that superuser; the extensions' run ends before anything after them,
// so that what they made is settled first. One a client owns that only a superuser may make is
// refused with the reason.
TEST(LoadPlan, RecordedOwnersMakeTheirExtensions) {
    const QSet<QString> superusers = {QStringLiteral("postgres"), QStringLiteral("admin")};
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        QHash<QString, QString> recorded;
        QStringList steps;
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
         {QStringLiteral("1:structure:1+bob"), QStringLiteral("2:bob:2+bob"),
          QStringLiteral("2:owner=postgres:4"), QStringLiteral("2:owner=admin:5"), QStringLiteral("2:bob:3"),
          QStringLiteral("3:structure:6"), QStringLiteral("4:vantorel:7")},
         {QStringLiteral("bob"), QStringLiteral("vantorel")}},
        // Without a record the database's owner makes both in one run with the rest; with one, the
        // extensions' run ends before the table.
        {"one owner, settled before the rest",
         {extension(1, "pgcrypto", "public"),
          {2, "TABLE", "t", "public", "vantorel"},
          {3, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"2"}}},
         {{QStringLiteral("pgcrypto"), QStringLiteral("vantorel")}},
         {QStringLiteral("2:vantorel:1"), QStringLiteral("3:vantorel:2,3")},
         {QStringLiteral("vantorel")}},
        // What cascades comes first, with its own owner.
        {"one that needs another",
         {extension(1, "cube", "public"), extension(2, "earthdistance", "public", {"1"})},
         {{QStringLiteral("cube"), QStringLiteral("bob")},
          {QStringLiteral("earthdistance"), QStringLiteral("postgres")}},
         {QStringLiteral("2:bob:1+bob"), QStringLiteral("2:owner=postgres:2")},
         {QStringLiteral("bob"), QStringLiteral("vantorel")}},
    };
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
    ASSERT_EQ(plan.steps.size(), 3);
    EXPECT_EQ(plan.steps.at(0).ids, (QList<int>{1, 2}));
    EXPECT_EQ(plan.steps.at(1).owner, QStringLiteral("vantorel"));
    EXPECT_EQ(plan.steps.at(1).ids.size(), 1000);
    EXPECT_EQ(plan.steps.at(2).owner, QStringLiteral("bob"));
    EXPECT_EQ(plan.steps.at(2).ids.size(), 1000);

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
    ASSERT_TRUE(PlanLoad(contentsOf(chain), QStringLiteral("vantorel"), {}, kExtensions, plan, error))
        << error.toStdString();
    EXPECT_EQ(stepsOf(plan),
              (QStringList{QStringLiteral("3:structure:1"), QStringLiteral("3:bob:6,2"),
                           QStringLiteral("3:structure:3,4"), QStringLiteral("3:vantorel:5")}));
}

// Over many dumps of every sort of entry, each made up with dependencies on earlier entries as the
// engine's dump tool lists them: every entry is planned once, after everything it depends on, and
// a right given early comes in the step right after the one that makes what it is on, before any
// other step could run a client's code.
TEST(LoadPlan, StepsKeepEveryDependencyAndGiveEarlyRightsBeforeAnythingElse) {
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
    std::mt19937 random(20261218);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        QList<TocEntry> entries;
        const int count = 2 + pick(60);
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
                const int on = 1 + pick(i - 1);
                if (e.kind != "ACL" || entries.at(on - 1).kind != "ACL")
                    e.dependencies.append(QByteArray::number(on));
            }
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
        if (plan.wholeBySuperuser) continue;
        QHash<int, QPair<int, int>> place; // id -> step, place in it
        for (int s = 0; s < plan.steps.size(); ++s) {
            ASSERT_FALSE(plan.steps.at(s).ids.isEmpty());
            for (int i = 0; i < plan.steps.at(s).ids.size(); ++i) {
                const int id = plan.steps.at(s).ids.at(i);
                ASSERT_FALSE(place.contains(id)) << id;
                place.insert(id, {s, i});
            }
        }
        ASSERT_EQ(place.size(), contents.entries.size());
        for (const DumpEntry& e : contents.entries) {
            const auto [step, at] = place.value(e.id);
            const LoadStep& s = plan.steps.at(step);
            int last = -1; // the last step that makes something it depends on
            for (int d : e.dependencies) {
                if (!place.contains(d)) continue;
                const auto [dStep, dAt] = place.value(d);
                EXPECT_TRUE(dStep < step || (dStep == step && dAt < at)) << e.id << " after " << d;
                last = std::max(last, dStep);
            }
            const bool early = e.kind == QLatin1String("ACL") && !e.tag.startsWith(QLatin1String("TABLE "));
            if (early && last >= 0) {
                EXPECT_EQ(step, last + 1) << e.id;
            }
            if (e.kind == QLatin1String("ACL")) {
                EXPECT_EQ(s.loader, Loader::ClusterOwner) << e.id;
            }
            if (s.loader == Loader::Owner) {
                const QString owner = e.kind == QLatin1String("EXTENSION")
                                          ? QStringLiteral("vantorel")
                                          : EffectiveOwner(e.owner, QStringLiteral("vantorel"));
                EXPECT_EQ(owner, s.owner) << e.id;
            }
        }
    }
}

TEST(LoadPlan, TheRolesAStructureRoleNeedsAreKnown) {
    LoadPlan plan;
    QString error;
    ASSERT_TRUE(PlanLoad(contentsOf({{1, "SCHEMA", "s", {}, "vantorel"},
                                     {2, "SCHEMA", "b", {}, "bob"},
                                     {3, "TABLE", "t", "s", "bob"},
                                     {4, "TABLE", "u", "public", "bob"},
                                     {5, "TABLE", "w", "public", "vantorel"},
                                     {6, "TABLE", "x", "b", "bob"},
                                     {7, "TABLE DATA", "t", "s", "bob", kSectionData}}),
                         QStringLiteral("vantorel"), {QStringLiteral("postgres")}, kExtensions, plan, error))
        << error.toStdString();
    EXPECT_FALSE(plan.structureBySuperuser);
    EXPECT_EQ(plan.owners, (QStringList{QStringLiteral("bob"), QStringLiteral("vantorel")}));
    EXPECT_EQ(plan.ownerLoaders, QStringList{QStringLiteral("bob")});
    // A schema of bob's own in vantorel's database.
    EXPECT_EQ(plan.databaseCreators, QStringList{QStringLiteral("bob")});
}

TEST(LoadPlan, WhatThisProgramDoesNotLoadIsRefused) {
    struct Case {
        const char* name;
        QList<TocEntry> entries;
        QString reason;
    };
    const QList<Case> cases = {
        {"an unknown kind", {{1, "SORCERY", "x", "public", "bob"}}, QStringLiteral("(\"SORCERY\")")},
        {"other data",
         {{1, "TABLE", "x", "public", "bob", kSectionData}},
         QStringLiteral("\"TABLE\" among its data")},
        {"a table's data with no owner",
         {{1, "TABLE DATA", "x", "public", {}, kSectionData, {}, {}, true}},
         QStringLiteral("names no owner")},
        {"a check with no owner",
         {{1, "CHECK CONSTRAINT", "x c", "public", ""}},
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
