// ParallelPort against real files that are no parallel port, and against a stand-in for the
// ppdev driver: ioctl() is replaced in this program, so requests on one chosen descriptor
// are answered and recorded here while all others reach the kernel.

#include "outputs/parallel_port.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct Request {
  unsigned long code;
  int value;  // the byte of PPWDATA, the direction of PPDATADIR, else 0
};

// The stand-in driver: the device is the descriptor whose file has this inode.
struct FakeDriver {
  ino_t inode = 0;
  bool refuseClaim = false;
  bool failWrites = false;
  std::vector<Request> requests;
} fake;

bool IsFakeDevice(int fd) {
  struct stat st;
  return fake.inode != 0 && fstat(fd, &st) == 0 && st.st_ino == fake.inode;
}

int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (!IsFakeDevice(fd)) return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));

  Request seen{request, 0};
  if (request == PPWDATA) seen.value = *static_cast<unsigned char*>(argument);
  if (request == PPDATADIR) seen.value = *static_cast<int*>(argument);
  fake.requests.push_back(seen);
  if ((request == PPCLAIM && fake.refuseClaim) || (request == PPWDATA && fake.failWrites)) {
    errno = request == PPCLAIM ? EBUSY : ENODEV;
    return -1;
  }
  return 0;
}

namespace {

using kolibri::ParallelPort;

class ParallelPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kolibri-parport.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    fake = FakeDriver{};
  }
  void TearDown() override {
    fake = FakeDriver{};
    unlink(path_.c_str());
  }
  // Makes the temporary file answer like a ppdev device.
  void BecomeDevice() {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    fake.inode = st.st_ino;
  }
  std::vector<unsigned long> Codes() const {
    std::vector<unsigned long> codes;
    for (const Request& r : fake.requests) codes.push_back(r.code);
    return codes;
  }

  std::string path_;
};

// Whatever stands at the device path, a port that cannot be claimed stays closed, ignores
// writes and keeps no descriptor open.
TEST_F(ParallelPortTest, UnusableDevicesLeaveThePortClosed) {
  const std::string directory = "/tmp";
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing device", "/dev/kolibri-no-such-parport"},
      {"character device that is no port", "/dev/null"},
      {"regular file", path_},
      {"directory", directory},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = openDescriptors();
    {
      ParallelPort port(c.path);
      EXPECT_FALSE(port.IsOpen());
      port.Write(ParallelPort::kDataRegister, 0xFF);
      port.Write(ParallelPort::kDataRegister, 0x00);
      EXPECT_FALSE(port.IsOpen());
    }
    EXPECT_EQ(openDescriptors(), before);
  }
  // Nothing was written into the regular file either.
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ParallelPortTest, ClaimedPortPutsEveryByteUnchangedOnTheDataRegister) {
  BecomeDevice();
  const int before = openDescriptors();
  {
    ParallelPort port(path_);
    ASSERT_TRUE(port.IsOpen());
    for (int value : {0x00, 0x01, 0x80, 0xFF, 0x5A, 0x5A}) {
      port.Write(ParallelPort::kDataRegister, static_cast<uint8_t>(value));
    }
    // ppdev reaches only the claimed port's registers: other addresses write nothing.
    port.Write(0x379, 0x33);
    port.Write(0x278, 0x44);
    EXPECT_TRUE(port.IsOpen());
  }
  std::vector<int> data;
  for (const Request& r : fake.requests) {
    if (r.code == PPWDATA) data.push_back(r.value);
  }
  EXPECT_EQ(data, (std::vector<int>{0x00, 0x01, 0x80, 0xFF, 0x5A, 0x5A}));
  // Claimed first, set to drive the data lines, released last; the descriptor is closed.
  ASSERT_GE(fake.requests.size(), 3u);
  EXPECT_EQ(fake.requests.front().code, PPCLAIM);
  EXPECT_EQ(fake.requests[1].code, PPDATADIR);
  EXPECT_EQ(fake.requests[1].value, 0);
  EXPECT_EQ(fake.requests.back().code, PPRELEASE);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ParallelPortTest, PortHeldElsewhereIsNotUsed) {
  BecomeDevice();
  fake.refuseClaim = true;
  const int before = openDescriptors();
  {
    ParallelPort port(path_);
    EXPECT_FALSE(port.IsOpen());
    port.Write(ParallelPort::kDataRegister, 0x01);
  }
  EXPECT_EQ(Codes(), std::vector<unsigned long>{PPCLAIM});
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ParallelPortTest, PortThatVanishesIsClosedSilently) {
  BecomeDevice();
  const int before = openDescriptors();
  {
    ParallelPort port(path_);
    ASSERT_TRUE(port.IsOpen());
    port.Write(ParallelPort::kDataRegister, 0x01);
    fake.failWrites = true;
    port.Write(ParallelPort::kDataRegister, 0x02);
    EXPECT_FALSE(port.IsOpen());
    const size_t seen = fake.requests.size();
    port.Write(ParallelPort::kDataRegister, 0x03);
    EXPECT_EQ(fake.requests.size(), seen);
    EXPECT_EQ(openDescriptors(), before);
  }
  // A port that is gone is not released again at the end.
  EXPECT_NE(fake.requests.back().code, PPRELEASE);
}

}  // namespace
