// Control-connection frames: the same bytes fed whole and in small pieces give the same frames;
// a frame splits into keyword and data that encode back to it; the buffer stays within its limit;
// a user list's text and byte readings count the same users (the badge and the list agree).
#include "FuzzInput.h"
#include "server/Frame.h"
#include "server/ServerClass.h"

#include <QList>

using namespace VVuzevav;

namespace {
QList<QByteArray> drain(FrameReader& reader) {
    QList<QByteArray> frames;
    QByteArray frame;
    while (reader.next(frame))
        frames << frame;
    return frames;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const qsizetype piece = in.byte() % 17 + 1;
    const qsizetype smallLimit = 16 + qsizetype(in.byte()) * 4;
    const QByteArray bytes = in.rest();

    FrameReader whole;
    FUZZ_CHECK(whole.append(bytes));
    const QList<QByteArray> frames = drain(whole);

    FrameReader pieces;
    QList<QByteArray> fromPieces;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        FUZZ_CHECK(pieces.append(bytes.mid(at, piece)));
        fromPieces << drain(pieces);
    }
    FUZZ_CHECK(frames == fromPieces);
    FUZZ_CHECK(whole.pending() == pieces.pending());

    // A small limit: the reader refuses once the unfinished frame grows past it, never before.
    FrameReader bounded(smallLimit);
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const bool ok = bounded.append(bytes.mid(at, piece));
        if (!ok) {
            FUZZ_CHECK(bounded.pending() > smallLimit);
            break;
        }
        drain(bounded);
    }

    for (const QByteArray& frame : frames) {
        FUZZ_CHECK(!frame.contains('\0'));
        const Message m = SplitFrame(frame);
        if (FrameSafe(m.keyword) && FrameSafe(m.data) && frame.count('\x01') <= 1) {
            QByteArray encoded = EncodeFrame(m.keyword, m.data);
            FUZZ_CHECK(encoded.endsWith('\0'));
            encoded.chop(1);
            const Message again = SplitFrame(encoded);
            FUZZ_CHECK(again.keyword == m.keyword && again.data == m.data);
        }
        // The "userlist" data as the monitor reads it, as bytes for the badge and as text for the list.
        const QString text = QString::fromUtf8(m.data);
        const qint64 users = UserCount(text);
        FUZZ_CHECK(users == UserCount(QByteArrayView(m.data)));
        FUZZ_CHECK(UserRecords(text).size() == users);
    }
    return 0;
}
