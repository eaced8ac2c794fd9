#pragma once
// What the preferences window needs of a page controller (General, Server, Backup), and the
// request bookkeeping that decides which preference record a controller or dialog takes.
//
// A record reply ("kRPR") carries no request number, so a reply is matched by the server whose
// connection delivered it and by its record key: it is taken only while a request for that key
// to that server is pending, and one request takes one reply. Anything else (another server,
// a key nobody asked for, a second reply, a reply after the page was left or the window
// closed) is dropped by whoever routes it, with one report line.
#include <QString>

namespace prefs {

// What a page that waits for its record shows in place of its values.
inline QString LoadingText() {
    return QStringLiteral("Loading the server's settings\u2026");
}
// What it shows when the request could not be sent (no connection to the server).
inline QString UnreachableText() {
    return QStringLiteral("The server's settings cannot be read now.");
}
// What it shows while its server is stopped (the record may have come before or not).
inline QString StoppedText() {
    return QStringLiteral("Server not running: nothing can be changed until it runs.");
}
// What a Save says while the page waits for its record (loading, or the request not sent).
inline QString NotReadText() {
    return QStringLiteral("The server's settings have not been read yet: nothing can be saved until they are "
                          "shown.");
}

class PrefRequest {
public:
    // Sends the request (dbModule::ReadPrefs) and marks it pending; nothing is pending when it
    // could not be sent (no such server, no connection). Answers whether it was sent.
    bool Send(const QString& serverID, const QString& key);
    // Marks a request pending without sending it (the caller sent it some other way).
    void Expect(const QString& serverID, const QString& key);
    // True exactly once for a record under key from serverID (both ignoring case) while the
    // request is pending; the request is then answered and no longer pending.
    bool Take(const QString& fromServerID, const QString& key);
    // Forgets the request: a late reply is then dropped.
    void Cancel() { pending_ = false; }

    bool Pending() const { return pending_; }
    const QString& ServerID() const { return serverID_; }
    const QString& Key() const { return key_; }

private:
    QString serverID_;
    QString key_;
    bool pending_ = false;
};

} // namespace prefs

// A page controller as the window keeps it in PrefGeneral, PrefServer or PrefBackup: created
// when its page is chosen, dropped when the page is left (after the save question) or the
// window closes.
class PrefPage {
public:
    explicit PrefPage(const QString& serverID) : serverID_(serverID) {}
    virtual ~PrefPage() = default;
    PrefPage(const PrefPage&) = delete;
    PrefPage& operator=(const PrefPage&) = delete;

    // The page holds changes that leaving it would lose (asked before the save question).
    virtual bool HasChanges() = 0;
    // Saves the page; False keeps the page on screen (the controller has already said why).
    virtual bool Save() = 0;
    // The record that answered this page's request (only such a record reaches it).
    virtual void Set(const QString& record) = 0;
    // The server stopped (a request is no longer pending): the page takes no edits and says why,
    // keeping what it shows, the user's edits too.
    virtual void ServerStopped() {}
    // The server runs again: a page that takes no edits for want of its record asks for it anew.
    // The record that comes then does not paint over edits made before the stop.
    virtual void ServerRunning() {}

    // The server the controller was created for; its saves go there whatever the window shows.
    const QString& ServerID() const { return serverID_; }
    // The record key it requested ("" when it requests none, as the General page).
    const QString& RecordKey() const { return request_.Key(); }
    prefs::PrefRequest& Request() { return request_; }
    const prefs::PrefRequest& Request() const { return request_; }

protected:
    // Requests the record key from the controller's server; the reply later reaches Set.
    bool RequestRecord(const QString& key) { return request_.Send(serverID_, key); }

private:
    QString serverID_;
    prefs::PrefRequest request_;
};
