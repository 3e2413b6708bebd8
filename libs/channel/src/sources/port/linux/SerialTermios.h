#pragma once

// Kernel terminal settings (termios2: any rate); not with <termios.h>.
#include <asm/termbits.h>

#include <qn/channel/DataSourceConfig.h>

namespace qn::channel {

// Raw mode with the port's rate, frame and handshake over `t`; false when
// the settings have no such form.
bool serialTermios(const DataSourceConfig::Port& settings, termios2& t);

} // namespace qn::channel
