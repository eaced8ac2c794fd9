#include "vcontrol/ImportRights.h"

#include "vcontrol/RightsStatements.h"

namespace VControl {

DumpRights::DumpRights(Work& work, const DumpContents& contents, const QString& database)
    : work_(work), contents_(contents), database_(database) {
    for (const DumpEntry& e : contents.entries)
        byId_.insert(e.id, &e);
}

DumpRights::~DumpRights() = default;

void DumpRights::notice(void* self, const PGresult* r) {
    auto* rights = static_cast<DumpRights*>(self);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // A warning of the engine's: a grant or revocation that gave or took less than it says
    // ("01007", "01006"), or any other.
    if ((severity && qstrcmp(severity, "WARNING") == 0) ||
        (state && (qstrcmp(state, "01007") == 0 || qstrcmp(state, "01006") == 0))) {
        const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        const QByteArray text = message ? QByteArray(message) : QByteArray("a warning");
        rights->warnings_ << (rights->contents_.encoding == QLatin1String("LATIN1")
                                  ? QString::fromLatin1(text)
                                  : QString::fromUtf8(text));
    }
}

bool DumpRights::open(QString& why) {
    if (conn_) return true;
    conn_.reset(work_.session(database_, why));
    if (!conn_) return false;
    // The statements' bytes go as the dump holds them, as its restore tool sends them.
    const QString encoding = contents_.encoding.isEmpty() ? QStringLiteral("UTF8") : contents_.encoding;
    if (PQsetClientEncoding(conn_.get(), encoding.toLatin1().constData()) != 0) {
        why = QStringLiteral("the dump's encoding %1 is not one the engine takes").arg(encoding);
        return false;
    }
    PQsetNoticeReceiver(conn_.get(), &DumpRights::notice, this);
    return true;
}

bool DumpRights::run(const QByteArray& statement, QString& why) {
    warnings_.clear();
    if (!work_.run(conn_.get(), statement, {}, why)) {
        why = QStringLiteral("the rights could not be given as the dump says: %1").arg(why);
        return false;
    }
    if (!warnings_.isEmpty()) {
        why = QStringLiteral("the rights were not given as the dump says: %1").arg(warnings_.first());
        return false;
    }
    return true;
}

bool DumpRights::give(const QList<int>& ids, bool early, QString& why) {
    if (!open(why) || !work_.run(conn_.get(), "BEGIN", {}, why)) return false;
    for (int id : ids) {
        const DumpEntry* e = byId_.value(id);
        if (!e) continue;
        QList<RightsStatement> statements;
        if (!ReadRightsStatements(e->statement, contents_.encoding, e->kind == QLatin1String("DEFAULT ACL"),
                                  statements, why))
            return false;
        const QByteArray* sessionUser = nullptr; // the grantor a statement runs as, when not the owner
        for (const RightsStatement& s : statements) {
            switch (s.kind) {
            case RightsStatement::Kind::SetSessionUser:
                sessionUser = &s.text;
                if (!run(s.text, why)) return false;
                continue;
            case RightsStatement::Kind::ResetSessionUser:
                sessionUser = nullptr;
                if (!run(s.text, why)) return false;
                continue;
            default:
                break;
            }
            // An owner's own rights on what it owns come once the load is done: it may have
            // revoked some from itself after using them to make what it owns.
            if (early && s.grantees.contains(e->owner)) {
                if (sessionUser) rest_ << *sessionUser;
                rest_ << s.text;
                if (sessionUser) rest_ << "RESET SESSION AUTHORIZATION";
                continue;
            }
            if (!run(s.text, why)) return false;
        }
        // Whatever the entry ended with, the next one starts as the cluster's owner.
        if (sessionUser && !run("RESET SESSION AUTHORIZATION", why)) return false;
    }
    return bool(work_.run(conn_.get(), "COMMIT", {}, why));
}

bool DumpRights::giveTheRest(QString& why) {
    if (rest_.isEmpty()) return true;
    if (!open(why) || !work_.run(conn_.get(), "BEGIN", {}, why)) return false;
    for (const QByteArray& s : rest_)
        if (!run(s, why)) return false;
    rest_.clear();
    return bool(work_.run(conn_.get(), "COMMIT", {}, why));
}

bool LentRights::lend(const QString& role, const QList<LoadNeed>& needs, QString& why) {
    const QByteArray grantee = Pg::identifier(c_, role);
    for (const LoadNeed& n : needs) {
        // Whether the role holds it already (as itself, through a role it is a member of, or as
        // everyone), and the object's name as a statement takes it; no row when it is not there.
        const char* check = nullptr;
        QByteArray on;
        QList<QByteArray> params = {role.toUtf8(), n.privilege.toLatin1(), n.name.toUtf8()};
        switch (n.on) {
        case LoadNeed::On::Schema:
            check = "SELECT pg_catalog.has_schema_privilege($1, n.oid, $2) FROM pg_catalog.pg_namespace n "
                    "WHERE n.nspname = $3";
            on = "SCHEMA " + Pg::identifier(c_, n.name);
            break;
        case LoadNeed::On::Table:
            check = "SELECT pg_catalog.has_table_privilege($1, c.oid, $2) FROM pg_catalog.pg_class c "
                    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE c.relname = $3 AND n.nspname = $4";
            params << n.schema.toUtf8();
            on = "TABLE " + Pg::identifier(c_, n.schema) + '.' + Pg::identifier(c_, n.name);
            break;
        case LoadNeed::On::ForeignServer:
            check =
                "SELECT pg_catalog.has_server_privilege($1, s.oid, $2) FROM pg_catalog.pg_foreign_server s "
                "WHERE s.srvname = $3";
            on = "FOREIGN SERVER " + Pg::identifier(c_, n.name);
            break;
        case LoadNeed::On::ForeignDataWrapper:
            check = "SELECT pg_catalog.has_foreign_data_wrapper_privilege($1, w.oid, $2) "
                    "FROM pg_catalog.pg_foreign_data_wrapper w WHERE w.fdwname = $3";
            on = "FOREIGN DATA WRAPPER " + Pg::identifier(c_, n.name);
            break;
        }
        const Pg::Result held = work_.run(c_, check, params, why);
        if (!held) return false;
        if (PQntuples(held.get()) != 1 || Pg::cell(held, 0, 0) == QLatin1String("t")) continue;
        const QByteArray privilege = n.privilege.toLatin1();
        if (!work_.run(c_, "GRANT " + privilege + " ON " + on + " TO " + grantee, {}, why)) return false;
        revokes_ << "REVOKE " + privilege + " ON " + on + " FROM " + grantee;
    }
    return true;
}

bool LentRights::takeBack(QString& why) {
    for (const QByteArray& s : revokes_)
        if (!work_.run(c_, s, {}, why)) return false;
    revokes_.clear();
    return true;
}

} // namespace VControl
