// A notification service for the end-to-end tests: serves org.freedesktop.Notifications on
// the session bus, writes every Notify call as one JSON line to the file given as its first
// argument, and creates the file given as its second once the name is its own. Runs until
// it is killed or the bus goes away.
#include <csignal>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "fakes/notification_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fake_notifications <calls.jsonl> <ready-file>\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    tilvo::test_support::NotificationServer server;
    server.on_call = [path = std::string(argv[1])](const tilvo::test_support::NotifyCall& c) {
        nlohmann::json line = {{"app_name", c.app_name}, {"replaces_id", c.replaces_id}, {"icon", c.icon},
                               {"summary", c.summary},   {"body", c.body},               {"expire_timeout", c.expire_timeout}};
        std::ofstream(path, std::ios::app) << line.dump() << "\n";
    };
    std::ofstream(argv[2]) << "ready\n";
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
