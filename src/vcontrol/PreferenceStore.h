#pragma once
// The server's own preference records ("%serversetup", "%backup", "%ipfilter"), one file each
// in "<data>/Preferences". Only these keys are known; a key never becomes a path by itself.
#include <QByteArray>
#include <QString>

namespace VControl {

class PreferenceStore {
public:
    explicit PreferenceStore(QString dataFolder)
        : folder_(std::move(dataFolder) + QStringLiteral("/Preferences")) {}

    // The canonical spelling of a known key (compared ignoring case), "" for any other.
    static QString canonicalKey(const QString& key);

    // The stored record, empty when none is stored. Unknown keys read as empty.
    QByteArray read(const QString& key) const;
    // Stores the record atomically (the old one stays whole until the new one is complete).
    bool write(const QString& key, const QByteArray& record, QString& error) const;

private:
    QString fileFor(const QString& canonical) const;
    QString folder_;
};

} // namespace VControl
