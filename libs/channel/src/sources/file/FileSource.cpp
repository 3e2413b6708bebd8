/*
 * Polls one file about four times a second and publishes its decoded text, or an error, as JSON
 * values. run calls pass until a stop; pass compares the file's stamp with last and goes on to
 * open, read, decode and parse only when it differs or loaded is false. Failures go through
 * reportError, which drops repeats and adds the last good text. The fields belong to the source's
 * thread, so they need no lock.
 */
#include <qn/channel/DataSourceText.h>
#include <qn/channel/DataSourceType.h>
#include <qn/channel/OutputConfig.h> // trimSpaces

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qn::channel {
namespace {

// Beyond this a layout would not want it, and reading must end somewhere
// (a character device has no end).
constexpr std::int64_t maxFileBytes = std::int64_t{64} << 20;
// Opens may fail this many times in a row without a report; at 250 ms a pass, the eighth failure,
// about 1.75 s after the first, is the first one shown.
constexpr int silentFailedOpens = 7;

struct Stamp {
    std::int64_t seconds = 0, nanoseconds = 0, size = -1;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            static_cast<std::int64_t>(st.st_size)};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Watches one file: reads it whenever its modification time or size changes.
class FileSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        path = trimSpaces(config.filename);
        if (path.empty()) {
            onStatus("waiting", "No file chosen");
            return;
        }
        onStatus("waiting", "Reading " + path);
        do pass();
        while (sleepFor(250));
    }

private:
    void pass() {
        const auto start = std::chrono::steady_clock::now();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const bool missing = errno == ENOENT || errno == ENOTDIR;
            struct stat link {};
            loaded = false;
            // stat follows links and lstat does not, so a link whose target is gone counts as "not
            // readable", and only a path with nothing at it as missing.
            reportError(readError(missing && ::lstat(path.c_str(), &link) != 0 ? "the file does not exist"
                                                                               : "not readable"),
                        start);
            return;
        }
        // A FIFO would block this thread (and with it stop and apply).
        if (!S_ISREG(st.st_mode)) {
            loaded = false;
            reportError(readError("not readable"), start);
            return;
        }
        // A failure that clears loaded forces a new read even if the file comes back with the same
        // stamp.
        if (loaded && stampOf(st) == last) return;

        // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the stat; the
        // fstat below then rejects it.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) {
            const int code = errno;
            if (++failedOpens > silentFailedOpens)
                reportError(readError(code == EBUSY || code == ETXTBSY ? "it is used by another program"
                                                                       : "not readable"),
                            start);
            return;
        }
        failedOpens = 0;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            loaded = false;
            reportError(readError("not readable"), start);
            return;
        }
        loaded = true;
        // The stamp is taken before the read, so a write that alters it meanwhile makes the next
        // pass read again. It is also kept when the content is rejected below, so an unchanged bad
        // file is not read on every pass.
        last = stampOf(opened);
        if (opened.st_size > maxFileBytes) {
            reportError(readError("it is larger than 64 MB"), start);
            return;
        }
        std::vector<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(opened.st_size));
        std::uint8_t chunk[65536];
        while (true) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Without this the stamp already stored would keep the next pass from trying
                // again.
                loaded = false;
                reportError(readError("not readable"), start);
                return;
            }
            if (n == 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
            // The file may grow after the fstat, so the limit is checked on the bytes really read
            // as well.
            if (static_cast<std::int64_t>(bytes.size()) > maxFileBytes) {
                reportError(readError("it is larger than 64 MB"), start);
                return;
            }
        }
        if (bytes.empty()) {
            reportError("Error parsing file content: File is empty.", start);
            return;
        }
        std::string text = decodeSourceText(bytes);
        if (const auto reason = parseSourceContent(text, config.format); !reason.empty()) {
            reportError("Error parsing file content: " + reason, start);
            return;
        }
        // Lets the same error be reported again if it returns after this success.
        lastError.clear();
        lastGood = text;
        auto value = result(true, "", start);
        value["text"] = std::move(text);
        onValue(std::move(value));
    }

    std::string readError(std::string_view reason) const {
        return fmt::format("Error reading file {}: {}", path, reason);
    }

    // One value per distinct message; the pages keep the last good text.
    void reportError(const std::string& message, std::chrono::steady_clock::time_point start) {
        if (message == lastError) return;
        lastError = message;
        auto value = result(false, message, start);
        // Before any good text, a file that was opened but rejected for its size or content sends
        // an empty text, while one that could not be read sends none.
        if (loaded || !lastGood.empty()) value["text"] = lastGood;
        onValue(std::move(value));
    }

    std::string path;
    bool loaded = false;
    Stamp last;
    int failedOpens = 0;
    std::string lastError;
    std::string lastGood;
};

std::unique_ptr<DataSources::Source> makeFileSource(DataSourceConfig config, DataSources::Source::ValueCallback onValue,
                                                    DataSources::Source::StatusCallback onStatus, std::string*) {
    return std::make_unique<FileSource>(std::move(config), std::move(onValue), std::move(onStatus));
}

} // namespace

// A const at namespace scope is local to its file; the extern declaration makes the name visible
// to others.
extern const DataSourceType fileSourceType;
const DataSourceType fileSourceType{.type = "file", .make = makeFileSource};

} // namespace qn::channel
