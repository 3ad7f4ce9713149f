/* For olad inside a test's private network namespace, where loopback is the only interface:
 * OLA's interface picker skips loopback devices, so this clears IFF_LOOPBACK in the answer
 * to SIOCGIFFLAGS. Loaded with LD_PRELOAD into olad alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <net/if.h>
#include <stdarg.h>
#include <sys/ioctl.h>

int ioctl(int fd, unsigned long request, ...) {
  static int (*real_ioctl)(int, unsigned long, void*);
  va_list args;
  void* argument;
  int result;
  va_start(args, request);
  argument = va_arg(args, void*);
  va_end(args);
  /* Through an object pointer: ISO C has no cast from void* to a function pointer. */
  if (real_ioctl == 0) *(void**)&real_ioctl = dlsym(RTLD_NEXT, "ioctl");
  result = real_ioctl(fd, request, argument);
  if (result == 0 && request == SIOCGIFFLAGS) {
    struct ifreq* answer = (struct ifreq*)argument;
    answer->ifr_flags &= ~IFF_LOOPBACK;
  }
  return result;
}
