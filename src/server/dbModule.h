#pragma once
// Requests for a server's preference records ("%serversetup", "%backup", "%ipfilter") over the
// control connection. The answer arrives later as "kRPR" and goes to PrefPanel()->SetV.
#include <QString>

namespace dbModule {

// Sends "kRPR" with key to the server whose ID equals serverID (ignoring case). False when no
// such server, no connection to send on, or key unusable; nothing is reported then.
bool ReadPrefs(const QString& serverID, const QString& key);
// Sends "kWPR" with key 0x02 record 0x02 "1"/"0". A key or record holding byte 0x02 (which
// would cut the record short at the server) is refused and reported; answers whether it was sent.
bool WritePrefs(const QString& serverID, const QString& key, const QString& record, bool flag);

} // namespace dbModule
