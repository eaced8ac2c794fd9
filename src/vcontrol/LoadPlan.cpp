#include "vcontrol/LoadPlan.h"

#include "vcontrol/RightsStatements.h"

#include <QHash>

#include <algorithm>

namespace VControl {
namespace {

// The kinds of entry the engine's pg_dump (12 to 17) writes for what a database holds.
const char* const kKnownKinds[] = {"ACCESS METHOD",
                                   "ACL",
                                   "ACL LANGUAGE",
                                   "AGGREGATE",
                                   "BLOB",
                                   "BLOB COMMENTS",
                                   "BLOB METADATA",
                                   "BLOBS",
                                   "CAST",
                                   "CHECK CONSTRAINT",
                                   "COLLATION",
                                   "COMMENT",
                                   "CONSTRAINT",
                                   "CONVERSION",
                                   "DEFAULT",
                                   "DEFAULT ACL",
                                   "DOMAIN",
                                   "EVENT TRIGGER",
                                   "EXTENSION",
                                   "FK CONSTRAINT",
                                   "FOREIGN DATA WRAPPER",
                                   "FOREIGN SERVER",
                                   "FOREIGN TABLE",
                                   "FUNCTION",
                                   "INDEX",
                                   "INDEX ATTACH",
                                   "LARGE OBJECTS",
                                   "MATERIALIZED VIEW",
                                   "MATERIALIZED VIEW DATA",
                                   "OPERATOR",
                                   "OPERATOR CLASS",
                                   "OPERATOR FAMILY",
                                   "POLICY",
                                   "PROCEDURAL LANGUAGE",
                                   "PROCEDURE",
                                   "PUBLICATION",
                                   "PUBLICATION TABLE",
                                   "PUBLICATION TABLES IN SCHEMA",
                                   "ROW SECURITY",
                                   "RULE",
                                   "SCHEMA",
                                   "SECURITY LABEL",
                                   "SEQUENCE",
                                   "SEQUENCE OWNED BY",
                                   "SEQUENCE SET",
                                   "SERVER",
                                   "SHELL TYPE",
                                   "STATISTICS",
                                   "SUBSCRIPTION",
                                   "SUBSCRIPTION TABLE",
                                   "TABLE",
                                   "TABLE ATTACH",
                                   "TABLE DATA",
                                   "TEXT SEARCH CONFIGURATION",
                                   "TEXT SEARCH DICTIONARY",
                                   "TEXT SEARCH PARSER",
                                   "TEXT SEARCH TEMPLATE",
                                   "TRANSFORM",
                                   "TRIGGER",
                                   "TYPE",
                                   "USER MAPPING",
                                   "VIEW"};

// Entries that are the database itself: its properties travel beside the dump and are given at
// the end, and some of the engine's entries are settings of the restore.
bool isDatabaseItself(const DumpEntry& e) {
    static const QSet<QString> kinds = {QStringLiteral("DATABASE"), QStringLiteral("DATABASE PROPERTIES"),
                                        QStringLiteral("ENCODING"), QStringLiteral("STDSTRINGS"),
                                        QStringLiteral("SEARCHPATH")};
    if (kinds.contains(e.kind)) return true;
    return (e.kind == QLatin1String("COMMENT") || e.kind == QLatin1String("SECURITY LABEL") ||
            e.kind == QLatin1String("ACL")) &&
           e.tag.startsWith(QLatin1String("DATABASE "));
}

bool isKind(const DumpEntry& e, const char* kind) {
    return e.kind == QLatin1String(kind);
}

bool givesRights(const DumpEntry& e) {
    return isKind(e, "ACL") || isKind(e, "ACL LANGUAGE") || isKind(e, "DEFAULT ACL");
}

// Relations: their indexes, constraints, rows and refreshes need their owner after they are made.
bool isRelation(const DumpEntry& e) {
    return isKind(e, "TABLE") || isKind(e, "VIEW") || isKind(e, "MATERIALIZED VIEW") ||
           isKind(e, "SEQUENCE") || isKind(e, "FOREIGN TABLE");
}

// A comment or security label on an extension: made by whoever makes the extension.
bool onExtension(const DumpEntry& e) {
    return (isKind(e, "COMMENT") || isKind(e, "SECURITY LABEL")) &&
           e.tag.startsWith(QLatin1String("EXTENSION "));
}

// Rights that follow the load whole: on what runs only with its caller's rights (a routine that
// runs as its caller, a type, a domain, a language). Using it more widely for a moment reaches
// nothing of its owner's; and an owner's objects may use it while they load as they do in the
// engine's own restore. A routine not known to run as its caller (one the dump does not make, as
// an extension's) has its rights for others given at once.
bool rightsFollowTheLoad(const DumpEntry& e, const QHash<int, const DumpEntry*>& byId) {
    if (isKind(e, "ACL LANGUAGE")) return true;
    static const char* const callerOnly[] = {"TYPE ", "DOMAIN ", "LANGUAGE "};
    for (const char* k : callerOnly)
        if (e.tag.startsWith(QLatin1String(k))) return true;
    if (!e.tag.startsWith(QLatin1String("FUNCTION ")) && !e.tag.startsWith(QLatin1String("PROCEDURE ")))
        return false;
    for (int d : e.dependencies) {
        const DumpEntry* on = byId.value(d);
        if (on && (isKind(*on, "FUNCTION") || isKind(*on, "PROCEDURE") || isKind(*on, "AGGREGATE")))
            return !on->runsAsOwner;
    }
    return false;
}

LoadStage baseStage(const DumpEntry& e) {
    const QString& k = e.kind;
    if (k == QLatin1String("SCHEMA")) return LoadStage::Schemas;
    if (k == QLatin1String("EXTENSION") || onExtension(e)) return LoadStage::Extensions;
    if (k == QLatin1String("DEFAULT ACL") || k == QLatin1String("EVENT TRIGGER")) return LoadStage::Last;
    if (k == QLatin1String("MATERIALIZED VIEW DATA")) return LoadStage::Refresh;
    if (k == QLatin1String("CHECK CONSTRAINT") || k == QLatin1String("FK CONSTRAINT"))
        return LoadStage::Checks;
    if (e.section == kSectionData) return LoadStage::Data;
    if (e.section == kSectionPostData) return LoadStage::Finishing;
    return LoadStage::Definitions;
}

// Who loads an entry.
struct Who {
    Loader loader = Loader::Owner;
    QString owner;   // Loader::Owner: the owner it acts as; Loader::Unprivileged: the superuser
    QString creator; // an owner given CREATE on the database while it is made
    bool rights = false;
    int handOver = 0; // an entry run with relations handed over: never grouped with another
    bool operator==(const Who& o) const {
        return loader == o.loader && owner == o.owner && creator.isEmpty() == o.creator.isEmpty() &&
               rights == o.rights && handOver == o.handOver;
    }
};

// The entries one loader runs at one point of one stage.
struct GroupKey {
    LoadStage stage;
    int level;
    Who who;
    bool operator==(const GroupKey& o) const { return stage == o.stage && level == o.level && who == o.who; }
};

Who clusterOwner(bool rights = false) {
    Who w;
    w.loader = Loader::ClusterOwner;
    w.rights = rights;
    return w;
}

Who actingAs(const QString& owner, const QString& creator = {}) {
    Who w;
    w.owner = owner;
    w.creator = creator;
    return w;
}

Who unprivileged(const QString& superuser, int handOver = 0) {
    Who w;
    w.loader = Loader::Unprivileged;
    w.owner = superuser;
    w.handOver = handOver;
    return w;
}

size_t qHash(const GroupKey& k, size_t seed = 0) {
    return qHashMulti(seed, int(k.stage), k.level, int(k.who.loader), k.who.owner, k.who.creator.isEmpty(),
                      k.who.rights, k.who.handOver);
}

QString needKey(const LoadNeed& n) {
    return QString::number(int(n.on)) + QLatin1Char('\n') + n.schema + QLatin1Char('\n') + n.name +
           QLatin1Char('\n') + n.privilege;
}

// A step's needs, each once.
void addNeeds(LoadStep& step, QSet<QString>& seen, const QList<LoadNeed>& needs) {
    for (const LoadNeed& n : needs)
        if (!seen.contains(needKey(n))) {
            seen.insert(needKey(n));
            step.needs.append(n);
        }
}

} // namespace

QString EffectiveOwner(const QString& owner, const QString& databaseOwner) {
    return owner == QLatin1String("pg_database_owner") ? databaseOwner : owner;
}

bool PlanLoad(const DumpContents& dump, const QString& databaseOwner, const QSet<QString>& superusers,
              const QHash<QString, bool>& extensions, LoadPlan& plan, QString& error,
              const QHash<QString, QString>& extensionOwners) {
    plan = {};
    static const QSet<QString> known = [] {
        QSet<QString> s;
        for (const char* k : kKnownKinds)
            s.insert(QLatin1String(k));
        return s;
    }();
    auto refuse = [&](const QString& why) {
        error = why;
        return false;
    };
    // An extension's owner is the one recorded beside the dump (the dump names none).
    auto ownerOf = [&](const DumpEntry& e) {
        return EffectiveOwner(isKind(e, "EXTENSION") && e.owner.isEmpty() ? extensionOwners.value(e.extension)
                                                                          : e.owner,
                              databaseOwner);
    };
    auto isClient = [&](const QString& owner) { return !owner.isEmpty() && !superusers.contains(owner); };
    QSet<QString> owners; // every effective owner but the superusers
    if (isClient(databaseOwner)) owners.insert(databaseOwner);
    bool superuserOwns = false; // what a superuser owns is made in it, besides extensions
    QList<const DumpEntry*> entries;
    entries.reserve(dump.entries.size());
    QHash<int, const DumpEntry*> byId;
    byId.reserve(dump.entries.size());
    QHash<QString, QString> schemaOwners; // the schemas the dump makes, by name
    for (const DumpEntry& e : dump.entries) {
        if (isDatabaseItself(e)) continue;
        if (!known.contains(e.kind))
            return refuse(QStringLiteral("it holds an entry of a kind this program does not load (\"%1\")")
                              .arg(e.kind));
        if (e.section == kSectionData && !(isKind(e, "TABLE DATA") || isKind(e, "SEQUENCE SET") ||
                                           isKind(e, "BLOBS") || isKind(e, "LARGE OBJECTS")))
            return refuse(QStringLiteral("it holds \"%1\" among its data").arg(e.kind));
        const QString owner = ownerOf(e);
        if (isKind(e, "EXTENSION")) {
            // Its statement may run as the cluster's owner: only the one the dump tool writes.
            if (e.extension.isEmpty())
                return refuse(
                    QStringLiteral("its entry \"EXTENSION %1\" is not the statement the engine's dump "
                                   "tool writes for an extension")
                        .arg(e.tag));
            if (!extensions.contains(e.extension))
                return refuse(
                    QStringLiteral("it holds the extension \"%1\", which is not installed on this server")
                        .arg(e.extension));
        }
        if (onExtension(e)) {
            if (isKind(e, "SECURITY LABEL"))
                return refuse(
                    QStringLiteral("it holds a security label on an extension (\"%1\"), which needs a "
                                   "label provider this server does not load")
                        .arg(e.tag));
            if (e.extension.isEmpty())
                return refuse(
                    QStringLiteral("its entry \"COMMENT %1\" is not the statement the engine's dump "
                                   "tool writes for a comment on an extension")
                        .arg(e.tag));
        }
        if (givesRights(e)) {
            // Given as the cluster's owner: nothing but grants and revocations.
            QList<RightsStatement> statements;
            QString why;
            if (!ReadRightsStatements(e.statement, dump.encoding, isKind(e, "DEFAULT ACL"), statements, why))
                return refuse(QStringLiteral("its entry \"%1 %2\": %3").arg(e.kind, e.tag, why));
        }
        if (owner.isEmpty() && isKind(e, "TABLE DATA"))
            return refuse(QStringLiteral("its entry \"%1 %2\" names no owner").arg(e.kind, e.tag));
        if (isKind(e, "SCHEMA")) schemaOwners.insert(e.tag, owner);
        if (isClient(owner)) owners.insert(owner);
        if (!owner.isEmpty() && !isClient(owner) && !givesRights(e) && !isKind(e, "EXTENSION"))
            superuserOwns = true;
        entries.append(&e);
        byId.insert(e.id, &e);
    }
    // The "public" schema is the database owner's while the dump does not give it another.
    if (!schemaOwners.contains(QStringLiteral("public")))
        schemaOwners.insert(QStringLiteral("public"), databaseOwner);
    plan.owners = QStringList(owners.begin(), owners.end());
    plan.owners.sort();
    plan.wholeBySuperuser = owners.isEmpty();
    // Only one client's code runs while it loads: no other's can reach what that client keeps to
    // itself, and all rights follow the load.
    const bool oneClient = owners.size() == 1 && !superuserOwns;

    // Each entry in the dump's order (which lists what an entry depends on before it): its
    // stage, which is its kind's or a later one when it depends on an entry of a later stage (a
    // comment on a constraint added with the checks goes with it); who loads it; and its level in
    // its stage, the number of changes of loader along the longest chain of dependencies that
    // leads to it there. Rights given as soon as their object is made follow the step that makes
    // it.
    struct Planned {
        const DumpEntry* entry = nullptr;
        LoadStage stage = LoadStage::Definitions;
        int level = 0;
        Who who;
        bool follower = false; // rights given right after their object's step
        bool dangling = false; // rights on what the dump does not make
        bool early = false;    // there before anything of a client's but its schemas and extensions
        int group = -1;        // its step, or the step it follows
        QList<LoadRelation> lent;
        QList<LoadNeed> needs;
    };
    QList<Planned> planned;
    planned.reserve(entries.size());
    QHash<int, int> at; // dump id -> its place in planned
    at.reserve(entries.size());
    QHash<int, Who> extensionMakers; // an extension's entry id -> who makes it
    QSet<QString> loaders, superuserLoaders, creators;
    auto dependsOnlyOnEarly = [&](const DumpEntry& e) {
        for (int d : e.dependencies) {
            const auto it = at.constFind(d);
            if (it != at.cend() && !planned.at(*it).early) return false;
        }
        return true;
    };
    // A relation named by an entry that makes, attaches or inherits from it.
    auto relationOf = [&](const DumpEntry& e) { return LoadRelation{e.schema, e.tag, ownerOf(e)}; };
    auto namesExactly = [&](const DumpEntry& e) {
        if (e.exactNames) return true;
        return refuse(
            QStringLiteral("the name of \"%1\" is not in an encoding this program reads").arg(e.tag));
    };
    for (const DumpEntry* e : entries) {
        Planned p;
        p.entry = e;
        p.stage = baseStage(*e);
        const QString owner = ownerOf(*e);
        const bool clientOwns = isClient(owner);
        // The relations of other owners it needs to own for a moment, and that of its own it makes.
        QList<LoadRelation> others;
        const bool attaches = isKind(*e, "TABLE ATTACH") || isKind(*e, "INDEX ATTACH");
        // A table made with another's in its own statement: a partition of it (dumps of engines
        // before 15) or inheriting from it ("INHERITS (" where the dump tool writes it; a text
        // that only looks so refuses it, never the other way round).
        const bool madeWithAnother = (isKind(*e, "TABLE") || isKind(*e, "FOREIGN TABLE")) &&
                                     (e->attachesPartition || e->statement.contains("\nINHERITS ("));
        if (!plan.wholeBySuperuser && (attaches || madeWithAnother)) {
            for (int d : e->dependencies) {
                const DumpEntry* on = byId.value(d);
                if (!on) continue;
                // An index attached is known by its table.
                if (attaches && isKind(*on, "INDEX"))
                    for (int t : on->dependencies)
                        if (const DumpEntry* table = byId.value(t); table && isKind(*table, "TABLE"))
                            on = table;
                if ((isKind(*on, "TABLE") || isKind(*on, "FOREIGN TABLE")) &&
                    (attaches || ownerOf(*on) != owner)) {
                    if (!namesExactly(*on)) return false;
                    const LoadRelation r = relationOf(*on);
                    if (!others.contains(r)) others << r;
                }
            }
        }
        const bool handOver = std::any_of(others.cbegin(), others.cend(),
                                          [&](const LoadRelation& r) { return r.owner != owner; });
        if (handOver && !attaches)
            // Made in one statement with another owner's table (inheriting from it, or a partition
            // of it as dumps of engines before 15 make one): no single role may, and handing both
            // over would let the code the engine runs there change more than the statement makes.
            return refuse(
                QStringLiteral("its entry \"%1 %2\" makes a table of \"%3\" that inherits from, or is "
                               "a partition of, a table of another role; export it again with this "
                               "program's engine, or give both tables one owner")
                    .arg(e->kind, e->tag, owner));

        if (plan.wholeBySuperuser) {
            // Nothing of a client's: the cluster's owner, with rights once the rest is there.
            p.who = clusterOwner(givesRights(*e));
            if (isKind(*e, "ACL") || isKind(*e, "ACL LANGUAGE")) p.stage = LoadStage::Rights;
        } else if (isKind(*e, "DEFAULT ACL")) {
            p.who = clusterOwner(true);
        } else if (isKind(*e, "ACL") || isKind(*e, "ACL LANGUAGE")) {
            p.who = clusterOwner(true);
            if (oneClient || rightsFollowTheLoad(*e, byId))
                p.stage = LoadStage::Rights;
            else
                p.follower = true;
        } else if (isKind(*e, "EXTENSION")) {
            // Made by its owner, who the engine makes its owner: the one recorded beside the dump
            // (or, by a rare dump, named in it).
            const QString recorded = e->owner.isEmpty() ? extensionOwners.value(e->extension) : QString();
            const bool ownerMayMake = extensions.value(e->extension);
            if (owner.isEmpty()) {
                // Not recorded (an earlier export): the database's owner when it may make it, as
                // a client that made it would own it; else the cluster's owner.
                p.who = ownerMayMake && !superusers.contains(databaseOwner) ? actingAs(databaseOwner)
                                                                            : clusterOwner();
            } else if (!clientOwns) {
                // A superuser's: the cluster's owner, acting as that superuser.
                p.who = clusterOwner();
                if (e->owner.isEmpty()) p.who.owner = owner;
            } else if (ownerMayMake) {
                // A client's own role, with that client's rights only; making a trusted extension
                // takes CREATE on the database.
                p.who = actingAs(owner, owner != databaseOwner ? owner : QString());
            } else if (!recorded.isEmpty()) {
                return refuse(
                    QStringLiteral(
                        "the extension \"%1\" belonged to \"%2\", who is no superuser here, and only "
                        "a superuser may make it: the engine cannot give an extension to a role "
                        "other than the one that makes it")
                        .arg(e->tag, owner));
            } else {
                return refuse(
                    QStringLiteral("its entry \"EXTENSION %1\" names \"%2\" as its owner, but only a "
                                   "superuser may make that extension")
                        .arg(e->tag, owner));
            }
            extensionMakers.insert(e->id, p.who);
            p.early = true;
        } else if (onExtension(*e)) {
            // Only the extension's owner may comment on it.
            bool found = false;
            for (int d : e->dependencies) {
                const auto it = at.constFind(d);
                if (it == at.cend() || planned.at(*it).entry->extension != e->extension ||
                    !extensionMakers.contains(d))
                    continue;
                p.who = extensionMakers.value(d);
                p.who.creator.clear();
                found = true;
            }
            if (!found)
                return refuse(QStringLiteral("its entry \"COMMENT %1\" is not on an extension the dump makes")
                                  .arg(e->tag));
            p.early = true;
        } else if (handOver) {
            // It needs several owners' relations: they are handed to a role of no rights for it.
            p.who = unprivileged({}, e->id);
            p.lent = others;
        } else if (isKind(*e, "BLOBS") || isKind(*e, "LARGE OBJECTS")) {
            // Large objects' contents, of any owner: bytes written, no code run.
            p.who = clusterOwner();
        } else if (owner.isEmpty() && (isKind(*e, "COMMENT") || isKind(*e, "SECURITY LABEL")) &&
                   std::any_of(e->dependencies.cbegin(), e->dependencies.cend(),
                               [&](int d) { return at.contains(d); })) {
            // On what has no owner (a cast): made by whoever makes that.
            for (int d : e->dependencies)
                if (at.contains(d)) {
                    const Planned& on = planned.at(at.value(d));
                    p.who = on.who;
                    p.who.creator.clear();
                    p.who.handOver = 0;
                    p.early = on.early;
                }
        } else {
            QString maker = owner;
            if (maker.isEmpty() && (isKind(*e, "CAST") || isKind(*e, "TRANSFORM"))) {
                // Made by the owner of a type it is on, who may make it.
                for (int d : e->dependencies) {
                    const DumpEntry* on = byId.value(d);
                    if (on && (isKind(*on, "TYPE") || isKind(*on, "DOMAIN")) && isClient(ownerOf(*on)))
                        maker = ownerOf(*on);
                }
            }
            if (isClient(maker)) {
                p.who = actingAs(maker);
                // A new owner of a schema or publication needs CREATE on the database (its rights
                // come with its properties, after the load).
                if (maker != databaseOwner && (isKind(*e, "SCHEMA") || isKind(*e, "PUBLICATION")))
                    p.who.creator = maker;
            } else if (!isRelation(*e) && e->section != kSectionData && e->section != kSectionPostData &&
                       dependsOnlyOnEarly(*e)) {
                // A superuser's, or what only a superuser makes, on nothing of a client's: made
                // before anything of a client's is there.
                p.who = clusterOwner();
                p.early = true;
                if (p.stage != LoadStage::Schemas) p.stage = LoadStage::Early;
            } else if (!maker.isEmpty()) {
                // A superuser's: made and filled by a role of no rights, handed over once loaded.
                p.who = unprivileged(maker);
                if (isKind(*e, "PUBLICATION")) p.who.creator = maker;
                // Its refreshes fill it, before it is handed over.
                if (p.stage == LoadStage::Refresh) p.stage = LoadStage::Checks;
            } else {
                // What has no owner is made by a superuser, before anything of a client's is there.
                return refuse(QStringLiteral("its entry \"%1 %2\" names no owner, and it depends on what a "
                                             "client owns")
                                  .arg(e->kind, e->tag));
            }
        }
        if (isKind(*e, "SCHEMA")) p.early = true;

        bool dependsOnAny = false;
        if (p.follower) p.stage = LoadStage::Schemas;
        for (int d : e->dependencies) {
            const auto it = at.constFind(d);
            if (it == at.cend()) continue;
            const Planned& dep = planned.at(*it);
            // Rights that follow no step of their own come once the extensions are made.
            const LoadStage after = dep.dangling ? LoadStage::Definitions : dep.stage;
            if (after > p.stage) p.stage = after;
            dependsOnAny = true;
        }
        // Rights on what the dump does not make (an extension's objects, the schema "public")
        // are given once the extensions are made.
        if (p.follower && !dependsOnAny) {
            p.stage = LoadStage::Extensions;
            p.dangling = true;
        }
        // Only what comes before anything of a client's is early.
        if (p.stage > LoadStage::Early) p.early = false;
        // Only data is loaded in the data stage, owner by owner.
        if (p.stage == LoadStage::Data && e->section != kSectionData) p.stage = LoadStage::Finishing;
        if (p.stage == LoadStage::Last && !p.who.rights) {
            // Made after the loading roles are gone: in a dump the engine wrote, only a superuser
            // owns an event trigger or what depends on one.
            if (isClient(owner))
                return refuse(
                    QStringLiteral("its entry \"%1 %2\" comes with the event triggers but belongs to \"%3\", "
                                   "who is no superuser")
                        .arg(e->kind, e->tag, owner));
            p.who = clusterOwner();
        }
        for (int d : e->dependencies) {
            const auto it = at.constFind(d);
            if (it == at.cend()) continue;
            const Planned& dep = planned.at(*it);
            if (dep.stage != p.stage) continue;
            const int level =
                p.follower ? dep.level : dep.level + (dep.follower || !(dep.who == p.who) ? 1 : 0);
            if (level > p.level) p.level = level;
        }

        // What its role needs of others' objects: USAGE on the schemas of what it makes or fills
        // and of what that depends on, CREATE on those it makes objects in; USAGE of the foreign
        // servers and wrappers it uses; REFERENCES on the tables its foreign key names.
        if (p.who.loader != Loader::ClusterOwner) {
            const QString self = p.who.loader == Loader::Owner ? p.who.owner : QString();
            auto inSchema = [&](const DumpEntry& of, bool create) {
                if (of.schema.isEmpty() || !of.exactNames) return;
                if (!self.isEmpty() && schemaOwners.value(of.schema) == self) return;
                p.needs << LoadNeed{LoadNeed::On::Schema, {}, of.schema, QStringLiteral("USAGE")};
                if (create)
                    p.needs << LoadNeed{LoadNeed::On::Schema, {}, of.schema, QStringLiteral("CREATE")};
            };
            inSchema(*e,
                     e->section != kSectionData && !isKind(*e, "COMMENT") && !isKind(*e, "SECURITY LABEL"));
            for (int d : e->dependencies) {
                const DumpEntry* on = byId.value(d);
                if (!on || givesRights(*on) || (!self.isEmpty() && ownerOf(*on) == self)) continue;
                inSchema(*on, false);
                if (!on->exactNames) continue;
                if (isKind(*on, "FOREIGN SERVER") || isKind(*on, "SERVER"))
                    p.needs << LoadNeed{LoadNeed::On::ForeignServer, {}, on->tag, QStringLiteral("USAGE")};
                if (isKind(*on, "FOREIGN DATA WRAPPER"))
                    p.needs << LoadNeed{
                        LoadNeed::On::ForeignDataWrapper, {}, on->tag, QStringLiteral("USAGE")};
                if (isKind(*e, "FK CONSTRAINT")) {
                    // The table it names, or the table of the key it names.
                    const DumpEntry* table = on;
                    if (!isKind(*on, "TABLE"))
                        for (int t : on->dependencies)
                            if (const DumpEntry* x = byId.value(t); x && isKind(*x, "TABLE")) table = x;
                    if (isKind(*table, "TABLE") && table->exactNames &&
                        (self.isEmpty() || ownerOf(*table) != self))
                        p.needs << LoadNeed{LoadNeed::On::Table, table->schema, table->tag,
                                            QStringLiteral("REFERENCES")};
                }
            }
        }
        if (p.who.loader == Loader::Owner) loaders.insert(p.who.owner);
        if (p.who.loader == Loader::Unprivileged && !p.who.owner.isEmpty())
            superuserLoaders.insert(p.who.owner);
        if (p.who.loader == Loader::Unprivileged && p.who.owner.isEmpty()) plan.handsOver = true;
        if (!p.who.creator.isEmpty()) creators.insert(p.who.creator);
        at.insert(e->id, int(planned.size()));
        planned.append(p);
    }
    plan.ownerLoaders = QStringList(loaders.begin(), loaders.end());
    plan.ownerLoaders.sort();
    plan.superuserLoaders = QStringList(superuserLoaders.begin(), superuserLoaders.end());
    plan.superuserLoaders.sort();
    plan.databaseCreators = QStringList(creators.begin(), creators.end());
    plan.databaseCreators.sort();

    // The steps: one per stage, level and loader, in that order (loaders at one level of one
    // stage in the order the dump first names them: nothing at one level depends on another
    // loader's entries there).
    struct Group {
        GroupKey key;
        int rank;
        LoadStep step;
        QSet<QString> needs;
    };
    QList<Group> groups;
    QHash<GroupKey, int> groupOf;
    for (Planned& p : planned) {
        if (p.follower) continue;
        const GroupKey key{p.stage, p.level, p.who};
        auto it = groupOf.constFind(key);
        if (it == groupOf.cend()) {
            it = groupOf.insert(key, int(groups.size()));
            LoadStep step;
            step.stage = p.stage;
            step.loader = p.who.loader;
            step.owner = p.who.owner;
            step.rights = p.who.rights;
            step.lent = p.lent;
            groups.append(Group{key, int(groups.size()), step, {}});
        }
        p.group = *it;
        Group& g = groups[*it];
        g.step.ids.append(p.entry->id);
        if (!p.who.creator.isEmpty() && !g.step.creators.contains(p.who.creator))
            g.step.creators.append(p.who.creator);
        addNeeds(g.step, g.needs, p.needs);
    }
    QList<int> order(groups.size());
    for (int i = 0; i < int(order.size()); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const GroupKey &x = groups.at(a).key, &y = groups.at(b).key;
        if (x.stage != y.stage) return x.stage < y.stage;
        if (x.level != y.level) return x.level < y.level;
        return groups.at(a).rank < groups.at(b).rank;
    });
    QList<int> position(groups.size());
    for (int i = 0; i < int(order.size()); ++i)
        position[order[i]] = i;

    // Rights given early: right after the step of what they are on (the last of the steps they
    // depend on), before any other step runs; those on what the dump does not make, after the
    // last step that makes extensions or schemas.
    int extensionsEnd = -1;
    for (int i = 0; i < int(order.size()); ++i)
        if (groups.at(order[i]).key.stage <= LoadStage::Extensions) extensionsEnd = i;
    QList<LoadStep> following(order.size() + 1); // after the step at i - 1; [0]: before any step
    for (Planned& p : planned) {
        if (!p.follower) continue;
        int after = extensionsEnd;
        if (!p.dangling) {
            after = -1;
            for (int d : p.entry->dependencies) {
                const auto it = at.constFind(d);
                if (it == at.cend()) continue;
                const Planned& dep = planned.at(*it);
                const int pos = dep.follower ? dep.group : position.at(dep.group);
                if (pos > after) after = pos;
            }
        }
        p.group = after;
        LoadStep& step = following[after + 1];
        if (step.ids.isEmpty()) {
            step.stage = after >= 0 ? groups.at(order[after]).key.stage : LoadStage::Extensions;
            step.loader = Loader::ClusterOwner;
            step.rights = true;
        }
        step.ids.append(p.entry->id);
    }
    // One run for consecutive steps of one loader (as a stage's last and the next one's first):
    // their order is kept. Not for rights, nor with CREATE on the database, nor with relations
    // handed over, nor into the last stage (made once the loading roles are gone). With the
    // extensions' owners recorded, what the extensions made is settled before anything after them
    // is made (ExtensionRecord.h): their run ends there.
    const bool settleMembers = !extensionOwners.isEmpty();
    QList<QSet<QString>> stepNeeds;
    auto add = [&](const LoadStep& step) {
        if (!plan.steps.isEmpty()) {
            LoadStep& before = plan.steps.last();
            auto alone = [](const LoadStep& s) {
                return s.rights || !s.creators.isEmpty() || !s.lent.isEmpty() || s.stage == LoadStage::Last;
            };
            const bool settles =
                settleMembers && before.stage <= LoadStage::Extensions && step.stage > LoadStage::Extensions;
            if (!alone(before) && !alone(step) && !settles && before.loader == step.loader &&
                before.owner == step.owner) {
                before.ids += step.ids;
                addNeeds(before, stepNeeds.last(), step.needs);
                return;
            }
        }
        plan.steps.append(step);
        stepNeeds.append(QSet<QString>());
        for (const LoadNeed& n : step.needs)
            stepNeeds.last().insert(needKey(n));
    };
    for (int i = 0; i <= int(order.size()); ++i) {
        if (i > 0) add(groups.at(order[i - 1]).step);
        if (!following.at(i).ids.isEmpty()) add(following.at(i));
    }
    return true;
}

} // namespace VControl
