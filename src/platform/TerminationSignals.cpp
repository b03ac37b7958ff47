#include "TerminationSignals.h"

#ifndef _WIN32
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#endif

namespace Platform {

#ifdef _WIN32

bool CatchTerminationRequests(std::function<void()>) {
    return false;
}

#else

namespace {

// The signal handler may only do async-signal-safe work: it writes one byte into a socket
// pair, and the event loop reads it and runs the request on the GUI thread.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool CatchTerminationRequests(std::function<void()> onRequest) {
    if (g_signalPipe[0] >= 0) return false;  // once per process
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return false;
    // A full pipe must never block the handler: requests beyond the first few mean the same.
    ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);

    auto* notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onRequest = std::move(onRequest)] {
        char bytes[16];
        [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[0], bytes, sizeof bytes);
        onRequest();
    });

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    return true;
}

#endif

}  // namespace Platform
