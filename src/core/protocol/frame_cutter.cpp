/*
 * Finds frames in received bytes by testing sync byte, length and checksum at a read offset, and
 * drops consumed bytes only after the loop.
 */
#include "protocol/frame_cutter.h"

#include "protocol/checksum.h"

#include <cstdint>

namespace zelk {

namespace {
bool isSyncByte(std::uint8_t b)
{
    return b == 0x20 || b == 0x21 || b == 0x22 || b == 0xA4;
}
} // namespace

void FrameCutter::feed(const QByteArray &chunk, const FrameHandler &onFrame)
{
    _buffer.append(chunk);
    while (_buffer.size() - _head >= 2) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(_buffer.constData()) + _head;
        const qsizetype available = _buffer.size() - _head;
        if (!isSyncByte(p[0])) {
            ++_head;
            ++_discarded;
            continue;
        }
        const int length = p[1];
        if (length == 0 || length > 253) {
            ++_head;
            ++_discarded;
            continue;
        }
        // The length byte leaves out sync, itself and the checksum, so length 5 means an 8-byte
        // frame.
        const qsizetype frameSize = length + 3;
        if (available < frameSize)
            break;
        if (crc8Maxim(p, static_cast<std::size_t>(length + 2)) != p[length + 2]) {
            ++_head;
            ++_discarded;
            continue;
        }
        // The frame is a copy and _head has moved past it before the handler runs, so a handler
        // may call clear(): the loop then sees an empty buffer and ends.
        const QByteArray frame(reinterpret_cast<const char *>(p), frameSize);
        _head += frameSize;
        if (onFrame)
            onFrame(frame);
    }
    compact();
}

void FrameCutter::clear()
{
    _buffer.clear();
    _head = 0;
}

void FrameCutter::compact()
{
    if (_head == 0)
        return;
    if (_head >= _buffer.size()) {
        _buffer.clear();
        _head = 0;
    } else if (_head >= 4096 || _head * 2 >= _buffer.size()) {
        _buffer.remove(0, _head);
        _head = 0;
    }
}

} // namespace zelk
