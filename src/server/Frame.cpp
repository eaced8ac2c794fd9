#include "server/Frame.h"

#include <cstring>

namespace VVuzevav {

bool FrameSafe(QByteArrayView bytes) {
    for (char c : bytes)
        if (c == '\x00' || c == '\x01') return false;
    return true;
}

QByteArray EncodeFrame(QByteArrayView keyword, QByteArrayView data) {
    QByteArray frame;
    frame.reserve(keyword.size() + data.size() + 2);
    frame.append(keyword).append('\x01').append(data).append('\x00');
    return frame;
}

Message SplitFrame(QByteArrayView frame) {
    const qsizetype first = frame.indexOf('\x01');
    if (first < 0) return {frame.toByteArray(), {}};
    QByteArrayView rest = frame.sliced(first + 1);
    const qsizetype second = rest.indexOf('\x01');
    if (second >= 0) rest = rest.first(second);
    return {frame.first(first).toByteArray(), rest.toByteArray()};
}

bool FrameReader::append(QByteArrayView bytes) {
    // Drop what was handed out before growing, so the buffer never holds more than one
    // incomplete frame plus one read.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.remove(0, start_);
        scanned_ = qMax<qsizetype>(0, scanned_ - start_);
        tail_ = qMax<qsizetype>(0, tail_ - start_);
        start_ = 0;
    }
    buf_.append(bytes);
    // Only the bytes after the last complete frame count against the limit. They are looked at
    // only when the limit seems passed; each byte is searched at most once before tail_ moves on.
    qsizetype from = qMax(qMax(tail_, start_), scanned_);
    if (buf_.size() - qMax(tail_, start_) <= limit_) return true;
    const char* data = buf_.constData();
    while (from < buf_.size()) {
        const void* end = std::memchr(data + from, 0, size_t(buf_.size() - from));
        if (!end) break;
        from = static_cast<const char*>(end) - data + 1;
        tail_ = from;
    }
    return buf_.size() - qMax(tail_, start_) <= limit_;
}

bool FrameReader::next(QByteArrayView& frame) {
    if (scanned_ < start_) scanned_ = start_;
    // memchr itself: a frame is often a few bytes, and the search is most of the work per frame.
    const char* data = buf_.constData();
    const void* found =
        scanned_ < buf_.size() ? std::memchr(data + scanned_, 0, size_t(buf_.size() - scanned_)) : nullptr;
    if (!found) {
        scanned_ = buf_.size();
        return false;
    }
    const qsizetype end = static_cast<const char*>(found) - data;
    frame = QByteArrayView(buf_.constData() + start_, end - start_);
    start_ = end + 1;
    scanned_ = start_;
    return true;
}

bool FrameReader::next(QByteArray& frame) {
    QByteArrayView view;
    if (!next(view)) return false;
    frame = view.toByteArray();
    return true;
}

void FrameReader::clear() {
    buf_.clear();
    tail_ = 0;
    start_ = 0;
    scanned_ = 0;
}

} // namespace VVuzevav
