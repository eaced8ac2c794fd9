#pragma once
// What a database is besides its contents: its owner, access rights, settings, comment,
// connection limit, whether it is a template and takes connections, encoding and locale, and
// which roles own objects inside it. An export keeps
// them as data beside the dump; an import gives them to the loaded database with statements whose
// every name and value libpq quotes. Who owns what is the dump's own word: the owners written here
// are only compared with it.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

struct DatabaseProperties {
    struct Grant {
        QString grantee;   // "" = PUBLIC
        QString privilege; // CREATE, TEMPORARY, CONNECT
        bool grantable = false;
    };
    struct Settings {
        QString role;       // "" = every role
        QStringList config; // "name=value", as the engine keeps them
    };
    QString name; // as messages show it (the index of the dump holds its bytes)
    QString owner;
    QString encoding;
    QString collate, ctype;
    QString localeProvider; // "libc", "icu" or "" (engines before 15)
    QString iculocale;
    int connectionLimit = -1;
    bool isTemplate = false;      // IS_TEMPLATE
    bool allowConnections = true; // ALLOW_CONNECTIONS
    bool hasAcl = false;          // false: the engine's default rights
    QList<Grant> grants;
    bool hasComment = false;
    QString comment;
    QList<Settings> settings;
    // The owners the dump's table of contents names (its database's owner included). Files of
    // version 1 listed instead the roles owning objects in the catalog, the engine's own included.
    // Files before version 3 held only databases that took connections and were no templates.
    QStringList objectOwners;
    // Each extension the dump makes: the role that owned it and its version (the dump says
    // neither). Files before version 4 record none (extensionsRecorded false).
    struct Extension {
        QString name, owner, version;
    };
    bool extensionsRecorded = false;
    QList<Extension> extensions;
    // What the engine called each object the dump makes that an extension's script could make too
    // (pg_identify_object's type and identity, by the dump's id of its entry): an import that
    // finds an extension's member by that name knows it for one its administrator had detached.
    struct Identity {
        int id = 0;
        QString type, identity;
    };
    QList<Identity> identities;
    int version = kVersion;
    static constexpr int kVersion = 4;

    QByteArray toJson() const;
    static bool fromJson(const QByteArray& json, DatabaseProperties& out, QString& error);
};

// Reads the properties of the database with the engine's id oid (any database's session serves);
// false with a reason. The name and the object owners are left empty.
bool ReadDatabaseProperties(PGconn* c, quint32 oid, DatabaseProperties& out, QString& error);

// "CREATE DATABASE <name> OWNER ... TEMPLATE template0 ENCODING ... LC_COLLATE ... LC_CTYPE ..."
QByteArray CreateDatabaseStatement(PGconn* c, const QString& name, const DatabaseProperties& p,
                                   int serverVersion);
// The statements that give database target these properties (owner, connection limit, comment,
// rights, settings, the template mark, whether it takes connections); run in one transaction by
// the caller, in a session that is not in target. Whatever rights target had are gone
// first: without rights in p it has the engine's defaults, as a new database has.
QList<QByteArray> PropertyStatements(PGconn* c, const QString& target, const DatabaseProperties& p);
// Gives database target the engine's default rights (no rights of its own, as a new database).
QByteArray DefaultRightsStatement(PGconn* c, const QString& target);

// A setting's value split as the engine splits a list setting ("a, \"b c\"" -> a, b c): the
// settings that hold lists of names are written back one literal per element.
QStringList SplitSettingList(const QString& value);
bool IsListSetting(const QString& name);

} // namespace VControl
