#pragma once

#include <QByteArray>
#include <functional>

namespace zelk {

// Cuts a received byte stream into verified frames. After any fault (unknown sync byte, impossible
// length, checksum mismatch) it advances by exactly one byte, so a frame that starts inside the bytes
// of a damaged one is still found. Incomplete frames stay buffered until more bytes arrive.
//
// Consumed bytes are skipped with a read offset and compacted in bulk, so the cost stays linear in
// the input even when a large chunk of garbage arrives.
class FrameCutter
{
public:
    using FrameHandler = std::function<void(const QByteArray &frame)>;

    // Appends the chunk and hands every complete, verified frame to onFrame, in order. A frame is
    // handed over before the next one is cut.
    void feed(const QByteArray &chunk, const FrameHandler &onFrame);

    // Bytes received but not yet consumed.
    qsizetype pendingSize() const { return _buffer.size() - _head; }
    QByteArray pendingBytes() const { return _buffer.mid(_head); }
    // Bytes skipped as belonging to no frame, since this cutter was made (a clear keeps the count):
    // replies of two servos talking over each other end up here.
    qint64 discardedBytes() const { return _discarded; }
    void clear();

private:
    void compact();

    QByteArray _buffer;
    qsizetype _head = 0;
    qint64 _discarded = 0;
};

} // namespace zelk
