// A userspace link for the emulated-link benchmark: bridges one uplink interface to one or more port
// interfaces (veth ends in a namespace of their own), delaying every frame by a port's delay with
// jitter and dropping frames at the port's loss rate, in both directions. Frames keep their order on
// each direction of a port (the jitter never reorders, as on a real radio link). Rate caps are left to
// the kernel's tbf on the interfaces' egress.
//
//   link_forwarder --plain IFNAME...
//       turns off the offloads of these interfaces (segmentation, checksum, receive merging), so that
//       frames are MTU-sized and carry their checksums when they cross a userspace link
//   link_forwarder [--seed N] UPLINK PORT...   where PORT is IFNAME,DELAY_MS,JITTER_MS,LOSS_PERCENT
//       forwards until SIGINT or SIGTERM, then prints what it forwarded and dropped per port.
//       SIGUSR1 freezes the first port: from then on its frames vanish both ways, as when a laptop
//       sleeps or walks out of range (no FIN, no RST reaches anyone); SIGUSR2 thaws it.
//
// Frames from the uplink go to the port that has sent from their destination address (all ports for
// broadcast or an address not seen yet); frames from a port go to the uplink.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace konvero::bench {
namespace {

using Clock = int64_t;  // CLOCK_MONOTONIC nanoseconds
using Mac = std::array<uint8_t, 6>;

constexpr size_t kMaxFrame = 65536;
// A direction holds at most this many bytes in flight; beyond it frames are dropped as a full
// router queue would drop them.
constexpr size_t kMaxQueuedBytes = 8u << 20;

Clock Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Clock>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Turns the offloads of one interface off; returns false (after saying why) when one cannot be.
bool MakePlain(const std::string& name) {
  FileDescriptor fd(socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.get() < 0) throw SystemError("socket");
  bool ok = true;
  // Segmentation first: the checksum and scatter-gather offloads it depends on go last.
  for (uint32_t command : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_SSG, ETHTOOL_STXCSUM}) {
    ethtool_value value{command, 0};
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    request.ifr_data = reinterpret_cast<char*>(&value);
    if (ioctl(fd.get(), SIOCETHTOOL, &request) != 0 && errno != EOPNOTSUPP) {
      std::fprintf(stderr, "link_forwarder: %s: ethtool command 0x%x: %s\n", name.c_str(), command,
                   std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}

// A raw socket that receives and sends the frames of one interface.
class PacketSocket {
 public:
  explicit PacketSocket(const std::string& name)
      : name_(name), fd_(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
    if (fd_.get() < 0) throw SystemError("packet socket for " + name);
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) throw SystemError("interface " + name);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw SystemError("bind to " + name);
    const int buffer = 8 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  }

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

  // The next frame received on the interface (outgoing frames are skipped); false when none waits.
  bool Receive(std::vector<uint8_t>& frame) {
    frame.resize(kMaxFrame);
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = recvfrom(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        throw SystemError("receive on " + name_);
      }
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      if (static_cast<size_t>(n) > frame.size() || n < static_cast<ssize_t>(sizeof(ether_header))) {
        ++oversized_;
        continue;  // a merged or truncated frame cannot be forwarded as it is
      }
      frame.resize(static_cast<size_t>(n));
      return true;
    }
  }

  // False when the interface's queue refused the frame (a full tbf, for one).
  bool Send(const std::vector<uint8_t>& frame) {
    return send(fd_.get(), frame.data(), frame.size(), MSG_DONTWAIT) == static_cast<ssize_t>(frame.size());
  }

  long oversized() const { return oversized_; }

 private:
  std::string name_;
  FileDescriptor fd_;
  long oversized_ = 0;
};

// One direction of a port: frames wait for their due time, in order.
class DelayLine {
 public:
  struct Counts {
    long forwarded = 0, lost = 0, overflowed = 0, refused = 0;
    long long bytes = 0;  // of the frames forwarded
  };

  DelayLine(Clock delay, Clock jitter, double loss) : delay_(delay), jitter_(jitter), loss_(loss) {}

  void Push(std::vector<uint8_t> frame, Clock now, std::mt19937_64& random) {
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random) < loss_) {
      ++counts_.lost;
      return;
    }
    if (queued_bytes_ + frame.size() > kMaxQueuedBytes) {
      ++counts_.overflowed;
      return;
    }
    Clock delay = delay_;
    if (jitter_ > 0) delay += std::uniform_int_distribution<Clock>(-jitter_, jitter_)(random);
    const Clock due = std::max(now + std::max<Clock>(delay, 0), last_due_);
    last_due_ = due;
    queued_bytes_ += frame.size();
    queue_.push_back({due, std::move(frame)});
  }

  // Sends every frame due by now through the socket.
  void SendDue(Clock now, PacketSocket& out) {
    while (!queue_.empty() && queue_.front().due <= now) {
      if (out.Send(queue_.front().frame)) {
        ++counts_.forwarded;
        counts_.bytes += static_cast<long long>(queue_.front().frame.size());
      } else {
        ++counts_.refused;
      }
      queued_bytes_ -= queue_.front().frame.size();
      queue_.pop_front();
    }
  }

  // The due time of the first frame, or -1 when the line is empty.
  Clock NextDue() const { return queue_.empty() ? -1 : queue_.front().due; }
  const Counts& counts() const { return counts_; }

 private:
  struct Entry {
    Clock due;
    std::vector<uint8_t> frame;
  };
  Clock delay_, jitter_;
  double loss_;
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  Clock last_due_ = 0;
  Counts counts_;
};

struct PortSettings {
  std::string name;
  double delay_ms = 0, jitter_ms = 0, loss_percent = 0;
};

PortSettings ParsePort(const std::string& text) {
  PortSettings settings;
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4 || fields[0].empty()) throw std::runtime_error("bad port \"" + text + "\"");
  settings.name = fields[0];
  try {
    settings.delay_ms = std::stod(fields[1]);
    settings.jitter_ms = std::stod(fields[2]);
    settings.loss_percent = std::stod(fields[3]);
  } catch (const std::exception&) {
    throw std::runtime_error("bad number in port \"" + text + "\"");
  }
  if (settings.delay_ms < 0 || settings.jitter_ms < 0 || settings.loss_percent < 0 ||
      settings.loss_percent > 100)
    throw std::runtime_error("out-of-range value in port \"" + text + "\"");
  return settings;
}

// A port: its socket and the two directions through it.
struct Port {
  Port(const PortSettings& settings)
      : socket(settings.name),
        down(static_cast<Clock>(settings.delay_ms * 1e6), static_cast<Clock>(settings.jitter_ms * 1e6),
             settings.loss_percent / 100),
        up(static_cast<Clock>(settings.delay_ms * 1e6), static_cast<Clock>(settings.jitter_ms * 1e6),
           settings.loss_percent / 100) {}
  PacketSocket socket;
  DelayLine down;  // uplink -> port
  DelayLine up;    // port -> uplink
};

class Bridge {
 public:
  Bridge(const std::string& uplink, const std::vector<PortSettings>& ports, uint64_t seed)
      : uplink_(uplink), random_(seed) {
    for (const PortSettings& settings : ports) ports_.push_back(std::make_unique<Port>(settings));
  }

  // Forwards until the signal descriptor (a signalfd) brings SIGINT or SIGTERM; SIGUSR1 and SIGUSR2
  // freeze and thaw the first port.
  void Run(int signals) {
    std::vector<pollfd> fds;
    fds.push_back({signals, POLLIN, 0});
    fds.push_back({uplink_.fd(), POLLIN, 0});
    for (const auto& port : ports_) fds.push_back({port->socket.fd(), POLLIN, 0});
    std::vector<uint8_t> frame;
    for (;;) {
      Clock next = -1;
      for (const auto& port : ports_)
        for (const DelayLine* line : {&port->down, &port->up})
          if (line->NextDue() >= 0 && (next < 0 || line->NextDue() < next)) next = line->NextDue();
      timespec wait{};
      timespec* timeout = nullptr;
      if (next >= 0) {
        const Clock left = std::max<Clock>(next - Now(), 0);
        wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        timeout = &wait;
      }
      if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) throw SystemError("ppoll");
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != sizeof info) throw SystemError("read signalfd");
        if (info.ssi_signo != SIGUSR1 && info.ssi_signo != SIGUSR2) return;
        Freeze(info.ssi_signo == SIGUSR1);
      }
      Clock now = Now();
      while (uplink_.Receive(frame)) FromUplink(std::move(frame), now);
      for (auto& port : ports_)
        while (port->socket.Receive(frame)) {
          if (Frozen(*port)) continue;
          Learn(frame, *port);
          port->up.Push(std::move(frame), now, random_);
        }
      now = Now();
      for (auto& port : ports_) {
        port->down.SendDue(now, port->socket);
        port->up.SendDue(now, uplink_);
      }
    }
  }

  void Report() const {
    if (frozen_frames_)
      std::fprintf(stderr, "link_forwarder: %ld frames vanished while frozen\n", frozen_frames_);
    for (const auto& port : ports_)
      for (const auto& [direction, line] : {std::pair{"down", &port->down}, std::pair{"up", &port->up}}) {
        const DelayLine::Counts& c = line->counts();
        std::fprintf(
            stderr,
            "link_forwarder: %s %s: %ld forwarded (%lld bytes), %ld lost, %ld refused by the interface, "
            "%ld over the queue\n",
            port->socket.name().c_str(), direction, c.forwarded, c.bytes, c.lost, c.refused, c.overflowed);
      }
    long oversized = uplink_.oversized();
    for (const auto& port : ports_) oversized += port->socket.oversized();
    if (oversized)
      std::fprintf(stderr, "link_forwarder: %ld oversized frames skipped (offloads on?)\n", oversized);
  }

 private:
  void Freeze(bool frozen) {
    frozen_ = frozen;
    std::fprintf(stderr, "link_forwarder: %s %s at %.6f\n", ports_.front()->socket.name().c_str(),
                 frozen ? "frozen" : "thawed", static_cast<double>(Now()) / 1e9);
  }
  // Whether a frame through `port` vanishes (counted).
  bool Frozen(const Port& port) {
    if (!frozen_ || &port != ports_.front().get()) return false;
    ++frozen_frames_;
    return true;
  }

  void Learn(const std::vector<uint8_t>& frame, Port& port) {
    Mac source;
    std::memcpy(source.data(), frame.data() + 6, 6);
    if (!(source[0] & 1)) owner_[source] = &port;
  }

  void FromUplink(std::vector<uint8_t> frame, Clock now) {
    Mac destination;
    std::memcpy(destination.data(), frame.data(), 6);
    if (!(destination[0] & 1)) {
      if (auto it = owner_.find(destination); it != owner_.end()) {
        if (!Frozen(*it->second)) it->second->down.Push(std::move(frame), now, random_);
        return;
      }
    }
    for (auto& port : ports_)
      if (!Frozen(*port)) port->down.Push(frame, now, random_);
  }

  PacketSocket uplink_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::map<Mac, Port*> owner_;
  std::mt19937_64 random_;
  bool frozen_ = false;  // the first port's frames vanish
  long frozen_frames_ = 0;
};

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--plain") {
    bool ok = args.size() > 1;
    for (size_t i = 1; i < args.size(); ++i) ok = MakePlain(args[i]) && ok;
    return ok ? 0 : 1;
  }
  uint64_t seed = 1;
  size_t first = 0;
  if (args.size() >= 2 && args[0] == "--seed") {
    seed = std::strtoull(args[1].c_str(), nullptr, 10);
    first = 2;
  }
  if (args.size() < first + 2) {
    std::fprintf(stderr,
                 "usage: link_forwarder --plain IFNAME...\n"
                 "       link_forwarder [--seed N] UPLINK IFNAME,DELAY_MS,JITTER_MS,LOSS_PERCENT...\n");
    return 2;
  }
  std::vector<PortSettings> ports;
  for (size_t i = first + 1; i < args.size(); ++i) ports.push_back(ParsePort(args[i]));
  Bridge bridge(args[first], ports, seed);
  // The stop and freeze signals arrive through a descriptor beside the sockets.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&handled, signal);
  if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) throw SystemError("sigprocmask");
  FileDescriptor signals(signalfd(-1, &handled, SFD_CLOEXEC));
  if (signals.get() < 0) throw SystemError("signalfd");
  std::fprintf(stderr, "link_forwarder: forwarding\n");
  bridge.Run(signals.get());
  bridge.Report();
  return 0;
}

}  // namespace
}  // namespace konvero::bench

int main(int argc, char** argv) {
  try {
    return konvero::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_forwarder: %s\n", e.what());
    return 1;
  }
}
