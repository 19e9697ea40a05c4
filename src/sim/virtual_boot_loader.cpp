/*
 * Answers firmware-update frames as a servo would, first as its running application and then as
 * the boot loader behind it. receive() drops what arrives during a restart or an erase, strips the
 * envelope and passes the body to the handler for the current mode. A transfer runs REQUEST,
 * BLOCK, COMMIT: the first fixes session, size and CRC, the second fills _flash in sequence order,
 * and the third checks the whole image before switching back to the application. The caller
 * supplies the time and has to carry out the delay and restart named in the Outcome.
 */
#include "sim/virtual_boot_loader.h"

#include "protocol/frames.h"

#include <algorithm>

namespace zelk {

namespace {

constexpr int kTag = 0x01;
constexpr int kRequest = 0xA0;
constexpr int kBlock = 0xA1;
constexpr int kCommit = 0xA2;
constexpr int kStatus = 0xA3;
constexpr int kRequestLead = 0x02;
// Lead byte, product code (2), two bytes that are not looked at, session (4), size (4) and CRC (4)
// add up to 17.
constexpr int kRequestLength = 17;
// Session, sequence and flash address (4 bytes each) and the data count (1); the data starts at
// offset 13.
constexpr int kBlockHeader = 13;
constexpr int kCommitLength = 8;

// Error codes of the boot loader's replies.
enum Error { None = 0, Format = 1, Product = 2, Size = 3, Session = 4, Sequence = 5, Address = 7, Flash = 8, Crc = 9,
             State = 10, Vector = 11 };

// Results: what the reply answers.
enum Result { Status = 0, Accepted = 1, Erased = 2, Written = 3, Committed = 4 };

// Goes through uint8_t because char may be signed: 0xA0 would then read as -96 and match no order.
// The index is not checked, so callers test the length first.
int byteAt(const QByteArray &bytes, qsizetype i) { return static_cast<std::uint8_t>(bytes[i]); }

std::uint32_t be32(const QByteArray &bytes, qsizetype at)
{
    return (std::uint32_t(byteAt(bytes, at)) << 24) | (std::uint32_t(byteAt(bytes, at + 1)) << 16)
           | (std::uint32_t(byteAt(bytes, at + 2)) << 8) | std::uint32_t(byteAt(bytes, at + 3));
}

// Words inside the image are little-endian, while numbers in the frames are big-endian (be32).
std::uint32_t le32(const QByteArray &bytes, qsizetype at)
{
    return std::uint32_t(byteAt(bytes, at)) | (std::uint32_t(byteAt(bytes, at + 1)) << 8)
           | (std::uint32_t(byteAt(bytes, at + 2)) << 16) | (std::uint32_t(byteAt(bytes, at + 3)) << 24);
}

void putBe32(QByteArray &out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((v >> shift) & 0xFF));
}

// The boot loader's own CRC-32 (the zlib/PNG one), bit by bit as a small MCU without tables does it.
std::uint32_t crc32Of(const QByteArray &bytes, qsizetype length)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (qsizetype i = 0; i < length; ++i) {
        crc ^= static_cast<std::uint8_t>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

} // namespace

bool VirtualBootLoader::isFwupFrame(const QByteArray &frame)
{
    // Keeps the reads of bytes 0, 2 and 4 inside the frame and leaves receive() a body of at least
    // 2 bytes (8 - 6).
    if (frame.size() < 8)
        return false;
    const int syncByte = byteAt(frame, 0);
    const int o = byteAt(frame, 4);
    return (syncByte == sync::Set || syncByte == sync::Get) && byteAt(frame, 2) == kTag && o >= 0xA0 && o <= 0xA4;
}

VirtualBootLoader::Outcome VirtualBootLoader::receive(const QByteArray &frame, int address, int productCode,
                                                      double nowMs)
{
    if (!listening(nowMs) || !isFwupFrame(frame))
        return {};
    const int syncByte = byteAt(frame, 0);
    const int o = byteAt(frame, 4);
    // Body after the order byte, without the checksum.
    const QByteArray payload = frame.mid(5, frame.size() - 6);
    if (_mode == Mode::Application)
        return inApplication(syncByte, o, payload, address, nowMs);
    return inBootLoader(syncByte, o, payload, address, productCode, nowMs);
}

void VirtualBootLoader::powerCycle()
{
    _deafUntilMs = 0.0;
    _probes = 0;
    _lostOnce = false;
    if (_mode == Mode::BootLoader) {
        // Only the erased flags survive; the session lived in RAM.
        _state = 0;
        _session = 0;
        _nextSequence = 0;
        _received = 0;
    }
}

// Reports the counters as they are at the moment of the call, so a handler must update them first,
// unless it means to report the older values.
QByteArray VirtualBootLoader::reply(int address, int o, int result, int error) const
{
    QByteArray payload;
    payload.append(static_cast<char>(result));
    payload.append(static_cast<char>(error));
    payload.append(static_cast<char>(_state));
    // A zero size would divide by zero. The product fits in 32 bits because _received is at most
    // 92160, which gives 9216000; 46080 of 92160 bytes reports 50.
    payload.append(static_cast<char>(_size == 0 ? 0 : std::min<std::uint32_t>(100, _received * 100 / _size)));
    putBe32(payload, _session);
    putBe32(payload, _nextSequence);
    putBe32(payload, _received);
    putBe32(payload, _size);
    return buildEnvelopeFrame(sync::Status, kTag, address, o, payload);
}

VirtualBootLoader::Outcome VirtualBootLoader::inApplication(int syncByte, int o, const QByteArray &payload,
                                                            int address, double nowMs)
{
    if (o == kStatus && syncByte == sync::Get)
        return {reply(address, o, Status, None)};
    if (o != kRequest || syncByte != sync::Set)
        return {reply(address, o, Status, State)};
    // Both fault replies come before the format check and leave the mode alone, so even a
    // malformed REQUEST gets them.
    if (_faults.applicationRejects)
        return {reply(address, o, Status, *_faults.applicationRejects)};
    if (_faults.applicationResult)
        return {reply(address, o, *_faults.applicationResult, None)};
    if (payload.size() != kRequestLength || byteAt(payload, 0) != kRequestLead)
        return {reply(address, o, Status, Format)};
    // The reply leaves at the application's rate; then the servo restarts into its boot loader.
    Outcome out{reply(address, o, Accepted, None)};
    // The application has checked just the length and lead byte. Product and size are checked when
    // the boot loader gets a REQUEST of its own.
    out.then = Then::EnterBootLoader;
    _mode = Mode::BootLoader;
    _deafUntilMs = nowMs + _timings.restartMs;
    _probes = 0;
    _lostOnce = false;
    _state = 0;
    return out;
}

VirtualBootLoader::Outcome VirtualBootLoader::inBootLoader(int syncByte, int o, const QByteArray &payload,
                                                           int address, int productCode, double nowMs)
{
    if (_faults.bootLoaderSilent)
        return {};
    if (o == kStatus && syncByte == sync::Get) {
        // Counted before the comparison: with answerFromProbe at 3, two queries meet silence and
        // the third is answered.
        ++_probes;
        if (_probes < _faults.answerFromProbe)
            return {};
        return {reply(address, o, Status, None)};
    }
    if (syncByte != sync::Set)
        return {reply(address, o, Status, Format)};
    switch (o) {
    case kRequest: return onRequest(payload, address, productCode, nowMs);
    case kBlock: return onBlock(payload, address);
    case kCommit: return onCommit(payload, address, productCode, nowMs);
    default: return {reply(address, o, Status, State)};
    }
}

VirtualBootLoader::Outcome VirtualBootLoader::onRequest(const QByteArray &payload, int address, int productCode,
                                                        double nowMs)
{
    if (_faults.bootLoaderRejects)
        return {reply(address, kRequest, Status, *_faults.bootLoaderRejects)};
    if (payload.size() != kRequestLength || byteAt(payload, 0) != kRequestLead)
        return {reply(address, kRequest, Status, Format)};
    // An image for another product is refused before anything is erased; the boot loader keeps
    // waiting for the right one.
    if (byteAt(payload, 1) * 256 + byteAt(payload, 2) != productCode)
        return {reply(address, kRequest, Status, Product)};
    const std::uint32_t size = be32(payload, 9);
    // The region holds 0x0801A800 - 0x08004000 = 92160 bytes; this limit is what later keeps the
    // block writes inside _flash.
    if (size == 0 || size > kFlashEnd - kFlashStart)
        return {reply(address, kRequest, Status, Size)};
    // A new REQUEST always starts over, whatever the previous transfer left behind.
    _requestProduct = byteAt(payload, 1) * 256 + byteAt(payload, 2);
    _session = be32(payload, 5);
    _size = size;
    _crc = be32(payload, 13);
    // Fills the whole region rather than _size bytes, so _flash has the same length for any image.
    _flash = QByteArray(qsizetype(kFlashEnd - kFlashStart), char(0xFF));
    _nextSequence = 0;
    _received = 0;
    _state = 1;
    _installedVersion.reset();
    // Erasing stalls the MCU: it hears nothing until the reply goes out.
    _deafUntilMs = nowMs + _timings.eraseMs;
    // The reply is built now, already showing state 1, and is handed over with the erase time as
    // its delay. For a REQUEST at 1000 ms and 1500 ms of erasing, frames are heard again from 2500
    // ms.
    return {reply(address, kRequest, Erased, None), _timings.eraseMs};
}

VirtualBootLoader::Outcome VirtualBootLoader::onBlock(const QByteArray &payload, int address)
{
    // After a restart or power cycle the state is 0, so blocks are refused until a new REQUEST has
    // erased the flash.
    if (_state != 1 && _state != 2)
        return {reply(address, kBlock, Status, State)};
    if (payload.size() < kBlockHeader)
        return {reply(address, kBlock, Status, Format)};
    const std::uint32_t session = be32(payload, 0);
    const std::uint32_t sequence = be32(payload, 4);
    const std::uint32_t flashAddress = be32(payload, 8);
    const int n = byteAt(payload, 12);
    if (session != _session)
        return {reply(address, kBlock, Status, Session)};
    if (n < 1 || n > kMaxBlock || payload.size() != kBlockHeader + n)
        return {reply(address, kBlock, Status, Format)};
    // Without the test for 0, 0 - 1 would wrap to 0xFFFFFFFF and that number would pass as a
    // repeat. With 3 expected, a second block 2 is confirmed but not stored, since storing it
    // would count its bytes twice.
    if (_nextSequence > 0 && sequence == _nextSequence - 1) {
        // The sender did not hear our reply and sent the block again: it is written already.
        return {reply(address, kBlock, Written, None)};
    }
    if (sequence != _nextSequence)
        return {reply(address, kBlock, Status, Sequence)};
    // Nothing is stored or advanced before this point, so a retry of the block meets the same
    // refusal.
    if (static_cast<int>(sequence) == _faults.rejectBlockAt)
        return {reply(address, kBlock, Status, Flash)};
    // Blocks must join without gaps: after two full blocks of 230 bytes the next belongs at
    // 0x08004000 + 460 = 0x080041CC.
    if (flashAddress != kFlashStart + _received)
        return {reply(address, kBlock, Status, Address)};
    if (_received + std::uint32_t(n) > _size)
        return {reply(address, kBlock, Status, Size)};

    _flash.replace(qsizetype(_received), n, payload.mid(kBlockHeader, n));
    // One flipped bit is enough, as a CRC-32 detects any single-bit error. The block is still
    // confirmed, and the damage shows up at COMMIT.
    if (_faults.corruptFlash && sequence == 0)
        _flash[qsizetype(_received)] = static_cast<char>(_flash[qsizetype(_received)] ^ 0x01);
    _received += std::uint32_t(n);
    _state = 2;
    if (static_cast<int>(sequence) == _faults.wrongNextSequenceAt) {
        // Asks for the block it was just given.
        Outcome out{reply(address, kBlock, Written, None)};
        // Advanced after the reply was built: for block 5 the reply names 5 while the boot loader
        // itself now expects 6.
        ++_nextSequence;
        return out;
    }
    ++_nextSequence;
    // The block counts as written, so the sender's repeat is answered by the branch for repeats
    // above. A new REQUEST does not clear _lostOnce; a power cycle or a restart from the
    // application does.
    if (static_cast<int>(sequence) == _faults.loseBlockReplyOnce && !_lostOnce) {
        _lostOnce = true;
        return {};
    }
    return {reply(address, kBlock, Written, None)};
}

VirtualBootLoader::Outcome VirtualBootLoader::onCommit(const QByteArray &payload, int address, int productCode,
                                                       double nowMs)
{
    if (_faults.ignoreCommit)
        return {};
    // State 2 means at least one block was stored, so the checks below do not read an empty
    // _flash. A refused COMMIT leaves the state at 2, and the sender may try again or start over.
    if (_state != 2)
        return {reply(address, kCommit, Status, State)};
    if (payload.size() != kCommitLength)
        return {reply(address, kCommit, Status, Format)};
    if (be32(payload, 0) != _session)
        return {reply(address, kCommit, Status, Session)};
    // The sender names its last block: with blocks 0 to 9 stored, 9 + 1 equals _nextSequence.
    if (be32(payload, 4) + 1 != _nextSequence)
        return {reply(address, kCommit, Status, Sequence)};
    if (_received != _size)
        return {reply(address, kCommit, Status, Size)};
    // Covers the first _size bytes; the 0xFF fill behind them is not part of the image.
    if (crc32Of(_flash, _size) != _crc)
        return {reply(address, kCommit, Status, Crc)};
    // The identity block at 0x200: magic "FWID", product code, version.
    if (_size < 0x20C || le32(_flash, 0x200) != 0x46574944u)
        return {reply(address, kCommit, Status, Product)};
    // The REQUEST carried just the sender's claim about the product; this is the code inside the
    // image, and both must match the servo.
    const std::uint32_t imageProduct = le32(_flash, 0x204);
    if (imageProduct != std::uint32_t(productCode) || _requestProduct != productCode)
        return {reply(address, kCommit, Status, Product)};
    const std::uint32_t stackPointer = le32(_flash, 0);
    if (stackPointer < 0x20000001u || stackPointer > 0x20007FC0u)
        return {reply(address, kCommit, Status, Vector)};

    // Set so that the reply carries state 3; it is back to 0 before the method returns.
    _state = 3;
    Outcome out{reply(address, kCommit, Committed, None)};
    out.then = Then::StartApplication;
    _installedVersion = static_cast<int>(le32(_flash, 0x208) & 0xFFFF);
    _mode = Mode::Application;
    _deafUntilMs = nowMs + _timings.rebootMs;
    _state = 0;
    // Removed last, so the installation and restart stand. A COMMIT repeated after the reboot
    // reaches the application, which answers with a State error.
    if (_faults.loseCommitReply)
        out.reply.reset();
    return out;
}

} // namespace zelk
