#include "outputs/parallel_port.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kolibri {

ParallelPort::ParallelPort(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  // A file that is not a ppdev device (or a port another program holds) refuses the claim.
  if (::ioctl(fd, PPCLAIM) != 0) {
    ::close(fd);
    return;
  }
  // Bidirectional ports must drive the data lines; ports without direction control refuse
  // this, which is fine.
  int forward = 0;
  (void)::ioctl(fd, PPDATADIR, &forward);
  fd_ = fd;
}

ParallelPort::~ParallelPort() {
  if (fd_ < 0) return;
  (void)::ioctl(fd_, PPRELEASE);
  ::close(fd_);
}

void ParallelPort::Write(uint16_t address, uint8_t value) {
  // ppdev reaches only the registers of the claimed port; the light byte goes to its data
  // register, which is what the address names.
  if (fd_ < 0 || address != kDataRegister) return;
  unsigned char data = value;
  int result;
  do {
    result = ::ioctl(fd_, PPWDATA, &data);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // The port vanished (unplugged adapter, driver unloaded): carry on without it.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kolibri
