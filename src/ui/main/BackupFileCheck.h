#pragma once
// The file chosen for a restore, checked on a thread of its own before anything is stopped for
// it: a large backup is read whole while the window goes on answering.
#include <functional>
#include <memory>
#include <QObject>
#include <QString>

class QThread;

namespace mainwindow {

class BackupFileCheck : public QObject {
public:
    // Runs on this object's thread once the check has ended, never after stop() or this object's
    // end: whether a restore can use the file, else the reason it cannot.
    using Done = std::function<void(bool ok, const QString& reason)>;
    // Starts checking path at once.
    BackupFileCheck(const QString& path, Done done, QObject* parent = nullptr);
    ~BackupFileCheck() override; // stop()
    BackupFileCheck(const BackupFileCheck&) = delete;
    BackupFileCheck& operator=(const BackupFileCheck&) = delete;

    // Ends the check within a moment and waits for it; done is not called. Also when the
    // application quits.
    void stop();
    bool running() const { return thread_ != nullptr; }

private:
    struct Shared;
    void ended();
    std::shared_ptr<Shared> shared_;
    QThread* thread_ = nullptr;
    Done done_;
};

} // namespace mainwindow
