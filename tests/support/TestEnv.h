#pragma once
#include <QString>

namespace testenv {

// Points HOME, XDG_CONFIG_HOME, VUZEVAV_REGISTRY_FILE and VUZEVAV_DEBUG_LOG into a fresh
// temporary folder (with an empty Documents folder) that lives until removePrivateHome().
void makePrivateHome();
// Removes the private HOME with everything the tests left in it.
void removePrivateHome();
QString home();
QString documents();
QString registryFile();
QString debugLogFile();
// The whole debug log written so far by this process ("" when none).
QString debugLog();
// The build's runnable tree (bin/vuzevav, bin/Components/...); VUZEVAV_TEST_BIN_DIR names a
// copy of it (a run as another account, which may not reach the build tree).
QString binDir();

// While alive, this process may write no file larger than maxBytes (writes past it fail with
// EFBIG instead of killing the process): a disk that refuses a write part-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 maxBytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
    qint64 savedCur_ = 0;
};

// Runs the event loop until pred() holds or timeoutMs passes; answers pred().
template <class P> bool waitFor(P pred, int timeoutMs = 5000);

} // namespace testenv

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

template <class P> bool testenv::waitFor(P pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}
