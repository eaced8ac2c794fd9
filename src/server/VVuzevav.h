#pragma once
// The configured servers: the list read from the registry, the first connections at start-up and
// the lookups from a server's ID to its number.
#include "app/OneBased.h"
#include "server/Configuration.h"
#include "server/ServerClass.h"

#include <memory>
#include <QString>

class QObject;

namespace VVuzevav {

// Control program version passed on its command line.
inline const QString VControlVersionArgument = QStringLiteral("8080200");

// The configured servers, numbered from 1 in the registry's order; element 0 stays empty.
extern OneBased<std::shared_ptr<ServerClass>> Server;

// Rebuilds Server from the registry, taking each previous server object over by its ID, then
// starts the auto-start servers that are not running. reload: false at start-up, true after a
// configuration was added or removed. A registry failure ends the read quietly (nothing is
// started); configurations with an unusable ID or BasePort are skipped and reported.
// when: Now starts them at the end of the read; AfterConnectionAttempt (the program's start-up,
// before TryVControlConnection) lets each one's first connection attempt decide: a control
// program that answers on BasePort + 3 is taken over, and only a server that did not answer is
// started.
enum class AutoStart { Now, AfterConnectionAttempt };
void ReadConfigurations(bool reload, AutoStart when = AutoStart::Now);

// For each server in number order: an outgoing connection to a control program that may run.
// The attempts are queued and made in that order, at most MaxAttemptsAtOnce at a time, each
// ended after ConnectorClass::ConnectAttemptMs by one shared scan; the auto-start servers that
// were not reached are started, in number order, once every server has been tried. Returns at
// once: the outcomes arrive from the event loop.
void TryVControlConnection();
inline int MaxAttemptsAtOnce = 32;

// The same, begun once window has painted for the first time (at the latest after
// FirstPaintWaitMs, or at once without a window), so that a long list is shown before its
// servers are tried. Until its attempt ends a server shows what it showed before: not running.
void TryVControlConnectionAfterFirstPaint(QObject* window);
inline int FirstPaintWaitMs = 2000;

// True once the start-up's attempts have all ended and its auto-starts were made (and before
// TryVControlConnection was ever called).
bool ConnectionAttemptsSettled();

// For ServerClass: an outgoing attempt was made (its time limit is kept here) or has ended.
void WatchConnectionAttempt(const std::shared_ptr<ServerClass>& server);
void ConnectionAttemptFinished(const ServerClass* server);
// For ServerClass: while the start-up's attempts run, an auto-start server that was not reached
// waits for the end of all of them; false when none run (start it now).
bool DeferAutoStart(const std::shared_ptr<ServerClass>& server);

// Number of the first server whose ID equals id ignoring case; 0 when none. Failures pass on.
qint64 ServerNum(const QString& id);
// The same number; reports a failure itself ("VVuzevav.GetServerNumByID") and answers 0.
qint64 GetServerNumByID(const QString& id);

} // namespace VVuzevav
