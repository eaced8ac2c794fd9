#pragma once
// The control connection's frame: keyword, byte 0x01, data, byte 0x00. No length field, no
// escaping, no text conversion. Shared by the monitor and the control program.
#include <QByteArray>
#include <QByteArrayView>

namespace VVuzevav {

struct Message {
    QByteArray keyword; // the frame's bytes before its first 0x01 (the whole frame when none)
    QByteArray data;    // after the first 0x01 up to a second 0x01 or the end; empty when no 0x01
};

// True when the bytes can travel inside a frame (they hold neither 0x00 nor 0x01).
bool FrameSafe(QByteArrayView bytes);
QByteArray EncodeFrame(QByteArrayView keyword, QByteArrayView data);
Message SplitFrame(QByteArrayView frame);

// Collects received bytes and hands out complete frames in arrival order, in time linear in the
// bytes received. The incomplete tail is bounded: append() answers false once it exceeds the
// limit, and the caller drops the connection.
class FrameReader {
public:
    static constexpr qsizetype kDefaultLimit = 16 * 1024 * 1024;
    explicit FrameReader(qsizetype limit = kDefaultLimit) : limit_(limit) {}

    bool append(QByteArrayView bytes);
    // Takes the next complete frame (without its 0x00) out of the buffer; false when none is complete.
    bool next(QByteArray& frame);
    // The same without copying: the view stays valid until the next append() or clear().
    bool next(QByteArrayView& frame);
    qsizetype pending() const { return buf_.size() - start_; }
    void clear();

private:
    QByteArray buf_;
    qsizetype start_ = 0;   // first byte not yet handed out
    qsizetype scanned_ = 0; // bytes before this hold no 0x00 (from start_ on)
    qsizetype tail_ = 0;    // just after the last 0x00 found (sought only when the limit seems passed)
    qsizetype limit_;
};

} // namespace VVuzevav
