#include "vcontrol/Roles.h"

#include "app/Loc.h"
#include "vcontrol/Pg.h"
#include "vcontrol/Sessions.h"

namespace VControl {

bool FindOwner(EngineInfo& info, QString& error) {
    // Any role is reached over the private local socket; the one with the first object number
    // (10) is the cluster's owner.
    QStringList roles{info.ownerRole};
    if (info.initialAccount != info.ownerRole) roles << info.initialAccount;
    QString firstError;
    for (const QString& role : roles) {
        const Pg::Conn c(OpenProgramSession(info, error, role));
        if (!c) {
            if (firstError.isEmpty()) firstError = error;
            continue;
        }
        const Pg::Result r =
            Pg::exec(c.get(), "SELECT rolname FROM pg_catalog.pg_roles WHERE oid = 10", {}, error);
        if (!r || PQntuples(r.get()) != 1) {
            if (error.isEmpty()) error = QStringLiteral("the database names no owner");
            return false;
        }
        info.ownerRole = Pg::cell(r, 0, 0);
        return true;
    }
    error = firstError;
    return false;
}

bool RoleOf(PGconn* c, const QString& name, RoleFacts& role, QString& error) {
    role = {};
    const Pg::Result r =
        Pg::exec(c, "SELECT rolsuper, rolcanlogin FROM pg_catalog.pg_roles WHERE rolname = $1",
                 {name.toUtf8()}, error);
    if (!r) return false;
    if (PQntuples(r.get()) != 1) return true;
    role.exists = true;
    role.superuser = Pg::cell(r, 0, 0) == QLatin1String("t");
    role.canLogin = Pg::cell(r, 0, 1) == QLatin1String("t");
    return true;
}

bool EnsureInitialAccount(const EngineInfo& info, QString& error) {
    // A cluster whose owner is still the initial account keeps its roles as they are.
    if (info.initialAccount == info.ownerRole) return true;
    const Pg::Conn c(OpenProgramSession(info, error));
    if (!c) return false;
    PGconn* conn = c.get();
    const QByteArray name = info.initialAccount.toUtf8();
    RoleFacts role;
    if (!RoleOf(conn, info.initialAccount, role, error)) return false;
    if (role.exists) return true;
    const QByteArray quoted = Pg::identifier(conn, info.initialAccount);
    // Creating roles is given only where the engine keeps a role creator from granting itself
    // the roles that run programs or read and write files as the engine's account (16 and
    // later); before that, that right would be as good as a superuser's.
    QByteArray sql = "CREATE ROLE " + quoted + " LOGIN CREATEDB";
    if (PQserverVersion(conn) >= 160000) sql += " CREATEROLE";
    // Only a SCRAM verifier reaches the engine (and so its log), never the password itself.
    const QByteArray password = Loc::InitialAccountPassword().toUtf8();
    if (!password.isEmpty()) {
        char* verifier = PQencryptPasswordConn(conn, password.constData(), name.constData(), "scram-sha-256");
        if (!verifier) {
            error = QStringLiteral("the initial account's password could not be prepared: ") +
                    Pg::lastError(conn);
            return false;
        }
        sql += " PASSWORD " + Pg::literal(conn, QString::fromUtf8(verifier));
        PQfreemem(verifier);
    }
    if (!Pg::exec(conn, sql, {}, error)) return false;
    // A database of its own, so that a client can work at once.
    const Pg::Result db =
        Pg::exec(conn, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {name}, error);
    if (!db) return false;
    if (PQntuples(db.get()) == 0 &&
        !Pg::exec(conn, "CREATE DATABASE " + quoted + " OWNER " + quoted, {}, error))
        return false;
    return true;
}

} // namespace VControl
