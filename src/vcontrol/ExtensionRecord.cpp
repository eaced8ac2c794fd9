/*
 * Keeps a dump's extensions faithful from export to import. At export RecordExtensions notes each
 * dumped extension's owner and version, and the identity of dumped objects that an extension's
 * script could also create. At import ExtensionRecordAgrees compares that record with the dump,
 * and ExtensionsFirst picks the entries that bring the extensions in. SettleExtensionMembers then
 * needs those extensions present in the loaded database: it removes the members the dump makes
 * itself, leaving their names free for the dump's versions. CheckExtensions compares the
 * extensions found there with the record.
 */
#include "vcontrol/ExtensionRecord.h"

#include "vcontrol/ImportStages.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Rights.h"

#include <QPair>
#include <QSet>

#include <map>

namespace VControl {
namespace {

// The kinds of the dump tool's entries that make an object an extension's script could make too
// (what ALTER EXTENSION ... ADD takes; schemas are made before any extension).
bool mayBeMember(const DumpEntry& e) {
    static const QSet<QString> kinds = {
        QStringLiteral("ACCESS METHOD"),
        QStringLiteral("AGGREGATE"),
        QStringLiteral("CAST"),
        QStringLiteral("COLLATION"),
        QStringLiteral("CONVERSION"),
        QStringLiteral("DOMAIN"),
        QStringLiteral("EVENT TRIGGER"),
        QStringLiteral("FOREIGN DATA WRAPPER"),
        QStringLiteral("FOREIGN TABLE"),
        QStringLiteral("FUNCTION"),
        QStringLiteral("MATERIALIZED VIEW"),
        QStringLiteral("OPERATOR"),
        QStringLiteral("OPERATOR CLASS"),
        QStringLiteral("OPERATOR FAMILY"),
        QStringLiteral("PROCEDURAL LANGUAGE"),
        QStringLiteral("PROCEDURE"),
        QStringLiteral("SEQUENCE"),
        QStringLiteral("SERVER"),
        QStringLiteral("SHELL TYPE"),
        QStringLiteral("TABLE"),
        QStringLiteral("TEXT SEARCH CONFIGURATION"),
        QStringLiteral("TEXT SEARCH DICTIONARY"),
        QStringLiteral("TEXT SEARCH PARSER"),
        QStringLiteral("TEXT SEARCH TEMPLATE"),
        QStringLiteral("TRANSFORM"),
        QStringLiteral("TYPE"),
        QStringLiteral("VIEW"),
    };
    // Both catalog ids are needed to ask the engine for the object's identity, so an entry lacking
    // either is passed over whatever its kind.
    return e.catalogTable != 0 && e.catalogObject != 0 && kinds.contains(e.kind);
}

// The word ALTER EXTENSION ... DROP and DROP take for what pg_identify_object calls an object
// whose identity can follow it as it is (a transform's cannot).
const std::map<QString, const char*>& dropWords() {
    // A table rather than plain upper-casing, since the words can differ ("foreign-data wrapper"
    // loses its hyphen) and since a type missing here must be refused, as SettleExtensionMembers
    // does.
    static const std::map<QString, const char*> words = {
        {QStringLiteral("access method"), "ACCESS METHOD"},
        {QStringLiteral("aggregate"), "AGGREGATE"},
        {QStringLiteral("cast"), "CAST"},
        {QStringLiteral("collation"), "COLLATION"},
        {QStringLiteral("conversion"), "CONVERSION"},
        {QStringLiteral("event trigger"), "EVENT TRIGGER"},
        {QStringLiteral("foreign-data wrapper"), "FOREIGN DATA WRAPPER"},
        {QStringLiteral("foreign table"), "FOREIGN TABLE"},
        {QStringLiteral("function"), "FUNCTION"},
        {QStringLiteral("language"), "LANGUAGE"},
        {QStringLiteral("materialized view"), "MATERIALIZED VIEW"},
        {QStringLiteral("operator"), "OPERATOR"},
        {QStringLiteral("operator class"), "OPERATOR CLASS"},
        {QStringLiteral("operator family"), "OPERATOR FAMILY"},
        {QStringLiteral("procedure"), "PROCEDURE"},
        {QStringLiteral("sequence"), "SEQUENCE"},
        {QStringLiteral("server"), "SERVER"},
        {QStringLiteral("table"), "TABLE"},
        {QStringLiteral("text search configuration"), "TEXT SEARCH CONFIGURATION"},
        {QStringLiteral("text search dictionary"), "TEXT SEARCH DICTIONARY"},
        {QStringLiteral("text search parser"), "TEXT SEARCH PARSER"},
        {QStringLiteral("text search template"), "TEXT SEARCH TEMPLATE"},
        {QStringLiteral("type"), "TYPE"},
        {QStringLiteral("view"), "VIEW"},
    };
    return words;
}

// Writes the ids as an array literal for a query parameter: 7 and 9 give "{7,9}", an empty list
// "{}". A size above 1 means an id already follows the brace, so a comma is due.
QByteArray idArray(const QList<quint32>& ids) {
    QByteArray out = "{";
    for (quint32 id : ids)
        out += (out.size() > 1 ? "," : "") + QByteArray::number(id);
    return out + '}';
}

// Sorted, so that ExtensionRecordAgrees can compare two lists whatever order their sources had.
QStringList extensionsOf(const DumpContents& dump) {
    QStringList out;
    for (const DumpEntry& e : dump.entries)
        if (e.kind == QLatin1String("EXTENSION")) out << e.tag;
    out.sort();
    return out;
}

} // namespace

bool RecordExtensions(PGconn* c, const DumpContents& dump, DatabaseProperties& p, QString& why) {
    // Set even when the dump makes no extension: a record that says "none" is checked at import,
    // while a missing record is not.
    p.extensionsRecorded = true;
    p.extensions.clear();
    p.identities.clear();
    // Serves as a checklist: each extension found in the catalog is struck off, and a name left
    // over fails the export.
    QStringList made = extensionsOf(dump);
    if (!made.isEmpty()) {
        const Pg::Result r =
            Pg::exec(c,
                     "SELECT e.extname, pg_catalog.pg_get_userbyid(e.extowner), e.extversion "
                     "FROM pg_catalog.pg_extension e ORDER BY e.extname",
                     {}, why);
        if (!r) return false;
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            const QString name = Pg::cell(r, row, 0);
            // An extension of the database that the dump does not make is not struck off and so
            // not recorded; the import would have nothing to compare it with.
            if (made.removeOne(name)) p.extensions.append({name, Pg::cell(r, row, 1), Pg::cell(r, row, 2)});
        }
        if (!made.isEmpty()) {
            why = QStringLiteral("its extension \"%1\" was dropped while it was exported").arg(made.first());
            return false;
        }
    }
    // Every object the dump makes that an extension could make too, by the catalog ids its entry
    // holds, asked for in one statement.
    QList<quint32> ids, tables, objects;
    // The three lists run in step: position n in each belongs to the same entry, and unnest puts
    // them back together as one row.
    for (const DumpEntry& e : dump.entries)
        if (mayBeMember(e)) {
            ids << quint32(e.id);
            tables << e.catalogTable;
            objects << e.catalogObject;
        }
    // Without extensions no script can clash with the dump, so identities stays empty, which also
    // makes ExtensionsFirst and SettleExtensionMembers do nothing.
    if (ids.isEmpty() || p.extensions.isEmpty()) return true;
    // The entry's own id travels through the query, tying each answer to its entry even when rows
    // drop out for want of an identity. An entry 215 for a table t may come back as 215, "table",
    // "public.t".
    const Pg::Result r = Pg::exec(
        c,
        "SELECT x.id, i.type, i.identity "
        "FROM unnest($1::pg_catalog.int4[], $2::pg_catalog.oid[], $3::pg_catalog.oid[]) AS x(id, t, o) "
        "CROSS JOIN LATERAL pg_catalog.pg_identify_object(x.t, x.o, 0) i "
        "WHERE i.identity IS NOT NULL ORDER BY x.id",
        {idArray(ids), idArray(tables), idArray(objects)}, why);
    if (!r) return false;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        p.identities.append({Pg::cell(r, row, 0).toInt(), Pg::cell(r, row, 1), Pg::cell(r, row, 2)});
    return true;
}

// Tells whether the properties file and the dump belong together. Properties without an extension
// record pass unchecked.
bool ExtensionRecordAgrees(const DumpContents& dump, const DatabaseProperties& p, QString& why) {
    if (!p.extensionsRecorded) return true;
    QStringList recorded;
    for (const DatabaseProperties::Extension& x : p.extensions)
        recorded << x.name;
    recorded.sort();
    const QStringList made = extensionsOf(dump);
    // Compares whole lists, so a missing, an additional or a repeated name each count as a
    // difference: "hstore, postgis" recorded against "hstore" dumped is refused.
    if (recorded != made) {
        auto listed = [](const QStringList& names) {
            return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
        };
        why = QStringLiteral("the file beside the dump names other extensions (%1) than the dump itself (%2)")
                  .arg(listed(recorded), listed(made));
        return false;
    }
    // Checked in one direction: a recorded identity must point at an entry that could be a member.
    // An entry without an identity is accepted, because RecordExtensions leaves out objects for
    // which the engine gives none.
    QSet<int> members;
    for (const DumpEntry& e : dump.entries)
        if (mayBeMember(e)) members.insert(e.id);
    for (const DatabaseProperties::Identity& i : p.identities)
        if (!members.contains(i.id)) {
            why = QStringLiteral("the file beside the dump names an object (%1) the dump does not make")
                      .arg(i.id);
            return false;
        }
    return true;
}

// Maps extension name to recorded owner; empty when no extension was recorded.
QHash<QString, QString> RecordedExtensionOwners(const DatabaseProperties& p) {
    QHash<QString, QString> out;
    for (const DatabaseProperties::Extension& x : p.extensions)
        out.insert(x.name, x.owner);
    return out;
}

// Returns the ids, in the dump's order, of the schemas, the extensions and the extensions'
// comments. Schemas belong to them because an extension's objects are created in a schema. An
// empty list means no clash is possible; the condition is the one SettleExtensionMembers starts
// with, so both act on the same imports.
QList<int> ExtensionsFirst(const ImportEntry& e) {
    if (e.properties.identities.isEmpty() || e.properties.extensions.isEmpty()) return {};
    QList<int> out;
    for (const DumpEntry& entry : e.contents.entries)
        if (entry.kind == QLatin1String("SCHEMA") || entry.kind == QLatin1String("EXTENSION") ||
            (entry.kind == QLatin1String("COMMENT") && entry.tag.startsWith(QLatin1String("EXTENSION "))))
            out << entry.id;
    return out;
}

// Resolves the clash that arises when an installed extension's script creates an object which the
// dump holds as an object of its own. It must run while the dump's version is not there yet, since
// whatever bears the identity at that point is dropped.
bool SettleExtensionMembers(Work& work, const ImportEntry& e, QString& why) {
    if (e.properties.identities.isEmpty() || e.properties.extensions.isEmpty()) return true;
    // Matched by type and identity, as catalog ids from the exported database mean nothing in the
    // newly loaded one.
    QSet<QPair<QString, QString>> dumped;
    for (const DatabaseProperties::Identity& i : e.properties.identities)
        dumped.insert({i.type, i.identity});
    const Pg::Conn c(work.session(e.loaded, why));
    if (!c) return false;
    // The members of every extension, those made last first: what depends on another member is
    // dropped before it.
    const Pg::Result r = work.run(c.get(),
                                  "SELECT x.extname, i.type, i.identity "
                                  "FROM pg_catalog.pg_depend d "
                                  "JOIN pg_catalog.pg_extension x ON x.oid = d.refobjid "
                                  "CROSS JOIN LATERAL pg_catalog.pg_identify_object(d.classid, d.objid, 0) i "
                                  "WHERE d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass "
                                  "AND d.deptype = 'e' AND i.identity IS NOT NULL ORDER BY d.objid DESC",
                                  {}, why);
    if (!r) return false;
    struct Member {
        QByteArray extension, word, identity; // as the engine wrote them
        QString shown;
    };
    QList<Member> taken;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        const QString type = Pg::cell(r, row, 1);
        // A member the dump does not make itself stays with its extension.
        if (!dumped.contains({type, Pg::cell(r, row, 2)})) continue;
        const QString shown =
            QStringLiteral("%1 %2 of the extension \"%3\"")
                .arg(type, PrintableName(Pg::cell(r, row, 2)), PrintableName(Pg::cell(r, row, 0)));
        // A type without a word, such as a transform, fails here, before any statement has changed
        // the database.
        const auto word = dropWords().find(type);
        if (word == dropWords().end()) {
            why = QStringLiteral(
                      "the dump makes the %1 apart from it, and this program cannot take such an object "
                      "out of its extension")
                      .arg(shown);
            return false;
        }
        // Name and identity are copied as the engine's bytes, so they go back into statements
        // unaltered; only the text for messages is made printable. The list keeps the query's
        // order, last made first.
        taken.append({PQgetvalue(r.get(), row, 0), word->second, PQgetvalue(r.get(), row, 2), shown});
    }
    if (taken.isEmpty()) return true;
    // All of them or none (the database is dropped anyway when this fails).
    if (!work.run(c.get(), "BEGIN", {}, why)) return false;
    // All members leave their extensions before any is dropped, because the engine refuses to drop
    // an object an extension still owns. For a function f of extension x this runs ALTER EXTENSION
    // x DROP FUNCTION public.f(integer), which keeps the function, and the next loop's DROP
    // FUNCTION public.f(integer) removes it. The identity is not quoted again: the engine has
    // already quoted it where needed.
    for (const Member& m : taken)
        if (!work.run(c.get(),
                      "ALTER EXTENSION " + Pg::identifier(c.get(), m.extension) + " DROP " + m.word + ' ' +
                          m.identity,
                      {}, why)) {
            why = QStringLiteral("the %1 could not be taken out of it: %2").arg(m.shown, why);
            return false;
        }
    // No CASCADE: if something that stays still depends on the object, the statement fails and the
    // import learns of it, instead of losing that other object silently.
    for (const Member& m : taken)
        if (!work.run(c.get(), "DROP " + m.word + ' ' + m.identity, {}, why)) {
            why = QStringLiteral("the %1, which the dump makes apart from it, could not be replaced by the "
                                 "dump's: %2")
                      .arg(m.shown, why);
            return false;
        }
    return bool(work.run(c.get(), "COMMIT", {}, why));
}

// Compares what the loaded database holds with the record. A missing extension or another owner
// fails; another version does not, and only adds a line to versions, which is never cleared here,
// so one list can gather the lines of several databases.
bool CheckExtensions(Work& work, const ImportEntry& e, QStringList& versions, QString& why) {
    if (e.properties.extensions.isEmpty()) return true;
    const Pg::Conn c(work.session(e.loaded, why));
    if (!c) return false;
    const Pg::Result r = work.run(c.get(),
                                  "SELECT e.extname, pg_catalog.pg_get_userbyid(e.extowner), e.extversion "
                                  "FROM pg_catalog.pg_extension e",
                                  {}, why);
    if (!r) return false;
    // Looked up from the record's side, so an extension present in the database but not recorded
    // goes unmentioned.
    QHash<QString, QPair<QString, QString>> made; // name -> owner, version
    for (int row = 0; row < PQntuples(r.get()); ++row)
        made.insert(Pg::cell(r, row, 0), {Pg::cell(r, row, 1), Pg::cell(r, row, 2)});
    for (const DatabaseProperties::Extension& x : e.properties.extensions) {
        const auto it = made.constFind(x.name);
        if (it == made.cend()) {
            why =
                QStringLiteral("what was loaded is not what the dump holds: the extension \"%1\" is missing")
                    .arg(PrintableName(x.name));
            return false;
        }
        if (it->first != x.owner) {
            why = QStringLiteral(
                      "the extension \"%1\" belongs to \"%2\", where it belonged to \"%3\" when exported")
                      .arg(PrintableName(x.name), PrintableName(it->first), PrintableName(x.owner));
            return false;
        }
        // Recorded at 1.8 and installed at 1.9, for example, the extension is reported and the
        // check goes on to the next.
        if (it->second != x.version)
            versions << QStringLiteral(
                            "the extension \"%1\" of database \"%2\" came back at version %3 (it was at "
                            "%4 when exported)")
                            .arg(PrintableName(x.name), e.name, PrintableName(it->second),
                                 PrintableName(x.version));
    }
    return true;
}

} // namespace VControl
