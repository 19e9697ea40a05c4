// Starts a program once and prints the milliseconds from its exec to the first map of a top-level
// window on the X display ($DISPLAY), then ends it. Used by bench/startup_time.sh.
//
//   zelk_map_watch [--timeout-ms N] -- PROGRAM [ARGS...]
//
// Exit status 0 with the figure on stdout; 1 when no window was mapped in time or the program ended
// first; 2 on bad usage or no display.
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

using Clock = std::chrono::steady_clock;

void endChild(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    int timeoutMs = 30'000;
    int first = 1;
    while (first < argc && std::strcmp(argv[first], "--") != 0) {
        if (std::strcmp(argv[first], "--timeout-ms") == 0 && first + 1 < argc) {
            timeoutMs = std::atoi(argv[first + 1]);
            first += 2;
        } else {
            std::fprintf(stderr, "usage: %s [--timeout-ms N] -- PROGRAM [ARGS...]\n", argv[0]);
            return 2;
        }
    }
    if (first + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--timeout-ms N] -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    char **command = argv + first + 1;

    // A display started a moment ago may not take connections yet: try for a few seconds.
    int screenNumber = 0;
    xcb_connection_t *x = xcb_connect(nullptr, &screenNumber);
    for (int attempt = 0; xcb_connection_has_error(x) && attempt < 50; ++attempt) {
        xcb_disconnect(x);
        usleep(100'000);
        x = xcb_connect(nullptr, &screenNumber);
    }
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    // Children of the root (top-level windows) report their mapping to the root's listeners.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t *error = xcb_request_check(x, xcb_change_window_attributes_checked(x, root, XCB_CW_EVENT_MASK, &mask));
    if (error) {
        std::fprintf(stderr, "cannot watch the root window (error %d)\n", error->error_code);
        std::free(error);
        return 2;
    }

    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execvp(command[0], command);
        _exit(127);
    }

    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                                && !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect;
            std::free(event);
            if (mapped) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                endChild(pid);
                std::printf("%.1f\n", ms);
                return 0;
            }
        }
        if (xcb_connection_has_error(x)) {
            std::fprintf(stderr, "lost the display\n");
            endChild(pid);
            return 1;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "%s ended before mapping a window\n", command[0]);
            return 1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            std::fprintf(stderr, "no window mapped within %d ms\n", timeoutMs);
            endChild(pid);
            return 1;
        }
        poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
}
