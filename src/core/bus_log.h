#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk {

// What a diagnostic line is about, by its prefix. One bit each, so a filter is a mask.
enum class BusLogKind : std::uint8_t {
    Get,            // "GET : "
    Set,            // "SET : "
    SetWait,        // "SET(wait) : "
    ParamWriteWait, // "PARAM_WRITE(wait) : "
    Status,         // "STATUS : "
    A4,             // "0xA4 : "
    ServoTestA4,    // "SERVO TEST A4 : "
    IsThisYou,      // "IS THIS YOU SESSION START : ", "IS THIS YOU [k/n] : "
    Synchro,        // "SYNCHRO A4 BLOCKED (outside sweep)"
    Event,          // "CONNECT : ", "DISCONNECT : ", "SPEED : " (monitor only)
    Other,          // failures and anything else
};
inline constexpr int kBusLogKindCount = 11;
inline constexpr std::uint32_t kAllBusLogKinds = (1u << kBusLogKindCount) - 1;
constexpr std::uint32_t busLogKindBit(BusLogKind kind) { return 1u << static_cast<unsigned>(kind); }

// The kind of a line (UTF-8) by its prefix.
BusLogKind busLogKindOf(std::string_view line);
// The address byte (byte 3) of the SET, GET or STATUS frame a line carries as hex, or -1.
int busLogAddressOf(std::string_view line);

// Which addresses pass: (address AND mask) == value. A mask of 0 lets every line pass, also lines
// without a frame; otherwise a line without an address byte never passes.
struct BusLogAddressFilter
{
    int mask = 0;
    int value = 0;
    bool active() const { return mask != 0; }
    bool matches(int address) const { return !active() || (address >= 0 && (address & mask) == value); }
    bool operator==(const BusLogAddressFilter &) const = default;
};
// "" -> every line; "N" (0..63) -> ID N with any Sub ID; "N/S" (S 1..4) -> that one servo;
// "0xHH" -> that address byte. Anything else -> none.
std::optional<BusLogAddressFilter> parseBusLogAddressFilter(const QString &text);

// A bounded ring of log lines, stored compactly: per line a 64-bit time, the end of its text in
// its block's UTF-8 arena, its kind and its address, in blocks of kBlockLines lines. The oldest
// lines go once either bound is reached, the number of lines or the bytes of their text (a bus
// streaming long frames would otherwise fill far more than the usual 45 bytes a line); whole blocks
// are freed as they empty. The newest line is always kept.
class BusLogStore
{
public:
    static constexpr std::size_t kDefaultCapacity = 1'000'000;
    // 64 MiB of text: a million ordinary lines fit, a million of the longest frames' lines do not.
    static constexpr std::size_t kDefaultTextCapacity = 64u * 1024 * 1024;
    static constexpr std::size_t kBlockLines = 4096;

    explicit BusLogStore(std::size_t capacity = kDefaultCapacity, std::size_t textCapacity = kDefaultTextCapacity);
    ~BusLogStore();
    BusLogStore(const BusLogStore &) = delete;
    BusLogStore &operator=(const BusLogStore &) = delete;

    std::size_t capacity() const { return _capacity; }
    std::size_t textCapacity() const { return _textCapacity; }
    // Bytes of text of the kept lines.
    std::size_t textBytes() const { return _textBytes; }
    // How many of the oldest lines must go so that `lines` more lines of `bytes` text fit.
    std::size_t dropsToFit(std::size_t lines, std::size_t bytes) const;
    std::size_t size() const { return static_cast<std::size_t>(_endSeq - _firstSeq); }
    // Lines are numbered by a sequence number that only grows; the kept ones are [firstSeq, endSeq).
    std::uint64_t firstSeq() const { return _firstSeq; }
    std::uint64_t endSeq() const { return _endSeq; }

    // Appends one line (UTF-8); gives the number of old lines dropped to stay within the capacity.
    std::size_t append(qint64 timeUs, std::string_view utf8);
    void dropFront(std::size_t count);
    void clear();

    qint64 timeUs(std::uint64_t seq) const;
    std::string_view text(std::uint64_t seq) const;
    BusLogKind kind(std::uint64_t seq) const;
    int address(std::uint64_t seq) const;
    // Sequence numbers from `from` on whose kind is in kindMask and whose address passes.
    void collect(std::uint32_t kindMask, const BusLogAddressFilter &address, std::uint64_t from,
                 std::vector<std::uint64_t> &out) const;

    // Bytes held for the lines: blocks, their arenas' capacity and the block table.
    std::size_t bytesUsed() const;
    // An upper bound of bytesUsed() for a full store whose lines average textBytes of text.
    static std::size_t bytesBound(std::size_t capacity, std::size_t textBytes);

private:
    struct Block;
    const Block &blockOf(std::uint64_t seq, std::size_t &index) const;

    std::size_t _capacity;
    std::size_t _textCapacity;
    std::size_t _textBytes = 0;
    std::deque<std::unique_ptr<Block>> _blocks;
    std::uint64_t _blocksSeq = 0; // sequence number of the first line of the first block
    std::uint64_t _firstSeq = 0;
    std::uint64_t _endSeq = 0;
};

// The bus monitor's list: every line of the diagnostic log with its time since connecting (the
// last CONNECT line before it; before any, since the model was made), filtered by kind and address.
// Two columns, the time in milliseconds and the line. Lines arrive from any thread and are added in
// batches, one insertion per batch, so a burst of frames costs one redraw.
class BusLogModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { TimeColumn, LineColumn, ColumnCount };
    enum Role { KindRole = Qt::UserRole + 1, AddressRole };
    static constexpr int kBatchIntervalMs = 50;

    // With listen, the model takes every line of the log from now on.
    explicit BusLogModel(std::size_t capacity = BusLogStore::kDefaultCapacity, bool listen = true,
                         QObject *parent = nullptr, std::size_t textCapacity = BusLogStore::kDefaultTextCapacity);
    ~BusLogModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // The column titles, in the viewer's language.
    void setHeaders(const QString &time, const QString &line);

    // Queues a line (any thread); it shows after the next batch.
    void post(const QString &line, qint64 timeUs);
    // Adds the queued lines now.
    void flush();
    void clear();

    void setFilter(std::uint32_t kindMask, const BusLogAddressFilter &address);
    std::uint32_t kindMask() const { return _kindMask; }
    BusLogAddressFilter addressFilter() const { return _address; }
    bool filtered() const { return _kindMask != kAllBusLogKinds || _address.active(); }

    // Milliseconds since connecting, three decimals ("12.345").
    QString timeText(int row) const;
    QString lineText(int row) const;
    // "time<TAB>line", the form of copies and saved files.
    QString rowText(int row) const;
    // The rows shown, one rowText each, UTF-8, "\n" after each; the error text or none.
    std::optional<QString> saveShown(const QString &path) const;

    const BusLogStore &store() const { return _store; }
    qint64 originUs() const { return _originUs; }

signals:
    // After each batch.
    void batchAdded(int lines);

private:
    struct Pending
    {
        QString line;
        qint64 timeUs;
    };
    std::uint64_t seqOfRow(int row) const;
    void scheduleFlush();

    BusLogStore _store;
    std::uint32_t _kindMask = kAllBusLogKinds;
    BusLogAddressFilter _address;
    // While filtered: the sequence numbers shown, from _rowsHead on.
    std::vector<std::uint64_t> _rows;
    std::size_t _rowsHead = 0;
    qint64 _originUs;
    QString _headers[ColumnCount] = {QStringLiteral("Time (ms)"), QStringLiteral("Line")};

    std::mutex _pendingMutex;
    std::vector<Pending> _pending;
    bool _flushScheduled = false;
    QTimer _flushTimer;
    int _listener = 0;
};

} // namespace zelk
