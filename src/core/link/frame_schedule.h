#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

// One frame of a periodic stream and the line the log gets for it.
struct ScheduledFrame
{
    QByteArray bytes; // empty: nothing goes out in this frame's place (its time still passes)
    QString logLine;  // empty: the frame is not logged
    int value = 0;    // handed back to the stream's owner once the frame is out
};

// Whether a stream's frames may go out now. The owner of the bus state decides and tells the
// schedule whenever its answer changes; the schedule only asks when a frame is due.
enum class StreamGate {
    Open,    // frames go out
    Silent,  // frames are skipped without a word
    Blocked, // frames are skipped and the stream's blocked line is logged in each one's place
};

struct StreamPlan
{
    enum class Kind {
        // Every tick sends all frames: the first at the tick, the others at their offsets after
        // the moment the first went out. Ticks that passed unseen are skipped, never caught up.
        Group,
        // Every tick sends the next frame of the list in turn (a turn passes with every frame tried,
        // not while the gate is Silent). Ticks that passed unseen are skipped.
        Rotate,
        // Tick k sends frame k, once through the list. A tick that is late goes out at once and the
        // rest keep the period after it: the stream ends later instead of bunching up.
        Sequence,
    };
    Kind kind = Kind::Group;
    double periodMs = 14.0;       // nominal milliseconds, on the project's clock
    double firstDelayMs = 0.0;    // the first tick, after start
    QList<ScheduledFrame> frames;
    QList<double> offsetsMs;      // Group: each frame's offset after the first (the first's is 0)
    int rotateStart = 0;          // Rotate: the turn to start with
    bool sendFirstNow = false;    // the first frame goes out before start() returns
    StreamGate gate = StreamGate::Open;
    QString blockedLine;          // logged for each frame while the gate is Blocked
    QString writeFailedPrefix;    // a refused write is logged with this and the error
    bool endOnWriteError = false; // a refused write ends the stream (else the next tick tries again)

    // Called on the context's thread, queued; nothing is called once the context is gone.
    QPointer<QObject> context;
    std::function<void(int frameIndex, int value, double atMs)> onSent;
    // Once per stream: true when a Sequence ran through; the error of a write that ended it.
    std::function<void(bool ranThrough, const QString &error)> onFinished;
};

// The serial link's periodic frames, sent from the link's own thread at their due times on the
// project's clock (steady; scaled in tests), so nothing the window's thread does can delay them. The
// thread sleeps until the next due time and never spins: a condition variable here, a
// high-resolution waitable timer on Windows. The window's thread only starts and stops streams and
// changes what their next frames carry.
class FrameSchedule
{
public:
    // Set once the frame's stream is stopped (or the schedule halted): a writer that hands the frame
    // on to another thread drops it there if this is set by then.
    using StopToken = std::shared_ptr<const std::atomic<bool>>;
    // Writes one frame and logs its line, in wire order with every other write on the port; throws
    // SerialError when the port refuses (anything else it throws is taken as a refusal too).
    using Writer = std::function<void(const QByteArray &bytes, const QString &line, const StopToken &stopped)>;

    explicit FrameSchedule(Writer writer);
    ~FrameSchedule();
    FrameSchedule(const FrameSchedule &) = delete;
    FrameSchedule &operator=(const FrameSchedule &) = delete;

    // A stream id (> 0); 0 once halted (or for a plan without frames or period), and then its
    // onFinished is told at once that it did not run.
    int start(StreamPlan plan);
    // Ends a stream; once this returns nothing more of it is written. Its onFinished gets false.
    void stop(int id);
    // Ends every stream and the thread; the schedule takes no more streams. Called before the port
    // closes.
    void halt();
    bool isRunning(int id) const;
    // Streams running now (none once halted).
    int streamCount() const;
    // Frames given to the writer so far (on a one-thread port: handed over, not necessarily written).
    qint64 framesGiven() const { return _framesGiven.load(); }
    bool isHalted() const;

    // What the stream's next ticks carry.
    void setFrame(int id, int index, const ScheduledFrame &frame);
    // Closing the gate (anything but Open) waits for a frame of the stream in flight and drops one
    // handed to another thread but not written yet: once it returns, nothing more of the stream
    // reaches the wire until the gate opens again.
    void setGate(int id, StreamGate gate);
    // The next tick after firstDelayMs from now; a Rotate stream keeps its turn.
    void restart(int id, double firstDelayMs);

private:
    struct Stream;
    struct Due;
    class Sleeper;

    void run();
    void finish(std::unique_ptr<Stream> stream, bool ranThrough, const QString &error);
    void writeOne(Stream &stream, int index, std::unique_lock<std::mutex> &lock);

    Writer _writer;
    mutable std::mutex _mutex;
    std::condition_variable _idle; // the thread finished a write
    std::unique_ptr<Sleeper> _sleeper;
    std::map<int, std::unique_ptr<Stream>> _streams;
    int _nextId = 1;
    int _writingId = 0; // the stream whose frame the thread is writing now
    std::atomic<qint64> _framesGiven{0};
    bool _halted = false;
    std::thread _thread;
};

} // namespace zelk
