#include "vcontrol/Pg.h"

#include <vector>

namespace VControl::Pg {

QString lastError(PGconn* conn) {
    return conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed() : QStringLiteral("out of memory");
}

Result exec(PGconn* conn, const char* sql, const QList<QByteArray>& params, QString& error) {
    std::vector<const char*> values;
    values.reserve(size_t(params.size()));
    for (const QByteArray& p : params)
        values.push_back(p.isNull() ? nullptr : p.constData());
    Result r(PQexecParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = r ? QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed() : lastError(conn);
        if (error.isEmpty()) error = lastError(conn);
        return nullptr;
    }
    return r;
}

QString cell(const Result& r, int row, int col) {
    return QString::fromUtf8(PQgetvalue(r.get(), row, col));
}

bool isNull(const Result& r, int row, int col) {
    return PQgetisnull(r.get(), row, col) != 0;
}

QString sqlState(const PGresult* r) {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? QString::fromLatin1(s) : QString();
}

QByteArray identifier(PGconn* conn, const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    char* q = PQescapeIdentifier(conn, utf8.constData(), size_t(utf8.size()));
    if (!q) return {};
    QByteArray out(q);
    PQfreemem(q);
    return out;
}

QByteArray literal(PGconn* conn, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    char* q = PQescapeLiteral(conn, utf8.constData(), size_t(utf8.size()));
    if (!q) return {};
    QByteArray out(q);
    PQfreemem(q);
    return out;
}

} // namespace VControl::Pg
