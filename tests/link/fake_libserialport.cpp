// A stand-in for the libserialport functions the adapter uses: one port, reads that block until
// bytes arrive or their time-out passes, writes that can stall, and a record of every call that
// libserialport forbids to run alongside a read.
#include "fake_libserialport.h"

#include <libserialport.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Replaces the library at link level: the extern "C" functions carry libserialport's own names,
// and they work on one State shared by the whole process instead of a device. The port pointer
// only carries a name, so two open ports would share the same input, settings and counters. A read
// parks on the condition variable until feed(), an unplug or its deadline ends it, and it releases
// the mutex meanwhile, so that tests can look on and configuration calls can be caught overlapping
// it. Settings travel as in the library: load a config, change fields, then apply it. Tests call
// reset() before each use.
struct sp_port
{
    char name[64];
};

struct sp_port_config
{
    int baudRate = 0;
    int bits = 0;
    int stopBits = 0;
    int parity = -1;
};

namespace fakesp {

namespace {
// One pair per thread, like errno: a failure in the reader thread does not overwrite what the
// writing thread is about to ask for, and the error must be fetched on the thread whose call
// failed.
thread_local const char *t_error = "no error";
thread_local int t_errorCode = 0;

// Stores the pointer, not a copy of the text. With no code given, as for "Input/output error",
// sp_last_error_code() gives 0.
sp_return fail(const char *message, int code = 0)
{
    t_error = message;
    t_errorCode = code;
    return SP_ERR_FAIL;
}

// A configuration call: counts when a read is running at the same time.
void configurationCall(State &s)
{
    // The caller must hold the mutex. A parked read still counts, because its wait gives the mutex
    // up without lowering readersInCall.
    if (s.readersInCall > 0)
        ++s.overlaps;
}
} // namespace

State &state()
{
    static State s;
    return s;
}

void reset()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.input.clear();
    s.unplugged = false;
    s.writeStalls = false;
    s.openErrno = 0;
    s.open = false;
    // Must not happen while a read is parked: that read lowers the count when it returns, which
    // would leave it at -1.
    s.readersInCall = 0;
    s.readsStarted = 0;
    s.overlaps = 0;
    s.baudRate = 9600;
    s.bits = s.stopBits = 0;
    s.parity = -1;
    s.inputFlushes = 0;
    s.written.clear();
    s.lastWriteTimeoutMs = 0;
}

void feed(const QByteArray &bytes)
{
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        s.input.append(bytes);
    }
    // Notified after the lock is gone, so the woken reader does not run straight into a held
    // mutex.
    s.changed.notify_all();
}

} // namespace fakesp

using fakesp::state;

extern "C" {

enum sp_return sp_get_port_by_name(const char *portname, struct sp_port **port_ptr)
{
    auto *port = new sp_port{};
    // Copies at most 63 characters; the zeroed struct supplies the terminator for a longer name.
    std::strncpy(port->name, portname, sizeof port->name - 1);
    *port_ptr = port;
    return SP_OK;
}

void sp_free_port(struct sp_port *port) { delete port; }

enum sp_return sp_open(struct sp_port *, enum sp_mode)
{
    std::lock_guard lock(state().mutex);
    if (const int code = state().openErrno)
        return fakesp::fail(std::strerror(code), code);
    state().open = true;
    return SP_OK;
}

enum sp_return sp_close(struct sp_port *)
{
    std::lock_guard lock(state().mutex);
    state().open = false;
    return SP_OK;
}

enum sp_return sp_new_config(struct sp_port_config **config_ptr)
{
    *config_ptr = new sp_port_config{};
    return SP_OK;
}

void sp_free_config(struct sp_port_config *config) { delete config; }

enum sp_return sp_get_config(struct sp_port *, struct sp_port_config *config)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    fakesp::configurationCall(s);
    config->baudRate = s.baudRate;
    config->bits = s.bits;
    config->stopBits = s.stopBits;
    config->parity = s.parity;
    return SP_OK;
}

enum sp_return sp_set_config_baudrate(struct sp_port_config *config, int baudrate)
{
    config->baudRate = baudrate;
    return SP_OK;
}

enum sp_return sp_set_config_bits(struct sp_port_config *config, int bits)
{
    config->bits = bits;
    return SP_OK;
}

enum sp_return sp_set_config_stopbits(struct sp_port_config *config, int stopbits)
{
    config->stopBits = stopbits;
    return SP_OK;
}

enum sp_return sp_set_config_parity(struct sp_port_config *config, enum sp_parity parity)
{
    config->parity = parity;
    return SP_OK;
}

enum sp_return sp_set_config(struct sp_port *, const struct sp_port_config *config)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    fakesp::configurationCall(s);
    // Checked after the overlap is counted, and before anything is stored: a failed call leaves
    // the old settings standing.
    if (s.unplugged)
        return fakesp::fail("Input/output error");
    s.baudRate = config->baudRate;
    s.bits = config->bits;
    s.stopBits = config->stopBits;
    s.parity = config->parity;
    return SP_OK;
}

enum sp_return sp_flush(struct sp_port *, enum sp_buffer buffers)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // A bit test, so SP_BUF_BOTH clears the input too.
    if (buffers & SP_BUF_INPUT) {
        s.input.clear();
        ++s.inputFlushes;
    }
    return SP_OK;
}

enum sp_return sp_blocking_read_next(struct sp_port *, void *buf, size_t count, unsigned int timeout_ms)
{
    auto &s = state();
    std::unique_lock lock(s.mutex);
    ++s.readersInCall;
    ++s.readsStarted;
    // Wakes a test that waits for the reader to be inside a read.
    s.changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    s.changed.wait_until(lock, deadline, [&s] { return !s.input.isEmpty() || s.unplugged; });
    --s.readersInCall;
    s.changed.notify_all();
    // An unplug wins over bytes that are still waiting; they stay in the input.
    if (s.unplugged)
        return fakesp::fail("Input/output error");
    // After a time-out the input is empty, so n is 0 and the result reads as "nothing arrived".
    const qsizetype n = std::min<qsizetype>(qsizetype(count), s.input.size());
    std::memcpy(buf, s.input.constData(), size_t(n));
    s.input.remove(0, n);
    s.changed.notify_all();
    return static_cast<sp_return>(n);
}

enum sp_return sp_blocking_write(struct sp_port *, const void *buf, size_t count, unsigned int timeout_ms)
{
    auto &s = state();
    std::unique_lock lock(s.mutex);
    s.lastWriteTimeoutMs = timeout_ms;
    if (s.unplugged)
        return fakesp::fail("Input/output error");
    if (s.writeStalls) {
        // The adapter takes nothing; libserialport gives up after the time-out with 0 bytes written.
        s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return false; });
        return SP_OK;
    }
    s.written.append(static_cast<const char *>(buf), qsizetype(count));
    return static_cast<sp_return>(count);
}

char *sp_last_error_message(void) { return strdup(fakesp::t_error); }

int sp_last_error_code(void) { return fakesp::t_errorCode; }

void sp_free_error_message(char *message) { std::free(message); }

enum sp_return sp_list_ports(struct sp_port ***list_ptr)
{
    // Two ports and the null entry that ends the list. They are out of text order, so the listing
    // test shows that the provider sorts.
    auto **list = static_cast<sp_port **>(std::calloc(3, sizeof(sp_port *)));
    sp_get_port_by_name("ttyUSB1", &list[0]);
    sp_get_port_by_name("ttyACM0", &list[1]);
    *list_ptr = list;
    return SP_OK;
}

char *sp_get_port_name(const struct sp_port *port) { return const_cast<char *>(port->name); }

void sp_free_port_list(struct sp_port **ports)
{
    for (int i = 0; ports[i]; ++i)
        delete ports[i];
    std::free(ports);
}

} // extern "C"
