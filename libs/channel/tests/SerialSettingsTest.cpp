// The terminal settings a serial port source asks for, before any driver
// changes them (a pseudo-terminal keeps eight bits without parity).
#include <gtest/gtest.h>

#include "sources/port/linux/SerialTermios.h"

namespace qn::channel {
namespace {

DataSourceConfig::Port port(std::int32_t baud, std::int32_t dataBits, const char* parity, const char* stopBits,
                            const char* handshake) {
    DataSourceConfig::Port p;
    p.baudrate = baud;
    p.dataBits = dataBits;
    p.parity = parity;
    p.stopBits = stopBits;
    p.handshake = handshake;
    return p;
}

TEST(SerialTermios, Table) {
    struct Case {
        DataSourceConfig::Port settings;
        bool works;
        tcflag_t cflag; // of CBAUD, CSIZE, the parity and stop bits, CRTSCTS
        tcflag_t iflag; // of IXON, IXOFF, INPCK
    };
    // Each row is compared with everything under this mask, so bits that a row doesn't name must
    // be off.
    const tcflag_t watched = CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    // PARENB alone is even parity and with PARODD odd; CMSPAR turns these into space and mark. A
    // rate without a constant of its own, such as 250000, is asked for with BOTHER. The rates 50
    // and 4000000 are the last that work at either end, so 49 and 4000001 are refused.
    const Case cases[] = {
        {port(9600, 8, "none", "one", "none"), true, B9600 | CS8, 0},
        {port(19200, 7, "even", "two", "requestToSend"), true, B19200 | CS7 | PARENB | CSTOPB | CRTSCTS, INPCK},
        {port(4800, 5, "odd", "onePointFive", "xOnXOff"), true, B4800 | CS5 | PARENB | PARODD | CSTOPB,
         IXON | IXOFF | INPCK},
        {port(115200, 6, "mark", "one", "requestToSendXOnXOff"), true, B115200 | CS6 | PARENB | PARODD | CMSPAR | CRTSCTS,
         IXON | IXOFF | INPCK},
        {port(250000, 8, "space", "one", "none"), true, BOTHER | CS8 | PARENB | CMSPAR, INPCK},
        {port(50, 8, "none", "one", "none"), true, B50 | CS8, 0},
        {port(4000000, 8, "none", "one", "none"), true, B4000000 | CS8, 0},
        {port(4000001, 8, "none", "one", "none"), false, 0, 0},
        {port(49, 8, "none", "one", "none"), false, 0, 0},
        {port(9600, 8, "none", "onePointFive", "none"), false, 0, 0}, // only with five data bits
        {port(9600, 4, "none", "one", "none"), false, 0, 0},
    };
    for (const auto& c : cases) {
        // What a terminal might hold before: cooked, echoing, slow.
        termios2 t{};
        // The start holds bits that rows need off, so setting flags without clearing old ones
        // would fail. The first row, for one, has to lose PARENB, CSTOPB and CRTSCTS and go from
        // CS7 to CS8.
        t.c_cflag = B1200 | CS7 | PARENB | CSTOPB | CRTSCTS;
        t.c_iflag = ICRNL | IXON | IXANY;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        const std::string label = std::to_string(c.settings.baudrate) + " " + std::to_string(c.settings.dataBits) +
                                  " " + c.settings.parity + " " + c.settings.stopBits + " " + c.settings.handshake;
        ASSERT_EQ(serialTermios(c.settings, t), c.works) << label;
        // For refused settings only the result counts; what is then left in t is not checked.
        if (!c.works) continue;
        EXPECT_EQ(t.c_cflag & watched, c.cflag) << label;
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << label; // input at the output rate
        // CREAD turns the receiver on, and CLOCAL makes the port ignore the modem lines, so a
        // device that raises no carrier can still be read.
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL) << label;
        // The rate is expected as a plain number for the standard rates too. With BOTHER this
        // field is the only place that holds it.
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.settings.baudrate)) << label;
        // ICRNL and IXANY are in no row, so they must have been cleared. A left-over ICRNL would
        // turn carriage returns in the data into newlines.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK | ICRNL | IXANY), c.iflag) << label;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << label;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << label;
        EXPECT_EQ(t.c_cc[VMIN], 0) << label;
        EXPECT_EQ(t.c_cc[VTIME], 2) << label;
    }
}

} // namespace
} // namespace qn::channel
