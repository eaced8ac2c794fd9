#pragma once
// The statements of a dump's rights entry ("ACL", "ACL LANGUAGE", "DEFAULT ACL"), read strictly.
// An import gives them in a session of the cluster's owner, so the text must be nothing but what
// the engine's dump tool writes there: grants and revocations of privileges on one object, a
// switch of the session's user to a grantee that passed a right on and back again, and in a
// default-rights entry changes of default privileges. Anything else (a grant of a role, a string,
// a comment, any other command) refuses the entry. Each statement runs on its own, so none can
// carry another.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace VControl {

struct RightsStatement {
    QByteArray text; // the statement, without its ";"
    enum class Kind { Grant, Revoke, SetSessionUser, ResetSessionUser, DefaultPrivileges } kind = Kind::Grant;
    // Grant, Revoke, DefaultPrivileges: the roles given to or taken from, as the engine reads their
    // names ("PUBLIC" for everyone), decoded from the dump's encoding.
    QStringList grantees;
};

// Splits and reads text, a rights entry's statements in the dump's encoding ("UTF8", "LATIN1" or
// plain ASCII); defaultRights for a "DEFAULT ACL" entry. false with why when anything is not what
// the dump tool writes there.
bool ReadRightsStatements(const QByteArray& text, const QString& encoding, bool defaultRights,
                          QList<RightsStatement>& out, QString& why);

} // namespace VControl
