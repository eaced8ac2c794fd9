#pragma once
// Small helpers over libpq: owned results and connections, statements with parameters, and
// names and values quoted by libpq itself. SQL is never put together from outside text any other
// way.
#include <memory>
#include <QByteArray>
#include <QList>
#include <QString>
#include <vector>

#include <libpq-fe.h>

namespace VControl::Pg {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

QString lastError(PGconn* conn);
// The engine's message of a failed result r, else the connection's.
QString resultError(PGconn* conn, const PGresult* r);
// params as libpq takes them (a null QByteArray is SQL NULL); valid while params is.
std::vector<const char*> paramValues(const QList<QByteArray>& params);
// Runs one statement with text parameters; null with error (and the engine's error code in
// *state) set on failure.
Result exec(PGconn* conn, const char* sql, const QList<QByteArray>& params, QString& error,
            QString* state = nullptr);
inline Result exec(PGconn* conn, const QByteArray& sql, const QList<QByteArray>& params, QString& error,
                   QString* state = nullptr) {
    return exec(conn, sql.constData(), params, error, state);
}
QString cell(const Result& r, int row, int col);
bool isNull(const Result& r, int row, int col);
// The engine's error code of a failed result ("" when none).
QString sqlState(const PGresult* r);
// A name as an SQL identifier and a text as an SQL literal, quoted by libpq for this connection.
QByteArray identifier(PGconn* conn, const QString& name);
QByteArray literal(PGconn* conn, const QString& text);
// The same for bytes as they are (a database's name need not be valid UTF-8): libpq reads them in
// the connection's client encoding; "" when they are not valid in it.
QByteArray identifier(PGconn* conn, const QByteArray& name);
QByteArray literal(PGconn* conn, const QByteArray& text);

} // namespace VControl::Pg
