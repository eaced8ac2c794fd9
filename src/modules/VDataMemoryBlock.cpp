/*
 * Collects bytes in a growable array whose tail may be spare room. The appending members first
 * call grow, which enlarges the array where needed and moves DataLen to the new end, and then fill
 * the gap just before DataLen. Get cuts the spare room off again.
 */
#include "modules/VDataMemoryBlock.h"

#include "app/HandleModule.h"

#include <cstring>
#include <QtEndian>

VDataMemoryBlock::VDataMemoryBlock(qint64 size) {
    guarded("VDataMemoryBlock.Constructor", [&] {
        if (size < 0) throw platform::OutOfBoundsException(QStringLiteral("negative block size"));
        BlockSize = size;
        bytes_.resize(size);
    });
}

// DataLen moves only after the resize has succeeded, so a throw leaves it unchanged. With
// BlockSize 16, DataLen 10, 16 bytes reserved and n = 40, the 50 bytes do not fit, so 16 * (40 /
// 16 + 1) = 48 more are reserved, 64 in all.
void VDataMemoryBlock::grow(qint64 n) {
    if (n < 0) throw platform::OutOfBoundsException(QStringLiteral("negative resize"));
    if (BlockSize == 0)
        bytes_.resize(bytes_.size() + n);
    else if (bytes_.size() < DataLen + n)
        bytes_.resize(bytes_.size() + BlockSize * (n / BlockSize + 1));
    DataLen += n;
}

void VDataMemoryBlock::Resize(qint64 n) {
    guarded("VDataMemoryBlock.Resize", [&] { grow(n); });
}

qint64 VDataMemoryBlock::AddString(const QByteArray& bytes) {
    return guarded("VDataMemoryBlock.AddString", [&]() -> qint64 {
        const qint64 n = bytes.size();
        grow(n);
        if (n > 0) std::memcpy(bytes_.data() + (DataLen - n), bytes.constData(), size_t(n));
        return n;
    });
}

qint64 VDataMemoryBlock::AddUTF8(const QString& text) {
    return guarded("VDataMemoryBlock.AddUTF8", [&]() -> qint64 {
        const QByteArray utf8 = text.toUtf8();
        const qint64 n = utf8.size();
        grow(n);
        if (n > 0) std::memcpy(bytes_.data() + (DataLen - n), utf8.constData(), size_t(n));
        return n;
    });
}

qint64 VDataMemoryBlock::AddUInt32(quint32 value) {
    return guarded("VDataMemoryBlock.AddUInt32", [&]() -> qint64 {
        grow(4);
        qToLittleEndian<quint32>(value, bytes_.data() + (DataLen - 4));
        return 4;
    });
}

qint64 VDataMemoryBlock::AddInteger(qint64 value) {
    return guarded("VDataMemoryBlock.AddInteger", [&]() -> qint64 {
        grow(4);
        // Only the low 32 bits are stored: -1 becomes four 0xFF bytes and 2^32 + 5 becomes 5.
        qToLittleEndian<qint32>(qint32(quint32(quint64(value) & 0xFFFFFFFFu)), bytes_.data() + (DataLen - 4));
        return 4;
    });
}

qint64 VDataMemoryBlock::AddByte(qint64 value) {
    return guarded("VDataMemoryBlock.AddByte", [&]() -> qint64 {
        grow(1);
        bytes_[DataLen - 1] = char(quint8(quint64(value) & 0xFFu));
        return 1;
    });
}

qint64 VDataMemoryBlock::AddPString(const QByteArray& bytes) {
    return guarded("VDataMemoryBlock.AddPString", [&]() -> qint64 {
        const qint64 n = bytes.size();
        grow(1 + n);
        // grow has already counted both parts: with n = 3 and DataLen now 10, the length byte goes
        // to index 6 and the bytes to 7 to 9.
        bytes_[DataLen - n - 1] = char(quint8(n & 0xFF));
        if (n > 0) std::memcpy(bytes_.data() + (DataLen - n), bytes.constData(), size_t(n));
        return 1 + n;
    });
}

QByteArray VDataMemoryBlock::Get() const {
    return guarded("VDataMemoryBlock.Get", [&]() -> QByteArray { return bytes_.left(DataLen); });
}
