// The table of contents of a custom-format dump, as an import reads it to learn who owns what:
// any bytes are either refused with a reason or read into entries that keep the reader's rules
// (a known format version, unique positive ids, a known section, owners that are role names,
// positive dependencies), the same way every time; and the load planned from what was read never
// runs a client's table data but as that client or as a role that may only insert.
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
                                                    {QStringLiteral("dblink"), false},
                                                    {QStringLiteral("postgres_fdw"), false}};
    if (!PlanLoad(contents, owner, {QStringLiteral("postgres")}, extensions, plan, error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    QHash<int, const DumpEntry*> byId;
    for (const DumpEntry& e : contents.entries)
        byId.insert(e.id, &e);
    QSet<int> planned;
    for (const LoadStep& step : plan.steps) {
        FUZZ_CHECK(!step.ids.isEmpty());
        for (int id : step.ids) {
            FUZZ_CHECK(byId.contains(id) && !planned.contains(id));
            planned.insert(id);
            const DumpEntry& e = *byId.value(id);
            if (e.kind != QLatin1String("TABLE DATA")) continue;
            const QString o = EffectiveOwner(e.owner, owner);
            if (o == QLatin1String("postgres"))
                FUZZ_CHECK(step.loader == Loader::InsertOnly);
            else
                FUZZ_CHECK(step.loader == Loader::Owner && step.owner == o);
        }
    }
    return 0;
}
