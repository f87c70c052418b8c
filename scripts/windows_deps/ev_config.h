/* libev's settings for velbo on Windows.
 *
 * velbo keeps Winsock SOCKET values in its int descriptors, so libev takes a
 * descriptor as the socket itself instead of a C runtime file number. */
#ifndef PELORIN_EV_CONFIG_H
#define PELORIN_EV_CONFIG_H

#define EV_FD_TO_WIN32_HANDLE(fd) (fd)
#define EV_WIN32_HANDLE_TO_FD(handle) ((int)(handle))
#define EV_WIN32_CLOSE_FD(fd) closesocket(fd)

/* Winsock's fd_set is a list of sockets; its default holds only 64. */
#define FD_SETSIZE 2048

#define EV_USE_SELECT 1
#define EV_SELECT_IS_WINSOCKET 1
#define EV_USE_POLL 0
#define EV_USE_EPOLL 0
#define EV_USE_KQUEUE 0
#define EV_USE_PORT 0
#define EV_USE_INOTIFY 0
#define EV_USE_EVENTFD 0
#define EV_USE_SIGNALFD 0
#define EV_USE_TIMERFD 0
#define EV_USE_LINUXAIO 0
#define EV_USE_IOURING 0
#define EV_USE_NANOSLEEP 0
#define EV_USE_MONOTONIC 0
#define EV_USE_REALTIME 0
/* What libev asks of a configure run before it uses select. */
#define HAVE_SELECT 1
#define HAVE_SYS_SELECT_H 1

#endif
