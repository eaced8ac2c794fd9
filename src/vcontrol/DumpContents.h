#pragma once
// The table of contents of a dump in the engine's custom format ("pg_dump -Fc"), read straight
// from the file: which objects it holds, in which section, and who owns each of them. The owners
// an import loads with come from here (never from a file beside the dump), so the reading is
// strict: anything it does not know or that does not add up refuses the whole dump.
//
// The layout read is the one the engine's pg_dump writes (archive versions 1.12 to 1.16, 4-byte
// integers, 8-byte offsets): the magic "PGDMP", the version, the integer and offset sizes, the
// format, the compression, the time it was made, the database's name and the engine's versions;
// then the entries, each with its dump id, whether it has data, its catalog ids, tag, kind,
// section, statements, schema, tablespace, table access method (1.14+), relation kind (1.16+),
// owner, "with oids" and dependencies, and the format's data offset.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

namespace VControl {

enum DumpSection { kSectionNone = 1, kSectionPreData = 2, kSectionData = 3, kSectionPostData = 4 };

struct DumpEntry {
    int id = 0;
    int section = kSectionNone;
    QString kind;   // "TABLE", "TABLE DATA", "CHECK CONSTRAINT", ...
    QString tag;    // the object's name as the dump lists it
    QString schema; // "" when it lives in none
    QString owner;  // "" when the entry has none (always UTF-8 in the file)
    QList<int> dependencies;
    // The catalog ids of its object where it dumped it from (the catalog's table, the object): an
    // export asks the engine what each object is while the dump's snapshot still holds.
    quint32 catalogTable = 0, catalogObject = 0;
    // The tag and schema are the exact names (the dump's encoding is UTF8 or LATIN1, or they are
    // plain ASCII); otherwise they serve for messages only.
    bool exactNames = true;
    // Its statement attaches a partition (dumps of engines before 15 do that inside the table's
    // or foreign table's own entry): the bound is checked against the partition key, which may
    // run a client's code.
    bool attachesPartition = false;
    // An extension's entry whose statement is the one the engine's dump tool writes for it
    // ("CREATE EXTENSION IF NOT EXISTS <name> WITH SCHEMA <schema>;" for the extension its tag
    // names), or a comment's entry whose statement only comments on an extension ("COMMENT ON
    // EXTENSION <name> IS '<text>';"): the extension's name. "" when the statement is anything
    // else: such an entry is not loaded.
    QString extension;
    QString extensionSchema; // an extension's entry: the schema its statement makes it in
    // A routine's entry ("FUNCTION", "PROCEDURE") whose statement may make it run as its owner
    // ("SECURITY DEFINER" anywhere in it: the dump tool writes that for every such routine, so one
    // without it surely runs as its caller).
    bool runsAsOwner = false;
    // Its statements, as the dump wrote them (an import gives a rights entry's itself, and
    // compares some with those of a dump of what it loaded).
    QByteArray statement;
};

struct DumpContents {
    int versionMajor = 0, versionMinor = 0;
    QString database; // the name it was dumped from
    QString encoding; // of its texts, from its "ENCODING" entry ("" when it has none)
    QList<DumpEntry> entries;

    // The owner the dump's "DATABASE" entry names ("" when there is none).
    QString databaseOwner() const;
    // Every owner named by an entry, once each, sorted.
    QStringList owners() const;
};

// Reads the table of contents of the dump at path; false with a reason when it cannot be read or
// is not such a dump, or holds anything odd.
bool ReadDumpContents(const QString& path, DumpContents& out, QString& error);
// The same from an open device that holds the dump from its start (not a sequential one).
bool ReadDumpContents(QIODevice& in, DumpContents& out, QString& error);

} // namespace VControl
