/* The parallel-port stand-in for the whole program (LD_PRELOAD): opening /dev/parport0 opens
 * the file PARPORT_SHIM_LOG instead, and the ppdev requests on that descriptor are answered
 * here and written to it one a line ("claim", "direction 0", "data 255", "release"). Every
 * other open and ioctl goes to the kernel unchanged. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int device = -1;

static int Open(const char* path, int flags, mode_t mode) {
  if (strcmp(path, "/dev/parport0") != 0)
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
  const char* log = getenv("PARPORT_SHIM_LOG");
  if (log == NULL) {
    errno = ENOENT;
    return -1;
  }
  device = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return device;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  return Open(path, flags, 0);
}

int __open64_2(const char* path, int flags) {
  return Open(path, flags, 0);
}

static void Note(const char* line) {
  (void)write(device, line, strlen(line));
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (fd < 0 || fd != device) return (int)syscall(SYS_ioctl, fd, request, argument);
  char line[32];
  if (request == PPCLAIM) {
    Note("claim\n");
  } else if (request == PPDATADIR) {
    snprintf(line, sizeof line, "direction %d\n", *(int*)argument);
    Note(line);
  } else if (request == PPWDATA) {
    snprintf(line, sizeof line, "data %u\n", *(unsigned char*)argument);
    Note(line);
  } else if (request == PPRELEASE) {
    Note("release\n");
    device = -1; /* the program closes the descriptor next */
  } else {
    errno = ENOTTY;
    return -1;
  }
  return 0;
}
