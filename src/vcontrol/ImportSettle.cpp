#include "vcontrol/ImportStages.h"
#include "vcontrol/Sessions.h"

#include <QPair>

#include <chrono>
#include <thread>

namespace VControl {
namespace {

// Drops the databases an import replaced once it has answered: each drop makes the engine write a
// checkpoint (everything just loaded goes to disk), which the answer need not wait for. They are
// closed and noted until then, so a stop meanwhile leaves them to the next start. One drop after
// another: the next import waits for the previous one's; the program's end waits too.
class Dropper {
public:
    ~Dropper() { finish(); }
    // Waits until the drops have ended; false, with them still going on, once stop is set.
    bool wait(const std::atomic<bool>* stop) {
        while (thread_.joinable() && !done_) {
            if (stop && *stop) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        finish();
        return true;
    }
    // names: each with the id of the database that took it when it was replaced.
    void start(const EngineInfo& info, const QList<QPair<QString, quint32>>& names) {
        finish();
        done_ = false;
        thread_ = std::thread([this, info, names] {
            QString error;
            const Pg::Conn c(OpenProgramSession(info, error));
            ImportNote note(info);
            for (const auto& [name, oid] : names)
                if (c && DropNotedDatabase(c.get(), name, oid, error))
                    note.remove(ImportNote::Kind::Replaced, name);
            done_ = true;
        });
    }

private:
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread thread_;
    std::atomic<bool> done_{true};
};

Dropper& replacedDatabases() {
    static Dropper dropper;
    return dropper;
}

} // namespace

void DropReplaced(const EngineInfo& info, const QList<ImportEntry>& entries) {
    QList<QPair<QString, quint32>> replaced;
    for (const ImportEntry& e : entries)
        if (e.existed) replaced.append({e.replaced, e.targetOid});
    if (!replaced.isEmpty()) replacedDatabases().start(info, replaced);
}

bool WaitForReplacedDrops(const std::atomic<bool>* stop) {
    return replacedDatabases().wait(stop);
}

} // namespace VControl
