/*
 * Turns preference reads and writes into frames for one server's control program, found by its ID;
 * false means nothing was sent.
 */
#include "server/dbModule.h"

#include "app/BuilderModule.h"
#include "app/Keyword.h"
#include "platform/DebugLog.h"
#include "server/VVuzevav.h"

namespace dbModule {

bool ReadPrefs(const QString& serverID, const QString& key) {
    const qint64 n = VVuzevav::ServerNum(serverID);
    // Servers are numbered from 1, so 0 means an unknown ID.
    if (n == 0) return false;
    return VVuzevav::Server.at(n)->Send(Keyword::ReadPref, key);
}

bool WritePrefs(const QString& serverID, const QString& key, const QString& record, bool flag) {
    const qint64 n = VVuzevav::ServerNum(serverID);
    if (n == 0) return false;
    const QChar separator(0x02);
    // A 0x02 inside key or record would look like the separator: key "a", 0x02, "b" would make
    // four fields instead of three.
    if (key.contains(separator) || record.contains(separator)) {
        platform::writeDebugLog(
            QStringLiteral("dbModule.WritePrefs: record %1 of server %2 not sent: it holds byte 0x02")
                .arg(key, serverID));
        return false;
    }
    return VVuzevav::Server.at(n)->Send(Keyword::WritePref, key + separator + record + separator +
                                                                BuilderModule::ConvertBool(flag));
}

} // namespace dbModule
