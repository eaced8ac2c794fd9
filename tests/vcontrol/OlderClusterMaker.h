#pragma once
// Clusters as servers made before had them: the initial account "vantorel" is the cluster's
// owner (the bootstrap superuser) with the installation's password "ruvik", and clients log in
// as it over TCP. Some had another owner, with that password too, and an initial account the
// steps make.
#include <QList>
#include <QString>

namespace vctest {

// SQL run on the cluster before the program first starts it, as role (over the engine's socket:
// no password) on database. Several statements run as one implicit transaction.
struct OlderStep {
    QString database;
    QString sql;
    QString role = QStringLiteral("vantorel");
};

// Makes the cluster in "<dataFolder>/database" with the engine's own initdb (as the engine's
// account when run as root) and owner as its bootstrap superuser; with steps, the engine is
// started once on it (no TCP) to run them. false (with a test failure saying why) when it could
// not be made.
bool makeOlderCluster(const QString& dataFolder, const QList<OlderStep>& steps = {},
                      const QString& owner = QStringLiteral("vantorel"));

} // namespace vctest
