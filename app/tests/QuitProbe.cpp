// A child process for the quit watchdog test: its channel's stop never
// returns, so only the watchdog can end it (with exit code 3).
#include "AppTestSupport.h"

#include <cstdio>

int main() {
    using namespace lumoranative::test;
    AppFixture f;
    if (!f.start()) return 10;
    f.channel->hangInStop = true;
    f.app->postToUi = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    std::thread second([&] { f.app->requestQuit(); });
    f.app->requestQuit();
    second.join();
    f.app->requestQuit();
    std::printf("quit requested\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}
