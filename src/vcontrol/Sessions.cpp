#include "vcontrol/Sessions.h"

#include "vcontrol/Pg.h"

namespace VControl {
namespace {

// Set at the start of every session, above anything the database or the role sets for itself.
// pg_temp is named last so that even a temporary table cannot stand in for a catalog.
const char* const kPinnedPath = "-c search_path=pg_catalog,pg_temp";
// Only a superuser may set these two; the owner's sessions clear the one and keep the other to
// the engine's own folder (a role's or database's settings rank below the connection's own).
const char* const kNoSessionLibraries = "-c session_preload_libraries=";
const char* const kOwnLibraryPath = "-c dynamic_library_path=$libdir";
const char* const kNoLocalLibraries = "-c local_preload_libraries=";

QString ownerOptions() {
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QLatin1String(kPinnedPath), QLatin1String(kNoSessionLibraries), QLatin1String(kOwnLibraryPath),
             QLatin1String(kNoLocalLibraries));
}

QString roleOptions() {
    return QStringLiteral("%1 %2").arg(QLatin1String(kPinnedPath), QLatin1String(kNoLocalLibraries));
}

QProcessEnvironment toolEnvironment(const QString& options) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing from the caller's client settings may redirect the engine's own tools.
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("PG"))) env.remove(name);
    env.insert(QStringLiteral("PGAPPNAME"), QString::fromLatin1(kOwnApplicationName));
    env.insert(QStringLiteral("PGOPTIONS"), options);
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

} // namespace

QString ConninfoValue(const QString& value) {
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

QByteArray OwnerConninfo(const EngineInfo& info, const QString& database, const QString& socketFolder,
                         const QString& role) {
    const QStringList parts = {
        QStringLiteral("host=") + ConninfoValue(socketFolder.isEmpty() ? info.socketFolder : socketFolder),
        QStringLiteral("port=") + QString::number(info.port),
        QStringLiteral("user=") + ConninfoValue(role.isEmpty() ? info.ownerRole : role),
        QStringLiteral("dbname=") + ConninfoValue(database),
        QStringLiteral("application_name=") + ConninfoValue(QString::fromLatin1(kOwnApplicationName)),
        QStringLiteral("client_encoding=UTF8"),
        QStringLiteral("options=") + ConninfoValue(ownerOptions()),
        QStringLiteral("connect_timeout=10"),
    };
    return parts.join(QLatin1Char(' ')).toUtf8();
}

PGconn* OpenOwnerSession(const EngineInfo& info, const QString& database, QString& error,
                         const QString& socketFolder, const QString& role) {
    PGconn* c = PQconnectdb(OwnerConninfo(info, database, socketFolder, role).constData());
    if (!c || PQstatus(c) != CONNECTION_OK) {
        error = Pg::lastError(c);
        if (c) PQfinish(c);
        return nullptr;
    }
    // A wait for a lock held by a client's session is bounded.
    const QByteArray set = "SET lock_timeout = " + QByteArray::number(info.lockTimeoutMs);
    if (!Pg::exec(c, set, {}, error)) {
        PQfinish(c);
        return nullptr;
    }
    return c;
}

PGconn* OpenHeldSession(const EngineInfo& info, QString& error, bool* inTemplate1) {
    if (inTemplate1) *inTemplate1 = false;
    QString why;
    Pg::Conn c(OpenOwnerSession(info, QStringLiteral("postgres"), why));
    if (c) {
        const Pg::Result r = Pg::exec(c.get(),
                                      "SELECT r.rolsuper FROM pg_catalog.pg_database d "
                                      "JOIN pg_catalog.pg_roles r ON r.oid = d.datdba "
                                      "WHERE d.datname = pg_catalog.current_database()",
                                      {}, why);
        if (r && PQntuples(r.get()) == 1 && Pg::cell(r, 0, 0) == QLatin1String("t")) return c.release();
    }
    if (inTemplate1) *inTemplate1 = true;
    return OpenOwnerSession(info, QStringLiteral("template1"), error);
}

QStringList OwnerToolArgs(const EngineInfo& info) {
    return RoleToolArgs(info, info.ownerRole);
}

QProcessEnvironment OwnerToolEnvironment() {
    return toolEnvironment(ownerOptions());
}

QStringList RoleToolArgs(const EngineInfo& info, const QString& role) {
    return {QStringLiteral("-h"),           info.socketFolder,    QStringLiteral("-p"),
            QString::number(info.port),     QStringLiteral("-U"), role,
            QStringLiteral("--no-password")};
}

QProcessEnvironment RoleToolEnvironment() {
    return toolEnvironment(roleOptions());
}

} // namespace VControl
