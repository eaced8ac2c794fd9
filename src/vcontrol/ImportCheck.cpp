#include "platform/OwnFolder.h"
#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace VControl {
namespace {

constexpr int kToolTimeoutMs = 30 * 60 * 1000;

bool isRights(const QString& kind) {
    return kind == QLatin1String("ACL") || kind == QLatin1String("ACL LANGUAGE") ||
           kind == QLatin1String("DEFAULT ACL");
}

// What a dump says of the database itself (its name, properties and the restore's settings: the
// swap gives and checks those), and its rows: not compared.
bool compared(const DumpEntry& e) {
    static const QSet<QString> itself = {
        QStringLiteral("DATABASE"),   QStringLiteral("DATABASE PROPERTIES"),
        QStringLiteral("ENCODING"),   QStringLiteral("STDSTRINGS"),
        QStringLiteral("SEARCHPATH"), QStringLiteral("MATERIALIZED VIEW DATA")};
    if (itself.contains(e.kind) || e.section == kSectionData) return false;
    return !((e.kind == QLatin1String("COMMENT") || e.kind == QLatin1String("SECURITY LABEL") ||
              isRights(e.kind)) &&
             e.tag.startsWith(QLatin1String("DATABASE ")));
}

// The dump's entries by what they are about: kind, schema and name (several entries may share
// these, default rights of several roles for one, so each holds a sorted list of owners and, for
// rights, statements).
using Said = QPair<QString, QByteArray>;
struct Key {
    QString kind, schema, tag;
    bool operator==(const Key&) const = default;
};
size_t qHash(const Key& k, size_t seed = 0) {
    return qHashMulti(seed, k.kind, k.schema, k.tag);
}

// The statements of rights entries are compared, and those of what was handed to a superuser
// (made by a role of no rights while a client's code could run as it): whatever that code did to
// it would otherwise become the superuser's.
QHash<Key, QList<Said>> entriesOf(const DumpContents& contents, const QSet<QString>& handedOver) {
    QHash<Key, QList<Said>> out;
    for (const DumpEntry& e : contents.entries)
        if (compared(e))
            out[Key{e.kind, e.schema, e.tag}].append(
                {e.owner, isRights(e.kind) || handedOver.contains(e.owner) ? e.statement : QByteArray()});
    for (QList<Said>& said : out)
        std::sort(said.begin(), said.end());
    return out;
}

QString named(const Key& k) {
    const QString where = k.schema.isEmpty() ? QString() : QStringLiteral(" in schema \"%1\"").arg(k.schema);
    if (isRights(k.kind))
        return QStringLiteral("the %1 \"%2\"%3")
            .arg(k.kind == QLatin1String("DEFAULT ACL") ? QStringLiteral("default rights")
                                                        : QStringLiteral("rights on"),
                 k.tag, where);
    return QStringLiteral("%1 \"%2\"%3").arg(k.kind, k.tag, where);
}

QStringList ownersOf(const QList<Said>& said) {
    QStringList out;
    for (const Said& s : said)
        out << (s.first.isEmpty() ? QStringLiteral("none") : QLatin1Char('"') + s.first + QLatin1Char('"'));
    return out;
}

// The first difference between what the dump says and what a dump of the loaded database says:
// objects and their owners first, then rights; "" when there is none.
QString difference(const QHash<Key, QList<Said>>& dumped, const QHash<Key, QList<Said>>& loaded,
                   const QSet<QString>& handedOver) {
    QList<Key> keys = dumped.keys();
    for (const Key& k : loaded.keys())
        if (!dumped.contains(k)) keys << k;
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.kind, a.schema, a.tag) < std::tie(b.kind, b.schema, b.tag);
    });
    for (const bool rights : {false, true}) {
        for (const Key& k : keys) {
            if (isRights(k.kind) != rights) continue;
            const auto d = dumped.constFind(k);
            const auto l = loaded.constFind(k);
            if (d == dumped.cend()) {
                // An object the dump does not name is its owner's own doing while its code ran (as
                // it would be with any restore) and is left to it; rights the dump does not give
                // are not, nor what would be a superuser's only because a role of no rights made it.
                if (rights) return QStringLiteral("%1 are given where the dump gives none").arg(named(k));
                for (const Said& s : *l)
                    if (handedOver.contains(s.first))
                        return QStringLiteral("%1 was made while it loaded and would belong to \"%2\"")
                            .arg(named(k), s.first);
                continue;
            }
            if (l == loaded.cend())
                return rights ? QStringLiteral("%1 are the engine's defaults, not the dump's").arg(named(k))
                              : QStringLiteral("%1 is missing").arg(named(k));
            if (*d == *l) continue;
            if (rights) return QStringLiteral("%1 are not the dump's").arg(named(k));
            if (ownersOf(*d) == ownersOf(*l))
                return QStringLiteral("%1 is not as the dump makes it").arg(named(k));
            return QStringLiteral("%1 belongs to %2 where the dump says %3")
                .arg(named(k), ownersOf(*l).join(QStringLiteral(", ")),
                     ownersOf(*d).join(QStringLiteral(", ")));
        }
    }
    return {};
}

QList<DatabaseProperties::Grant> sortedGrants(QList<DatabaseProperties::Grant> grants) {
    std::sort(grants.begin(), grants.end(), [](const auto& a, const auto& b) {
        return std::tie(a.grantee, a.privilege, a.grantable) < std::tie(b.grantee, b.privilege, b.grantable);
    });
    return grants;
}

bool sameGrants(const QList<DatabaseProperties::Grant>& a, const QList<DatabaseProperties::Grant>& b) {
    const auto x = sortedGrants(a), y = sortedGrants(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.grantee == q.grantee && p.privilege == q.privilege && p.grantable == q.grantable;
    });
}

QList<QPair<QString, QStringList>> settingsOf(const QList<DatabaseProperties::Settings>& settings) {
    QList<QPair<QString, QStringList>> out;
    for (const DatabaseProperties::Settings& s : settings)
        if (!s.config.isEmpty()) out.append({s.role, s.config});
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

bool CheckLoadedDatabase(Work& work, const ImportEntry& e, const QString& folder, QString& why) {
    const EngineInfo& info = work.info();
    const QString file = folder + QStringLiteral("/%1.check").arg(e.loadedOid);
    // Structure and rights only, uncompressed: no table's rows (the large objects, whose owners
    // and rights count, come with their contents when there are any).
    bool largeObjects = false;
    for (const DumpEntry& entry : e.contents.entries)
        largeObjects = largeObjects || entry.kind.startsWith(QLatin1String("BLOB")) ||
                       entry.kind == QLatin1String("LARGE OBJECTS");
    // Written into a file opened by the rule, which the tool gets open.
    const platform::OwnFolder checkFolder = platform::OwnFolder::reach(folder, why);
    const platform::UniqueFd out =
        checkFolder ? checkFolder.openFile(QFileInfo(file).fileName(), O_WRONLY | O_CREAT | O_TRUNC, why)
                    : platform::UniqueFd();
    QStringList args = OwnerToolArgs(info);
    args << QStringLiteral("-Fc") << QStringLiteral("-Z0")
         << (largeObjects ? QStringLiteral("--exclude-table-data=*.*") : QStringLiteral("--schema-only"))
         << QStringLiteral("--lock-wait-timeout=%1").arg(info.lockTimeoutMs) << QStringLiteral("-f")
         << platform::DescriptorPath(out.get())
         << QStringLiteral("--dbname=dbname=") + ConninfoValue(e.loaded);
    DumpContents loaded;
    if (!out || !work.tool(info.tool("pg_dump"), args, kToolTimeoutMs, why, false, out.get()) ||
        !ReadDumpContents(file, loaded, why)) {
        why = QStringLiteral("what was loaded could not be checked: ") + why;
        return false;
    }
    const QSet<QString> handedOver(e.plan.superuserLoaders.cbegin(), e.plan.superuserLoaders.cend());
    const QString differs =
        difference(entriesOf(e.contents, handedOver), entriesOf(loaded, handedOver), handedOver);
    if (!differs.isEmpty()) {
        why = QStringLiteral("what was loaded is not what the dump holds: ") + differs;
        return false;
    }
    return true;
}

bool CheckDatabaseRow(PGconn* c, const ImportEntry& e, QString& why) {
    DatabaseProperties is;
    if (!ReadDatabaseProperties(c, e.loadedOid, is, why)) return false;
    // Dumps of earlier versions say nothing of their database: it has its owner and the engine's
    // defaults otherwise, as a new database.
    DatabaseProperties wanted;
    wanted.owner = e.properties.owner;
    if (e.described) wanted = e.properties;
    auto differs = [&](const QString& what) {
        why = QStringLiteral("its %1 would not be the dump's").arg(what);
        return false;
    };
    if (is.owner != wanted.owner) return differs(QStringLiteral("owner"));
    if (is.hasAcl != wanted.hasAcl || !sameGrants(is.grants, wanted.grants))
        return differs(QStringLiteral("rights"));
    if (is.connectionLimit != wanted.connectionLimit) return differs(QStringLiteral("connection limit"));
    if (is.hasComment != wanted.hasComment || is.comment != wanted.comment)
        return differs(QStringLiteral("comment"));
    if (settingsOf(is.settings) != settingsOf(wanted.settings)) return differs(QStringLiteral("settings"));
    if (e.described && is.isTemplate != wanted.isTemplate) return differs(QStringLiteral("template mark"));
    if (e.described && is.allowConnections != wanted.allowConnections)
        return differs(QStringLiteral("connections setting"));
    return true;
}

} // namespace VControl
