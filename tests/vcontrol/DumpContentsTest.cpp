// The table of contents of the engine's custom-format dumps, read by the program itself (the
// owners an import loads with come from it), and the load planned from it: who runs which entry.
// The dumps here are written entry by entry in the engine's layout; real ones are read by every
// import test.
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QtEndian>

#include <cstdlib>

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
            who = QStringLiteral("owner");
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
         {QStringLiteral("2:structure:2"), QStringLiteral("3:vantorel:3"), QStringLiteral("3:structure:4"),
          QStringLiteral("4:structure:5"), QStringLiteral("5:owner:6")},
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
          {6, "EXTENSION", "hstore", {}, "vantorel"},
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
         {QStringLiteral("1:structure:1+bob"), QStringLiteral("2:bob:2"), QStringLiteral("2:structure:3"),
          QStringLiteral("2:bob:4,5"), QStringLiteral("2:vantorel:6"), QStringLiteral("2:bob:13"),
          QStringLiteral("6:bob:7"), QStringLiteral("6:structure:8"), QStringLiteral("6:vantorel:9"),
          QStringLiteral("7:structure:10"), QStringLiteral("8:owner:12")},
         false},
        {"CREATE on the database only around what needs it, and never while a client's code runs",
         {{1, "SCHEMA", "s", {}, "vantorel"},
          {2, "SCHEMA", "b", {}, "bob"},
          {3, "SCHEMA", "c", {}, "carol"},
          {4, "TABLE", "t", "b", "bob", kSectionPreData, {"2"}},
          {5, "EXTENSION", "hstore", {}, "bob"},
          {6, "AGGREGATE", "a(integer)", "b", "bob", kSectionPreData, {"2"}},
          {7, "TABLE DATA", "t", "b", "bob", kSectionData, {"4"}},
          {8, "INDEX", "i", "b", "bob", kSectionPostData, {"4"}},
          {9, "PUBLICATION", "p", {}, "bob", kSectionPostData},
          {10, "PUBLICATION TABLE", "p t", "b", "bob", kSectionPostData, {"9", "4"}}},
         QStringLiteral("vantorel"),
         {QStringLiteral("1:structure:1"), QStringLiteral("1:structure:2,3+bob,carol"),
          QStringLiteral("2:structure:4"), QStringLiteral("2:bob:5+bob"), QStringLiteral("2:bob:6"),
          QStringLiteral("3:bob:7"), QStringLiteral("4:structure:8"), QStringLiteral("4:structure:9+bob"),
          QStringLiteral("4:structure:10")},
         false},
        {"event triggers and what comes with them by the cluster's owner, last",
         {{1, "TABLE", "t", "public", "vantorel"},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData, {"1"}},
          {3, "FUNCTION", "f()", "public", "vantorel"},
          {4, "EVENT TRIGGER", "e", {}, "postgres", kSectionPostData, {"3"}},
          {5, "COMMENT", "EVENT TRIGGER e", {}, "postgres", kSectionNone, {"4"}},
          {6, "DEFAULT ACL", "DEFAULT PRIVILEGES FOR ROLE vantorel", {}, "vantorel", kSectionNone}},
         QStringLiteral("vantorel"),
         {QStringLiteral("2:owner:1,3"), QStringLiteral("3:vantorel:2"), QStringLiteral("8:owner:4,5,6")},
         false},
        {"owners' data in one step each, whatever the order",
         {{1, "TABLE DATA", "a", "public", "bob", kSectionData},
          {2, "TABLE DATA", "b", "public", "vantorel", kSectionData},
          {3, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true},
          {4, "TABLE DATA", "c", "public", "bob", kSectionData},
          {5, "TABLE DATA", "d", "public", "pg_database_owner", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("3:bob:1,4"), QStringLiteral("3:vantorel:2,5"), QStringLiteral("3:structure:3")},
         false},
        {"a superuser's table in a client's database",
         {{1, "TABLE", "n", "public", "postgres"},
          {2, "TABLE DATA", "n", "public", "postgres", kSectionData},
          {3, "CHECK CONSTRAINT", "n c", "public", "postgres", kSectionPostData},
          {4, "TABLE DATA", "t", "public", "vantorel", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("2:owner:1"), QStringLiteral("3:insert:2"), QStringLiteral("3:vantorel:4"),
          QStringLiteral("6:owner:3")},
         false},
        {"a client's large object in the superuser's database",
         {{1, "BLOB", "16400", {}, "vantorel"}, {2, "BLOBS", "BLOBS", {}, {}, kSectionData, {}, {}, true}},
         QStringLiteral("postgres"),
         {QStringLiteral("2:owner:1"), QStringLiteral("3:owner:2")},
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
         {QStringLiteral("1:structure:1"), QStringLiteral("2:owner:2"), QStringLiteral("2:structure:3"),
          QStringLiteral("2:owner:4"), QStringLiteral("2:structure:5"), QStringLiteral("2:owner:8"),
          QStringLiteral("3:vantorel:7"), QStringLiteral("5:owner:6")},
         false},
        {"a text search parser, which only a superuser makes",
         {{1, "TEXT SEARCH PARSER", "p", "public", {}, kSectionPreData, {}, {}, true},
          {2, "TABLE DATA", "t", "public", "vantorel", kSectionData}},
         QStringLiteral("vantorel"),
         {QStringLiteral("2:owner:1"), QStringLiteral("3:vantorel:2")},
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
        ASSERT_TRUE(PlanLoad(contentsOf(c.entries), c.databaseOwner, superusers, plan, error))
            << error.toStdString();
        EXPECT_EQ(plan.wholeBySuperuser, c.bySuperuser);
        EXPECT_EQ(stepsOf(plan), c.steps);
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
                         QStringLiteral("vantorel"), {QStringLiteral("postgres")}, plan, error))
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
        EXPECT_FALSE(PlanLoad(contentsOf(c.entries), QStringLiteral("vantorel"), {}, plan, error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    }
}
