#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>

#include <optional>
#include <vector>

namespace zelk {

// Named ways a servo misbehaves in synchro learning and table read-back.
enum class SynchroFault {
    None,
    // Acknowledges FOC_LEARNING = 1 but keeps reporting 0.
    NeverConfirmsLearning,
    // Ignores the first FOC_LEARNING = 1 (reports 0) and takes the second one.
    ConfirmsOnSecondSet,
    // The first answer for each chunk offset counts 28 values; asking again gets a good chunk.
    ChunkCountTooLarge,
    // The first answer for each chunk offset carries one value fewer than its count says.
    ChunkWrongLength,
    // The first answer for each chunk offset echoes the offset before it.
    ChunkWrongOffset,
    // Never answers a chunk request.
    TableNeverLoads,
};

// The learning side of a FOC servo: order 0xC0 clears, FOC_LEARNING switches learning on and off,
// and while learning the servo builds a 1024-entry correction table from the position commands it
// hears. Its own mechanics (an offset and a slight slope, by Sub ID) make its table differ from
// the diagonal of no correction.
class VirtualSynchro
{
public:
    static constexpr int kTableLength = 1024;
    static constexpr int kIndexStep = 4; // entry i belongs to position 4 x i on the 0..4095 scale
    static constexpr int kMaxChunkValues = 27;

    explicit VirtualSynchro(int subId = 1);

    // Correction in 0..4095 units: value = position + offset + slope x (position - 2048).
    void setMechanics(double offset, double slope);
    double offset() const { return _offset; }
    double slope() const { return _slope; }
    // A new fault spoils the first answer of every offset afresh.
    void setFault(SynchroFault fault)
    {
        _fault = fault;
        _spoiledOffsets.clear();
    }
    SynchroFault fault() const { return _fault; }

    // Order 0xC0: forgets the learned table.
    void clear();
    // A SET of FOC_LEARNING; gives the flag the servo reports afterwards.
    int setLearning(int value);
    int learningFlag() const { return _flag; }
    bool learning() const { return _flag == 1; }
    // A position command (0..65535) heard on the bus; learned from only while learning.
    void hearPosition(int position);
    // The table in 0..4095 units: identity before learning; outside the learned part, flat at the
    // nearest learned entry.
    QList<double> table() const;
    int learnedEntries() const;

    // Interactive use: where the user's hand has put a free surface, a different place each time.
    int nextPretendHandPosition();

    // The reply to a chunk request (GET of order 0xBF with the offset in bytes 5 and 6).
    std::optional<QByteArray> chunkReply(int address, int byte5, int byte6);

private:
    void learnAt(double position12);

    double _offset = 0.0;
    double _slope = 0.0;
    SynchroFault _fault = SynchroFault::None;
    int _flag = 0;
    int _onRequests = 0; // FOC_LEARNING = 1 requests since learning was last off
    std::vector<std::optional<double>> _learned;
    std::optional<double> _lastHeard; // 0..4095 scale, the previous position while learning
    QSet<int> _spoiledOffsets;
    int _pretendHandMoves = 0;
};

} // namespace zelk
