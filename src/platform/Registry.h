#pragma once
// The per-user registry store. Paths are written as on Windows, e.g.
// "HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations". Names compare ignoring case; sub-keys
// enumerate in case-insensitive alphabetical order; values keep the order in which they were
// first written. Values are texts or 64-bit integers; "" names a key's default value.
//
// On Linux the store is a JSON file: $VUZEVAV_REGISTRY_FILE, else
// $XDG_CONFIG_HOME/Vantorel/registry.json (~/.config when unset). The parsed file is kept and
// read again only when it changed on disk (other processes share it; a change shows as another
// inode, size or time, and a very young time is confirmed by the bytes); lookups go by a
// case-folded index, so a read costs the same for the first and the last key. Every change
// goes through the same tree and is written atomically. A file that cannot be
// read, parsed or written raises platform::RegistryAccessErrorException. A missing file is an
// empty registry.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace platform {

class Registry {
public:
    static QString filePath();
    // How often the file was read and parsed in this process (for checks of the cache).
    static quint64 fileReads();

    static bool keyExists(const QString& path);
    // Names of the direct sub-keys as stored (their own spelling), sorted ignoring case.
    // A missing key has none.
    static QStringList subKeys(const QString& path);
    // Names of the values of a key, in stored order. A missing key has none.
    static QStringList valueNames(const QString& path);
    // QString or qint64; an invalid QVariant when the key or value does not exist.
    static QVariant value(const QString& path, const QString& name);
    // Convenience: the value as text ("" when missing; integers in decimal).
    static QString text(const QString& path, const QString& name);
    // A value as value() answers it, as text() gives it.
    static QString textOf(const QVariant& value);
    // Several values of one key in one look at the file, in the order of names (as value()).
    static QList<QVariant> values(const QString& path, const QStringList& names);
    struct KeyValues {
        QString key;            // the sub-key's name as stored
        QList<QVariant> values; // in the order of names, as value()
    };
    // Every direct sub-key of path (in the order of subKeys) with the values of names, read in
    // one look at the file: a listing of many keys costs one check of the file.
    static QList<KeyValues> subKeyValues(const QString& path, const QStringList& names);

    // Creates the key and its parents when missing.
    static void createKey(const QString& path);
    // Writes a value (QString, or any integer type), creating the key when missing.
    static void setValue(const QString& path, const QString& name, const QVariant& value);
    // Writes several values of one key in one change of the file: all of them or none.
    static void setValues(const QString& path, const QList<QPair<QString, QVariant>>& values);
    static void deleteValue(const QString& path, const QString& name);
    // Deletes a key with everything below it. Deleting a missing key is a failure.
    static void deleteKey(const QString& path);
};

} // namespace platform
