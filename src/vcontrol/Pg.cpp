/*
 * Wraps libpq calls so that results free themselves and text arrives as Qt strings. exec turns
 * parameters into C pointers, runs the statement and sorts success from failure, taking its
 * message and code from the failed result. The quoting functions share one helper and differ only
 * in the libpq function they pass.
 */
#include "vcontrol/Pg.h"

namespace VControl::Pg {
namespace {

// bytes escaped by libpq's escape (an identifier or a literal) for conn; "" when it failed.
QByteArray escaped(PGconn* conn, const QByteArray& bytes, char* (*escape)(PGconn*, const char*, size_t)) {
    char* q = escape(conn, bytes.constData(), size_t(bytes.size()));
    if (!q) return {};
    // Copied first because q is libpq's own allocation, which PQfreemem must release.
    QByteArray out(q);
    PQfreemem(q);
    return out;
}

} // namespace

QString lastError(PGconn* conn) {
    return conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed() : QStringLiteral("out of memory");
}

QString resultError(PGconn* conn, const PGresult* r) {
    const QString error = r ? QString::fromUtf8(PQresultErrorMessage(r)).trimmed() : QString();
    // With no result, or one without a message, the connection's text is used.
    return error.isEmpty() ? lastError(conn) : error;
}

std::vector<const char*> paramValues(const QList<QByteArray>& params) {
    std::vector<const char*> values;
    values.reserve(size_t(params.size()));
    for (const QByteArray& p : params)
        values.push_back(p.isNull() ? nullptr : p.constData());
    // The pointers refer to params' own buffers. An empty but non-null item stays an empty string,
    // not NULL.
    return values;
}

Result exec(PGconn* conn, const char* sql, const QList<QByteArray>& params, QString& error, QString* state) {
    const std::vector<const char*> values = paramValues(params);
    // Null types let the server infer them; the final 0 asks for text results, which cell relies
    // on.
    Result r(PQexecParams(conn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = resultError(conn, r.get());
        if (state) *state = sqlState(r.get());
        return nullptr;
    }
    return r;
}

QString cell(const Result& r, int row, int col) {
    // SQL NULL also reads as empty here; isNull tells them apart.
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
    return escaped(conn, name.toUtf8(), PQescapeIdentifier);
}

QByteArray literal(PGconn* conn, const QString& text) {
    // The quotes are included: it's becomes 'it''s'.
    return escaped(conn, text.toUtf8(), PQescapeLiteral);
}

QByteArray identifier(PGconn* conn, const QByteArray& name) {
    return escaped(conn, name, PQescapeIdentifier);
}

QByteArray literal(PGconn* conn, const QByteArray& text) {
    return escaped(conn, text, PQescapeLiteral);
}

} // namespace VControl::Pg
