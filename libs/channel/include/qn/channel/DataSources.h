#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qn/channel/DataSourceConfig.h"
#include "qn/web/Json.h"

namespace qn::channel {

struct DataSourceType;

// The application's data sources: each runs on a thread of its own, its last
// value is kept here, and subscribers are told which values changed (at most
// once per 20 ms pass, on one notifier thread).
class DataSources {
public:
    using Subscriber = std::function<void(const qn::web::Json&)>;

    // One running source. The manager makes a new object for every start.
    class Source {
    public:
        using ValueCallback = std::function<void(qn::web::Json)>;
        using StatusCallback = std::function<void(std::string state, std::string message)>;

        Source(DataSourceConfig config, ValueCallback onValue, StatusCallback onStatus);
        virtual ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        void start();
        // Asks a source that fetches on request to fetch now.
        void refresh();
        // Sets the stop flag and joins; never from the source's own thread.
        void stop();

    protected:
        virtual void run() = 0;
        // The common value object every published value starts from.
        qn::web::Json result(bool ok, const std::string& error, std::chrono::steady_clock::time_point start) const;
        // False once the source is stopping; a refresh does not end the wait.
        bool sleepFor(std::int64_t ms);
        bool isStopping();
        // Reads and clears the refresh flag.
        bool takeRefresh();
        // Waits up to ms, ending early on a stop or a refresh (then cleared);
        // false once the source is stopping.
        bool waitUnlessRefreshed(std::int64_t ms);

        DataSourceConfig config;
        ValueCallback onValue;
        StatusCallback onStatus;

    private:
        std::thread thread;
        std::mutex mutex;
        std::condition_variable wake;
        bool stopRequested = false;
        bool refreshRequested = false;
    };

    // Finds the type a source's settings name; tests hand in their own table.
    using TypeLookup = const DataSourceType* (*)(std::string_view type);

    DataSources();
    explicit DataSources(TypeLookup lookup);
    ~DataSources();
    DataSources(const DataSources&) = delete;
    DataSources& operator=(const DataSources&) = delete;

    // Makes the running set match the list (names unique); sources whose
    // settings did not change keep running.
    void apply(std::vector<DataSourceConfig> configs);
    std::vector<DataSourceConfig> configs() const;
    qn::web::Json status() const;
    qn::web::Json values() const;
    qn::web::Json value(const std::string& name) const;
    bool refresh(const std::string& name);
    bool restart(const std::string& name);
    void stopAll();

    int subscribe(Subscriber callback);
    // When it returns, that callback is not running and is not called again.
    void unsubscribe(int id);

    static std::vector<std::string> serialPorts();

    // Tests only: stores the values (null removes) and tells the subscribers
    // on the calling thread.
    void notify(const qn::web::Json& changes);

private:
    struct Entry {
        DataSourceConfig config;
        std::unique_ptr<Source> source;
        std::string state = "waiting";
        std::string message;
        // The failure last logged: a source that retries reports other states
        // between its attempts, and the same failure is logged once until the
        // source works again.
        std::string loggedError;
    };

    void startEntry(Entry& entry);
    void publish(Entry* entry, qn::web::Json value);
    void setStatus(Entry* entry, const std::string& state, const std::string& message);
    void notifyLoop();
    bool holds(const Entry* entry) const;

    TypeLookup lookupType;
    std::mutex configLock;
    mutable std::mutex lock;
    std::vector<std::unique_ptr<Entry>> entries;
    std::map<std::string, qn::web::Json> lastValues;
    std::set<std::string> changed;
    std::mutex subscribersLock;
    std::map<int, Subscriber> subscribers;
    int nextId = 1;
    std::condition_variable wake;
    bool stopping = false;
    std::thread notifier; // last: starts once the members above exist
};

} // namespace qn::channel
