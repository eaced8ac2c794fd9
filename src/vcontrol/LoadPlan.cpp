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
                                        QStringLiteral("AGGREGATE"), QStringLiteral("TABLE ATTACH"),
                                        QStringLiteral("EXTENSION")};
    return kinds.contains(e.kind) ||
           ((e.kind == QLatin1String("TABLE") || e.kind == QLatin1String("FOREIGN TABLE")) &&
            e.attachesPartition);
}

bool givesRights(const DumpEntry& e) {
    return e.kind == QLatin1String("ACL") || e.kind == QLatin1String("ACL LANGUAGE") ||
           e.kind == QLatin1String("DEFAULT ACL");
}

// Rights on schemas, routines, types and languages: given as soon as what they are on is made.
// The engine's defaults for routines, types and languages let everyone use them, so a client's
// code running while the data loads could otherwise call another's routine that only its owner
// may run (one that acts as that owner); and owners need their rights in schemas (USAGE to fill
// their tables, CREATE to be given or make their objects there).
bool givenEarly(const DumpEntry& e) {
    static const char* const kinds[] = {"SCHEMA ", "FUNCTION ", "PROCEDURE ",
                                        "TYPE ",   "DOMAIN ",   "LANGUAGE "};
    if (e.kind == QLatin1String("ACL LANGUAGE")) return true;
    if (e.kind != QLatin1String("ACL")) return false;
    for (const char* k : kinds)
        if (e.tag.startsWith(QLatin1String(k))) return true;
    return false;
}

LoadStage baseStage(const DumpEntry& e) {
    const QString& k = e.kind;
    if (k == QLatin1String("SCHEMA")) return LoadStage::Schemas;
    if (givenEarly(e)) return LoadStage::Definitions;
    if (k == QLatin1String("ACL")) return LoadStage::Rights;
    if (k == QLatin1String("DEFAULT ACL") || k == QLatin1String("EVENT TRIGGER")) return LoadStage::Last;
    if (k == QLatin1String("MATERIALIZED VIEW DATA")) return LoadStage::Refresh;
    if (k == QLatin1String("CHECK CONSTRAINT") || k == QLatin1String("FK CONSTRAINT"))
        return LoadStage::Checks;
    if (e.section == kSectionData) return LoadStage::Data;
    if (e.section == kSectionPostData) return LoadStage::Finishing;
    return LoadStage::Definitions;
}

} // namespace

QString EffectiveOwner(const QString& owner, const QString& databaseOwner) {
    return owner == QLatin1String("pg_database_owner") ? databaseOwner : owner;
}

bool PlanLoad(const DumpContents& dump, const QString& databaseOwner, const QSet<QString>& superusers,
              LoadPlan& plan, QString& error) {
    plan = {};
    static const QSet<QString> known = [] {
        QSet<QString> s;
        for (const char* k : kStructureKinds)
            s.insert(QLatin1String(k));
        return s;
    }();
    QSet<QString> owners; // every effective owner but the superusers
    bool superuserOwns = superusers.contains(databaseOwner);
    if (!superuserOwns) owners.insert(databaseOwner);
    QList<const DumpEntry*> entries;
    for (const DumpEntry& e : dump.entries) {
        if (isDatabaseItself(e)) continue;
        if (!known.contains(e.kind)) {
            error =
                QStringLiteral("it holds an entry of a kind this program does not load (\"%1\")").arg(e.kind);
            return false;
        }
        if (e.section == kSectionData &&
            !(e.kind == QLatin1String("TABLE DATA") || e.kind == QLatin1String("SEQUENCE SET") ||
              e.kind == QLatin1String("BLOBS") || e.kind == QLatin1String("LARGE OBJECTS"))) {
            error = QStringLiteral("it holds \"%1\" among its data").arg(e.kind);
            return false;
        }
        const QString owner = EffectiveOwner(e.owner, databaseOwner);
        // Objects only a superuser makes that have no owner (text search parsers and templates,
        // access methods): only a superuser may make them again.
        if (owner.isEmpty() &&
            (e.kind == QLatin1String("TEXT SEARCH PARSER") ||
             e.kind == QLatin1String("TEXT SEARCH TEMPLATE") || e.kind == QLatin1String("ACCESS METHOD")))
            superuserOwns = true;
        if (owner.isEmpty() && (runsOwnersCode(e) || e.kind == QLatin1String("TABLE DATA"))) {
            error = QStringLiteral("its entry \"%1 %2\" names no owner").arg(e.kind, e.tag);
            return false;
        }
        if (!owner.isEmpty()) {
            if (superusers.contains(owner))
                superuserOwns = true;
            else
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
    const Loader structure = superuserOwns ? Loader::ClusterOwner : Loader::Structure;

    // Each entry's stage: its kind's, or later when it depends on an entry of a later stage (a
    // comment on a constraint added with the checks goes with it). The dump lists what an entry
    // depends on before it.
    QHash<int, LoadStage> stages;
    struct Planned {
        const DumpEntry* entry;
        LoadStage stage;
        Loader loader;
        QString owner;
        QString creator; // who needs CREATE on the database while it is made
    };
    QList<Planned> planned;
    QSet<QString> loaders, creators;
    for (const DumpEntry* e : entries) {
        LoadStage stage = baseStage(*e);
        for (int d : e->dependencies) {
            const auto it = stages.constFind(d);
            if (it != stages.cend() && *it > stage) stage = *it;
        }
        // Only data is loaded in the data stage, owner by owner.
        if (stage == LoadStage::Data && e->section != kSectionData) stage = LoadStage::Finishing;
        stages.insert(e->id, stage);
        const QString owner = EffectiveOwner(e->owner, databaseOwner);
        const bool clientOwns = !owner.isEmpty() && !superusers.contains(owner);
        Planned p{e, stage, structure, {}, {}};
        if (e->kind == QLatin1String("TABLE DATA")) {
            if (clientOwns) {
                p.loader = Loader::Owner;
                p.owner = owner;
            } else {
                if (!e->exactNames) {
                    error =
                        QStringLiteral("the name of the superuser's table \"%1\" is not in an encoding this "
                                       "program reads")
                            .arg(e->tag);
                    return false;
                }
                p.loader = Loader::InsertOnly;
                plan.insertTables.append({e->schema, e->tag});
            }
        } else if (runsOwnersCode(*e) && clientOwns) {
            p.loader = Loader::Owner;
            p.owner = owner;
        } else if (givesRights(*e)) {
            // A right given on by a grantee is given as that grantee (SET SESSION AUTHORIZATION,
            // which only a superuser may use); rights run no client code.
            p.loader = Loader::ClusterOwner;
        }
        if (stage == LoadStage::Last && p.loader != Loader::ClusterOwner) {
            // Made after the loading roles are gone: in a dump the engine wrote, only a
            // superuser owns an event trigger or what depends on one.
            error = QStringLiteral("its entry \"%1 %2\" comes with the event triggers but belongs to \"%3\", "
                                   "who is no superuser")
                        .arg(e->kind, e->tag, owner);
            return false;
        }
        if (p.loader == Loader::Owner) loaders.insert(p.owner);
        // New owners of schemas and publications, and creators of extensions, need CREATE on the
        // database (its rights come with its properties, after the load).
        if (clientOwns && owner != databaseOwner &&
            (e->kind == QLatin1String("EXTENSION") ||
             (!superuserOwns &&
              (e->kind == QLatin1String("SCHEMA") || e->kind == QLatin1String("PUBLICATION"))))) {
            creators.insert(owner);
            p.creator = owner;
        }
        planned.append(p);
    }
    plan.ownerLoaders = QStringList(loaders.begin(), loaders.end());
    plan.ownerLoaders.sort();
    plan.databaseCreators = QStringList(creators.begin(), creators.end());
    plan.databaseCreators.sort();

    // Steps: in each stage, the dump's order, a new step wherever the role changes or an entry
    // needs CREATE on the database where the one before did not (or the other way round); the
    // data stage has one step per role, as tables' rows do not depend on one another before the
    // constraints between them exist.
    const LoadStage order[] = {LoadStage::Schemas,   LoadStage::Definitions, LoadStage::Data,
                               LoadStage::Finishing, LoadStage::Rights,      LoadStage::Checks,
                               LoadStage::Refresh,   LoadStage::Last};
    for (LoadStage stage : order) {
        QList<LoadStep> steps;
        for (const Planned& p : planned) {
            if (p.stage != stage) continue;
            LoadStep* step = nullptr;
            if (stage == LoadStage::Data) {
                const auto same = std::find_if(steps.begin(), steps.end(), [&](const LoadStep& s) {
                    return s.loader == p.loader && s.owner == p.owner;
                });
                if (same != steps.end()) step = &*same;
            } else if (!steps.isEmpty() && steps.last().loader == p.loader && steps.last().owner == p.owner &&
                       steps.last().creators.isEmpty() == p.creator.isEmpty()) {
                step = &steps.last();
            }
            if (!step) {
                steps.append(LoadStep{stage, p.loader, p.owner, {}, {}});
                step = &steps.last();
            }
            step->ids.append(p.entry->id);
            if (!p.creator.isEmpty() && !step->creators.contains(p.creator)) step->creators.append(p.creator);
        }
        plan.steps += steps;
    }
    return true;
}

} // namespace VControl
