// Serial port sources on pseudo-terminals, and the list of serial ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "RunningSource.h"
#include "sources/port/PortConnections.h"

namespace qn::channel::test {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose master end plays the device on the far side of the line. When openpty
// fails the name stays empty, which a test can check.
class Pty {
public:
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        ::close(slave); // the source opens it by its name
        name_ = name;
    }
    ~Pty() { closeMaster(); }
    int master() const { return master_; }
    const std::string& name() const { return name_; }
    // ASSERT_EQ needs a function that returns void. When it fails it leaves this method only, and
    // the calling test goes on.
    void write(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // The -1 lets a test close the master early without the destructor closing the same descriptor
    // number again.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};

// The keys are pasted in behind portName, inside the port object, so a non-empty text must begin
// with a comma, as in ,"baudrate":19200.
std::string serialSource(const std::string& portName, const std::string& keys = "") {
    return R"({"name":"S","type":"port","port":{"layer":"serial","portName":")" + portName + "\"" + keys + "}}";
}

// The settings reach the terminal (its driver keeps the stop bits, parity
// kind, handshake and raw mode; a pseudo-terminal forces eight bits without
// parity, so those are checked apart).
TEST(SerialPort, TheSettingsReachTheTerminal) {
    struct Case {
        std::string keys;
        speed_t speed;
        // Bits in a Set mask must all be on and bits in a Clear mask all off. A bit in neither is
        // not checked.
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    };
    const Case cases[] = {
        {"", B9600, 0, PARODD | CMSPAR | CSTOPB | CRTSCTS, 0, IXON | IXOFF | ICRNL},
        {R"(,"baudrate":19200,"dataBits":7,"parity":"even","stopBits":"two","handshake":"requestToSend")", B19200,
         CSTOPB | CRTSCTS, PARODD | CMSPAR, 0, IXON | IXOFF},
        {R"(,"baudrate":115200,"dataBits":6,"parity":"mark","handshake":"requestToSendXOnXOff")", B115200,
         PARODD | CMSPAR | CRTSCTS, CSTOPB, IXON | IXOFF, 0},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_FALSE(pty.name().empty());
        Running s(serialSource(pty.name(), c.keys));
        // Taken from the parsed settings, so the first case, which names no rate, uses the
        // default. Its B9600 then expects that default to be 9600.
        const std::string baud = std::to_string(sourceConfig(serialSource("x", c.keys)).port.baudrate);
        // The terminal is read only after the source reports it open, as until then it may still
        // hold its earlier settings.
        ASSERT_TRUE(s.waitStatus("waiting", pty.name() + " open (" + baud + " baud), no data yet")) << c.keys;
        termios t{};
        // On Linux, tcgetattr on the master reports the settings of the slave, which is the end
        // the source opened.
        ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.keys;
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet) << c.keys;
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u) << c.keys;
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet) << c.keys;
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u) << c.keys;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.keys;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.keys;
        // With VMIN 0 and VTIME 2 a read returns as soon as a byte is there, or empty after two
        // tenths of a second, so a quiet line can't block the reader for good.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 2);
    }
}

TEST(SerialPort, LinesThenTheOtherEndCloses) {
    Pty pty;
    Running s(serialSource(pty.name(), R"(,"lineEnd":[10])"));
    ASSERT_TRUE(s.waitStatus("waiting", pty.name() + " open (9600 baud), no data yet"));
    // The second line is cut on purpose: "12:" has to be held until "04" and the line end (byte
    // 10) arrive, and then come out as the single value 12:04.
    pty.write("12:03\n12:");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "12:03"; }));
    pty.write("04\n");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "12:04"; }));

    // A second source on the same terminal (root passes TIOCEXCL; the lock holds).
    Running second(serialSource(pty.name()));
    EXPECT_TRUE(second.waitStatus("error", pty.name() + " is used by another program - trying again"));
    // Stopped before the master closes, so that only the first source meets the closing.
    second.stop();

    pty.closeMaster();
    EXPECT_TRUE(s.waitStatus("error", pty.name() + " was closed (unplugged?) - trying again"));
    // Just 12:03 and 12:04: neither the cut piece nor the closing made a value of its own.
    EXPECT_EQ(s.valuesNow().size(), 2u);
}

// Paths that lead out of /dev are reported as not existing, even if there is such a file. The name
// null and a regular file below /dev/shm get one step further and fail at the settings, because
// neither is a terminal.
TEST(SerialPort, OnlyTerminalsUnderDev) {
    const std::string regular = "/dev/shm/qn-serial-" + std::to_string(::getpid());
    // Opening the stream also creates the file. Where /dev/shm is absent or can't be written, its
    // case is left out.
    const bool haveShm = fs::is_directory("/dev/shm") && std::ofstream(regular).good();
    struct Case {
        std::string name;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"ttyQnNoSuchPort", "ttyQnNoSuchPort does not exist"},
        {"../etc/hostname", "../etc/hostname does not exist"},
        {"/dev/../etc/hostname", "/dev/../etc/hostname does not exist"},
        {"/etc/hostname", "/etc/hostname does not exist"},
        {"null", "null: the settings (9600 baud, 8 data bits) don't work with it"},
    };
    if (haveShm) cases.push_back({regular, regular + ": the settings (9600 baud, 8 data bits) don't work with it"});
    Pty pty;
    cases.push_back({pty.name(), ""});
    const std::string oneAndAHalf = R"(,"stopBits":"onePointFive")";
    for (const auto& c : cases) {
        if (c.reason.empty()) continue;
        Running s(serialSource(c.name));
        EXPECT_TRUE(s.waitStatus("error", c.reason + " - trying again")) << c.name;
    }
    // A real terminal is refused too when the settings don't fit together: one and a half stop
    // bits need five data bits, and the default is eight.
    Running eightBits(serialSource(pty.name(), oneAndAHalf));
    EXPECT_TRUE(eightBits.waitStatus(
        "error", pty.name() + ": the settings (9600 baud, 8 data bits) don't work with it - trying again"));
    if (haveShm) ::unlink(regular.c_str());
}

TEST(SerialPort, ListFromTheTtyClass) {
    TempDir root;
    // Builds one entry of the class directory. A null type writes no type file, which differs from
    // a file that says 0.
    const auto port = [&](const std::string& name, bool device, const char* type) {
        fs::create_directories(root.path() / name);
        if (device) fs::create_directories(root.path() / name / "device");
        if (type) std::ofstream(root.path() / name / "type") << type << "\n";
    };
    port("ttyS0", true, "0");   // no UART behind it
    port("ttyS1", true, "4");
    // Without a type file a ttyS port is left out, like one of type 0. The USB and ACM ports below
    // have no type file either, yet are listed.
    port("ttyS2", true, nullptr);
    port("ttyUSB10", true, nullptr);
    port("ttyUSB2", true, nullptr);
    port("ttyACM0", true, nullptr);
    port("tty5", false, nullptr); // a console
    // The order is by kind and then by number: ttyUSB2 comes before ttyUSB10, where plain text
    // order would turn them round.
    EXPECT_EQ(listSerialPorts(root.path()),
              (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
    // A directory that doesn't exist gives an empty list.
    EXPECT_TRUE(listSerialPorts(root.path() / "none").empty());
}

} // namespace
} // namespace qn::channel::test
