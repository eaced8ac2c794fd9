#include "vcontrol/Sessions.h"

#include "vcontrol/Pg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace VControl {
namespace {

// A setting a login states, from the engine version that knows it on (0: every version the
// program meets, 13 and later).
struct Setting {
    const char* name;
    const char* value;
    int since = 0;
};

// Stated by every login, the owner's and a loading role's alike: each changes what the program's
// statements or the tools' do, and any client may store it for its database or its role.
const Setting kEveryLogin[] = {
    // Whom statements run as and where names resolve (pg_temp last: even a temporary table cannot
    // stand in for a catalog).
    {"role", "none"},
    {"search_path", "pg_catalog,pg_temp"},
    // Nothing ends a statement, a session or a transaction but the program (lock_timeout below).
    {"statement_timeout", "0"},
    {"idle_in_transaction_session_timeout", "0"},
    {"idle_session_timeout", "0", 14},
    // Transactions as the program expects them.
    {"default_transaction_read_only", "off"},
    {"default_transaction_isolation", "read committed"},
    {"default_transaction_deferrable", "off"},
    {"synchronous_commit", "on"},
    // Where what it makes goes and how.
    {"default_tablespace", ""},
    {"temp_tablespaces", ""},
    {"default_table_access_method", "heap"},
    {"default_toast_compression", "pglz", 14},
    {"check_function_bodies", "on"},
    // Messages: a warning is seen (some are failures to the program); no error ends the session.
    {"client_min_messages", "notice"},
    {"exit_on_error", "off"},
    // How statements and values are read.
    {"standard_conforming_strings", "on"},
    {"backslash_quote", "safe_encoding"},
    {"array_nulls", "on"},
    {"transform_null_equals", "off"},
    {"xmloption", "content"},
    {"DateStyle", "ISO, MDY"},
    {"IntervalStyle", "postgres"},
    {"TimeZone", "UTC"},
    // How values and names are written back.
    {"extra_float_digits", "1"},
    {"bytea_output", "hex"},
    {"quote_all_identifiers", "off"},
    // What a search finds.
    {"gin_fuzzy_search_limit", "0"},
    // Passwords the program sets are stored as verifiers of this kind.
    {"password_encryption", "scram-sha-256"},
    // No library is loaded into the session (a role may name one of the engine's plugins).
    {"local_preload_libraries", ""},
};

// Only a superuser may set these: the cluster owner's logins state them.
const Setting kOwnerLogin[] = {
    {"session_replication_role", "origin"},
    {"session_preload_libraries", ""},
    {"dynamic_library_path", "$libdir"},
    // A superuser passes every row-security policy whatever this says; the default, stated.
    {"row_security", "on"},
};

// A loading role meets a table's policies as an error, never as rows silently left out (as the
// engine's restore tool asks for itself).
const Setting kRoleLogin[] = {
    {"row_security", "off"},
};

// value with the engine's option escapes: a space does not end it, a backslash is itself.
QString optionValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        if (c == QLatin1Char('\\') || c.isSpace()) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

void state(QStringList& options, const char* name, const QString& value) {
    options << QStringLiteral("-c %1=%2").arg(QLatin1String(name), optionValue(value));
}

template <std::size_t N> void stateAll(QStringList& options, const Setting (&settings)[N], int version) {
    for (const Setting& s : settings)
        if (s.since == 0 || (version != 0 && version >= s.since))
            state(options, s.name, QString::fromLatin1(s.value));
}

QStringList everyLogin(const EngineInfo& info) {
    QStringList options;
    stateAll(options, kEveryLogin, info.engineVersion);
    // A wait for a lock held by a client's session is bounded.
    state(options, "lock_timeout", QString::number(info.lockTimeoutMs));
    return options;
}

QString accountHome(const EngineInfo& info) {
    const uid_t uid = info.asRoot ? uid_t(info.uid) : ::geteuid();
    std::vector<char> buffer(16384);
    passwd pw = {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return QString::fromLocal8Bit(found->pw_dir);
}

QString accountName(const EngineInfo& info) {
    const uid_t uid = info.asRoot ? uid_t(info.uid) : ::geteuid();
    std::vector<char> buffer(16384);
    passwd pw = {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return QString::fromLocal8Bit(found->pw_name);
}

// What every process the program starts gets: a fixed PATH, the C locale (the program reads what
// the tools say), and the time zone this program runs in.
QProcessEnvironment basicEnvironment() {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    if (const QByteArray tz = qgetenv("TZ"); !tz.isEmpty())
        env.insert(QStringLiteral("TZ"), QString::fromLocal8Bit(tz));
    return env;
}

QProcessEnvironment toolEnvironment(const QString& options) {
    QProcessEnvironment env = basicEnvironment();
    env.insert(QStringLiteral("PGAPPNAME"), QString::fromLatin1(kOwnApplicationName));
    env.insert(QStringLiteral("PGOPTIONS"), options);
    env.insert(QStringLiteral("PGPASSFILE"), QString::fromLatin1(kNoPasswordFile));
    env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
    env.insert(QStringLiteral("PGSSLMODE"), QStringLiteral("disable"));
    env.insert(QStringLiteral("PGGSSENCMODE"), QStringLiteral("disable"));
    return env;
}

} // namespace

void ForgetCallersClientSettings() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name = eq ? std::string(*e, size_t(eq - *e)) : std::string(*e);
        if (name.rfind("PG", 0) == 0) names.push_back(name);
    }
    for (const std::string& name : names)
        ::unsetenv(name.c_str());
}

QString OwnerOptions(const EngineInfo& info, const QString& loginRole) {
    QStringList options = everyLogin(info);
    stateAll(options, kOwnerLogin, info.engineVersion);
    if (!loginRole.isEmpty()) state(options, "session_authorization", loginRole);
    return options.join(QLatin1Char(' '));
}

QString RoleOptions(const EngineInfo& info) {
    QStringList options = everyLogin(info);
    stateAll(options, kRoleLogin, info.engineVersion);
    return options.join(QLatin1Char(' '));
}

QString ConninfoValue(const QString& value) {
    QString v = value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

QByteArray OwnerConninfo(const EngineInfo& info, const QString& database, const QString& socketFolder,
                         const QString& role) {
    const QString user = role.isEmpty() ? info.ownerRole : role;
    QStringList parts = {
        QStringLiteral("host=") + ConninfoValue(socketFolder.isEmpty() ? info.socketFolder : socketFolder),
        // Stated empty, so that nothing of the environment's names another address.
        QStringLiteral("hostaddr=''"),
        QStringLiteral("port=") + QString::number(info.port),
        QStringLiteral("user=") + ConninfoValue(user),
        QStringLiteral("dbname=") + ConninfoValue(database),
        // No password from anywhere: none given, the password file one that cannot exist.
        QStringLiteral("password=''"),
        QStringLiteral("passfile=") + ConninfoValue(QString::fromLatin1(kNoPasswordFile)),
        QStringLiteral("sslmode=disable"),
        QStringLiteral("gssencmode=disable"),
        QStringLiteral("target_session_attrs=any"),
        QStringLiteral("application_name=") + ConninfoValue(QString::fromLatin1(kOwnApplicationName)),
        QStringLiteral("client_encoding=UTF8"),
        QStringLiteral("options=") + ConninfoValue(OwnerOptions(info, user)),
        QStringLiteral("connect_timeout=10"),
    };
    // Client libraries that can refuse every way of asking for a password are told to: the owner
    // logs in without one.
    if (PQlibVersion() >= 160000) parts << QStringLiteral("require_auth=none");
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
    return c;
}

PGconn* OpenProgramSession(const EngineInfo& info, QString& error, const QString& role) {
    if (!info.programDatabase.isEmpty()) return OpenOwnerSession(info, info.programDatabase, error, {}, role);
    QString why;
    Pg::Conn c(OpenOwnerSession(info, QStringLiteral("postgres"), why, {}, role));
    if (c) {
        const Pg::Result r =
            Pg::exec(c.get(),
                     "SELECT r.rolsuper AND NOT d.datistemplate FROM pg_catalog.pg_database d "
                     "JOIN pg_catalog.pg_roles r ON r.oid = d.datdba "
                     "WHERE d.datname = pg_catalog.current_database()",
                     {}, why);
        if (r && PQntuples(r.get()) == 1 && Pg::cell(r, 0, 0) == QLatin1String("t")) return c.release();
    }
    return OpenOwnerSession(info, QStringLiteral("template1"), error, {}, role);
}

QProcessEnvironment PlainEnvironment() {
    return basicEnvironment();
}

QProcessEnvironment EngineEnvironment(const EngineInfo& info) {
    QProcessEnvironment env = basicEnvironment();
    if (const QString home = accountHome(info); !home.isEmpty()) env.insert(QStringLiteral("HOME"), home);
    if (const QString name = accountName(info); !name.isEmpty()) {
        env.insert(QStringLiteral("USER"), name);
        env.insert(QStringLiteral("LOGNAME"), name);
    }
    return env;
}

QStringList OwnerToolArgs(const EngineInfo& info) {
    return RoleToolArgs(info, info.ownerRole);
}

QProcessEnvironment OwnerToolEnvironment(const EngineInfo& info) {
    return toolEnvironment(OwnerOptions(info));
}

QStringList RoleToolArgs(const EngineInfo& info, const QString& role) {
    return {QStringLiteral("-h"),           info.socketFolder,    QStringLiteral("-p"),
            QString::number(info.port),     QStringLiteral("-U"), role,
            QStringLiteral("--no-password")};
}

QProcessEnvironment RoleToolEnvironment(const EngineInfo& info) {
    return toolEnvironment(RoleOptions(info));
}

QProcessEnvironment OwnerToolEnvironment() {
    return OwnerToolEnvironment(EngineInfo{});
}

QProcessEnvironment RoleToolEnvironment() {
    return RoleToolEnvironment(EngineInfo{});
}

QProcessEnvironment ToolEnvironmentFor(const QProcessEnvironment& env, const EngineInfo& info,
                                       bool asEngineAccount) {
    // The tool's own settings (PG*) on an environment built here: whatever else env holds stays out.
    QProcessEnvironment out = asEngineAccount ? EngineEnvironment(info) : basicEnvironment();
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("PG"))) out.insert(name, env.value(name));
    // Options made without the engine at hand get those of this engine.
    const QString options = env.value(QStringLiteral("PGOPTIONS"));
    const EngineInfo unknown;
    if (options == OwnerOptions(unknown))
        out.insert(QStringLiteral("PGOPTIONS"), OwnerOptions(info));
    else if (options == RoleOptions(unknown))
        out.insert(QStringLiteral("PGOPTIONS"), RoleOptions(info));
    return out;
}

} // namespace VControl
