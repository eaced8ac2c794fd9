// The user list from the control program to the monitor: users whose address, number, database
// and login hold any bytes are built into records (the database shown with the session's address,
// port and start), carried in one "userlist" frame and read back by the monitor as the same
// users, with the same fields.
#include "app/CharacterReferences.h"
#include "FuzzInput.h"
#include "server/Frame.h"
#include "server/ServerClass.h"
#include "vcontrol/ControlSession.h"

#include <QDateTime>
#include <QList>
#include <QStringList>

namespace {
// A field of up to 31 bytes off the front of the input.
QByteArray field(fuzz::Input& in) {
    const int size = in.byte() % 32;
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char(in.byte());
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int users = in.byte() % 9;
    QList<QStringList> sent;
    QString list;
    const QDate today(2024, 3, 1);
    for (int u = 0; u < users; ++u) {
        QStringList fields;
        for (int f = 0; f < 4; ++f)
            fields << QString::fromUtf8(field(in));
        // The shown fields as the program makes them: whatever the names and the address, each
        // one field that begins with its name. Every other session began before today.
        const QString database = fields[2], login = fields[3];
        fields[2] = VControl::UserListSessionField(database,
                                                   QDateTime(today.addDays(-(u % 2)), QTime(u, 7, 9)), today);
        fields[3] = VControl::UserListLoginField(login, fields[0], (u * 7919 + int(database.size())) % 65536);
        FUZZ_CHECK(fields[2].startsWith(database));
        FUZZ_CHECK(fields[3].startsWith(login));
        list += VControl::UserListRecord(fields);
        sent << fields;
    }
    const QByteArray bytes = list.toUtf8();
    FUZZ_CHECK(VVuzevav::FrameSafe(bytes));

    // Whole, through the monitor's frame reader.
    VVuzevav::FrameReader reader;
    FUZZ_CHECK(reader.append(VVuzevav::EncodeFrame("userlist", bytes)));
    QByteArray frame, more;
    FUZZ_CHECK(reader.next(frame));
    FUZZ_CHECK(!reader.next(more));
    FUZZ_CHECK(reader.pending() == 0);
    const VVuzevav::Message m = VVuzevav::SplitFrame(frame);
    FUZZ_CHECK(m.keyword == "userlist" && m.data == bytes);

    // The badge's count and the list's records, field by field as the list shows them.
    const QString text = QString::fromUtf8(m.data);
    FUZZ_CHECK(VVuzevav::UserCount(QByteArrayView(m.data)) == users);
    FUZZ_CHECK(VVuzevav::UserCount(text) == users);
    const QList<QStringList> read = VVuzevav::UserRecords(text);
    FUZZ_CHECK(read.size() == users);
    for (int u = 0; u < users; ++u) {
        FUZZ_CHECK(read[u].size() == 4);
        for (int f = 0; f < 4; ++f) {
            // A NUL (which no engine name holds) reads as the replacement character.
            QString expected = sent[u][f];
            expected.replace(QChar(0), QChar(QChar::ReplacementCharacter));
            FUZZ_CHECK(CharacterReferences::Decode(read[u][f]) == expected);
        }
    }
    return 0;
}
