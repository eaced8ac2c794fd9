// The table of contents of a custom-format dump, as an import reads it to learn who owns what:
// any bytes are either refused with a reason or read into entries that keep the reader's rules
// (a known format version, unique positive ids, a known section, owners that are role names,
// positive dependencies), the same way every time; and the load planned from what was read makes
// and fills nothing of a client's but as that client (or a role of no rights), no superuser's rows
// but as a role of no rights, gives rights only through the program's session, keeps every
// dependency's order, and makes an extension only from the statement the dump tool writes for it,
// as the cluster's owner or, when a database's owner may make it, as a client.
//
// Input: the bytes of the dump file (the seeds are real dumps of the engine's pg_dump).
#include "vcontrol/DumpContents.h"
#include "FuzzInput.h"
#include "vcontrol/LoadPlan.h"

#include <QBuffer>
#include <QSet>

using namespace VControl;

namespace {

bool readFrom(const QByteArray& bytes, DumpContents& out, QString& error) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return ReadDumpContents(buffer, out, error);
}

bool same(const DumpContents& a, const DumpContents& b) {
    if (a.versionMinor != b.versionMinor || a.database != b.database || a.encoding != b.encoding ||
        a.entries.size() != b.entries.size())
        return false;
    for (qsizetype i = 0; i < a.entries.size(); ++i) {
        const DumpEntry &x = a.entries.at(i), &y = b.entries.at(i);
        if (x.id != y.id || x.section != y.section || x.kind != y.kind || x.tag != y.tag ||
            x.schema != y.schema || x.owner != y.owner || x.dependencies != y.dependencies ||
            x.exactNames != y.exactNames || x.attachesPartition != y.attachesPartition)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    DumpContents contents;
    QString error;
    const bool read = readFrom(bytes, contents, error);
    if (!read) {
        FUZZ_CHECK(error.startsWith(QStringLiteral("the dump is not one this program reads: ")));
        return 0;
    }
    FUZZ_CHECK(contents.versionMajor == 1 && contents.versionMinor >= 12 && contents.versionMinor <= 16);
    QSet<int> ids;
    for (const DumpEntry& e : contents.entries) {
        FUZZ_CHECK(e.id > 0 && !ids.contains(e.id));
        ids.insert(e.id);
        FUZZ_CHECK(e.section >= kSectionNone && e.section <= kSectionPostData);
        FUZZ_CHECK(!e.kind.isEmpty());
        FUZZ_CHECK(e.owner.toUtf8().size() <= 63 && !e.owner.contains(QChar(0)));
        for (int d : e.dependencies)
            FUZZ_CHECK(d > 0);
    }
    DumpContents again;
    QString error2;
    FUZZ_CHECK(readFrom(bytes, again, error2) && same(contents, again));

    // Planned with the dump's own database owner as a client and "postgres" as the superuser.
    LoadPlan plan;
    const QString owner =
        contents.databaseOwner().isEmpty() ? QStringLiteral("vantorel") : contents.databaseOwner();
    if (owner == QLatin1String("postgres")) return 0;
    // The extensions the engine's own package brings, trusted or not.
    static const QHash<QString, bool> extensions = {{QStringLiteral("pgcrypto"), true},
                                                    {QStringLiteral("hstore"), true},
                                                    {QStringLiteral("citext"), true},
                                                    {QStringLiteral("dblink"), false},
                                                    {QStringLiteral("postgres_fdw"), false}};
    if (!PlanLoad(contents, owner, {QStringLiteral("postgres")}, extensions, plan, error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    QHash<int, const DumpEntry*> byId;
    for (const DumpEntry& e : contents.entries)
        byId.insert(e.id, &e);
    // Which step each entry is in: every dependency that is planned too comes before it (an
    // earlier step, or earlier in the same one).
    QHash<int, QPair<int, int>> place;
    for (int s = 0; s < plan.steps.size(); ++s)
        for (int i = 0; i < plan.steps.at(s).ids.size(); ++i)
            place.insert(plan.steps.at(s).ids.at(i), {s, i});
    QSet<int> planned;
    for (const LoadStep& step : plan.steps) {
        FUZZ_CHECK(!step.ids.isEmpty());
        for (int id : step.ids) {
            FUZZ_CHECK(byId.contains(id) && !planned.contains(id));
            planned.insert(id);
            const DumpEntry& e = *byId.value(id);
            const QPair<int, int> here = place.value(id);
            for (int d : e.dependencies) {
                if (!place.contains(d)) continue;
                const QPair<int, int> there = place.value(d);
                FUZZ_CHECK(there.first < here.first ||
                           (there.first == here.first && there.second < here.second));
            }
            // An extension is made by the cluster's owner, or by a client acting as itself; only
            // from the statement the engine's dump tool writes for it.
            if (e.kind == QLatin1String("EXTENSION")) {
                FUZZ_CHECK(!e.extension.isEmpty() && extensions.contains(e.extension));
                FUZZ_CHECK(step.loader == Loader::ClusterOwner || step.loader == Loader::Owner);
                if (step.loader == Loader::Owner) FUZZ_CHECK(extensions.value(e.extension));
            }
            // Rights by the program's own session; nothing else of a client's by a login that
            // reaches more than its owner, nor a superuser's rows.
            if (e.kind == QLatin1String("ACL") || e.kind == QLatin1String("DEFAULT ACL")) {
                FUZZ_CHECK(step.loader == Loader::ClusterOwner && step.rights);
                continue;
            }
            FUZZ_CHECK(!step.rights);
            if (plan.wholeBySuperuser || e.kind == QLatin1String("EXTENSION")) continue;
            const QString o = EffectiveOwner(e.owner, owner);
            if (!o.isEmpty() && o != QLatin1String("postgres"))
                FUZZ_CHECK((step.loader == Loader::Owner && step.owner == o) ||
                           (step.loader == Loader::Unprivileged && step.owner.isEmpty()));
            if (step.loader == Loader::ClusterOwner)
                FUZZ_CHECK(step.stage <= LoadStage::Early || step.stage == LoadStage::Last ||
                           e.kind == QLatin1String("BLOBS") || e.kind == QLatin1String("LARGE OBJECTS"));
            if (e.kind == QLatin1String("TABLE DATA") && o == QLatin1String("postgres"))
                FUZZ_CHECK(step.loader == Loader::Unprivileged && step.owner == o);
        }
    }
    return 0;
}
