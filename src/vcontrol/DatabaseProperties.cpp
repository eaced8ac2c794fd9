/*
 * Turns what a database is besides its contents into data and back into SQL.
 * ReadDatabaseProperties fills the struct from the catalog, toJson and fromJson carry it as
 * compact JSON, and CreateDatabaseStatement and PropertyStatements write the SQL that gives it to
 * another database. The statements are only built here; the session passed in serves to quote
 * names and values for them, and running them is left to the caller. fromJson checks what it
 * reads, since a privilege's name later goes into a GRANT as a bare keyword.
 */
#include "vcontrol/DatabaseProperties.h"

#include "vcontrol/Pg.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace VControl {
namespace {

QJsonValue text(const QString& s) {
    return QJsonValue(s);
}

// The spellings aclexplode gives for a database's rights, so "TEMP" does not pass.
// PropertyStatements puts the word into a GRANT without quotes, which is why both it and fromJson
// ask here first.
bool isPrivilege(const QString& p) {
    return p == QLatin1String("CREATE") || p == QLatin1String("TEMPORARY") || p == QLatin1String("CONNECT");
}

} // namespace

// A missing key has a meaning of its own for rights, comment and extensions: fromJson takes its
// presence for the matching flag, or demands it by version. With version 4, extensionsRecorded
// must be set before this is called, or fromJson refuses the result.
QByteArray DatabaseProperties::toJson() const {
    QJsonObject o;
    o[QStringLiteral("name")] = text(name);
    o[QStringLiteral("owner")] = text(owner);
    o[QStringLiteral("encoding")] = text(encoding);
    o[QStringLiteral("collate")] = text(collate);
    o[QStringLiteral("ctype")] = text(ctype);
    o[QStringLiteral("localeProvider")] = text(localeProvider);
    o[QStringLiteral("iculocale")] = text(iculocale);
    o[QStringLiteral("connectionLimit")] = connectionLimit;
    o[QStringLiteral("isTemplate")] = isTemplate;
    o[QStringLiteral("allowConnections")] = allowConnections;
    // With hasAcl and no grants an empty array is still written: it says that nobody holds a
    // right, while no key at all says that the engine's defaults apply.
    if (hasAcl) {
        QJsonArray acl;
        for (const Grant& g : grants)
            acl.append(QJsonObject{{QStringLiteral("grantee"), g.grantee},
                                   {QStringLiteral("privilege"), g.privilege},
                                   {QStringLiteral("grantable"), g.grantable}});
        o[QStringLiteral("acl")] = acl;
    }
    if (hasComment) o[QStringLiteral("comment")] = text(comment);
    QJsonArray sets;
    for (const Settings& s : settings)
        sets.append(QJsonObject{{QStringLiteral("role"), s.role},
                                {QStringLiteral("config"), QJsonArray::fromStringList(s.config)}});
    o[QStringLiteral("settings")] = sets;
    o[QStringLiteral("objectOwners")] = QJsonArray::fromStringList(objectOwners);
    if (extensionsRecorded) {
        QJsonArray exts;
        for (const Extension& x : extensions)
            exts.append(QJsonObject{{QStringLiteral("name"), x.name},
                                    {QStringLiteral("owner"), x.owner},
                                    {QStringLiteral("version"), x.version}});
        o[QStringLiteral("extensions")] = exts;
        QJsonArray ids;
        // Written by position, as in [12, "function", "public.f(integer)"]; fromJson reads id,
        // type and identity back in this order and wants exactly three values.
        for (const Identity& i : identities)
            ids.append(QJsonArray{i.id, i.type, i.identity});
        o[QStringLiteral("identities")] = ids;
    }
    o[QStringLiteral("version")] = version;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A missing key or a value of the wrong type mostly falls back to a default; only what later
// statements depend on is refused. After a failure out may be half filled, so it may be used only
// when this returns true.
bool DatabaseProperties::fromJson(const QByteArray& json, DatabaseProperties& out, QString& error) {
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    // Text that does not parse gives a null document, which is no object either, so this one test
    // covers both broken JSON and a top level of another kind.
    if (!doc.isObject()) {
        error = QStringLiteral("the database's properties in the dump are damaged");
        return false;
    }
    const QJsonObject o = doc.object();
    out = {};
    out.name = o.value(QStringLiteral("name")).toString();
    out.owner = o.value(QStringLiteral("owner")).toString();
    out.encoding = o.value(QStringLiteral("encoding")).toString();
    out.collate = o.value(QStringLiteral("collate")).toString();
    out.ctype = o.value(QStringLiteral("ctype")).toString();
    out.localeProvider = o.value(QStringLiteral("localeProvider")).toString();
    out.iculocale = o.value(QStringLiteral("iculocale")).toString();
    // The fallbacks here and below are those of a new struct: no connection limit, no template,
    // connections allowed. A limit that is no whole number, such as 2.5, also becomes -1.
    out.connectionLimit = o.value(QStringLiteral("connectionLimit")).toInt(-1);
    out.isTemplate = o.value(QStringLiteral("isTemplate")).toBool(false);
    out.allowConnections = o.value(QStringLiteral("allowConnections")).toBool(true);
    if (o.contains(QStringLiteral("acl"))) {
        out.hasAcl = true;
        for (const QJsonValue& v : o.value(QStringLiteral("acl")).toArray()) {
            const QJsonObject g = v.toObject();
            Grant grant{g.value(QStringLiteral("grantee")).toString(),
                        g.value(QStringLiteral("privilege")).toString(),
                        g.value(QStringLiteral("grantable")).toBool()};
            // The grantee needs no such check, because it is quoted as an identifier when the
            // GRANT is written.
            if (!isPrivilege(grant.privilege)) {
                error = QStringLiteral("the database's rights in the dump are damaged");
                return false;
            }
            out.grants.append(grant);
        }
    }
    if (o.contains(QStringLiteral("comment"))) {
        out.hasComment = true;
        out.comment = o.value(QStringLiteral("comment")).toString();
    }
    for (const QJsonValue& v : o.value(QStringLiteral("settings")).toArray()) {
        const QJsonObject s = v.toObject();
        Settings set{s.value(QStringLiteral("role")).toString(), {}};
        for (const QJsonValue& c : s.value(QStringLiteral("config")).toArray()) {
            const QString entry = c.toString();
            // At least one character must stand before the first "=": "=x" gives 0 and "x" gives
            // -1, and both are refused. "work_mem=" passes, with an empty value.
            if (entry.indexOf(QLatin1Char('=')) <= 0) {
                error = QStringLiteral("the database's settings in the dump are damaged");
                return false;
            }
            set.config << entry;
        }
        out.settings.append(set);
    }
    for (const QJsonValue& v : o.value(QStringLiteral("objectOwners")).toArray())
        out.objectOwners << v.toString();
    // Files without a version were written before the owners came from the dump.
    out.version = o.value(QStringLiteral("version")).toInt(1);
    // From version 4 on both arrays must be there, even when empty, so a lost one counts as damage
    // and not as a database without extensions. For older versions extensionsRecorded stays false,
    // whatever keys the file has.
    if (out.version >= 4) {
        const QJsonValue exts = o.value(QStringLiteral("extensions"));
        const QJsonValue ids = o.value(QStringLiteral("identities"));
        if (!exts.isArray() || !ids.isArray()) {
            error = QStringLiteral("the database's extensions in the dump are damaged");
            return false;
        }
        out.extensionsRecorded = true;
        for (const QJsonValue& v : exts.toArray()) {
            const QJsonObject x = v.toObject();
            Extension ext{x.value(QStringLiteral("name")).toString(),
                          x.value(QStringLiteral("owner")).toString(),
                          x.value(QStringLiteral("version")).toString()};
            // The extension's version may be empty; its name and owner may not.
            if (ext.name.isEmpty() || ext.owner.isEmpty()) {
                error = QStringLiteral("the database's extensions in the dump are damaged");
                return false;
            }
            out.extensions.append(ext);
        }
        for (const QJsonValue& v : ids.toArray()) {
            const QJsonArray i = v.toArray();
            // Reading past the end of a short array gives an undefined value and so the defaults,
            // which lets the size be tested afterwards together with the values.
            Identity identity{i.at(0).toInt(0), i.at(1).toString(), i.at(2).toString()};
            if (i.size() != 3 || identity.id <= 0 || identity.type.isEmpty() || identity.identity.isEmpty()) {
                error = QStringLiteral("the database's extensions in the dump are damaged");
                return false;
            }
            out.identities.append(identity);
        }
    }
    // PropertyStatements and CreateDatabaseStatement name the owner unconditionally, and an empty
    // quoted name is an error in SQL.
    if (out.owner.isEmpty() || out.encoding.isEmpty()) {
        error = QStringLiteral("the database's properties in the dump are incomplete");
        return false;
    }
    return true;
}

// Looks the database up by id in the shared catalogs, in up to three queries: the row itself, its
// rights when it has a list of its own, and its settings. Extensions and identities are not read,
// so extensionsRecorded is false afterwards while version is already 4.
bool ReadDatabaseProperties(PGconn* c, quint32 oid, DatabaseProperties& out, QString& error) {
    out = {};
    const int version = PQserverVersion(c);
    // Locale providers came with 15; 17 renamed the ICU locale's column.
    const QByteArray provider = version >= 150000 ? "d.datlocprovider::text" : "''::text";
    // An engine without the column gets an empty constant in its place, so the cell numbers below
    // hold for every version. An engine at 160000 takes the daticulocale branch.
    const QByteArray icu = version >= 170000   ? "coalesce(d.datlocale, '')"
                           : version >= 150000 ? "coalesce(d.daticulocale, '')"
                                               : "''";
    const Pg::Result r = Pg::exec(
        c,
        "SELECT d.oid, pg_catalog.pg_get_userbyid(d.datdba), pg_catalog.pg_encoding_to_char(d.encoding), "
        "d.datcollate, d.datctype, " +
            provider + ", " + icu +
            ", d.datconnlimit, d.datacl IS NOT NULL, "
            "pg_catalog.shobj_description(d.oid, 'pg_database'), d.datistemplate, d.datallowconn "
            "FROM pg_catalog.pg_database d WHERE d.oid = $1::oid",
        {QByteArray::number(oid)}, error);
    if (!r) return false;
    // The database may have been dropped since its id was learned.
    if (PQntuples(r.get()) != 1) {
        error = QStringLiteral("the database is gone");
        return false;
    }
    out.owner = Pg::cell(r, 0, 1);
    out.encoding = Pg::cell(r, 0, 2);
    out.collate = Pg::cell(r, 0, 3);
    out.ctype = Pg::cell(r, 0, 4);
    const QString p = Pg::cell(r, 0, 5);
    out.localeProvider = p == QLatin1String("i")   ? QStringLiteral("icu")
                         : p == QLatin1String("c") ? QStringLiteral("libc")
                                                   : QString();
    out.iculocale = Pg::cell(r, 0, 6);
    out.connectionLimit = Pg::cell(r, 0, 7).toInt();
    // A null list stands for the engine's defaults and an empty one for no rights at all.
    // aclexplode gives no rows for either, so the difference has to be kept in this flag.
    out.hasAcl = Pg::cell(r, 0, 8) == QLatin1String("t");
    out.hasComment = !Pg::isNull(r, 0, 9);
    out.comment = Pg::cell(r, 0, 9);
    out.isTemplate = Pg::cell(r, 0, 10) == QLatin1String("t");
    out.allowConnections = Pg::cell(r, 0, 11) == QLatin1String("t");
    if (out.hasAcl) {
        // Grantee 0 is PUBLIC and becomes the empty name, which no role can have. A list entry
        // "=Tc/bob" gives two rows for it, CONNECT and TEMPORARY, neither grantable.
        const Pg::Result acl =
            Pg::exec(c,
                     "SELECT CASE WHEN a.grantee = 0 THEN '' ELSE pg_catalog.pg_get_userbyid(a.grantee) END, "
                     "a.privilege_type, a.is_grantable "
                     "FROM pg_catalog.pg_database d, pg_catalog.aclexplode(d.datacl) a WHERE d.oid = $1::oid "
                     "ORDER BY 1, 2",
                     {QByteArray::number(oid)}, error);
        if (!acl) return false;
        for (int row = 0; row < PQntuples(acl.get()); ++row)
            out.grants.append(
                {Pg::cell(acl, row, 0), Pg::cell(acl, row, 1), Pg::cell(acl, row, 2) == QLatin1String("t")});
    }
    // Role 0 means the setting holds for every role. The order by role brings a role's rows
    // together for the grouping below, and the ordinality keeps its entries in the order the
    // engine stores them.
    const Pg::Result sets =
        Pg::exec(c,
                 "SELECT CASE WHEN s.setrole = 0 THEN '' ELSE pg_catalog.pg_get_userbyid(s.setrole) END, "
                 "c.entry FROM pg_catalog.pg_db_role_setting s, "
                 "pg_catalog.unnest(s.setconfig) WITH ORDINALITY AS c(entry, n) "
                 "WHERE s.setdatabase = $1::oid ORDER BY 1, c.n",
                 {QByteArray::number(oid)}, error);
    if (!sets) return false;
    for (int row = 0; row < PQntuples(sets.get()); ++row) {
        const QString role = Pg::cell(sets, row, 0);
        // A new group starts when the role changes: rows ("", jit=off), ("", work_mem=64MB), (bob,
        // jit=on) make two groups, the first with two entries.
        if (out.settings.isEmpty() || out.settings.last().role != role) out.settings.append({role, {}});
        out.settings.last().config << Pg::cell(sets, row, 1);
    }
    return true;
}

QByteArray CreateDatabaseStatement(PGconn* c, const QString& name, const DatabaseProperties& p,
                                   int serverVersion) {
    // Only template0 may be copied with an encoding or locale other than its own.
    QByteArray sql = "CREATE DATABASE " + Pg::identifier(c, name) + " OWNER " + Pg::identifier(c, p.owner) +
                     " TEMPLATE template0";
    if (!p.encoding.isEmpty()) sql += " ENCODING " + Pg::literal(c, p.encoding);
    if (!p.collate.isEmpty()) sql += " LC_COLLATE " + Pg::literal(c, p.collate);
    if (!p.ctype.isEmpty()) sql += " LC_CTYPE " + Pg::literal(c, p.ctype);
    // The clause exists from 15 on, so what counts is the version of the server that will run the
    // statement, not that of the one the properties came from.
    if (serverVersion >= 150000 && p.localeProvider == QLatin1String("icu")) {
        sql += " LOCALE_PROVIDER icu";
        if (!p.iculocale.isEmpty()) sql += " ICU_LOCALE " + Pg::literal(c, p.iculocale);
    }
    return sql;
}

// The name is a literal here because it is compared with a column's value. A name that matches no
// row changes nothing and raises no error.
QByteArray DefaultRightsStatement(PGconn* c, const QString& target) {
    // GRANT and REVOKE leave a database a list of rights of its own even when it matches the
    // defaults; only an empty list is what a new database has (and follows its owner).
    return "UPDATE pg_catalog.pg_database SET datacl = NULL WHERE datname = " + Pg::literal(c, target);
}

// The order matters: old rights go before the owner changes, so that none are carried over to the
// new owner, and the new rights come after it, so that the REVOKE below meets the owner who stays.
QList<QByteArray> PropertyStatements(PGconn* c, const QString& target, const DatabaseProperties& p) {
    QList<QByteArray> out;
    const QByteArray db = Pg::identifier(c, target);
    const QByteArray owner = Pg::identifier(c, p.owner);
    out << DefaultRightsStatement(c, target);
    out << "ALTER DATABASE " + db + " OWNER TO " + owner;
    out << "ALTER DATABASE " + db + " WITH CONNECTION LIMIT " + QByteArray::number(p.connectionLimit);
    // NULL removes a comment target may already have.
    out << "COMMENT ON DATABASE " + db + " IS " +
               (p.hasComment ? Pg::literal(c, p.comment) : QByteArray("NULL"));
    // The first GRANT or REVOKE on an empty list writes the defaults out: CONNECT and TEMPORARY
    // for PUBLIC, everything for the owner. Both have to be revoked before the grants, or a
    // database where only bob may connect would stay open to everyone.
    if (p.hasAcl) {
        out << "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC";
        out << "REVOKE ALL ON DATABASE " + db + " FROM " + owner;
        for (const DatabaseProperties::Grant& g : p.grants) {
            // Properties need not have come through fromJson, so the word is checked again before
            // it enters the statement.
            if (!isPrivilege(g.privilege)) continue;
            out << "GRANT " + g.privilege.toLatin1() + " ON DATABASE " + db + " TO " +
                       (g.grantee.isEmpty() ? QByteArray("PUBLIC") : Pg::identifier(c, g.grantee)) +
                       (g.grantable ? " WITH GRANT OPTION" : "");
        }
    }
    out << "ALTER DATABASE " + db + " RESET ALL";
    for (const DatabaseProperties::Settings& s : p.settings) {
        const QByteArray head = s.role.isEmpty()
                                    ? "ALTER DATABASE " + db
                                    : "ALTER ROLE " + Pg::identifier(c, s.role) + " IN DATABASE " + db;
        for (const QString& entry : s.config) {
            // The first "=" divides the entry, so a value may hold more of them: "my.opt=x=1" is
            // my.opt with the value x=1.
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            if (eq <= 0) continue;
            const QString name = entry.left(eq), value = entry.mid(eq + 1);
            QByteArray values;
            // One literal for a whole list would be read as a single name. The value "$user",
            // public with its quotes is split and written as '$user', 'public'.
            const QStringList parts = IsListSetting(name) ? SplitSettingList(value) : QStringList{value};
            for (qsizetype i = 0; i < parts.size(); ++i)
                values += (i ? ", " : "") + Pg::literal(c, parts.at(i));
            // Only a list setting with a blank value gets here without a part; SET still needs a
            // value after TO.
            if (values.isEmpty()) values = "''";
            out << head + " SET " + Pg::identifier(c, name) + " TO " + values;
        }
    }
    out << "ALTER DATABASE " + db + " IS_TEMPLATE " + (p.isTemplate ? "true" : "false");
    out << "ALTER DATABASE " + db + " ALLOW_CONNECTIONS " + (p.allowConnections ? "true" : "false");
    return out;
}

bool IsListSetting(const QString& name) {
    // The settings whose value the engine keeps as a list of quoted names.
    static const char* const lists[] = {"local_preload_libraries",   "search_path",
                                        "session_preload_libraries", "shared_preload_libraries",
                                        "temp_tablespaces",          "unix_socket_directories"};
    // Letter case is ignored, as the engine ignores it in the names of settings.
    for (const char* l : lists)
        if (name.compare(QLatin1String(l), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Walks the value once: skip blanks, take a quoted or plain element, skip blanks, go on after a
// comma. Quotes are removed from the elements, since the caller quotes each one anew.
QStringList SplitSettingList(const QString& value) {
    QStringList out;
    qsizetype i = 0;
    const qsizetype n = value.size();
    auto blank = [&](qsizetype at) { return at < n && value.at(at).isSpace(); };
    while (blank(i))
        ++i;
    // A blank value is a list of no elements, while a value of two double quotes is a list of one
    // empty element.
    if (i == n) return out;
    for (;;) {
        QString element;
        if (value.at(i) == QLatin1Char('"')) {
            ++i;
            for (; i < n; ++i) {
                if (value.at(i) == QLatin1Char('"')) {
                    // A doubled quote inside quotes stands for one: "a""b" gives a"b. A quote not
                    // followed by another ends the element.
                    if (i + 1 < n && value.at(i + 1) == QLatin1Char('"')) {
                        element += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                element += value.at(i);
            }
        } else {
            const qsizetype start = i;
            while (i < n && value.at(i) != QLatin1Char(',') && !value.at(i).isSpace())
                ++i;
            element = value.mid(start, i - start);
        }
        out << element;
        while (blank(i))
            ++i;
        // Anything but a comma after an element ends the list, so "a b, c" gives only a.
        if (i >= n || value.at(i) != QLatin1Char(',')) break;
        ++i;
        while (blank(i))
            ++i;
    }
    return out;
}

} // namespace VControl
