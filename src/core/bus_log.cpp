/*
 * Takes log lines posted from other threads, files them in a bounded in-memory store and shows
 * them as a filterable two-column table. A posted line waits in a locked pending list until a
 * timer starts one flush on the model's thread, which drops the oldest lines, appends the new ones
 * and tells the views. The store keeps lines in fixed-size blocks and names each by a sequence
 * number that goes on counting after drops and clears. Without a filter a row is an offset from
 * the oldest kept number; with one, a sorted list of matching numbers stands between rows and
 * store. Only the pending list and its scheduled flag are guarded by the mutex, so all the rest
 * belongs to the model's thread.
 */
#include "bus_log.h"

#include "log.h"

#include <QSaveFile>
#include <QThread>

#include <algorithm>

namespace zelk {

// ---------------------------------------------------------------- classification

namespace {
// substr cuts the length to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Milliseconds with three decimals from microseconds, without rounding through a double.
QString millisText(qint64 us)
{
    // The sign is set aside first: -5 / 1000 is 0 and would lose it, and the remainder would be
    // negative. So -5 gives "-0.005" and 1234567 gives "1234.567".
    const bool negative = us < 0;
    const qint64 a = negative ? -us : us;
    QString text = QString::number(a / 1000) + QLatin1Char('.')
                   + QString::number(a % 1000).rightJustified(3, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + text : text;
}
} // namespace

// The prefix has to stand at the very start and in the same case. A text that matches none is
// Other, so each line gets exactly one kind.
BusLogKind busLogKindOf(std::string_view s)
{
    // Longest prefixes first where one begins another ("SET : " and "SET(wait) : " do not).
    if (startsWith(s, "STATUS : "))
        return BusLogKind::Status;
    if (startsWith(s, "GET : "))
        return BusLogKind::Get;
    if (startsWith(s, "SET : "))
        return BusLogKind::Set;
    if (startsWith(s, "SET(wait) : "))
        return BusLogKind::SetWait;
    if (startsWith(s, "PARAM_WRITE(wait) : "))
        return BusLogKind::ParamWriteWait;
    if (startsWith(s, "0xA4 : "))
        return BusLogKind::A4;
    if (startsWith(s, "SERVO TEST A4 : "))
        return BusLogKind::ServoTestA4;
    if (startsWith(s, "IS THIS YOU SESSION START : ") || startsWith(s, "IS THIS YOU ["))
        return BusLogKind::IsThisYou;
    if (startsWith(s, "SYNCHRO A4 BLOCKED"))
        return BusLogKind::Synchro;
    // Because only the start is compared, "DISCONNECT : " is not taken for "CONNECT : ".
    if (startsWith(s, "CONNECT : ") || startsWith(s, "DISCONNECT : ") || startsWith(s, "SPEED : "))
        return BusLogKind::Event;
    return BusLogKind::Other;
}

// Reads the address out of the hex dump after the first " : ", or gives -1 when there is none.
// "SET : 20 05 00 43" yields the bytes 0x20, 0x05, 0x00 and 0x43, so the result is 67.
int busLogAddressOf(std::string_view s)
{
    const std::size_t colon = s.find(" : ");
    if (colon == std::string_view::npos)
        return -1;
    std::string_view hex = s.substr(colon + 3);
    // Two hex digits per byte, one blank between bytes, nothing else.
    int bytes[4] = {};
    int count = 0;
    std::size_t i = 0;
    while (count < 4) {
        // Written as a sum because i can stand one past the end after the last pair, where size()
        // - i would wrap round. Fewer than four bytes end here.
        if (i + 2 > hex.size())
            return -1;
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        // A pair must be followed by a blank or the end of the text, so a longer hex word is
        // refused. Text behind the fourth pair is not looked at further.
        if (i + 2 < hex.size() && hex[i + 2] != ' ')
            return -1;
        bytes[count++] = hi * 16 + lo;
        i += 3;
    }
    if (bytes[0] < 0x20 || bytes[0] > 0x22)
        return -1; // only SET, GET and STATUS frames carry the address in byte 3
    return bytes[3];
}

// Accepts "0x43" for one whole address, "3/2" for id and sub-number, or a plain decimal id. Empty
// input gives the default filter, while nullopt means the input could not be read, so callers must
// keep the two apart.
std::optional<BusLogAddressFilter> parseBusLogAddressFilter(const QString &input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return BusLogAddressFilter{};
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        // A bare "0x" leaves nothing to convert and fails; "0x-1" does convert, so the lower bound
        // is needed as well.
        const int value = text.mid(2).toInt(&ok, 16);
        if (!ok || text.size() < 3 || value < 0 || value > 0xFF)
            return std::nullopt;
        return BusLogAddressFilter{0xFF, value};
    }
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        bool idOk = false, subOk = false;
        const int id = text.left(slash).trimmed().toInt(&idOk);
        const int sub = text.mid(slash + 1).trimmed().toInt(&subOk);
        if (!idOk || !subOk || id < 0 || id > 63 || sub < 1 || sub > 4)
            return std::nullopt;
        // The sub-number fills the two bits above the six-bit id: "3/2" gives 1 * 64 + 3 = 67, and
        // the largest input, "63/4", gives 255, still one byte.
        return BusLogAddressFilter{0xFF, (sub - 1) * 64 + id};
    }
    const int id = text.toInt(&ok);
    if (!ok || id < 0 || id > 63)
        return std::nullopt;
    // The mask 0x3F covers just the six id bits, so id 3 stands for 3, 67, 131 and 195, whichever
    // the sub-number.
    return BusLogAddressFilter{0x3F, id};
}

// ---------------------------------------------------------------- store

struct BusLogStore::Block
{
    // Parallel arrays, all indexed by the line's place in the block; entries from count onwards
    // are not filled yet.
    qint64 times[kBlockLines];
    // 32-bit offsets, so the text of one block has to stay below 4 GiB.
    std::uint32_t ends[kBlockLines]; // end of each line's text in `text`
    // Signed and wider than a byte, to hold 0 to 255 as well as -1 for no address.
    std::int16_t addresses[kBlockLines];
    BusLogKind kinds[kBlockLines];
    std::size_t count = 0;
    std::string text;

    std::string_view line(std::size_t i) const
    {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
};

// At least one line is kept even when the capacity is given as 0; flush relies on this for a
// non-empty insert range.
BusLogStore::BusLogStore(std::size_t capacity, std::size_t textCapacity)
    : _capacity(std::max<std::size_t>(capacity, 1)), _textCapacity(textCapacity)
{
}

BusLogStore::~BusLogStore() = default;

// Adds the line first and then drops what no longer fits, returning how many old lines went. The
// new line itself stays, even if it alone exceeds the text capacity.
std::size_t BusLogStore::append(qint64 timeUs, std::string_view utf8)
{
    if (_blocks.empty() || _blocks.back()->count == kBlockLines) {
        auto block = std::make_unique<Block>();
        // Size the arena from the block before, so its capacity stays close to what it holds.
        const std::size_t previous = _blocks.empty() ? 0 : _blocks.back()->text.size();
        // A previous block of 16000 bytes reserves 17000 here; the first block assumes 32 bytes a
        // line.
        block->text.reserve(previous ? previous + previous / 16 : kBlockLines * 32);
        if (_blocks.empty())
            _blocksSeq = _endSeq;
        _blocks.push_back(std::move(block));
    }
    Block &b = *_blocks.back();
    const std::size_t i = b.count;
    b.text.append(utf8);
    b.times[i] = timeUs;
    b.ends[i] = static_cast<std::uint32_t>(b.text.size());
    b.kinds[i] = busLogKindOf(utf8);
    b.addresses[i] = static_cast<std::int16_t>(busLogAddressOf(utf8));
    b.count = i + 1;
    ++_endSeq;
    _textBytes += utf8.size();
    const std::size_t dropped = dropsToFit(0, 0);
    if (dropped > 0)
        dropFront(dropped);
    return dropped;
}

// Tells how many of the oldest lines must go before the given number of lines and bytes is added,
// and changes nothing. With capacity 100, 98 lines held and 5 to come, the line limit alone asks
// for 3.
std::size_t BusLogStore::dropsToFit(std::size_t lines, std::size_t bytes) const
{
    std::size_t drop = size() + lines > _capacity ? std::min(size(), size() + lines - _capacity) : 0;
    if (_textBytes + bytes <= _textCapacity)
        return drop;
    // Oldest first, until the text fits; with no new line the newest kept line stays whatever its size.
    std::size_t freed = 0;
    // The lines already given up for the line limit free their text too, so count it before
    // dropping more for the byte limit.
    for (std::uint64_t seq = _firstSeq; seq < _firstSeq + drop; ++seq)
        freed += text(seq).size();
    const std::size_t keep = lines == 0 ? 1 : 0;
    while (drop + keep < size() && _textBytes - freed + bytes > _textCapacity)
        freed += text(_firstSeq + drop++).size();
    return drop;
}

void BusLogStore::dropFront(std::size_t count)
{
    count = std::min(count, size());
    // The texts are measured before any block is released, as their lengths are stored in the
    // blocks.
    for (std::uint64_t seq = _firstSeq; seq < _firstSeq + count; ++seq)
        _textBytes -= text(seq).size();
    _firstSeq += count;
    if (_firstSeq == _endSeq) {
        _blocks.clear();
        _blocksSeq = _endSeq;
        return;
    }
    while (!_blocks.empty() && _blocks.front()->count == kBlockLines && _firstSeq - _blocksSeq >= kBlockLines) {
        _blocks.pop_front();
        _blocksSeq += kBlockLines;
    }
}

void BusLogStore::clear() { dropFront(size()); }

// Plain division finds the block because every block except the last is full. seq must lie from
// _firstSeq up to, but not including, _endSeq; nothing checks it here.
const BusLogStore::Block &BusLogStore::blockOf(std::uint64_t seq, std::size_t &index) const
{
    const std::uint64_t offset = seq - _blocksSeq;
    index = static_cast<std::size_t>(offset % kBlockLines);
    return *_blocks[static_cast<std::size_t>(offset / kBlockLines)];
}

qint64 BusLogStore::timeUs(std::uint64_t seq) const
{
    std::size_t i;
    return blockOf(seq, i).times[i];
}

// The view points into the block's arena: an append may move that text and a drop may free it, so
// use or copy it before changing the store.
std::string_view BusLogStore::text(std::uint64_t seq) const
{
    std::size_t i;
    return blockOf(seq, i).line(i);
}

BusLogKind BusLogStore::kind(std::uint64_t seq) const
{
    std::size_t i;
    return blockOf(seq, i).kinds[i];
}

int BusLogStore::address(std::uint64_t seq) const
{
    std::size_t i;
    return blockOf(seq, i).addresses[i];
}

// Appends matching numbers to out in ascending order without emptying it first. A start older than
// the oldest kept line is moved up to that line.
void BusLogStore::collect(std::uint32_t kindMask, const BusLogAddressFilter &address, std::uint64_t from,
                          std::vector<std::uint64_t> &out) const
{
    std::uint64_t seq = std::max(from, _firstSeq);
    while (seq < _endSeq) {
        std::size_t i;
        const Block &b = blockOf(seq, i);
        // The number of the block's first entry, which may be a dropped line; the scan still
        // begins at i, so dropped lines are not reported.
        const std::uint64_t blockStart = seq - i;
        for (; i < b.count; ++i)
            if ((kindMask & (1u << static_cast<unsigned>(b.kinds[i]))) && address.matches(b.addresses[i]))
                out.push_back(blockStart + i);
        seq = blockStart + b.count;
    }
}

// Counts reserved text space rather than text in use, but not the block list's own bookkeeping.
std::size_t BusLogStore::bytesUsed() const
{
    std::size_t bytes = sizeof(*this);
    for (const auto &b : _blocks)
        bytes += sizeof(Block) + b->text.capacity() + sizeof(b);
    return bytes;
}

std::size_t BusLogStore::bytesBound(std::size_t capacity, std::size_t textBytes)
{
    // A full store spans at most one block more than its capacity needs; an arena holds at most
    // its reserve (previous block + 1/16) or, if it had to grow, twice what it holds.
    const std::size_t blocks = (capacity + kBlockLines - 1) / kBlockLines + 1;
    return sizeof(BusLogStore) + blocks * (sizeof(Block) + sizeof(std::unique_ptr<Block>) + 2 * kBlockLines * textBytes);
}

// ---------------------------------------------------------------- model

BusLogModel::BusLogModel(std::size_t capacity, bool listen, QObject *parent, std::size_t textCapacity)
    : QAbstractTableModel(parent), _store(capacity, textCapacity), _originUs(logClockUs())
{
    _flushTimer.setSingleShot(true);
    _flushTimer.setInterval(kBatchIntervalMs);
    connect(&_flushTimer, &QTimer::timeout, this, &BusLogModel::flush);
    // Registered last, since lines may arrive from other threads as soon as it is.
    if (listen)
        _listener = addLogListener([this](const QString &line, qint64 timeUs) { post(line, timeUs); });
}

BusLogModel::~BusLogModel()
{
    // Returns only once no thread is inside our listener.
    if (_listener)
        removeLogListener(_listener);
}

// May run on any thread, so it touches nothing but the pending list and its flag. The first line
// of a batch schedules the flush; those that follow just join it.
void BusLogModel::post(const QString &line, qint64 timeUs)
{
    bool schedule = false;
    {
        std::lock_guard lock(_pendingMutex);
        _pending.push_back({line, timeUs});
        schedule = !_flushScheduled;
        _flushScheduled = true;
    }
    if (schedule)
        scheduleFlush();
}

void BusLogModel::scheduleFlush()
{
    if (QThread::currentThread() == thread())
        _flushTimer.start();
    else // the timer belongs to the model's thread; a queued call is dropped if the model is gone
        QMetaObject::invokeMethod(this, [this] { _flushTimer.start(); }, Qt::QueuedConnection);
}

void BusLogModel::flush()
{
    std::vector<Pending> batch;
    {
        // The swap keeps the lock short. Clearing the flag under the same lock means a line posted
        // from now on schedules its own flush.
        std::lock_guard lock(_pendingMutex);
        batch.swap(_pending);
        _flushScheduled = false;
    }
    // Happens when clear() emptied the list while the timer was already running.
    if (batch.empty())
        return;

    // Lines that would be dropped within this very batch only move the origin: the newest lines
    // are kept, as many as fit in lines and in bytes of text (the newest one always).
    const std::size_t capacity = _store.capacity();
    std::size_t skip = batch.size();
    std::size_t keptBytes = 0;
    // Walks from the newest line back; skip ends as the index of the first line kept. With
    // capacity 3 and a batch of 5 short lines, it stops at 2.
    while (skip > 0 && batch.size() - skip < capacity) {
        const QString &line = batch[skip - 1].line;
        std::size_t bytes = static_cast<std::size_t>(line.size());
        for (QChar c : line)
            if (c.unicode() >= 0x80) {
                bytes = static_cast<std::size_t>(line.toUtf8().size());
                break;
            }
        // The first test lets the newest line through whatever its size.
        if (skip < batch.size() && keptBytes + bytes > _store.textCapacity())
            break;
        keptBytes += bytes;
        --skip;
    }
    const QString connectPrefix = QStringLiteral("CONNECT : ");
    // Skipped CONNECT lines still count, or the kept lines after them would be timed from an older
    // connection.
    for (std::size_t k = 0; k < skip; ++k)
        if (batch[k].line.startsWith(connectPrefix))
            _originUs = batch[k].timeUs;
    const std::size_t count = batch.size() - skip;

    // Make room first, telling the views which rows go.
    const std::size_t drop = _store.dropsToFit(count, keptBytes);
    if (drop > 0) {
        if (!filtered()) {
            beginRemoveRows({}, 0, static_cast<int>(drop) - 1);
            _store.dropFront(drop);
            endRemoveRows();
        } else {
            const std::uint64_t newFirst = _store.firstSeq() + drop;
            const auto begin = _rows.begin() + static_cast<std::ptrdiff_t>(_rowsHead);
            // _rows is sorted by sequence number, so the rows to go are those before newFirst. For
            // rows 10, 14, 20 and newFirst 15, two go.
            const auto gone = static_cast<std::size_t>(std::lower_bound(begin, _rows.end(), newFirst) - begin);
            if (gone > 0) {
                beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
                _rowsHead += gone;
                _store.dropFront(drop);
                endRemoveRows();
            } else {
                _store.dropFront(drop);
            }
            // Removed rows are first only skipped through _rowsHead; the vector is shifted once
            // they are many and more than half of it, not at each flush.
            if (_rowsHead > 4096 && _rowsHead * 2 > _rows.size()) {
                _rows.erase(_rows.begin(), _rows.begin() + static_cast<std::ptrdiff_t>(_rowsHead));
                _rowsHead = 0;
            }
        }
    }

    // Taken before the appends, so the filter later looks at the new lines alone.
    const std::uint64_t firstNew = _store.endSeq();
    const int rowsBefore = rowCount();
    if (!filtered())
        beginInsertRows({}, rowsBefore, rowsBefore + static_cast<int>(count) - 1);
    std::string ascii;
    for (std::size_t k = skip; k < batch.size(); ++k) {
        const Pending &p = batch[k];
        if (p.line.startsWith(connectPrefix))
            _originUs = p.timeUs;
        const qint64 since = p.timeUs - _originUs;
        // Nearly every line is ASCII: copy it without a temporary array.
        const QChar *chars = p.line.constData();
        const qsizetype n = p.line.size();
        bool isAscii = true;
        ascii.resize(static_cast<std::size_t>(n));
        for (qsizetype c = 0; c < n; ++c) {
            const char16_t u = chars[c].unicode();
            if (u >= 0x80) {
                isAscii = false;
                break;
            }
            ascii[static_cast<std::size_t>(c)] = static_cast<char>(u);
        }
        if (isAscii) {
            _store.append(since, ascii);
        } else {
            const QByteArray utf8 = p.line.toUtf8();
            _store.append(since, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        }
    }
    if (!filtered()) {
        endInsertRows();
    } else {
        // Kinds and addresses are known only once the lines are stored, so the matching rows are
        // announced afterwards. That is in order, as a filtered rowCount() depends on _rows and
        // not on the store.
        std::vector<std::uint64_t> matched;
        _store.collect(_kindMask, _address, firstNew, matched);
        if (!matched.empty()) {
            beginInsertRows({}, rowsBefore, rowsBefore + static_cast<int>(matched.size()) - 1);
            _rows.insert(_rows.end(), matched.begin(), matched.end());
            endInsertRows();
        }
    }
    // Sent even if the filter hides the whole batch; the count is of lines stored, without those
    // skipped.
    emit batchAdded(static_cast<int>(count));
}

// Also discards lines still waiting, which would otherwise appear just after the clearing. The
// time origin stays, so later lines go on counting from it.
void BusLogModel::clear()
{
    {
        std::lock_guard lock(_pendingMutex);
        _pending.clear();
    }
    beginResetModel();
    _store.clear();
    _rows.clear();
    _rowsHead = 0;
    endResetModel();
}

void BusLogModel::setFilter(std::uint32_t kindMask, const BusLogAddressFilter &address)
{
    // Unknown bits go first, so that they cannot make the same choice look like a new one and
    // reset the views for nothing.
    kindMask &= kAllBusLogKinds;
    if (kindMask == _kindMask && address == _address)
        return;
    beginResetModel();
    _kindMask = kindMask;
    _address = address;
    _rows.clear();
    _rowsHead = 0;
    if (filtered())
        _store.collect(_kindMask, _address, _store.firstSeq(), _rows);
    endResetModel();
}

int BusLogModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(filtered() ? _rows.size() - _rowsHead : _store.size());
}

// row must be below rowCount(); data() checks this, the text methods below leave it to their
// caller.
std::uint64_t BusLogModel::seqOfRow(int row) const
{
    return filtered() ? _rows[_rowsHead + static_cast<std::size_t>(row)]
                      : _store.firstSeq() + static_cast<std::uint64_t>(row);
}

QString BusLogModel::timeText(int row) const { return millisText(_store.timeUs(seqOfRow(row))); }

QString BusLogModel::lineText(int row) const
{
    const std::string_view text = _store.text(seqOfRow(row));
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString BusLogModel::rowText(int row) const { return timeText(row) + QLatin1Char('\t') + lineText(row); }

int BusLogModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant BusLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const bool time = index.column() == TimeColumn;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return time ? timeText(index.row()) : lineText(index.row());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::AlignVCenter | (time ? Qt::AlignRight : Qt::AlignLeft));
    case KindRole: return static_cast<int>(_store.kind(seqOfRow(index.row())));
    case AddressRole: return _store.address(seqOfRow(index.row()));
    default: return {};
    }
}

QVariant BusLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return _headers[section];
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignVCenter | (section == TimeColumn ? Qt::AlignRight : Qt::AlignLeft));
    return {};
}

void BusLogModel::setHeaders(const QString &time, const QString &line)
{
    if (_headers[TimeColumn] == time && _headers[LineColumn] == line)
        return;
    _headers[TimeColumn] = time;
    _headers[LineColumn] = line;
    emit headerDataChanged(Qt::Horizontal, TimeColumn, LineColumn);
}

// Writes the rows the filter lets through, one "time, tab, text" line each in UTF-8, and returns
// the error text or none on success. QSaveFile replaces the target only at commit(), so a failed
// save leaves an existing file as it was.
std::optional<QString> BusLogModel::saveShown(const QString &path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    QByteArray chunk;
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        const std::uint64_t seq = seqOfRow(row);
        const std::string_view text = _store.text(seq);
        chunk += millisText(_store.timeUs(seq)).toLatin1();
        chunk += '\t';
        chunk.append(text.data(), static_cast<qsizetype>(text.size()));
        chunk += '\n';
        // Written in pieces of about 1 MiB, and whatever is left at the last row. With no rows
        // nothing is written and commit() produces an empty file.
        if (chunk.size() >= (1 << 20) || row + 1 == rows) {
            if (file.write(chunk) != chunk.size()) {
                // Fetched before cancelWriting(), which may put its own error in place of this
                // one.
                const QString error = file.errorString();
                file.cancelWriting();
                return error;
            }
            chunk.clear();
        }
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace zelk
