// Serial connections of the port source on termios2 (any rate), and the
// machine's list of serial ports.

#include "../PortConnections.h"
#include "../PortLines.h"

#include <fmt/format.h>

#include "SerialTermios.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace qn::channel {
namespace {

// Longest wait in one poll, so a silent port still sees link.stopping() about five times a second.
constexpr int roundMs = 200;
constexpr std::int32_t minBaud = 50, maxBaud = 4'000'000;
// Linux gives the slave ends of pseudo-terminals these major numbers. They are accepted by number
// alone, without a look into sysfs.
constexpr unsigned ptySlaveFirstMajor = 136, ptySlaveLastMajor = 143;

// The device a name stands for, only ever under /dev; empty when none.
std::string devicePath(const std::string& name) {
    if (name.empty()) return {};
    // "ttyUSB0" and "/dev/ttyUSB0" mean the same. realpath then follows links and "..", so the
    // prefix is tested again on the result: "/dev/../etc/passwd" resolves to "/etc/passwd" and
    // gives an empty path.
    const std::string path = name.rfind("/dev/", 0) == 0 ? name : "/dev/" + name;
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return {};
    const std::string resolved = real;
    return resolved.rfind("/dev/", 0) == 0 ? resolved : std::string();
}

// A terminal by its device number, told before opening: opening some other
// devices has effects of its own (a watchdog starts counting).
bool isTerminalDevice(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    if (maj >= ptySlaveFirstMajor && maj <= ptySlaveLastMajor) return true;
    std::error_code ec;
    // For major 188, minor 0 this reads the link /sys/dev/char/188:0/subsystem, whose last part is
    // the name of the device class. A link that can't be read counts as no terminal; the error
    // code keeps the call from throwing.
    const auto subsystem = std::filesystem::read_symlink(fmt::format("/sys/dev/char/{}:{}/subsystem", maj, min), ec);
    return !ec && subsystem.filename() == "tty";
}

// Owns the descriptor and closes it once, on whichever path runSerialConnection returns; hence no
// copies. It may hold the negative result of a failed open, and then the destructor does nothing.
class Port {
public:
    explicit Port(int fd) : fd_(fd) {}
    ~Port() {
        if (fd_ < 0) return;
        // The exclusive mark belongs to the terminal, not to this descriptor, so it has to come
        // off while the descriptor is still open.
        if (exclusive_) ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    int get() const { return fd_; }
    // Remembers only a mark that was really set, so the destructor never takes off one it didn't
    // make.
    void setExclusive() { exclusive_ = ::ioctl(fd_, TIOCEXCL) == 0; }

private:
    int fd_;
    bool exclusive_ = false;
};

// A standard rate by its code (older drivers know no other), else BOTHER.
tcflag_t speedCode(std::int32_t baud) {
    static constexpr std::pair<std::int32_t, tcflag_t> codes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, code] : codes)
        if (rate == baud) return code;
    // BOTHER tells the kernel to take the rate from c_ispeed and c_ospeed: 250000 is not in the
    // table and goes this way.
    return BOTHER;
}

// Starts from the terminal's present settings, so that whatever serialTermios doesn't touch stays
// as it was. A refused combination ends before TCSETS2, and the device keeps its old settings.
bool configure(int fd, const DataSourceConfig::Port& s) {
    termios2 t{};
    return ::ioctl(fd, TCGETS2, &t) == 0 && serialTermios(s, t) && ::ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace

bool serialTermios(const DataSourceConfig::Port& s, termios2& t) {
    // Checked before `t` is changed. The range of dataBits also keeps the index into `sizes` below
    // within 0 to 3.
    if (s.baudrate < minBaud || s.baudrate > maxBaud || s.dataBits < 5 || s.dataBits > 8) return false;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Rate and character size are fields of several bits, so they are cleared before the new
    // values are or-ed in; leftover bits would give a different rate or size. A cleared CIBAUD
    // makes the input rate follow the output rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on. CLOCAL ignores the carrier line, which many plain serial
    // devices don't drive.
    t.c_cflag |= speedCode(s.baudrate) | CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(s.baudrate);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[s.dataBits - 5];

    // CMSPAR makes the parity bit constant: 1 (mark) together with PARODD, 0 (space) without it.
    // Any other text leaves parity off.
    if (s.parity == "odd") t.c_cflag |= PARENB | PARODD;
    else if (s.parity == "even") t.c_cflag |= PARENB;
    else if (s.parity == "mark") t.c_cflag |= PARENB | PARODD | CMSPAR;
    else if (s.parity == "space") t.c_cflag |= PARENB | CMSPAR;
    if (t.c_cflag & PARENB) t.c_iflag |= INPCK;

    // A UART sends one and a half stop bits only with five data bits, when
    // asked for two.
    if (s.stopBits == "two") t.c_cflag |= CSTOPB;
    else if (s.stopBits == "onePointFive") {
        // `t` is already partly changed here, so a caller must drop it when the result is false,
        // as configure does.
        if (s.dataBits != 5) return false;
        t.c_cflag |= CSTOPB;
    }
    if (s.handshake == "requestToSend" || s.handshake == "requestToSendXOnXOff") t.c_cflag |= CRTSCTS;
    if (s.handshake == "xOnXOff" || s.handshake == "requestToSendXOnXOff") t.c_iflag |= IXON | IXOFF;

    // With VMIN 0, a blocking read returns after at most VTIME tenths of a second, here 0.2 s,
    // even with no data. So a read can't hold up the check for stopping.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 2;
    return true;
}

// Runs one connection from opening to its end. Returns an empty text when the link was asked to
// stop, otherwise the reason for the user.
std::string runSerialConnection(PortLink& link) {
    const auto& settings = link.settings().port;
    const std::string& name = settings.portName;
    const std::string settingsText =
        fmt::format("{}: the settings ({} baud, {} data bits) don't work with it", name, settings.baudrate,
                    settings.dataBits);
    const std::string path = devicePath(name);
    if (path.empty()) return name + " does not exist";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return name + " does not exist";
    if (!isTerminalDevice(st)) return settingsText;

    // Without O_NONBLOCK the open itself could wait for a carrier signal. O_NOCTTY keeps the port
    // from becoming the controlling terminal of the process, and O_CLOEXEC keeps it out of
    // programs started later.
    Port port(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (port.get() < 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int code = errno;
        if (code == ENOENT || code == ENODEV || code == ENXIO) return name + " does not exist";
        if (code == EBUSY) return name + " is used by another program";
        return fmt::format("Unable to open {} (error {})", name, code);
    }
    if (!::isatty(port.get())) return settingsText;
    // The lock first: root passes TIOCEXCL, and a refused second opener must
    // not leave the port exclusive.
    if (::flock(port.get(), LOCK_EX | LOCK_NB) != 0) return name + " is used by another program";
    port.setExclusive();
    const int flags = ::fcntl(port.get(), F_GETFL);
    // Non-blocking mode was needed only for opening; VMIN and VTIME govern the reads from here on.
    if (flags >= 0) ::fcntl(port.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (!configure(port.get(), settings)) return settingsText;
    // Some devices send only while DTR and RTS are raised. The input flush after it drops bytes
    // received before the new settings took effect, which could spoil the first line.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(port.get(), TIOCMBIS, &lines); // a pseudo-terminal has no modem lines
    ::ioctl(port.get(), TCFLSH, TCIFLUSH);
    link.report(fmt::format("{} open ({} baud)", name, settings.baudrate));

    const std::string closed = name + " was closed (unplugged?)";
    // Reads end anywhere within a line, so one splitter lives across all rounds of the loop and
    // sees the chunks in order.
    LineSplitter splitter(settings.lineEnd, [&link](std::span<const std::uint8_t> line) { link.line(line); });
    std::uint8_t buffer[4096];
    while (!link.stopping()) {
        pollfd p{port.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, roundMs);
        if (n < 0 && errno != EINTR) return closed;
        // Covers the timeout and an interrupted poll; both go back to the check for stopping.
        if (n <= 0) continue;
        // Data comes before the hang-up test: an unplugged device can report both at once, and its
        // last bytes are still read. A read of 0 bytes falls through to that test and, without a
        // hang-up, simply polls again.
        if (p.revents & POLLIN) {
            const ssize_t got = ::read(port.get(), buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) return closed;
            if (got > 0) {
                splitter.feed(std::span(buffer, static_cast<std::size_t>(got)));
                continue;
            }
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return closed;
    }
    return {};
}

// Expects a directory laid out like the kernel's tty class, one entry per terminal. A root that
// can't be opened gives an empty list.
std::vector<std::string> listSerialPorts(const std::filesystem::path& classRoot) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(classRoot, ec)) {
        const std::string name = entry.path().filename().string();
        // Terminals without hardware, such as the virtual consoles, have no "device" entry.
        if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
        if (name.rfind("ttyS", 0) == 0) {
            // The kernel makes every ttyS port; "type" 0 means no UART behind it.
            std::ifstream typeFile(entry.path() / "type");
            int type = 0;
            if (!(typeFile >> type) || type == 0) continue;
        }
        names.push_back("/dev/" + name);
    }
    // Shorter names first puts /dev/ttyS2 before /dev/ttyS10, which plain text order would
    // reverse.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

} // namespace qn::channel
