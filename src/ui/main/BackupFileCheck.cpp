#include "ui/main/BackupFileCheck.h"

#include "archive/BackupArchive.h"

#include <atomic>
#include <QCoreApplication>
#include <QThread>
#include <utility>

namespace mainwindow {

// What the checking thread and this object share; the thread keeps it alive until it ends.
struct BackupFileCheck::Shared {
    std::atomic<bool> stop{false};
    bool ok = false;
    QString reason;
};

BackupFileCheck::BackupFileCheck(const QString& path, Done done, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()), done_(std::move(done)) {
    // The program's end does not wait for a large file: the check ends within a moment.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { stop(); });
    thread_ = QThread::create([shared = shared_, path] {
        VControl::BackupArchive::Options options;
        options.stop = &shared->stop;
        shared->ok = VControl::BackupArchive::checkBackupFile(path, shared->reason, options);
    });
    // Delivered here, on the thread this object belongs to (the window's), after the check.
    connect(thread_, &QThread::finished, this, [this] { ended(); });
    thread_->start();
}

BackupFileCheck::~BackupFileCheck() {
    stop();
}

void BackupFileCheck::stop() {
    done_ = nullptr;
    if (!thread_) return;
    shared_->stop = true;
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

void BackupFileCheck::ended() {
    if (!thread_) return; // stopped: nobody waits for the answer
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    // done may end this object; it is called last, from a copy.
    const Done done = std::exchange(done_, nullptr);
    if (done) done(shared_->ok, shared_->reason);
}

} // namespace mainwindow
