#pragma once
// A byte buffer written only at its end, little-endian; the tree source is assembled with it.
#include <QByteArray>
#include <QString>

class VDataMemoryBlock {
public:
    // size: the growth step (0: grow by exactly what is appended); that many bytes are reserved.
    explicit VDataMemoryBlock(qint64 size = 0);

    qint64 DataLen = 0;
    qint64 BlockSize = 0;

    // Each appending member answers the number of bytes appended (0 after a failure).
    qint64 AddUTF8(const QString& text);
    qint64 AddUInt32(quint32 value);
    qint64 AddInteger(qint64 value);
    // The bytes written so far.
    QByteArray Get() const;
    void Resize(qint64 n);
    qint64 AddString(const QByteArray& bytes);
    qint64 AddByte(qint64 value);
    // One length byte, then the bytes.
    qint64 AddPString(const QByteArray& bytes);

    qint64 reserved() const { return bytes_.size(); }

private:
    // Resize without the report: a failure reaches the appending member, which writes nothing.
    void grow(qint64 n);
    QByteArray bytes_;
};
