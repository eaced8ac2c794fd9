#include "vcontrol/LoadPlan.h"

#include <QHash>

#include <algorithm>

namespace VControl {
namespace {

// What the engine's pg_dump (12 to 17) writes, by what the kind of entry does when it is restored.
// Definitions that run no client code outside a security-restricted operation.
const char* const kStructureKinds[] = {
    "ACCESS METHOD", "BLOB", "BLOB COMMENTS", "BLOB METADATA", "CAST", "COLLATION", "COMMENT", "CONSTRAINT",
    "CONVERSION", "DEFAULT", "DOMAIN", "FOREIGN DATA WRAPPER", "FOREIGN SERVER", "FOREIGN TABLE", "FUNCTION",
    "INDEX", "INDEX ATTACH", "MATERIALIZED VIEW", "OPERATOR", "OPERATOR CLASS", "OPERATOR FAMILY", "POLICY",
    "PROCEDURAL LANGUAGE", "PROCEDURE", "PUBLICATION", "PUBLICATION TABLE", "PUBLICATION TABLES IN SCHEMA",
    "ROW SECURITY", "RULE", "SCHEMA", "SECURITY LABEL", "SEQUENCE", "SEQUENCE OWNED BY", "SERVER",
    "SHELL TYPE", "STATISTICS", "SUBSCRIPTION", "SUBSCRIPTION TABLE", "TABLE", "TEXT SEARCH CONFIGURATION",
    "TEXT SEARCH DICTIONARY", "TEXT SEARCH PARSER", "TEXT SEARCH TEMPLATE", "TRANSFORM", "TRIGGER", "TYPE",
    "USER MAPPING", "VIEW",
    // Validated over rows already there, as the session's current role and outside a
    // security-restricted operation (a check, a domain's check, a foreign key's casts); made
    // with a value converted to a client's type (an aggregate's initial value, a partition's
    // bound) whose check runs likewise; an extension's objects belong to whoever creates it.
    "CHECK CONSTRAINT", "FK CONSTRAINT", "AGGREGATE", "TABLE ATTACH", "EXTENSION",
    // Rights, default rights, event triggers (run in every later definition), and refreshes (the
    // view's owner in a security-restricted operation, once other tables may be read).
    "ACL", "ACL LANGUAGE", "DEFAULT ACL", "EVENT TRIGGER", "MATERIALIZED VIEW DATA",
    // Data: a table's rows run its checks, domains, generated columns and partition keys; large
    // objects' contents and sequences' values run nothing of a client's.
    "TABLE DATA", "SEQUENCE SET", "BLOBS", "LARGE OBJECTS"};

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

bool runsOwnersCode(const DumpEntry& e) {
    static const QSet<QString> kinds = {QStringLiteral("CHECK CONSTRAINT"), QStringLiteral("FK CONSTRAINT"),
                                        QStringLiteral("AGGREGATE"), QStringLiteral("TABLE ATTACH")};
    return kinds.contains(e.kind) ||
           ((e.kind == QLatin1String("TABLE") || e.kind == QLatin1String("FOREIGN TABLE")) &&
            e.attachesPartition);
}

bool givesRights(const DumpEntry& e) {
    return e.kind == QLatin1String("ACL") || e.kind == QLatin1String("ACL LANGUAGE") ||
           e.kind == QLatin1String("DEFAULT ACL");
}

// Rights on schemas, routines, types, languages, foreign data wrappers and servers: given as soon
// as what they are on is made. The engine's defaults for routines, types and languages let
// everyone use them, so a client's code running while the data loads could otherwise call
// another's routine that only its owner may run (one that acts as that owner); and owners need
// their rights in schemas (USAGE to fill their tables, CREATE to be given or make their objects
// there), on wrappers and servers (USAGE to make a server, a user mapping or a foreign table).
bool givenEarly(const DumpEntry& e) {
    static const char* const kinds[] = {
        "SCHEMA ",        "FUNCTION ", "PROCEDURE ", "TYPE ", "DOMAIN ", "LANGUAGE ", "FOREIGN DATA WRAPPER ",
        "FOREIGN SERVER "};
    if (e.kind == QLatin1String("ACL LANGUAGE")) return true;
    if (e.kind != QLatin1String("ACL")) return false;
    for (const char* k : kinds)
        if (e.tag.startsWith(QLatin1String(k))) return true;
    return false;
}

// A comment or security label on an extension: made by whoever makes the extension.
bool onExtension(const DumpEntry& e) {
    return (e.kind == QLatin1String("COMMENT") || e.kind == QLatin1String("SECURITY LABEL")) &&
           e.tag.startsWith(QLatin1String("EXTENSION "));
}

LoadStage baseStage(const DumpEntry& e) {
    const QString& k = e.kind;
    if (k == QLatin1String("SCHEMA")) return LoadStage::Schemas;
    if (k == QLatin1String("EXTENSION") || onExtension(e)) return LoadStage::Extensions;
    if (k == QLatin1String("ACL")) return LoadStage::Rights;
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
    Loader loader = Loader::Structure;
    QString owner;   // Loader::Owner: the owner it acts as
    QString creator; // an owner given CREATE on the database while it is made
    bool operator==(const Who& o) const {
        return loader == o.loader && owner == o.owner && creator.isEmpty() == o.creator.isEmpty();
    }
};

// The entries one loader runs at one point of one stage.
struct GroupKey {
    LoadStage stage;
    int level;
    Loader loader;
    QString owner;
    bool creates;
    bool operator==(const GroupKey& o) const {
        return stage == o.stage && level == o.level && loader == o.loader && owner == o.owner &&
               creates == o.creates;
    }
};

size_t qHash(const GroupKey& k, size_t seed = 0) {
    return qHashMulti(seed, int(k.stage), k.level, int(k.loader), k.owner, k.creates);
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
        for (const char* k : kStructureKinds)
            s.insert(QLatin1String(k));
        return s;
    }();
    auto refuse = [&](const QString& why) {
        error = why;
        return false;
    };
    QSet<QString> owners; // every effective owner but the superusers
    bool superuserOwns = superusers.contains(databaseOwner);
    if (!superuserOwns) owners.insert(databaseOwner);
    QList<const DumpEntry*> entries;
    entries.reserve(dump.entries.size());
    for (const DumpEntry& e : dump.entries) {
        if (isDatabaseItself(e)) continue;
        if (!known.contains(e.kind))
            return refuse(QStringLiteral("it holds an entry of a kind this program does not load (\"%1\")")
                              .arg(e.kind));
        if (e.section == kSectionData &&
            !(e.kind == QLatin1String("TABLE DATA") || e.kind == QLatin1String("SEQUENCE SET") ||
              e.kind == QLatin1String("BLOBS") || e.kind == QLatin1String("LARGE OBJECTS")))
            return refuse(QStringLiteral("it holds \"%1\" among its data").arg(e.kind));
        // An extension's owner is the one recorded beside the dump.
        const QString owner = EffectiveOwner(e.kind == QLatin1String("EXTENSION") && e.owner.isEmpty()
                                                 ? extensionOwners.value(e.extension)
                                                 : e.owner,
                                             databaseOwner);
        if (e.kind == QLatin1String("EXTENSION")) {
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
            if (e.kind == QLatin1String("SECURITY LABEL"))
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
        // Objects only a superuser makes that have no owner (text search parsers and templates,
        // access methods): only a superuser may make them again.
        if (owner.isEmpty() &&
            (e.kind == QLatin1String("TEXT SEARCH PARSER") ||
             e.kind == QLatin1String("TEXT SEARCH TEMPLATE") || e.kind == QLatin1String("ACCESS METHOD")))
            superuserOwns = true;
        if (owner.isEmpty() && (runsOwnersCode(e) || e.kind == QLatin1String("TABLE DATA")))
            return refuse(QStringLiteral("its entry \"%1 %2\" names no owner").arg(e.kind, e.tag));
        // Rights name the owner of what they are on but make nothing: a superuser's object that
        // only they name (one of an extension's) is not made by the load; an extension is made
        // by whoever may make it, not with the structure.
        if (!owner.isEmpty() && !givesRights(e) && e.kind != QLatin1String("EXTENSION")) {
            if (superusers.contains(owner))
                superuserOwns = true;
            else
                owners.insert(owner);
        } else if (!owner.isEmpty() && !superusers.contains(owner)) {
            owners.insert(owner);
        }
        entries.append(&e);
    }
    plan.owners = QStringList(owners.begin(), owners.end());
    plan.owners.sort();
    if (owners.isEmpty()) {
        plan.wholeBySuperuser = true;
        return true;
    }
    plan.structureBySuperuser = superuserOwns;
    // With one owner, and no superuser's, a role of that owner's own reaches what a structure's
    // role would: it makes the structure too, so that its steps join that owner's.
    const bool oneOwner = !superuserOwns && owners.size() == 1;
    const Who structure = superuserOwns ? Who{Loader::ClusterOwner, {}, {}}
                          : oneOwner    ? Who{Loader::Owner, *owners.cbegin(), {}}
                                        : Who{Loader::Structure, {}, {}};

    // Each entry in the dump's order (which lists what an entry depends on before it): its
    // stage, which is its kind's or a later one when it depends on an entry of a later stage (a
    // comment on a constraint added with the checks goes with it); who loads it; and its level in
    // its stage, the number of changes of loader along the longest chain of dependencies that
    // leads to it there. Rights given as soon as their object is made follow the step that makes
    // it.
    struct Planned {
        const DumpEntry* entry;
        LoadStage stage;
        int level = 0;
        Who who;
        bool follower = false; // rights given right after their object's step
        bool dangling = false; // rights on what the dump does not make
        int group = -1;        // its step, or the step it follows
    };
    QList<Planned> planned;
    planned.reserve(entries.size());
    QHash<int, int> at; // dump id -> its place in planned
    at.reserve(entries.size());
    QHash<int, Who> extensionMakers; // an extension's entry id -> who makes it
    QSet<QString> loaders, creators;
    for (const DumpEntry* e : entries) {
        Planned p{e, baseStage(*e), 0, structure};
        const QString owner = EffectiveOwner(e->owner, databaseOwner);
        const bool clientOwns = !owner.isEmpty() && !superusers.contains(owner);
        if (e->kind == QLatin1String("TABLE DATA")) {
            if (clientOwns) {
                p.who = Who{Loader::Owner, owner, {}};
            } else {
                if (!e->exactNames)
                    return refuse(
                        QStringLiteral("the name of the superuser's table \"%1\" is not in an encoding this "
                                       "program reads")
                            .arg(e->tag));
                p.who.loader = Loader::InsertOnly;
                plan.insertTables.append({e->schema, e->tag});
            }
        } else if (e->kind == QLatin1String("EXTENSION")) {
            // Made by its owner, who the engine makes its owner: the one recorded beside the dump
            // (or, by a rare dump, named in it).
            const QString recorded = e->owner.isEmpty() ? extensionOwners.value(e->extension) : QString();
            const QString maker = e->owner.isEmpty() ? EffectiveOwner(recorded, databaseOwner) : owner;
            const bool ownerMayMake = extensions.value(e->extension);
            if (maker.isEmpty()) {
                // Not recorded (an earlier export): the database's owner when it may make it, as
                // a client that made it would own it; else the cluster's owner.
                p.who = ownerMayMake && !superusers.contains(databaseOwner)
                            ? Who{Loader::Owner, databaseOwner, {}}
                            : Who{Loader::ClusterOwner, {}, {}};
            } else if (superusers.contains(maker)) {
                // A superuser's: the cluster's owner, acting as that superuser.
                p.who = Who{Loader::ClusterOwner, e->owner.isEmpty() ? maker : QString(), {}};
            } else if (ownerMayMake) {
                // A client's own role, with that client's rights only; making a trusted extension
                // takes CREATE on the database.
                p.who = Who{Loader::Owner, maker, maker != databaseOwner ? maker : QString()};
            } else if (!recorded.isEmpty()) {
                return refuse(
                    QStringLiteral(
                        "the extension \"%1\" belonged to \"%2\", who is no superuser here, and only "
                        "a superuser may make it: the engine cannot give an extension to a role "
                        "other than the one that makes it")
                        .arg(e->tag, maker));
            } else {
                return refuse(
                    QStringLiteral("its entry \"EXTENSION %1\" names \"%2\" as its owner, but only a "
                                   "superuser may make that extension")
                        .arg(e->tag, maker));
            }
            extensionMakers.insert(e->id, p.who);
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
        } else if (runsOwnersCode(*e) && clientOwns) {
            p.who = Who{Loader::Owner, owner, {}};
        } else if (givesRights(*e)) {
            // A right given on by a grantee is given as that grantee (SET SESSION AUTHORIZATION,
            // which only a superuser may use); rights run no client code.
            p.who = Who{Loader::ClusterOwner, {}, {}};
            p.follower = givenEarly(*e);
        } else if (clientOwns && owner != databaseOwner && !superuserOwns &&
                   (e->kind == QLatin1String("SCHEMA") || e->kind == QLatin1String("PUBLICATION"))) {
            // A new owner of a schema or publication needs CREATE on the database (its rights
            // come with its properties, after the load).
            p.who.creator = owner;
        }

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
        // Only data is loaded in the data stage, owner by owner.
        if (p.stage == LoadStage::Data && e->section != kSectionData) p.stage = LoadStage::Finishing;
        for (int d : e->dependencies) {
            const auto it = at.constFind(d);
            if (it == at.cend()) continue;
            const Planned& dep = planned.at(*it);
            if (dep.stage != p.stage) continue;
            const int level =
                p.follower ? dep.level : dep.level + (dep.follower || !(dep.who == p.who) ? 1 : 0);
            if (level > p.level) p.level = level;
        }
        if (p.stage == LoadStage::Last && p.who.loader != Loader::ClusterOwner)
            // Made after the loading roles are gone: in a dump the engine wrote, only a
            // superuser owns an event trigger or what depends on one.
            return refuse(
                QStringLiteral("its entry \"%1 %2\" comes with the event triggers but belongs to \"%3\", "
                               "who is no superuser")
                    .arg(e->kind, e->tag, owner));
        if (p.who.loader == Loader::Owner) loaders.insert(p.who.owner);
        if (!p.who.creator.isEmpty()) creators.insert(p.who.creator);
        at.insert(e->id, int(planned.size()));
        planned.append(p);
    }
    plan.ownerLoaders = QStringList(loaders.begin(), loaders.end());
    plan.ownerLoaders.sort();
    plan.databaseCreators = QStringList(creators.begin(), creators.end());
    plan.databaseCreators.sort();

    // The steps: one per stage, level and loader, in that order (loaders at one level of one
    // stage in the order the dump first names them: nothing at one level depends on another
    // loader's entries there).
    struct Group {
        GroupKey key;
        int rank;
        LoadStep step;
        bool rights = false; // it gives rights
    };
    QList<Group> groups;
    QHash<GroupKey, int> groupOf;
    for (Planned& p : planned) {
        if (p.follower) continue;
        const GroupKey key{p.stage, p.level, p.who.loader, p.who.owner, !p.who.creator.isEmpty()};
        auto it = groupOf.constFind(key);
        if (it == groupOf.cend()) {
            it = groupOf.insert(key, int(groups.size()));
            groups.append(
                Group{key, int(groups.size()), LoadStep{p.stage, p.who.loader, p.who.owner, {}, {}}});
        }
        p.group = *it;
        groups[*it].rights = groups[*it].rights || givesRights(*p.entry);
        LoadStep& step = groups[*it].step;
        step.ids.append(p.entry->id);
        if (!p.who.creator.isEmpty() && !step.creators.contains(p.who.creator))
            step.creators.append(p.who.creator);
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
        }
        step.ids.append(p.entry->id);
    }
    // One run for consecutive steps of one loader (as a stage's last and the next one's first):
    // their order is kept. Not for rights (the restore tool gives them at the end of its run, after
    // whatever else the run holds), nor with CREATE on the database, nor into the last stage
    // (made once the loading roles are gone).
    bool lastGivesRights = false;
    // With the extensions' owners recorded, what the extensions made is settled before anything
    // after them is made (ExtensionRecord.h): their run ends there.
    const bool settled = !extensionOwners.isEmpty();
    auto add = [&](const LoadStep& step, bool rights) {
        if (!plan.steps.isEmpty() && !rights && !lastGivesRights) {
            LoadStep& before = plan.steps.last();
            const bool settles =
                settled && before.stage <= LoadStage::Extensions && step.stage > LoadStage::Extensions;
            if (before.loader == step.loader && before.owner == step.owner && before.creators.isEmpty() &&
                step.creators.isEmpty() && before.stage != LoadStage::Last && step.stage != LoadStage::Last &&
                !settles) {
                before.ids += step.ids;
                return;
            }
        }
        plan.steps.append(step);
        lastGivesRights = rights;
    };
    for (int i = 0; i <= int(order.size()); ++i) {
        if (i > 0) add(groups.at(order[i - 1]).step, groups.at(order[i - 1]).rights);
        if (!following.at(i).ids.isEmpty()) add(following.at(i), true);
    }
    return true;
}

} // namespace VControl
