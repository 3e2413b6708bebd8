#include "lumoranative/CommandLine.h"

#include "lumoranative/DesktopShell.h"
#include "lumoranative/TextConversion.h"

#include <qn/web/Log.h>

#include <iostream>
#include <system_error>

namespace lumoranative {
namespace {

bool validInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Leading decimal digits, the rest ignored; 1..65535.
std::optional<std::uint16_t> parsePort(const std::string& value) {
    std::uint32_t n = 0;
    std::size_t digits = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        ++digits;
        if (n > 65535) return std::nullopt;
    }
    if (digits == 0 || n == 0) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

std::filesystem::path absoluteFile(const std::string& arg) {
    std::error_code ec;
    // As a full-path function does: against the current folder, "." and ".."
    // resolved without looking at the disk.
    auto path = std::filesystem::absolute(utf8Path(arg), ec);
    return ec ? utf8Path(arg) : path.lexically_normal();
}

} // namespace

bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
    bool haveFile = false;
    for (const auto& arg : args) {
        if (!arg.empty() && arg.front() != '-' && arg != "/?") {
            if (!haveFile) {
                options.file = absoluteFile(arg);
                haveFile = true;
            }
            continue;
        }
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        if (name == "--config") {
            options.configPath = utf8Path(value);
        } else if (name == "--web-root") {
            options.webRoot = utf8Path(value);
        } else if (name == "--port") {
            const auto port = parsePort(value);
            if (!port) {
                err << "invalid --port\n";
                return false;
            }
            options.port = *port;
        } else if (name == "--bind") {
            options.bindAddress = value;
        } else if (name == "--no-gpu") {
            options.gpu = false;
        } else if (name == "--gpu") {
            options.gpu = true;
        } else if (name == "--hidden") {
            options.showWindow = false;
        } else if (name == "--instance") {
            if (!validInstanceName(value)) {
                err << "invalid --instance (letters, digits, - and _ only)\n";
                return false;
            }
            options.instance = value;
        } else if (name == "--verbose") {
            qn::setLogLevel(qn::LogLevel::debug);
        } else if (name == "--help" || name == "-h" || name == "/?") {
            out << usageText(baseDataFolder() / "config.json");
            out.flush();
            return false;
        }
        // "--console" is looked for by main; unknown names are ignored.
    }
    return true;
}

bool parseCommandLine(CommandLineOptions& options) {
    return parseCommandLine(options, commandLineArguments(), std::cout, std::cerr);
}

std::filesystem::path baseDataFolder() {
    const auto local = knownFolderPath(KnownFolder::localAppData);
    return (local.empty() ? std::filesystem::path() : local) / "Varnel" / "LumoraNative";
}

std::string usageText(const std::filesystem::path& defaultSettingsFile) {
    std::string text;
    const auto line = [&](const std::string& s) { text += s + "\n"; };
    line(productTitle);
    line("");
    line("Usage: LumoraNative [options] [<file>.LumoraNativeConfig]");
    line("  <file>             take this exported configuration (as a double click on it does);");
    line("                     a running Lumora Native takes it");
    line("  --config=<file>    configuration file (default: " + pathUtf8(defaultSettingsFile) + ")");
    line("  --port=<n>         control server port (default 8091)");
    line("  --bind=<address>   control server bind address (default 0.0.0.0)");
    line("  --no-gpu           software rendering (no shared GPU textures)");
    line("  --gpu              GPU rendering even with only a software graphics adapter");
    line("                     (a virtual machine: rendered in software there by default)");
    line("  --web-root=<dir>   serve the control UI from disk (development)");
    line("  --hidden           start in the tray / menu bar without opening the window");
    line("  --instance=<name>  run an independent copy next to the normal one: own config,");
    line("                     logs and browser cache (give it another --port too)");
    line("  --console          show the log in a console window");
    line("  --verbose          debug logging (includes page console output)");
    return text;
}

void printUsage() {
    std::cout << usageText(baseDataFolder() / "config.json");
    std::cout.flush();
}

} // namespace lumoranative
