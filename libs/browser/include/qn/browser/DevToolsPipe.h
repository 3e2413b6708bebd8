#pragma once

#include "qn/web/Json.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::browser {

// One engine process spoken to over --remote-debugging-pipe: NUL-separated
// JSON, the engine reading descriptor 3 and writing descriptor 4. Sessions
// are flat (a "sessionId" member on each message).
//
// Every callback runs on the pipe's reader thread; the owner posts to the UI
// thread what must run there. Screencast pictures ("Page.screencastFrame")
// are acknowledged here as soon as they are read, so the engine's next one
// never waits for the owner.
class DevToolsPipe {
public:
    using Json = qn::web::Json;
    // An event: "method", "params" and, for a page, "sessionId".
    using EventFn = std::function<void(Json message)>;
    // The whole answer to a call: "result", or "error" with "message". The
    // callback may move parts out of it.
    using ResultFn = std::function<void(Json& message)>;
    // The engine ended (after the reader saw the pipe close); its wait status.
    using ExitFn = std::function<void(int waitStatus)>;

    struct Launch {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env; // set or replaced
        std::string logPath;                                  // stdout and stderr
    };

    DevToolsPipe(EventFn onEvent, ExitFn onExit);
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    bool start(const Launch& launch, std::string* error);
    // The id of the call, 0 when it could not be sent (the answer callback is
    // then never called). An engine that ends answers every open call with an
    // error.
    int call(std::string_view method, Json params, const std::string& sessionId, ResultFn onResult);
    // Asks the engine to end, and kills it when it has not within the grace.
    void closeBrowser(int graceMs);
    pid_t pid() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace qn::browser
