#include "qn/channel/DataSources.h"

#include <algorithm>

#include "qn/channel/DataSourceText.h"
#include "qn/channel/DataSourceType.h"
#include "qn/web/Log.h"
#include "sources/port/PortConnections.h"

namespace qn::channel {

using qn::web::Json;

namespace {

// The pages' script pipe refuses a script with a surrogate or an overlong
// form in it, and with it every other value of that pass: such bytes become
// U+FFFD before a value is kept.
void makeWellFormed(Json& value) {
    if (const std::string* text = value.stringPtr()) {
        std::string fixed = wellFormedUtf8(*text);
        if (fixed.size() != text->size() || fixed != *text) value = Json(std::move(fixed));
    } else if (auto* items = value.arrayPtr()) {
        for (auto& item : *items) makeWellFormed(item);
    } else if (auto* members = value.objectPtr()) {
        for (auto& [key, member] : *members) {
            key = wellFormedUtf8(key);
            makeWellFormed(member);
        }
    }
}

} // namespace

DataSources::DataSources() : DataSources(&findDataSourceType) {}

DataSources::DataSources(TypeLookup lookup) : lookupType(lookup) {
    notifier = std::thread([this] { notifyLoop(); });
}

DataSources::~DataSources() {
    stopAll();
    {
        std::lock_guard l(lock);
        stopping = true;
    }
    wake.notify_all();
    notifier.join();
}

bool DataSources::holds(const Entry* entry) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.get() == entry; });
}

void DataSources::apply(std::vector<DataSourceConfig> configs) {
    std::lock_guard configGuard(configLock);
    std::vector<std::unique_ptr<Entry>> kept, dropped;
    {
        std::lock_guard l(lock);
        for (auto& entry : entries) {
            const Json form = dataSourceConfigToJson(entry->config);
            const bool stays = std::any_of(configs.begin(), configs.end(), [&](const DataSourceConfig& c) {
                return c.name == entry->config.name && dataSourceConfigToJson(c) == form;
            });
            (stays ? kept : dropped).push_back(std::move(entry));
        }
        entries.clear();
    }
    // Stopped without the lock: their last callbacks need it.
    for (auto& entry : dropped) {
        if (entry->source) entry->source->stop();
        qn::logInfo("Source {} stopped", entry->config.name);
    }
    std::vector<std::unique_ptr<Entry>> next;
    next.reserve(configs.size());
    for (auto& config : configs) {
        const auto found = std::find_if(kept.begin(), kept.end(),
                                        [&](const auto& e) { return e && e->config.name == config.name; });
        if (found != kept.end()) {
            next.push_back(std::move(*found));
        } else {
            auto entry = std::make_unique<Entry>();
            entry->config = std::move(config);
            next.push_back(std::move(entry));
        }
    }
    {
        std::lock_guard l(lock);
        for (const auto& entry : dropped)
            if (lastValues.erase(entry->config.name) > 0) changed.insert(entry->config.name);
        entries = std::move(next);
        for (auto& entry : entries) {
            // A kept entry without a source is disabled or of a type this
            // build cannot run; only new entries start.
            if (!entry->source && entry->state == "waiting")
                startEntry(*entry);
            else if (!entry->config.enabled)
                entry->state = "disabled";
        }
        wake.notify_all();
    }
}

void DataSources::startEntry(Entry& entry) {
    entry.message.clear();
    entry.loggedError.clear();
    if (!entry.config.enabled) {
        entry.state = "disabled";
        return;
    }
    entry.state = "waiting";
    Entry* const target = &entry;
    Source::ValueCallback onValue = [this, target](Json value) { publish(target, std::move(value)); };
    Source::StatusCallback onStatus = [this, target](std::string state, std::string message) {
        setStatus(target, state, message);
    };
    const DataSourceType* type = lookupType ? lookupType(entry.config.type) : nullptr;
    std::string error;
    std::unique_ptr<Source> source;
    if (type && type->make) source = type->make(entry.config, std::move(onValue), std::move(onStatus), &error);
    if (!source) {
        entry.state = "error";
        entry.message = error.empty() ? "this type of source is not in this build" : error;
        qn::logWarn("Source {}: {}", entry.config.name, entry.message);
        return;
    }
    entry.source = std::move(source);
    entry.source->start();
    qn::logInfo("Source {} ({}) started", entry.config.name, entry.config.type);
}

void DataSources::publish(Entry* entry, Json value) {
    makeWellFormed(value); // outside the lock: it walks the whole value
    std::lock_guard l(lock);
    if (!holds(entry)) return; // dropped while its source was still running
    const std::string& name = entry->config.name;
    std::int64_t count = 1;
    if (const auto previous = lastValues.find(name); previous != lastValues.end())
        count = (previous->second.get("count").isInteger() ? previous->second.get("count").asInt(0) : 0) + 1;
    if (!value.isObject()) value = Json::object();
    value["count"] = count;
    entry->state = value.get("ok").asBool(false) ? "ok" : "error";
    if (entry->state == "ok") entry->loggedError.clear();
    entry->message = value.get("error").isString() ? value.get("error").asString("") : "";
    lastValues[name] = std::move(value);
    changed.insert(name);
    wake.notify_all();
    for (const auto& other : entries) {
        if (other.get() == entry || !other->source) continue;
        const std::vector<std::string>* refreshOn = nullptr;
        if (other->config.type == "raceresult")
            refreshOn = &other->config.raceResult.refreshOn;
        else if (other->config.type == "zeitscore")
            refreshOn = &other->config.zeitScore.refreshOn;
        if (refreshOn && std::find(refreshOn->begin(), refreshOn->end(), name) != refreshOn->end())
            other->source->refresh();
    }
}

void DataSources::setStatus(Entry* entry, const std::string& state, const std::string& message) {
    std::lock_guard l(lock);
    if (!holds(entry)) return;
    if (state == "error" && message != entry->loggedError) {
        qn::logWarn("Source {}: {}", entry->config.name, message);
        entry->loggedError = message;
    } else if (state == "ok") {
        entry->loggedError.clear();
    }
    entry->state = state;
    entry->message = message;
}

void DataSources::notifyLoop() {
    std::unique_lock l(lock);
    while (!stopping) {
        if (changed.empty()) {
            wake.wait(l);
            continue;
        }
        Json::Object members;
        members.reserve(changed.size());
        for (const auto& name : changed) {
            const auto found = lastValues.find(name);
            members.emplace_back(name, found != lastValues.end() ? found->second : Json());
        }
        changed.clear();
        const Json changes(std::move(members));
        l.unlock();
        {
            std::lock_guard s(subscribersLock);
            for (auto& [id, callback] : subscribers) {
                try {
                    callback(changes);
                } catch (const std::exception& e) {
                    qn::logError("Data-source subscriber {} failed: {}", id, e.what());
                }
            }
        }
        l.lock();
        // A burst within the pause reaches the subscribers as one pass.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        wake.wait_until(l, until, [&] { return stopping; });
    }
}

std::vector<DataSourceConfig> DataSources::configs() const {
    std::lock_guard l(lock);
    std::vector<DataSourceConfig> list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.push_back(entry->config);
    return list;
}

Json DataSources::status() const {
    std::lock_guard l(lock);
    Json list = Json::array();
    for (const auto& entry : entries) {
        Json o = dataSourceConfigToJson(entry->config);
        o["state"] = entry->state;
        o["message"] = entry->message;
        if (const auto found = lastValues.find(entry->config.name); found != lastValues.end()) {
            Json result = found->second;
            if (result.isObject()) result.erase("text");
            o["result"] = std::move(result);
        }
        list.pushBack(std::move(o));
    }
    return list;
}

Json DataSources::values() const {
    std::lock_guard l(lock);
    Json::Object members;
    members.reserve(lastValues.size());
    for (const auto& [name, value] : lastValues) members.emplace_back(name, value);
    return Json(std::move(members));
}

Json DataSources::value(const std::string& name) const {
    std::lock_guard l(lock);
    const auto found = lastValues.find(name);
    return found != lastValues.end() ? found->second : Json();
}

bool DataSources::refresh(const std::string& name) {
    std::lock_guard l(lock);
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->config.name == name; });
    if (found == entries.end()) return false;
    if ((*found)->source) (*found)->source->refresh();
    return true;
}

bool DataSources::restart(const std::string& name) {
    std::lock_guard configGuard(configLock);
    std::unique_ptr<Source> old;
    Entry* entry = nullptr;
    {
        std::lock_guard l(lock);
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->config.name == name; });
        if (found == entries.end()) return false;
        entry = found->get();
        old = std::move(entry->source);
    }
    if (old) old->stop();
    {
        // The entry stays: only apply and stopAll remove entries, and both
        // wait for configLock.
        std::lock_guard l(lock);
        startEntry(*entry);
    }
    return true;
}

void DataSources::stopAll() {
    std::lock_guard configGuard(configLock);
    std::vector<std::unique_ptr<Entry>> all;
    {
        std::lock_guard l(lock);
        all = std::move(entries);
        entries.clear();
    }
    for (auto& entry : all)
        if (entry->source) entry->source->stop();
    {
        std::lock_guard l(lock);
        for (const auto& [name, value] : lastValues) changed.insert(name);
        lastValues.clear();
        wake.notify_all();
    }
}

int DataSources::subscribe(Subscriber callback) {
    std::lock_guard s(subscribersLock);
    const int id = nextId++;
    subscribers.emplace(id, std::move(callback));
    return id;
}

void DataSources::unsubscribe(int id) {
    std::lock_guard s(subscribersLock);
    subscribers.erase(id);
}

std::vector<std::string> DataSources::serialPorts() {
    return listSerialPorts();
}

void DataSources::notify(const Json& changes) {
    {
        std::lock_guard l(lock);
        for (const auto& [name, value] : changes.members()) {
            if (value.isNull())
                lastValues.erase(name);
            else
                lastValues[name] = value;
        }
    }
    std::lock_guard s(subscribersLock);
    for (auto& [id, callback] : subscribers) callback(changes);
}

} // namespace qn::channel
